#pragma once
// ZrPermissionsSet: a small value object naming access rights: a permission
// value per key (for example a vector name such as "filefolder") plus one
// value for the collection as a whole. Values are bit sets: kRead (1) lets
// the item and its members be seen, kWrite (2) lets them be changed.
// Collections hold their sets by key; share records carry them too.
//
// In a record the entries are one field "map" holding a nested record with
// one unsigned 32-bit field per key; a key that disappears keeps its field,
// set to the null value, and loading skips null fields. "col_perms" holds the
// collection's value. Both fields are required: a record without them, or
// with an entry that is not an integer, throws ZrRecordException on load.
//
// Thread safety: none; a set belongs to one thread at a time. Live instances
// are counted (ZrClassInstanceCounterT), which is thread-safe.

#include <cstdint>
#include <map>
#include <string>

#include "object/zrobject.h"
#include "text/zrunicode.h"
#include "util/zrclassinstancecounter.h"

class ZrPermissionsSet : public ZrObject {
 public:
  static constexpr uint32_t kRead = 1;
  static constexpr uint32_t kWrite = 2;

  // Keys order as their UTF-8 byte strings (UTF-16 code-unit order).
  using Entries = std::map<std::wstring, uint32_t, zr::Utf16Less>;

  // Walks the entries in key order; next returns false at the end. The set
  // must outlive the iterator and stay unchanged while it is used.
  class EntryIterator {
   public:
    explicit EntryIterator(const Entries& entries) : m_it(entries.begin()), m_end(entries.end()) {}
    bool next(std::wstring& key, uint32_t& value);

   private:
    Entries::const_iterator m_it;
    Entries::const_iterator m_end;
  };

  ZrPermissionsSet() = default;
  ZrPermissionsSet(const ZrPermissionsSet&) = default;
  ZrPermissionsSet& operator=(const ZrPermissionsSet&) = default;
  ~ZrPermissionsSet() override;

  void exchange(ZrRecordExchange& ex) override;

  // Sets the key's value, creating the entry when missing.
  void setPermission(const std::wstring& key, uint32_t value);
  // Whether the key has an entry; value is its value (0 when not found).
  bool lookup(const std::wstring& key, uint32_t& value) const;
  // Copies every entry of other in (equal keys take other's value, keys
  // only here stay) and takes other's collection permissions.
  void mergeFrom(const ZrPermissionsSet& other);
  // Same entries with the same values and the same collection permissions.
  bool equals(const ZrPermissionsSet& other) const;
  bool operator==(const ZrPermissionsSet& other) const { return equals(other); }

  EntryIterator entries() const { return EntryIterator(m_entries); }
  size_t size() const { return m_entries.size(); }

  uint32_t getCollectionPermissions() const { return m_colPerms; }
  void setCollectionPermissions(uint32_t value) { m_colPerms = value; }

  // Live ZrPermissionsSet instances in the process.
  static int64_t liveCount() { return ZrClassInstanceCounterT<ZrPermissionsSet>::count(); }

 private:
  Entries m_entries;
  uint32_t m_colPerms = 0;
  ZrClassInstanceCounterT<ZrPermissionsSet> m_counter;
};
