#pragma once
// ZrDatastoreMsg: the body of "SaveObject" (the record to save) and of the
// answers to the object requests ("GetObject", "SaveObject",
// "RemoveObject", "IncrCounter", "IncrCounterIfEqual"): the record read,
// saved or removed, or the counter object's record, with the operation's
// status.
//
// Record, in exchange order: "authtok" (ZrAuthToken, required and not null;
// answers carry a default token), "DsObjRec" (the datastore record, required
// but may be null for no record; written as a binary value, flags 0x20),
// "status" (unsigned 32-bit, required: 0 in requests, the volume status of
// the operation in answers), "flags" (unsigned 32-bit, required: the save
// flags of a request, 0 in answers) and "vid" (unsigned 32-bit, default 0).
//
// The message owns its record.
//
// Thread safety: none; a message belongs to one thread at a time.

#include <cstdint>
#include <memory>

#include "login/zrauthtoken.h"
#include "object/zrobject.h"

class ZrDatastoreObject;
class ZrRecord;

class ZrDatastoreMsg : public ZrObject {
 public:
  ZrDatastoreMsg();
  // A save request: copies the token and the record (none when null); status 0.
  ZrDatastoreMsg(const ZrAuthToken& token, const ZrRecord* record, uint32_t flags, uint32_t volumeId);
  // An answer carrying a record (taken; may be null); default token.
  ZrDatastoreMsg(std::unique_ptr<ZrRecord> record, int32_t status, uint32_t flags, uint32_t volumeId);
  // An answer carrying an object's record: the object gives up its record and
  // is destroyed (no record for a null object); default token.
  ZrDatastoreMsg(std::unique_ptr<ZrDatastoreObject> object, int32_t status, uint32_t flags, uint32_t volumeId);
  ZrDatastoreMsg(const ZrDatastoreMsg&) = delete;
  ZrDatastoreMsg& operator=(const ZrDatastoreMsg&) = delete;
  ~ZrDatastoreMsg() override;

  void exchange(ZrRecordExchange& ex) override;

  const ZrAuthToken& getAuthToken() const { return m_token; }
  // The record carried, or null; the message keeps it.
  const ZrRecord* getRecord() const { return m_record.get(); }
  // Hands the record over; the message is left without one.
  std::unique_ptr<ZrRecord> releaseRecord();
  // Hands the record over as a datastore object of its type; null when there
  // is no record, when it is not a datastore object's record, or when it
  // does not load as one (a peer's damaged record). The message is left
  // without a record either way.
  std::unique_ptr<ZrDatastoreObject> releaseObject();
  // The volume status (ZrVolumeStatus codes).
  int32_t getStatus() const { return static_cast<int32_t>(m_status); }
  uint32_t getFlags() const { return m_flags; }
  uint32_t getVolumeId() const { return m_volumeId; }

 private:
  ZrAuthToken m_token;
  std::unique_ptr<ZrRecord> m_record;
  uint32_t m_status = 0;
  uint32_t m_flags = 0;
  uint32_t m_volumeId = 0;
};
