#pragma once
// icc::ZrIncrCounterIfEqualResponse: the body of
// "IncrCounterIfEqualResponse", the answer of the incr-counter-if-equal
// channel: the counter's value after the request (incremented or not), 0
// when the serving end obtained no counter.
//
// Record: "val" (64-bit, required).
//
// Thread safety: none; a message belongs to one thread at a time.

#include <cstdint>

#include "object/zrobject.h"

namespace icc {

class ZrIncrCounterIfEqualResponse : public ZrObject {
 public:
  ZrIncrCounterIfEqualResponse() = default;
  explicit ZrIncrCounterIfEqualResponse(int64_t value) : m_value(value) {}
  ~ZrIncrCounterIfEqualResponse() override;

  void exchange(ZrRecordExchange& ex) override;

  int64_t getValue() const { return m_value; }

 private:
  int64_t m_value = 0;
};

}  // namespace icc
