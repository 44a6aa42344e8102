/*
 * Gives the aggregator's constructor and destructor their compiler-generated bodies, with no extra
 * work.
 */
#include "protocol/zrnetworkmetricaggregator.h"

ZrNetworkMetricAggregator::ZrNetworkMetricAggregator() = default;

ZrNetworkMetricAggregator::~ZrNetworkMetricAggregator() = default;
