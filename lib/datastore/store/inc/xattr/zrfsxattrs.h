#pragma once
// ZrFsXattrs: the extended attributes of one file or folder object of the
// datastore: byte strings under wide-character names, ordered by UTF-16 code
// units, with a 64-bit checksum over all of them. The set travels inside its
// owner's record as the sub-record "xattr" (one binary field per attribute,
// named by the attribute's UTF-8 name) and the unsigned 64-bit "xattc" (the
// checksum). The checksum is cached: every change to the set (set, remove)
// marks it stale, and it is recomputed on the next getChecksum or save, so a
// saved checksum always covers exactly the attributes present.
//
// Thread safety: none. The set belongs to its owning object and is changed
// under whatever lock the owner's users hold.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "text/zrunicode.h"

class ZrRecord;
class ZrRecordExchange;

// The checksum of a byte block: a Fletcher-style pair of 16-bit sums over the
// bytes taken as signed 8-bit values, in blocks of at most 360 bytes. No bytes
// give 0xFFFFFFFF.
uint32_t xattrHash(const uint8_t* bytes, uint32_t length);

class ZrFsXattrs {
 public:
  // An attribute's bytes; empty when an attribute was loaded with an empty value.
  using Bytes = std::vector<uint8_t>;
  // Attribute name -> bytes, in UTF-16 code-unit order of the names.
  using Map = std::map<std::wstring, Bytes, zr::Utf16Less>;

  // Record fields of the set inside its owner's record.
  static constexpr const char* kAttributesField = "xattr";
  static constexpr const char* kChecksumField = "xattc";
  // Table-of-contents size of a new "xattr" sub-record.
  static constexpr uint32_t kAttributesTocCapacity = 32;

  ZrFsXattrs() = default;

  // Stores a copy of the bytes under the name, replacing an attribute of that
  // name, and marks the checksum stale. An empty block changes nothing and is
  // logged as an error ("trying to set empty xattr at "<name>"").
  void set(const std::wstring& name, const uint8_t* bytes, uint32_t length);
  void set(const std::wstring& name, const Bytes& bytes);

  // Removes the attribute of that name; returns whether there was one. A
  // removal marks the checksum stale, like every other change.
  bool remove(const std::wstring& name);

  // The bytes of the attribute, or null when there is no attribute of that name.
  const Bytes* find(const std::wstring& name) const;

  const Map& getAttributes() const { return m_attributes; }
  bool empty() const { return m_attributes.empty(); }
  size_t size() const { return m_attributes.size(); }

  // The checksum, recomputed first when it is stale.
  uint64_t getChecksum();
  bool isChecksumValid() const { return m_checksumValid; }

  // Loads the set from the record, or saves it into the record, by the
  // exchange's direction.
  void exchange(ZrRecordExchange& ex);

 private:
  void computeChecksum();
  void save(ZrRecord& record);
  void load(const ZrRecord& record);

  Map m_attributes;
  uint64_t m_checksum = 0;
  bool m_checksumValid = false;
};
