#include "stoppoint/zrstoppointcommandreset.h"

#include "stoppoint/zrstoppointmanager.h"

void ZrStopPointCommandReset::execute(ZrStopPointManager& manager) const { manager.reset(); }
