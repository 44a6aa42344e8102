#pragma once
// ZrBucketChidMsg: the body of "BucketChid" and of its answer: the bucket
// whose current change id is asked for, and that change id in the answer.
//
// Record, in exchange order: "auth_tok" (ZrAuthToken, required and not
// null; this record alone spells it with an underscore, and a record that
// spells it "authtok" does not load), "bucket" (unsigned 32-bit, required;
// kNoBucket in a new object), "chid" (signed 64-bit, required: 0 in the
// request) and "vid" (unsigned 32-bit, default 0).
//
// Thread safety: none; a message belongs to one thread at a time.

#include <cstdint>

#include "login/zrauthtoken.h"
#include "object/zrobject.h"

class ZrBucketChidMsg : public ZrObject {
 public:
  // The bucket of a new object (all 32 bits set).
  static constexpr uint32_t kNoBucket = 0xFFFFFFFFu;

  ZrBucketChidMsg() = default;
  // Copies the token.
  ZrBucketChidMsg(const ZrAuthToken& token, uint32_t bucket, int64_t changeId, uint32_t volumeId);
  ~ZrBucketChidMsg() override;

  void exchange(ZrRecordExchange& ex) override;

  const ZrAuthToken& getAuthToken() const { return m_token; }
  uint32_t getBucket() const { return m_bucket; }
  int64_t getChangeId() const { return m_changeId; }
  uint32_t getVolumeId() const { return m_volumeId; }

 private:
  ZrAuthToken m_token;
  uint32_t m_bucket = kNoBucket;
  int64_t m_changeId = 0;
  uint32_t m_volumeId = 0;
};
