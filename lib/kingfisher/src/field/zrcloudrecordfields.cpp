#include "field/zrcloudrecordfields.h"

#include <type_traits>

#include "field/zrcloudfieldexchange.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"

namespace zr_cloud_fields {
namespace {

// Unsigned numbers are stored as unsigned, signed ones as signed values.
template <class T>
void writeCloudNumber(ZrRecordField& field, T value, uint8_t flags) {
  if constexpr (std::is_signed_v<T>) {
    field.setInt32(int32_t(value), flags);
  } else {
    field.setUInt32(uint32_t(value), flags);
  }
}

template <class T>
void exchangeRequiredCloudNumber(ZrRecordExchange& ex, const char* name, T& member, uint8_t flags,
                                 int (*get)(const ZrRecord&, const char*, T&)) {
  if (!ex.isLoading()) {
    ZrRecordField field = ex.record().getField(name);
    writeCloudNumber(field, member, flags);
    return;
  }
  const int status = get(ex.record(), name, member);
  if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(name, status);
}

}  // namespace

int getUInt8(const ZrRecord& record, const char* name, uint8_t& out) {
  return ZrRecordAccess::getNumber(record, name, out, &ZrRecordField::getUInt8);
}

int getUInt16(const ZrRecord& record, const char* name, uint16_t& out) {
  return ZrRecordAccess::getNumber(record, name, out, &ZrRecordField::getUInt16);
}

int getInt16(const ZrRecord& record, const char* name, int16_t& out) {
  return ZrRecordAccess::getNumber(record, name, out, &ZrRecordField::getInt16);
}

void exchangeUInt8Field(ZrRecordExchange& ex, const char* name, uint8_t& member, uint8_t flags) {
  exchangeRequiredCloudNumber(ex, name, member, flags, &getUInt8);
}

void exchangeUInt8FieldWithDefault(ZrRecordExchange& ex, const char* name, uint8_t& member, uint8_t def,
                                   uint8_t flags) {
  ZrCloudFieldExchange::exchangeUInt8(ex, name, member, def, flags);
}

void exchangeUInt16Field(ZrRecordExchange& ex, const char* name, uint16_t& member, uint8_t flags) {
  exchangeRequiredCloudNumber(ex, name, member, flags, &getUInt16);
}

void exchangeUInt16FieldWithDefault(ZrRecordExchange& ex, const char* name, uint16_t& member, uint16_t def,
                                    uint8_t flags) {
  ZrCloudFieldExchange::exchangeUInt16(ex, name, member, def, flags);
}

void exchangeInt16Field(ZrRecordExchange& ex, const char* name, int16_t& member, uint8_t flags) {
  exchangeRequiredCloudNumber(ex, name, member, flags, &getInt16);
}

void exchangeSignedInt32FieldWithDefault(ZrRecordExchange& ex, const char* name, int32_t& member, int32_t def,
                                         uint8_t flags) {
  ZrCloudFieldExchange::exchangeSignedInt32(ex, name, member, def, flags);
}

int getTextMap(const ZrRecord& record, const char* name, TextMap& out) {
  out.clear();
  const ZrRecordField field = record.lookupField(name);
  if (!field.isValid()) return ZrRecordAccess::kMissing;
  ZrRecord sub(ZrRecord::kUnbound);
  if (field.getType() != ZrValue::kRecord || !field.getRecord(sub)) return ZrRecordAccess::kWrongKind;
  for (ZrRecordFieldIterator it = sub.beginFields(); it.hasNext(); ++it) {
    it.next();
    const ZrRecordField& entry = it.field();
    if (entry.getType() == ZrValue::kNull) continue;
    std::wstring text;
    if (!entry.getString(text)) {
      out.clear();
      return ZrRecordAccess::kWrongKind;
    }
    if (!text.empty()) out.insert_or_assign(zr::fromNarrow(entry.getName()), std::move(text));
  }
  return ZrRecordAccess::kFound;
}

void setTextMap(ZrRecord& record, const char* name, const TextMap& map, uint8_t flags) {
  ZrRecordField field = record.getField(name);
  if (field.getType() != ZrValue::kRecord) field.setValue(ZrValue(), ZrRecordAccess::kKeepFlags);
  field.makeRecord();
  ZrRecord sub(ZrRecord::kUnbound);
  field.bindRecord(sub);
  for (const auto& [key, text] : map) {
    sub.getField(zr::toNarrow(key).c_str()).setString(text, ZrRecordAccess::kKeepFlags);
  }
  for (ZrRecordFieldIterator it = sub.beginFields(); it.hasNext(); ++it) {
    it.next();
    ZrRecordField entry = it.field();
    if (entry.getType() == ZrValue::kNull) continue;
    if (map.find(zr::fromNarrow(entry.getName())) == map.end()) entry.setValue(ZrValue(), ZrRecordAccess::kKeepFlags);
  }
  record.lookupField(name).setFlags(flags);
}

void exchangeTextMapField(ZrRecordExchange& ex, const char* name, TextMap& member, uint8_t flags) {
  if (!ex.isLoading()) {
    setTextMap(ex.record(), name, member, flags);
    return;
  }
  const int status = getTextMap(ex.record(), name, member);
  if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(name, status);
}

void exchangeTextMapFieldWithDefault(ZrRecordExchange& ex, const char* name, TextMap& member, uint8_t flags) {
  if (ex.isLoading()) {
    getTextMap(ex.record(), name, member);  // empty unless found
    return;
  }
  if (!ex.record().lookupField(name).isValid() && member.empty()) return;
  setTextMap(ex.record(), name, member, flags);
}

int getTextList(const ZrRecord& record, const char* name, TextList& out) {
  out.clear();
  const int status = ZrRecordAccess::getVector(record, name, [&out](const ZrRecordField& element) {
    std::wstring text;
    if (!element.getString(text)) return false;
    out.push_back(std::move(text));
    return true;
  });
  if (status != ZrRecordAccess::kFound) out.clear();
  return status;
}

void exchangeTextListFieldWithDefault(ZrRecordExchange& ex, const char* name, TextList& member, uint8_t flags) {
  if (ex.isLoading()) {
    getTextList(ex.record(), name, member);  // empty unless found
    return;
  }
  if (!ex.record().lookupField(name).isValid() && member.empty()) return;
  ZrRecordAccess::setVector(ex.record(), name, member.size(), [&member](size_t i, ZrRecordField& element) {
    element.setString(member[i], ZrRecordAccess::kKeepFlags);
  });
  ex.record().lookupField(name).setFlags(flags);
}

}  // namespace zr_cloud_fields
