#include "field/zrcloudfieldexchange.h"

#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"

void ZrCloudFieldExchange::exchangeUInt8(ZrRecordExchange& ex, const char* name, uint8_t& member, uint8_t def,
                                         uint8_t flags) {
  exchangeOptionalNumberField(ex, name, member, def, flags, &ZrRecordField::getUInt8);
}

void ZrCloudFieldExchange::exchangeUInt16(ZrRecordExchange& ex, const char* name, uint16_t& member, uint16_t def,
                                          uint8_t flags) {
  exchangeOptionalNumberField(ex, name, member, def, flags, &ZrRecordField::getUInt16);
}

void ZrCloudFieldExchange::exchangeInt16(ZrRecordExchange& ex, const char* name, int16_t& member, int16_t def,
                                         uint8_t flags) {
  exchangeOptionalNumberField(ex, name, member, def, flags, &ZrRecordField::getInt16);
}

void ZrCloudFieldExchange::exchangeSignedInt32(ZrRecordExchange& ex, const char* name, int32_t& member, int32_t def,
                                               uint8_t flags) {
  exchangeOptionalNumberField(ex, name, member, def, flags, &ZrRecordField::getInt32);
}

void ZrCloudFieldExchange::exchangeUInt64(ZrRecordExchange& ex, const char* name, uint64_t& member, uint64_t def,
                                          uint8_t flags) {
  exchangeOptionalNumberField(ex, name, member, def, flags, &ZrRecordField::getUInt64);
}

void ZrCloudFieldExchange::exchangeTextSet(ZrRecordExchange& ex, const char* name, std::set<std::wstring>& member) {
  if (ex.isLoading()) {
    member.clear();
    const ZrRecordField field = ex.record().lookupField(name);
    if (!field.isValid()) return;
    const int kind = field.getType();
    if (kind != ZrValue::kRecord && kind != ZrValue::kBinary) return;
    field.loadStringSet(member);
    return;
  }
  if (member.empty() && !ex.record().lookupField(name).isValid()) return;
  ex.record().getField(name).saveStringSet(member);
}

void ZrCloudFieldExchange::saveEmbeddedObject(ZrRecord& record, const char* name, ZrObject* object, uint8_t flags) {
  ZrRecordAccess::setObjectIfNotDefault(record, name, object, flags);
}

std::unique_ptr<ZrObject> ZrCloudFieldExchange::loadEmbeddedObject(const ZrRecord& record, const char* name) {
  std::unique_ptr<ZrObject> object;
  if (ZrRecordAccess::getObject(record, name, object) != ZrRecordAccess::kFound) object.reset();
  return object;
}
