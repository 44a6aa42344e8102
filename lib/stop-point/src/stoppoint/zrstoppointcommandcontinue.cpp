#include "stoppoint/zrstoppointcommandcontinue.h"

#include "stoppoint/zrstoppointmanager.h"

void ZrStopPointCommandContinue::execute(ZrStopPointManager& manager) const { manager.continueAll(); }
