#include "stoppoint/zrstoppointcommandenable.h"

#include "stoppoint/zrstoppointmanager.h"

void ZrStopPointCommandEnable::execute(ZrStopPointManager& manager) const { manager.enable(stopPointId()); }
