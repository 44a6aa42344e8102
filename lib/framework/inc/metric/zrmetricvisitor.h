#pragma once
// ZrMetricVisitor: what ZrMetricManager::accept hands each published metric
// to, provider by provider in registration order and in each provider's
// order. The metrics endpoint's writer is one.
//
// Thread safety: visit runs on the thread that called accept, with the
// metric manager's lock held; it must not wait for another thread that
// creates or destroys a metric provider.

class ZrMetric;

class ZrMetricVisitor {
 public:
  virtual ~ZrMetricVisitor() = default;
  virtual void visit(const ZrMetric& metric) = 0;
};
