#pragma once
// ZrCounterMsg: the body of "IncrCounter": a ZrPathMsg whose path names the
// counter object, with the value the counter starts from when it does not
// exist yet and the amount added.
//
// Record: the fields of ZrPathMsg, then "init_val" and "incr_amnt" (unsigned
// 64-bit, required; 0 in a new object). The values are kept as int64_t, the
// volume interface's counter type, and travel bit for bit.
//
// Thread safety: none; a message belongs to one thread at a time.

#include <cstdint>

#include "relay/zrpathmsg.h"

class ZrCounterMsg : public ZrPathMsg {
 public:
  ZrCounterMsg() = default;
  // Flags 0 and deletion flags 0, as every counter request sends them.
  ZrCounterMsg(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue, int64_t increment,
               uint32_t volumeId);
  ~ZrCounterMsg() override;

  void exchange(ZrRecordExchange& ex) override;

  int64_t getInitialValue() const { return m_initialValue; }
  int64_t getIncrement() const { return m_increment; }

 private:
  int64_t m_initialValue = 0;
  int64_t m_increment = 0;
};
