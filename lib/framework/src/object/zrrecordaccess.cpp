#include "object/zrrecordaccess.h"

#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "record/zrobjecttype.h"
#include "record/zrrecordwalk.h"

namespace {

ZrLogger* exchangeLogger() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.record_exchange");
  return s_log;
}

// Nesting depth of objects being built from records on this thread.
thread_local int t_objectDepth = 0;

struct DepthGuard {
  DepthGuard() { ++t_objectDepth; }
  ~DepthGuard() { --t_objectDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

// The status of a typed read of a field looked up already (an invalid
// handle: missing); out is reset to its empty value unless found.
template <class Out, class Read>
int readTyped(const ZrRecordField& field, Out& out, Read read) {
  if (!field.isValid()) {
    out = Out();
    return ZrRecordAccess::kMissing;
  }
  if (read(field, out)) return ZrRecordAccess::kFound;
  out = Out();
  return ZrRecordAccess::kWrongKind;
}

template <class Out, class Read>
int getTyped(const ZrRecord& record, const char* name, Out& out, Read read) {
  return readTyped(record.lookupField(name), out, read);
}

// The typed reads of the getters below.
constexpr auto kReadString = [](const ZrRecordField& f, std::wstring& o) { return f.getString(o); };
constexpr auto kReadUtf8 = [](const ZrRecordField& f, std::string& o) { return f.getUtf8(o); };
constexpr auto kReadBool = [](const ZrRecordField& f, bool& o) { return f.getBool(o); };
constexpr auto kReadInt32 = [](const ZrRecordField& f, uint32_t& o) { return f.getUInt32(o); };
constexpr auto kReadSignedInt32 = [](const ZrRecordField& f, int32_t& o) { return f.getInt32(o); };
constexpr auto kReadInt64 = [](const ZrRecordField& f, int64_t& o) { return f.getInt64(o); };

// Sets the field when it exists, or creates it when the value is not the
// default; store(field) writes the value.
template <class Store>
void setIfNotDefault(ZrRecord& record, const char* name, bool isDefault, Store&& store) {
  ZrRecordField field = record.lookupField(name);
  if (!field.isValid()) {
    if (isDefault) return;
    field = record.getField(name);
  }
  store(field);
}

}  // namespace

void ZrRecordAccess::indexName(uint32_t index, char (&out)[11]) {
  // Ten digits hold every 32-bit index; written from the right, no locale.
  constexpr int kDigits = 10;
  constexpr uint32_t kBase = 10;
  for (int i = kDigits - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + index % kBase);
    index /= kBase;
  }
  out[kDigits] = '\0';
}

// ---- getters ----

int ZrRecordAccess::getString(const ZrRecord& record, const char* name, std::wstring& out) {
  return getTyped(record, name, out, kReadString);
}

int ZrRecordAccess::getUtf8(const ZrRecord& record, const char* name, std::string& out) {
  return getTyped(record, name, out, kReadUtf8);
}

int ZrRecordAccess::getBool(const ZrRecord& record, const char* name, bool& out) {
  return getTyped(record, name, out, kReadBool);
}

int ZrRecordAccess::getInt32(const ZrRecord& record, const char* name, uint32_t& out) {
  return getTyped(record, name, out, kReadInt32);
}

int ZrRecordAccess::getSignedInt32(const ZrRecord& record, const char* name, int32_t& out) {
  return getTyped(record, name, out, kReadSignedInt32);
}

int ZrRecordAccess::getInt64(const ZrRecord& record, const char* name, int64_t& out) {
  return getTyped(record, name, out, kReadInt64);
}

int ZrRecordAccess::getPath(const ZrRecord& record, const char* name, ZrPath& out) {
  return getPath(record.lookupField(name), out);
}

int ZrRecordAccess::getPath(const ZrRecordField& field, ZrPath& out) {
  if (!field.isValid()) {
    out.clear();
    return kMissing;
  }
  if (field.getPath(out)) return kFound;
  out.clear();
  return kWrongKind;
}

int ZrRecordAccess::getFieldObject(const ZrRecordField& field, std::unique_ptr<ZrObject>& out) {
  out.reset();
  const int kind = field.getType();
  if (kind == ZrValue::kNull) return kFound;
  if (kind != ZrValue::kRecord && kind != ZrValue::kBinary) return kWrongKind;
  ZrRecord::checkLevel(uint32_t(t_objectDepth + 1));
  const ZrRecordWalk walk(field);
  ZrRecordWalk::visit();
  ZrRecord nested(ZrRecord::kUnbound);
  if (!field.getRecord(nested)) return kWrongKind;
  DepthGuard depth;
  try {
    out = ZrObjectManager::instance().createFromRecord(nested);
  } catch (const ZrRecordException&) {
    // An abstract class, or a nested required field that could not be loaded.
    out.reset();
    return kWrongKind;
  }
  return kFound;
}

