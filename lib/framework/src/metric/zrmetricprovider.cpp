#include "metric/zrmetricprovider.h"

#include "metric/zrmetricmanager.h"

ZrMetricProvider::ZrMetricProvider() { ZrMetricManager::instance().add(this); }

ZrMetricProvider::~ZrMetricProvider() { leaveManager(); }

void ZrMetricProvider::leaveManager() { ZrMetricManager::instance().remove(this); }
