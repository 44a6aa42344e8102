#include "relay/zrrelayexchange.h"

#include "login/zrauthtoken.h"
#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"

namespace zr_relay {

void exchangeUInt64Field(ZrRecordExchange& ex, const char* name, int64_t& member) {
  if (!ex.isLoading()) {
    ex.record().getField(name).setUInt64(static_cast<uint64_t>(member));
    return;
  }
  const ZrRecordField field = ex.record().lookupField(name);
  uint64_t value = 0;
  int status = ZrRecordAccess::kFound;
  if (!field.isValid()) {
    status = ZrRecordAccess::kMissing;
  } else if (!field.getUInt64(value)) {
    status = ZrRecordAccess::kWrongKind;
  }
  member = status == ZrRecordAccess::kFound ? static_cast<int64_t>(value) : 0;
  if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(name, status);
}

void exchangeNullableRecordField(ZrRecordExchange& ex, const char* name, std::unique_ptr<ZrRecord>& member,
                                 uint8_t flags) {
  if (!ex.isLoading()) {
    ZrRecordField field = ex.record().getField(name);
    if (member) {
      field.setRecord(*member, flags);
    } else {
      field.setValue(ZrValue(), flags);
    }
    return;
  }
  member.reset();
  const ZrRecordField field = ex.record().lookupField(name);
  if (!field.isValid()) ZrRecordAccess::throwExchangeFailed(name, ZrRecordAccess::kMissing);
  const int kind = field.getType();
  if (kind == ZrValue::kNull) return;
  std::unique_ptr<ZrRecord> record;
  if ((kind != ZrValue::kRecord && kind != ZrValue::kBinary) || !field.getOwnedRecord(record)) {
    ZrRecordAccess::throwExchangeFailed(name, ZrRecordAccess::kWrongKind);
  }
  member = std::move(record);
}

void exchangeRequiredRecordField(ZrRecordExchange& ex, const char* name, ZrRecord& member) {
  if (!ex.isLoading()) {
    ex.record().getField(name).setRecord(member, ZrRecordAccess::kKeepFlags);
    return;
  }
  const ZrRecordField field = ex.record().lookupField(name);
  int status = ZrRecordAccess::kFound;
  ZrRecord nested(ZrRecord::kUnbound);
  if (!field.isValid()) {
    status = ZrRecordAccess::kMissing;
  } else if (field.getType() != ZrValue::kRecord && field.getType() != ZrValue::kBinary) {
    status = ZrRecordAccess::kWrongKind;
  } else if (!field.getRecord(nested)) {
    status = ZrRecordAccess::kWrongKind;
  }
  if (status != ZrRecordAccess::kFound) {
    member = ZrRecord();
    ZrRecordAccess::throwExchangeFailed(name, status);
  }
  member = nested;
}

void exchangeAuthTokenField(ZrRecordExchange& ex, const char* name, ZrAuthToken& member) {
  if (!ex.isLoading()) {
    ZrRecordAccess::setObject(ex.record(), name, &member, ZrRecordAccess::kKeepFlags);
    return;
  }
  std::unique_ptr<ZrAuthToken> token;
  int status = zr_exchange_detail::getTypedObject(ex.record(), name, token);
  if (status == ZrRecordAccess::kFound && !token) status = ZrRecordAccess::kWrongKind;
  if (status != ZrRecordAccess::kFound) {
    member = ZrAuthToken();
    ZrRecordAccess::throwExchangeFailed(name, status);
  }
  member = *token;
}

}  // namespace zr_relay
