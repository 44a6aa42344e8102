#pragma once
// Record field exchange: the operations an object's exchange lists its fields
// with, once for both directions, and the typed by-name record accessors
// under them.
//
//   void ZrVersionInfo::exchange(ZrRecordExchange& ex) {
//     ZrObject::exchange(ex);
//     exchangeStringField(ex, "dn", m_name);                       // required
//     exchangeInt32FieldWithDefault(ex, "sp", m_priority, 2000, 0x80);  // optional
//     exchangeObjectField(ex, "spec", m_spec);                      // owned object
//   }
//
// Loading a required field that is missing or of another kind throws
// ZrRecordException "exchange of <name> failed with status <1|2>"; an
// optional field takes its default instead. Saving writes required fields
// always and optional fields only when the record has them already or the
// value differs from the default.
//
// Getter status: kFound (0) the value; kWrongKind (1) another kind, or a
// nested object that cannot be built; kMissing (2) no such field. On 1 and 2
// the output is reset to the kind's empty value.
//
// Objects: a field holds the object's nested record (or null for a null
// pointer). Vectors of objects: a nested record whose fields are named by the
// index as ten-digit zero-padded decimals, ended by a null field.
//
// Thread safety: none; an exchange runs on the caller's thread over a record
// the caller owns.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "object/zrobject.h"
#include "object/zrrecordexchange.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "util/zrpath.h"

class ZrRecordAccess {
 public:
  static constexpr int kFound = 0;
  static constexpr int kWrongKind = 1;
  static constexpr int kMissing = 2;
  // Flags value that leaves a field's flags as they are.
  static constexpr uint8_t kKeepFlags = 0x80;
  // Objects nest no deeper than records do: building one deeper throws the
  // record exception, so that a damaged record whose blocks point back at
  // their parents cannot recurse without end.
  static constexpr int kMaxObjectDepth = int(ZrRecord::kMaxRecordLevel);

  // The ten-digit zero-padded decimal name of a list index ("0000000042").
  static void indexName(uint32_t index, char (&out)[11]);

  // Typed getters: look the field up without creating it.
  static int getString(const ZrRecord& record, const char* name, std::wstring& out);
  static int getUtf8(const ZrRecord& record, const char* name, std::string& out);
  static int getBool(const ZrRecord& record, const char* name, bool& out);
  static int getInt32(const ZrRecord& record, const char* name, uint32_t& out);
  static int getSignedInt32(const ZrRecord& record, const char* name, int32_t& out);
  static int getInt64(const ZrRecord& record, const char* name, int64_t& out);
  static int getPath(const ZrRecord& record, const char* name, ZrPath& out);
  // The same for a field looked up already (an invalid handle: missing).
  static int getPath(const ZrRecordField& field, ZrPath& out);
  // A number through one of the field's typed readers (getUInt8, getInt16,
  // ...): kMissing with out 0 for a missing field, kWrongKind for one of
  // another kind.
  template <class T>
  static int getNumber(const ZrRecord& record, const char* name, T& out, bool (ZrRecordField::*read)(T&) const);
  // Frees the object held; null field: status 0 with no object; nested record
  // (or record stored as binary): an object of the record's type built by the
  // object manager, status 1 when that fails.
  static int getObject(const ZrRecord& record, const char* name, std::unique_ptr<ZrObject>& out);

  // Typed setters: create the field in name order when missing.
  static void setString(ZrRecord& record, const char* name, const std::wstring& value, uint8_t flags);
  static void setUtf8(ZrRecord& record, const char* name, const std::string& value, uint8_t flags);
  static void setBool(ZrRecord& record, const char* name, bool value, uint8_t flags);
  static void setInt32(ZrRecord& record, const char* name, uint32_t value, uint8_t flags);
  static void setSignedInt32(ZrRecord& record, const char* name, int32_t value, uint8_t flags);
  static void setInt64(ZrRecord& record, const char* name, int64_t value, uint8_t flags);
  static void setPath(ZrRecord& record, const char* name, const ZrPath& value, uint8_t flags);
  // A non-null object is saved into the field's nested record; null stores the null value.
  static void setObject(ZrRecord& record, const char* name, ZrObject* value, uint8_t flags);

  // Conditional setters: an existing field is always set; a missing one is
  // created only when the value differs from the default (text: not empty;
  // object: not null).
  static void setInt32IfNotDefault(ZrRecord& record, const char* name, uint32_t value, uint32_t def, uint8_t flags);
  static void setInt64IfNotDefault(ZrRecord& record, const char* name, int64_t value, int64_t def, uint8_t flags);
  static void setBoolIfNotDefault(ZrRecord& record, const char* name, bool value, bool def, uint8_t flags);
  static void setStringIfNotDefault(ZrRecord& record, const char* name, const std::wstring& value, uint8_t flags);
  static void setUtf8IfNotDefault(ZrRecord& record, const char* name, const std::string& value, uint8_t flags);
  static void setObjectIfNotDefault(ZrRecord& record, const char* name, ZrObject* value, uint8_t flags);

