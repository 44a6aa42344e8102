#include "metric/zrmetricobjecttypes.h"

#include "metric/zrcountermetric.h"
#include "metric/zrgaugemetric.h"
#include "metric/zrmetric.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"

namespace {

// Grouped by parent, in registration order within each parent.
const ZrObjectTypeRow kMetricTypes[] = {
    // Parent ZrObject.
    zrConcreteType<ZrMetric>(L"ZrMetric", L"ZrObject"),
    // Parent ZrMetric.
    zrConcreteType<ZrCounterMetric>(L"ZrCounterMetric", L"ZrMetric"),
    zrConcreteType<ZrGaugeMetric>(L"ZrGaugeMetric", L"ZrMetric"),
};

}  // namespace

const ZrObjectTypeRow* zrMetricObjectTypes(size_t& count) {
  count = std::size(kMetricTypes);
  return kMetricTypes;
}

void zrRegisterMetricObjectTypes() {
  ZrObjectManager::instance();
  zrRegisterObjectTypes(kMetricTypes);
}
