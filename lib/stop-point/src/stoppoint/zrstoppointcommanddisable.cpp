#include "stoppoint/zrstoppointcommanddisable.h"

#include "stoppoint/zrstoppointmanager.h"

void ZrStopPointCommandDisable::execute(ZrStopPointManager& manager) const { manager.disable(stopPointId()); }
