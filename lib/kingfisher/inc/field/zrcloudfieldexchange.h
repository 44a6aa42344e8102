#pragma once
// ZrCloudFieldExchange: the field forms of the cloud object records that the
// framework's exchange operations (object/zrrecordaccess.h) lack: optional
// 8-, 16- and 64-bit numbers and signed 32-bit numbers with a default, sets
// of texts, and embedded objects.
//
// Unsigned 64-bit numbers are stored as unsigned values (a folder's
// deletion time).
//
// Embedded object (the photo's EXIF data and edits, a track's audio
// metadata): saving writes a set object as a sub-record carrying its type
// name, and a null one as the null value, both with the given flags, and
// writes nothing at all for a null object when the record lacks the field.
// Loading destroys the member first, then builds an object from the field's
// sub-record by its type name; the member keeps it only when it is exactly
// of the expected class (a subclass is refused too), and otherwise stays
// null. A field that is missing, null, of another kind or whose object does
// not load gives null, never an error.
//
// Text set: a sub-record with one boolean field (false) per member, named by
// the member's UTF-8 text. Loading replaces the set with the field names; a
// missing field or one that holds no sub-record empties it. Saving writes
// the set when the record has the field already or the set is not empty.
//
// Thread safety: none; an exchange runs on the caller's thread over a record
// the caller owns.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>

#include "object/zrobject.h"
#include "object/zrrecordexchange.h"

class ZrRecord;

class ZrCloudFieldExchange {
 public:
  // Optional numbers: a missing field or one of another kind loads as def;
  // saving writes the field when it exists or the value is not def.
  static void exchangeUInt8(ZrRecordExchange& ex, const char* name, uint8_t& member, uint8_t def, uint8_t flags);
  static void exchangeUInt16(ZrRecordExchange& ex, const char* name, uint16_t& member, uint16_t def, uint8_t flags);
  static void exchangeInt16(ZrRecordExchange& ex, const char* name, int16_t& member, int16_t def, uint8_t flags);
  static void exchangeSignedInt32(ZrRecordExchange& ex, const char* name, int32_t& member, int32_t def, uint8_t flags);
  static void exchangeUInt64(ZrRecordExchange& ex, const char* name, uint64_t& member, uint64_t def, uint8_t flags);

  static void exchangeTextSet(ZrRecordExchange& ex, const char* name, std::set<std::wstring>& member);

  // The two directions of an embedded object field.
  static void saveEmbeddedObject(ZrRecord& record, const char* name, ZrObject* object, uint8_t flags);
  // The object built from the field, or null.
  static std::unique_ptr<ZrObject> loadEmbeddedObject(const ZrRecord& record, const char* name);

  template <class T>
  static void exchangeEmbeddedObject(ZrRecordExchange& ex, const char* name, std::unique_ptr<T>& member,
                                     uint8_t flags) {
    if (!ex.isLoading()) {
      saveEmbeddedObject(ex.record(), name, member.get(), flags);
      return;
    }
    member.reset();
    std::unique_ptr<ZrObject> object = loadEmbeddedObject(ex.record(), name);
    if (!object) return;
    const ZrObject& built = *object;
    if (typeid(built) == typeid(T)) member.reset(static_cast<T*>(object.release()));
  }
};