int ZrRecordAccess::getObject(const ZrRecord& record, const char* name, std::unique_ptr<ZrObject>& out) {
  out.reset();
  const ZrRecordField field = record.lookupField(name);
  if (!field.isValid()) return kMissing;
  return getFieldObject(field, out);
}

bool ZrRecordAccess::loadObject(const ZrRecordField& field, ZrObject& object) {
  ZrRecord::checkLevel(uint32_t(t_objectDepth + 1));
  const ZrRecordWalk walk(field);
  ZrRecordWalk::visit();
  ZrRecord nested(ZrRecord::kUnbound);
  if (!field.getRecord(nested)) return false;
  DepthGuard depth;
  object.load(nested);
  return true;
}

bool ZrRecordAccess::nestedRecord(const ZrRecord& record, const char* name, ZrRecord& nested, int& status) {
  const ZrRecordField field = record.lookupField(name);
  if (!field.isValid()) {
    status = kMissing;
    return false;
  }
  const int kind = field.getType();
  if ((kind != ZrValue::kRecord && kind != ZrValue::kBinary) || !field.getRecord(nested)) {
    status = kWrongKind;
    return false;
  }
  status = kFound;
  return true;
}

// ---- setters ----

// The scalar setters write the value block straight into the record, the
// same bytes as setValue of the value built from it (text up to its first
// NUL), without building that value in a buffer of its own first.

void ZrRecordAccess::setString(ZrRecord& record, const char* name, const std::wstring& value, uint8_t flags) {
  record.getField(name).setString(value, flags);
}

void ZrRecordAccess::setUtf8(ZrRecord& record, const char* name, const std::string& value, uint8_t flags) {
  record.getField(name).setValue(ZrValue(value), flags);
}

void ZrRecordAccess::setBool(ZrRecord& record, const char* name, bool value, uint8_t flags) {
  record.getField(name).setBool(value, flags);
}

void ZrRecordAccess::setInt32(ZrRecord& record, const char* name, uint32_t value, uint8_t flags) {
  record.getField(name).setUInt32(value, flags);
}

void ZrRecordAccess::setSignedInt32(ZrRecord& record, const char* name, int32_t value, uint8_t flags) {
  record.getField(name).setInt32(value, flags);
}

void ZrRecordAccess::setInt64(ZrRecord& record, const char* name, int64_t value, uint8_t flags) {
  record.getField(name).setInt64(value, flags);
}

void ZrRecordAccess::setPath(ZrRecord& record, const char* name, const ZrPath& value, uint8_t flags) {
  record.getField(name).setValue(ZrValue(value), flags);
}

void ZrRecordAccess::setObject(ZrRecord& record, const char* name, ZrObject* value, uint8_t flags) {
  ZrRecordField field = record.getField(name);
  if (value != nullptr) {
    saveObject(field, *value, flags);
  } else {
    field.setValue(ZrValue(), flags);
  }
}

void ZrRecordAccess::saveObject(ZrRecordField& field, ZrObject& object, uint8_t flags) {
  if (flags != kKeepFlags && (flags & ZrRecordField::kBinaryRecord) != 0) {
    ZrRecord record;
    object.save(record);
    field.setRecord(record, flags);
    return;
  }
  field.makeRecord(ZrRecord::kDefaultTocCapacity);
  ZrRecord nested(ZrRecord::kUnbound);
  field.bindRecord(nested);
  if (nested.getObjectTypePath().empty()) {
    nested.setObjectTypePath(object.getObjectType().getTypePath(), false);
    field.markDirty();
  }
  object.save(nested);
  field.setFlags(flags);
}

void ZrRecordAccess::setInt32IfNotDefault(ZrRecord& record, const char* name, uint32_t value, uint32_t def,
                                          uint8_t flags) {
  setIfNotDefault(record, name, value == def, [&](ZrRecordField& field) { field.setUInt32(value, flags); });
}

void ZrRecordAccess::setInt64IfNotDefault(ZrRecord& record, const char* name, int64_t value, int64_t def,
                                          uint8_t flags) {
  setIfNotDefault(record, name, value == def, [&](ZrRecordField& field) { field.setInt64(value, flags); });
}

void ZrRecordAccess::setBoolIfNotDefault(ZrRecord& record, const char* name, bool value, bool def, uint8_t flags) {
  setIfNotDefault(record, name, value == def, [&](ZrRecordField& field) { field.setBool(value, flags); });
}

void ZrRecordAccess::setStringIfNotDefault(ZrRecord& record, const char* name, const std::wstring& value,
                                           uint8_t flags) {
  setIfNotDefault(record, name, value.empty(), [&](ZrRecordField& field) { field.setString(value, flags); });
}

