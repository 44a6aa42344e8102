#include "metric/zrcountermetric.h"

ZrCounterMetric::~ZrCounterMetric() = default;