  // Saves an object into a field's sub-record (flags 0x20: as binary).
  static void saveObject(ZrRecordField& field, ZrObject& object, uint8_t flags);
  // Loads an existing object from a field holding a record; false otherwise.
  static bool loadObject(const ZrRecordField& field, ZrObject& object);
  // The field-level getObject: status 0 with no object for a null field.
  static int getFieldObject(const ZrRecordField& field, std::unique_ptr<ZrObject>& out);

  // Object vectors, element by element (see the layout above).
  // Builds a fresh nested record holding count elements and the terminator
  // and stores it in the field. saveElement(i, field) saves element i.
  template <class SaveElement>
  static void setVector(ZrRecord& record, const char* name, size_t count, SaveElement&& saveElement);
  // Status 2 for a missing field, 1 for a field that holds no record; else
  // calls loadElement(field) for indices 0, 1, ... until a field is missing
  // or null or loadElement returns false; status 0.
  template <class LoadElement>
  static int getVector(const ZrRecord& record, const char* name, LoadElement&& loadElement);

  // Throws ZrRecordException "exchange of <name> failed with status <status>".
  [[noreturn]] static void throwExchangeFailed(const char* name, int status);

 private:
  // Binds a record to a field's nested record; false when it holds none.
  static bool nestedRecord(const ZrRecord& record, const char* name, ZrRecord& nested, int& status);
  template <class LoadElement>
  static bool loadElementGuarded(const ZrRecordField& field, LoadElement& loadElement);
};

template <class T>
int ZrRecordAccess::getNumber(const ZrRecord& record, const char* name, T& out, bool (ZrRecordField::*read)(T&) const) {
  const ZrRecordField field = record.lookupField(name);
  if (!field.isValid()) {
    out = T(0);
    return kMissing;
  }
  return (field.*read)(out) ? kFound : kWrongKind;
}

// ---- Exchange operations ----

void exchangeStringField(ZrRecordExchange& ex, const char* name, std::wstring& member);
void exchangeStringFieldWithDefault(ZrRecordExchange& ex, const char* name, std::wstring& member, uint8_t flags);
void exchangeStringFieldWithDefault(ZrRecordExchange& ex, const char* name, std::string& member, uint8_t flags);
void exchangeBoolField(ZrRecordExchange& ex, const char* name, bool& member);
void exchangeBoolFieldWithDefault(ZrRecordExchange& ex, const char* name, bool& member, bool def, uint8_t flags);
void exchangeInt32Field(ZrRecordExchange& ex, const char* name, uint32_t& member);
void exchangeInt32FieldWithDefault(ZrRecordExchange& ex, const char* name, uint32_t& member, uint32_t def,
                                   uint8_t flags);
void exchangeSignedInt32Field(ZrRecordExchange& ex, const char* name, int32_t& member);
void exchangeInt64Field(ZrRecordExchange& ex, const char* name, int64_t& member);
void exchangeInt64FieldWithDefault(ZrRecordExchange& ex, const char* name, int64_t& member, int64_t def, uint8_t flags);
// Required value of any kind (a salt, a digest, an operator's operand). The
// loaded value is made independent of the record's buffer; a missing field
// or one that holds no value fails the load.
void exchangeRequiredValueField(ZrRecordExchange& ex, const char* name, ZrValue& member);

// Optional number read through one of the field's typed readers: a missing
// field or one of another kind loads as def; saving writes the field when
// the record has it or the value differs from def.
template <class T>
void exchangeOptionalNumberField(ZrRecordExchange& ex, const char* name, T& member, T def, uint8_t flags,
                                 bool (ZrRecordField::*read)(T&) const) {
  if (ex.isLoading()) {
    const ZrRecordField field = ex.lookupField(name);
    if (!field.isValid() || !(field.*read)(member)) member = def;
    return;
  }
  ZrRecordField field = ex.record().lookupField(name);
  if (!field.isValid()) {
    if (member == def) return;
    field = ex.record().getField(name);
  }
  field.setValue(ZrValue(member), flags);
}

// ZrPath or a class derived from it that is constructible from a ZrPath (ZrDsId).
template <class P>
void exchangePathField(ZrRecordExchange& ex, const char* name, P& member) {
  static_assert(std::is_base_of_v<ZrPath, P>, "path fields hold a ZrPath or a class derived from it");
  if (!ex.isLoading()) {
    ZrRecordAccess::setPath(ex.record(), name, member, ZrRecordAccess::kKeepFlags);
    return;
  }
  int status;
  if constexpr (std::is_same_v<P, ZrPath>) {
    status = ZrRecordAccess::getPath(ex.lookupField(name), member);
  } else {
    ZrPath path;
    status = ZrRecordAccess::getPath(ex.lookupField(name), path);
    member = P(std::move(path));
  }
  if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(name, status);
}

