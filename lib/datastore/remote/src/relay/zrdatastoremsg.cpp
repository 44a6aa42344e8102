#include "relay/zrdatastoremsg.h"

#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "relay/zrrelayexchange.h"

ZrDatastoreMsg::ZrDatastoreMsg() = default;

ZrDatastoreMsg::ZrDatastoreMsg(const ZrAuthToken& token, const ZrRecord* record, uint32_t flags, uint32_t volumeId)
    : m_token(token),
      m_record(record != nullptr ? std::make_unique<ZrRecord>(*record) : nullptr),
      m_flags(flags),
      m_volumeId(volumeId) {}

ZrDatastoreMsg::ZrDatastoreMsg(std::unique_ptr<ZrRecord> record, int32_t status, uint32_t flags, uint32_t volumeId)
    : m_record(std::move(record)), m_status(static_cast<uint32_t>(status)), m_flags(flags), m_volumeId(volumeId) {}

ZrDatastoreMsg::ZrDatastoreMsg(std::unique_ptr<ZrDatastoreObject> object, int32_t status, uint32_t flags,
                               uint32_t volumeId)
    : m_record(object ? object->releaseRecord() : nullptr),
      m_status(static_cast<uint32_t>(status)),
      m_flags(flags),
      m_volumeId(volumeId) {}

ZrDatastoreMsg::~ZrDatastoreMsg() = default;

void ZrDatastoreMsg::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  zr_relay::exchangeAuthTokenField(ex, "authtok", m_token);
  zr_relay::exchangeNullableRecordField(ex, "DsObjRec", m_record, zr_relay::kDsObjRecFlags);
  exchangeInt32Field(ex, "status", m_status);
  exchangeInt32Field(ex, "flags", m_flags);
  exchangeInt32FieldWithDefault(ex, "vid", m_volumeId, 0, ZrRecordAccess::kKeepFlags);
}

std::unique_ptr<ZrRecord> ZrDatastoreMsg::releaseRecord() { return std::move(m_record); }

std::unique_ptr<ZrDatastoreObject> ZrDatastoreMsg::releaseObject() {
  const std::unique_ptr<ZrRecord> record = std::move(m_record);
  try {
    return ZrDatastoreObject::createFromRecord(record.get());
  } catch (const ZrRecordException&) {
    return nullptr;  // a record that does not load: logged where it was thrown
  }
}
