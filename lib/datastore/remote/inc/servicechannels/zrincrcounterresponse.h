#pragma once
// icc::ZrIncrCounterResponse: the body of "IncrCounterResponse", the answer
// of the counter increment channel: the counter's value after the
// increment, 0 when the increment failed.
//
// Record: "val" (64-bit, required).
//
// Thread safety: none; a message belongs to one thread at a time.

#include <cstdint>

#include "object/zrobject.h"

namespace icc {

class ZrIncrCounterResponse : public ZrObject {
 public:
  ZrIncrCounterResponse() = default;
  explicit ZrIncrCounterResponse(int64_t value) : m_value(value) {}
  ~ZrIncrCounterResponse() override;

  void exchange(ZrRecordExchange& ex) override;

  int64_t getValue() const { return m_value; }

 private:
  int64_t m_value = 0;
};

}  // namespace icc
