#pragma once
// ZrUpdateStatus: how many times the user has put off a mandatory update of
// the client. One record per user, at the well-known id
// updateStatusDsId(bucket) (the bucket's working id and "update_status");
// the update handler reads it before each prompt (three refusals make the
// next prompt a forced one) and writes it after each answer.
//
// Record: the fields of ZrDatastoreObject, then "upds", the count as an
// unsigned 16-bit number: a record without it loads as 0, and it is written
// when the record has it already or the count is not 0.
//
// Thread safety: none; an object belongs to one thread at a time.
// updateStatusDsId may be called from any thread.

#include <cstdint>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"

class ZrUpdateStatus : public ZrDatastoreObject {
 public:
  static constexpr char kDelayCountField[] = "upds";
  static constexpr uint8_t kFieldFlags = 128;

  ZrUpdateStatus() = default;
  ZrUpdateStatus(const ZrUpdateStatus&) = default;
  ZrUpdateStatus& operator=(const ZrUpdateStatus&) = default;
  ~ZrUpdateStatus() override;

  void exchange(ZrRecordExchange& ex) override;

  // The bucket's working id followed by "/update_status".
  static ZrDsId updateStatusDsId(int32_t bucket);

  uint16_t getDelayCount() const { return m_delayCount; }
  void setDelayCount(uint16_t count) { m_delayCount = count; }

 private:
  uint16_t m_delayCount = 0;
};
