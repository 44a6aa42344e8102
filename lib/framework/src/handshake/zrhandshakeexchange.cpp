/*
 * Moves typed members between handshake objects and a record, with ex.isLoading() choosing the
 * direction. Required fields throw through throwExchangeFailed() when they are missing or of the
 * wrong kind, while optional ones fall back to a default. Numbers are read by a getter passed as a
 * member pointer; nested objects are read by loadSubRecord(), which reports a status and leaves
 * the reaction to its caller.
 */
#include "handshake/zrhandshakeexchange.h"

#include "exception/zrexception.h"
#include "handshake/zrcapability.h"
#include "handshake/zrredirectinfo.h"
#include "handshake/zrredirectionendpoint.h"
#include "object/zrrecordaccess.h"

namespace {

// T ties the member's type to its getter, so a uint8_t member can only be paired with a getter
// that fills a uint8_t.
template <class T>
void exchangeRequiredNumber(ZrRecordExchange& ex, const char* name, T& member, bool (ZrRecordField::*read)(T&) const) {
  if (!ex.isLoading()) {
    ex.record().getField(name).setValue(ZrValue(member), ZrRecordAccess::kKeepFlags);
    return;
  }
  const int status = ZrRecordAccess::getNumber(ex.record(), name, member, read);
  if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(name, status);
}

// Loads the member from a field holding a record (or a record stored as
// binary): status 0, or 1 when the field holds none or the member's own
// fields fail to load.
int loadSubRecord(const ZrRecordField& field, ZrObject& member) {
  // Checked up front, so a field holding a number or a string gives kWrongKind without touching
  // the member.
  const int kind = field.getType();
  if (kind != ZrValue::kRecord && kind != ZrValue::kBinary) return ZrRecordAccess::kWrongKind;
  try {
    return ZrRecordAccess::loadObject(field, member) ? ZrRecordAccess::kFound : ZrRecordAccess::kWrongKind;
  } catch (const ZrException&) {
    // A nested failure becomes a status and the caller decides: exchangeSubRecordField() throws
    // under the outer field's name, exchangeOptionalSubRecord() takes the default. Exceptions of
    // other types pass through.
    return ZrRecordAccess::kWrongKind;
  }
}

// An optional sub-record whose default is a freshly constructed T.
template <class T>
void exchangeOptionalSubRecord(ZrRecordExchange& ex, const char* name, T& member) {
  const T def;
  ZrRecordField field = ex.record().lookupField(name);
  if (ex.isLoading()) {
    // A failed load may already have filled some of the member's fields; assigning def wipes them,
    // so no half-loaded member remains.
    if (!field.isValid() || loadSubRecord(field, member) != ZrRecordAccess::kFound) member = def;
    return;
  }
  if (!field.isValid()) {
    // A default member is left out of a record that lacks the field. A field already present is
    // written even with the default, or its old value would survive.
    if (member == def) return;
    field = ex.record().getField(name);
  }
  ZrRecordAccess::saveObject(field, member, ZrRecordAccess::kKeepFlags);
}

}  // namespace

void exchangeUInt8Field(ZrRecordExchange& ex, const char* name, uint8_t& member) {
  exchangeRequiredNumber(ex, name, member, &ZrRecordField::getUInt8);
}

void exchangeUInt16Field(ZrRecordExchange& ex, const char* name, uint16_t& member) {
  exchangeRequiredNumber(ex, name, member, &ZrRecordField::getUInt16);
}

void exchangeUInt16FieldWithDefault(ZrRecordExchange& ex, const char* name, uint16_t& member, uint16_t def) {
  exchangeOptionalNumberField(ex, name, member, def, ZrRecordAccess::kKeepFlags, &ZrRecordField::getUInt16);
}

void exchangeSignedInt32FieldWithDefault(ZrRecordExchange& ex, const char* name, int32_t& member, int32_t def) {
  exchangeOptionalNumberField(ex, name, member, def, ZrRecordAccess::kKeepFlags, &ZrRecordField::getInt32);
}

void exchangeBinaryField(ZrRecordExchange& ex, const char* name, std::vector<uint8_t>& member) {
  if (!ex.isLoading()) {
    const ZrValue value(member.data(), static_cast<uint32_t>(member.size()));
    ex.record().getField(name).setValue(value, ZrRecordAccess::kKeepFlags);
    return;
  }
  // Cleared before the checks, so a failing load leaves the member empty and not with old bytes.
  member.clear();
  const ZrRecordField field = ex.record().lookupField(name);
  if (!field.isValid()) ZrRecordAccess::throwExchangeFailed(name, ZrRecordAccess::kMissing);
  ZrValue value;
  if (!field.getValue(value) || value.getKind() != ZrValue::kBinary) {
    ZrRecordAccess::throwExchangeFailed(name, ZrRecordAccess::kWrongKind);
  }
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  value.getBinary(bytes, length);
  // A zero length gives an empty member, unlike a missing field, which throws above.
  member.assign(bytes, bytes + length);
}

void exchangeSubRecordField(ZrRecordExchange& ex, const char* name, ZrObject& member) {
  if (!ex.isLoading()) {
    ZrRecordField field = ex.record().getField(name);
    ZrRecordAccess::saveObject(field, member, ZrRecordAccess::kKeepFlags);
    return;
  }
  const ZrRecordField field = ex.record().lookupField(name);
  const int status = field.isValid() ? loadSubRecord(field, member) : ZrRecordAccess::kMissing;
  if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(name, status);
}

void exchangeAgentInfoField(ZrRecordExchange& ex, const char* name, ZrCapability& member) {
  exchangeSubRecordField(ex, name, member);
}

void exchangeRedirectionEndPointField(ZrRecordExchange& ex, const char* name, ZrRedirectionEndPoint& member) {
  exchangeOptionalSubRecord(ex, name, member);
}

void exchangeRedirectField(ZrRecordExchange& ex, const char* name, ZrRedirectInfo& member) {
  exchangeOptionalSubRecord(ex, name, member);
}
