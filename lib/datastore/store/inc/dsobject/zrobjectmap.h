#pragma once
// Maps of nested objects inside a record ("vm", "permset_map", "elems"): one
// field holding a nested record with one field per entry, named by the key
// (UTF-8) and holding the entry object's record. An entry that leaves the map
// is kept as a field holding the null value, so fields are never removed.
//
//   int status = zrLoadObjectMap(record, "vm", map);   // 0, 1 or 2
//   zrSaveObjectMap(record, "vm", map);
//
// Values are ZrObject classes held by value (default-constructed, then
// loaded) or std::unique_ptr / std::shared_ptr to one (a fresh object of the
// pointee class is loaded).
//
// Thread safety: none; the caller owns the record and the map.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"

namespace zr_object_map_detail {

template <class V>
struct ValueTraits {  // by value
  static V make() { return V(); }
  static ZrObject& ref(V& v) { return v; }
  static ZrObject* ptr(const V& v) { return const_cast<V*>(&v); }
};
template <class T>
struct ValueTraits<std::unique_ptr<T>> {
  static std::unique_ptr<T> make() { return std::make_unique<T>(); }
  static ZrObject& ref(std::unique_ptr<T>& v) { return *v; }
  static ZrObject* ptr(const std::unique_ptr<T>& v) { return v.get(); }
};
template <class T>
struct ValueTraits<std::shared_ptr<T>> {
  static std::shared_ptr<T> make() { return std::make_shared<T>(); }
  static ZrObject& ref(std::shared_ptr<T>& v) { return *v; }
  static ZrObject* ptr(const std::shared_ptr<T>& v) { return v.get(); }
};

}  // namespace zr_object_map_detail

// Empties the map, then loads it from the field. Status 0; 2 when the field
// is missing; 1 when it holds no record or an entry cannot be loaded (the map
// is then empty). Null entries are skipped.
template <class V, class Less>
int zrLoadObjectMap(const ZrRecord& record, const char* name, std::map<std::wstring, V, Less>& map) {
  using Traits = zr_object_map_detail::ValueTraits<V>;
  map.clear();
  const ZrRecordField field = record.lookupField(name);
  if (!field.isValid()) return ZrRecordAccess::kMissing;
  const int kind = field.getType();
  ZrRecord nested(ZrRecord::kUnbound);
  if ((kind != ZrValue::kRecord && kind != ZrValue::kBinary) || !field.getRecord(nested)) {
    return ZrRecordAccess::kWrongKind;
  }
  try {
    for (ZrRecordFieldIterator it = nested.beginFields(); it.hasNext(); ++it) {
      it.next();
      const ZrRecordField& entry = it.field();
      if (entry.getType() == ZrValue::kNull) continue;
      V value = Traits::make();
      if (!ZrRecordAccess::loadObject(entry, Traits::ref(value))) {
        map.clear();
        return ZrRecordAccess::kWrongKind;
      }
      map.insert_or_assign(zr::utf8ToWideLenient(entry.getName()), std::move(value));
    }
  } catch (const ZrException&) {
    // A damaged entry (missing required field, bad block): the whole map fails.
    map.clear();
    return ZrRecordAccess::kWrongKind;
  }
  return ZrRecordAccess::kFound;
}

// The first step of saving any keyed map: nothing to do (false) when the
// map is empty and the field does not exist; otherwise binds nested to the
// field's record (created when needed) and sets to null every field whose
// key has left the map, so the caller only writes the map's entries.
template <class Map>
bool zrBeginMapSave(ZrRecord& record, const char* name, const Map& map, ZrRecord& nested) {
  if (map.empty() && !record.lookupField(name).isValid()) return false;
  ZrRecordField field = record.getField(name);
  field.makeRecord(ZrRecord::kDefaultTocCapacity);
  field.bindRecord(nested);
  for (ZrRecordFieldIterator it = nested.beginFields(); it.hasNext(); ++it) {
    it.next();
    ZrRecordField entry = it.field();
    if (entry.getType() == ZrValue::kNull) continue;
    // The caller writes each key under its own UTF-8 form. A field named in
    // another form of the same key (standard 4-byte UTF-8 from a peer, or
    // bytes that decode only leniently) would be left beside it holding the
    // old entry, and would come back on the next load: it is nulled too.
    const std::string_view name = entry.getName();
    const std::wstring key = zr::utf8ToWideLenient(name);
    if (map.find(key) == map.end() || zr::wstringToUtf8String(key) != name) {
      entry.setValue(ZrValue(), ZrRecordAccess::kKeepFlags);
    }
  }
  return true;
}

// Writes the map when the field exists or the map is not empty: entries are
// saved over their fields (created in name order when new), fields whose key
// left the map are set to null; every field written with flags 128.
template <class V, class Less>
void zrSaveObjectMap(ZrRecord& record, const char* name, const std::map<std::wstring, V, Less>& map) {
  using Traits = zr_object_map_detail::ValueTraits<V>;
  ZrRecord nested(ZrRecord::kUnbound);
  if (!zrBeginMapSave(record, name, map, nested)) return;
  for (const auto& [key, value] : map) {
    ZrObject* object = Traits::ptr(value);
    const std::string utf8 = zr::wstringToUtf8String(key);
    ZrRecordField entry = nested.getField(utf8.c_str());
    if (object == nullptr) {
      entry.setValue(ZrValue(), ZrRecordAccess::kKeepFlags);
    } else {
      ZrRecordAccess::saveObject(entry, *object, ZrRecordAccess::kKeepFlags);
    }
  }
}