void ZrRecordAccess::setUtf8IfNotDefault(ZrRecord& record, const char* name, const std::string& value, uint8_t flags) {
  setIfNotDefault(record, name, value.empty(), [&](ZrRecordField& field) { field.setValue(ZrValue(value), flags); });
}

void ZrRecordAccess::setObjectIfNotDefault(ZrRecord& record, const char* name, ZrObject* value, uint8_t flags) {
  if (value == nullptr && !record.lookupField(name).isValid()) return;
  setObject(record, name, value, flags);
}

void ZrRecordAccess::throwExchangeFailed(const char* name, int status) {
  ZR_THROW(exchangeLogger(),
           ZrRecordException(ZR_MSG(L"exchange of " << std::string_view(name) << L" failed with status " << status)));
}

// ---- exchange operations ----

namespace {

// Required field: save always (flags unchanged), load or throw.
template <class T, class Read, class Set>
void exchangeRequired(ZrRecordExchange& ex, const char* name, T& member, Read read, Set set) {
  if (ex.isLoading()) {
    const int status = readTyped(ex.lookupField(name), member, read);
    if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(name, status);
  } else {
    set(ex.record(), name, member, ZrRecordAccess::kKeepFlags);
  }
}

// Optional field: load or take the default; save when present or not default.
template <class T, class Read>
bool loadOptional(ZrRecordExchange& ex, const char* name, T& member, const T& def, Read read) {
  if (!ex.isLoading()) return false;
  if (readTyped(ex.lookupField(name), member, read) != ZrRecordAccess::kFound) member = def;
  return true;
}

}  // namespace

void exchangeStringField(ZrRecordExchange& ex, const char* name, std::wstring& member) {
  exchangeRequired(ex, name, member, kReadString, &ZrRecordAccess::setString);
}

void exchangeStringFieldWithDefault(ZrRecordExchange& ex, const char* name, std::wstring& member, uint8_t flags) {
  if (!loadOptional(ex, name, member, std::wstring(), kReadString)) {
    ZrRecordAccess::setStringIfNotDefault(ex.record(), name, member, flags);
  }
}

void exchangeStringFieldWithDefault(ZrRecordExchange& ex, const char* name, std::string& member, uint8_t flags) {
  if (!loadOptional(ex, name, member, std::string(), kReadUtf8)) {
    ZrRecordAccess::setUtf8IfNotDefault(ex.record(), name, member, flags);
  }
}

void exchangeBoolField(ZrRecordExchange& ex, const char* name, bool& member) {
  exchangeRequired(ex, name, member, kReadBool, &ZrRecordAccess::setBool);
}

void exchangeBoolFieldWithDefault(ZrRecordExchange& ex, const char* name, bool& member, bool def, uint8_t flags) {
  if (!loadOptional(ex, name, member, def, kReadBool)) {
    ZrRecordAccess::setBoolIfNotDefault(ex.record(), name, member, def, flags);
  }
}

void exchangeInt32Field(ZrRecordExchange& ex, const char* name, uint32_t& member) {
  exchangeRequired(ex, name, member, kReadInt32, &ZrRecordAccess::setInt32);
}

void exchangeInt32FieldWithDefault(ZrRecordExchange& ex, const char* name, uint32_t& member, uint32_t def,
                                   uint8_t flags) {
  if (!loadOptional(ex, name, member, def, kReadInt32)) {
    ZrRecordAccess::setInt32IfNotDefault(ex.record(), name, member, def, flags);
  }
}

void exchangeSignedInt32Field(ZrRecordExchange& ex, const char* name, int32_t& member) {
  exchangeRequired(ex, name, member, kReadSignedInt32, &ZrRecordAccess::setSignedInt32);
}

void exchangeInt64Field(ZrRecordExchange& ex, const char* name, int64_t& member) {
  exchangeRequired(ex, name, member, kReadInt64, &ZrRecordAccess::setInt64);
}

void exchangeInt64FieldWithDefault(ZrRecordExchange& ex, const char* name, int64_t& member, int64_t def,
                                   uint8_t flags) {
  if (!loadOptional(ex, name, member, def, kReadInt64)) {
    ZrRecordAccess::setInt64IfNotDefault(ex.record(), name, member, def, flags);
  }
}

void exchangeRequiredValueField(ZrRecordExchange& ex, const char* name, ZrValue& member) {
  if (!ex.isLoading()) {
    ex.record().getField(name).setValue(member, ZrRecordAccess::kKeepFlags);
    return;
  }
  member = ZrValue();
  const ZrRecordField field = ex.lookupField(name);
  if (!field.isValid()) ZrRecordAccess::throwExchangeFailed(name, ZrRecordAccess::kMissing);
  if (!field.getValue(member)) {
    member = ZrValue();
    ZrRecordAccess::throwExchangeFailed(name, ZrRecordAccess::kWrongKind);
  }
  member.makeCompact();  // independent of the record's buffer
}
