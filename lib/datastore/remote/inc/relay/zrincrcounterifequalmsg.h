#pragma once
// ZrIncrCounterIfEqualMsg: the body of "IncrCounterIfEqual": a ZrPathMsg
// whose path names the counter object, with the value the counter starts
// from when it does not exist yet, the value it must have for the increment
// to happen, and the amount added.
//
// Record: the fields of ZrPathMsg, then "init_val", "if_equal_val" and
// "incr_amnt" (unsigned 64-bit, required; 0 in a new object), kept as
// int64_t like the volume interface's counters and sent bit for bit.
//
// Thread safety: none; a message belongs to one thread at a time.

#include <cstdint>

#include "relay/zrpathmsg.h"

class ZrIncrCounterIfEqualMsg : public ZrPathMsg {
 public:
  ZrIncrCounterIfEqualMsg() = default;
  // Flags 0 and deletion flags 0, as every counter request sends them.
  ZrIncrCounterIfEqualMsg(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue, int64_t expectedValue,
                          int64_t increment, uint32_t volumeId);
  ~ZrIncrCounterIfEqualMsg() override;

  void exchange(ZrRecordExchange& ex) override;

  int64_t getInitialValue() const { return m_initialValue; }
  int64_t getExpectedValue() const { return m_expectedValue; }
  int64_t getIncrement() const { return m_increment; }

 private:
  int64_t m_initialValue = 0;
  int64_t m_expectedValue = 0;
  int64_t m_increment = 0;
};