namespace zr_exchange_detail {

// Loads an owned object of class T from a field: status as the getters.
template <class T>
int getTypedObject(const ZrRecord& record, const char* name, std::unique_ptr<T>& member) {
  member.reset();
  std::unique_ptr<ZrObject> object;
  int status = ZrRecordAccess::getObject(record, name, object);
  if (status != ZrRecordAccess::kFound || !object) return status;
  T* typed = dynamic_cast<T*>(object.get());
  if (typed == nullptr) return ZrRecordAccess::kWrongKind;  // object deleted with `object`
  object.release();
  member.reset(typed);
  return ZrRecordAccess::kFound;
}

}  // namespace zr_exchange_detail

// Required owned object of class T (or derived); a null pointer is stored and
// loaded as the null value without error.
template <class T>
void exchangeObjectField(ZrRecordExchange& ex, const char* name, std::unique_ptr<T>& member) {
  static_assert(std::is_base_of_v<ZrObject, T>, "object fields hold ZrObject classes");
  if (!ex.isLoading()) {
    ZrRecordAccess::setObject(ex.record(), name, member.get(), ZrRecordAccess::kKeepFlags);
    return;
  }
  const int status = zr_exchange_detail::getTypedObject(ex.record(), name, member);
  if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(name, status);
}

// Optional owned object, default null.
template <class T>
void exchangeOptionalObjectField(ZrRecordExchange& ex, const char* name, std::unique_ptr<T>& member,
                                 uint8_t flags = ZrRecordAccess::kKeepFlags) {
  static_assert(std::is_base_of_v<ZrObject, T>, "object fields hold ZrObject classes");
  if (!ex.isLoading()) {
    ZrRecordAccess::setObjectIfNotDefault(ex.record(), name, member.get(), flags);
    return;
  }
  zr_exchange_detail::getTypedObject(ex.record(), name, member);  // not found: stays null
}

// Required vector of objects held by value (each element is loaded into a
// default-constructed E) or as owned pointers (each element is built by the
// object manager from its record's type and must be a T). Loading stops at
// the first element that is missing, null or cannot be loaded.
template <class E>
void exchangeObjectVectorField(ZrRecordExchange& ex, const char* name, std::vector<E>& member) {
  constexpr bool kByValue = std::is_base_of_v<ZrObject, E>;
  if (!ex.isLoading()) {
    ZrRecordAccess::setVector(ex.record(), name, member.size(), [&member](size_t i, ZrRecordField& field) {
      if constexpr (kByValue) {
        ZrRecordAccess::saveObject(field, member[i], ZrRecordAccess::kKeepFlags);
      } else if (member[i]) {
        ZrRecordAccess::saveObject(field, *member[i], ZrRecordAccess::kKeepFlags);
      } else {
        field.setValue(ZrValue(), ZrRecordAccess::kKeepFlags);
      }
    });
    return;
  }
  member.clear();
  const int status = ZrRecordAccess::getVector(ex.record(), name, [&member](const ZrRecordField& field) -> bool {
    if constexpr (kByValue) {
      E element;
      if (!ZrRecordAccess::loadObject(field, element)) return false;
      member.push_back(std::move(element));
      return true;
    } else {
      using T = typename E::element_type;
      static_assert(std::is_base_of_v<ZrObject, T>, "vector elements are objects or owned object pointers");
      std::unique_ptr<ZrObject> object;
      if (ZrRecordAccess::getFieldObject(field, object) != ZrRecordAccess::kFound || !object) return false;
      T* typed = dynamic_cast<T*>(object.get());
      if (typed == nullptr) return false;
      object.release();
      member.emplace_back(typed);
      return true;
    }
  });
  if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(name, status);
}

// ---- Template members of ZrRecordAccess ----

template <class SaveElement>
void ZrRecordAccess::setVector(ZrRecord& record, const char* name, size_t count, SaveElement&& saveElement) {
  ZrRecord nested;
  char index[11];
  for (size_t i = 0; i < count; ++i) {
    indexName(static_cast<uint32_t>(i), index);
    ZrRecordField field = nested.getField(index);
    saveElement(i, field);
  }
  indexName(static_cast<uint32_t>(count), index);
  nested.getField(index).setValue(ZrValue(), kKeepFlags);
  record.getField(name).setRecord(nested, kKeepFlags);
}

template <class LoadElement>
int ZrRecordAccess::getVector(const ZrRecord& record, const char* name, LoadElement&& loadElement) {
  ZrRecord nested(ZrRecord::kUnbound);
  int status = kFound;
  if (!nestedRecord(record, name, nested, status)) return status;
  char index[11];
  for (uint32_t i = 0;; ++i) {
    indexName(i, index);
    const ZrRecordField field = nested.lookupField(index);
    if (!field.isValid() || field.getType() == ZrValue::kNull) break;
    if (!loadElementGuarded(field, loadElement)) break;
  }
  return kFound;
}

template <class LoadElement>
bool ZrRecordAccess::loadElementGuarded(const ZrRecordField& field, LoadElement& loadElement) {
  try {
    return loadElement(field);
  } catch (const ZrRecordException&) {
    return false;  // an element that cannot be loaded ends the list
  }
}
