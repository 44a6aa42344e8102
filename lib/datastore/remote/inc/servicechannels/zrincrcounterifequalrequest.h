#pragma once
// icc::ZrIncrCounterIfEqualRequest: the body of "IncrCounterIfEqualRequest",
// which asks the incr-counter-if-equal channel to add one to the counter at
// a DsId when its value equals the one given.
//
// Record: "dsid" (path, required): the counter's DsId; "ieval" (64-bit,
// required): the value the counter must have for the increment to happen.
//
// Thread safety: none; a message belongs to one thread at a time.

#include <cstdint>

#include "dsid/zrdsid.h"
#include "object/zrobject.h"

namespace icc {

class ZrIncrCounterIfEqualRequest : public ZrObject {
 public:
  ZrIncrCounterIfEqualRequest() = default;
  ZrIncrCounterIfEqualRequest(const ZrDsId& counter, int64_t expected) : m_counter(counter), m_expected(expected) {}
  ~ZrIncrCounterIfEqualRequest() override;

  void exchange(ZrRecordExchange& ex) override;

  const ZrDsId& getCounterDsId() const { return m_counter; }
  int64_t getExpectedValue() const { return m_expected; }

 private:
  ZrDsId m_counter;
  int64_t m_expected = 0;
};

}  // namespace icc
