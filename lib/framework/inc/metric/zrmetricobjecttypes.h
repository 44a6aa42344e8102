#pragma once
// The record types of the metrics: one table, a row per type ("ZrMetric"
// below "ZrObject", "ZrCounterMetric" and "ZrGaugeMetric" below
// "ZrMetric"). The core's start-up registers it; registering it again
// changes nothing.

#include <cstddef>

struct ZrObjectTypeRow;

// The rows, in registration order.
const ZrObjectTypeRow* zrMetricObjectTypes(size_t& count);

// Registers every row's factory with the object manager.
void zrRegisterMetricObjectTypes();
