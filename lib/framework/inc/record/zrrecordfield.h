#pragma once
// ZrRecordField: a handle on one field of a record: its name, value kind,
// flags byte, revision and value (which may be a sub-record, an object saved
// as a sub-record, or a record stored as binary). A handle holds the record's
// buffer holder, so it follows the record when the record replaces its buffer
// before a write (copy-on-write); values taken from a field share the buffer
// itself and keep showing the old bytes after the record changes.
//
// Thread safety: a record, its field handles and its iterators belong to one
// thread at a time.

#include <cstdint>
#include <memory>
#include <set>
#include <string>

class ZrContigBuf;
class ZrPath;
class ZrRecord;
class ZrValue;
struct ZrRecordHolder;

// The four numbers of a field's revision.
struct ZrFieldRevision {
  uint32_t masterVolume = 0;
  uint32_t masterNumber = 0;
  uint32_t currentVolume = 0;
  uint32_t currentNumber = 0;
  bool operator==(const ZrFieldRevision&) const = default;
};

class ZrRecordField {
 public:
  // Flag bits stored in a field (every stored flags byte is masked with kStoredMask).
  static constexpr uint8_t kLocal = 0x01;
  static constexpr uint8_t kManuallyResolved = 0x04;
  static constexpr uint8_t kExtra = 0x08;
  static constexpr uint8_t kBinaryRecord = 0x20;  // argument only: store a sub-record as binary
  static constexpr uint8_t kNotPersisted = 0x40;
  static constexpr uint8_t kKeepFlags = 0x80;  // argument only: leave the flags as they are
  static constexpr uint8_t kStoredMask = 0x4D;

  ZrRecordField() = default;
  ZrRecordField(std::shared_ptr<ZrRecordHolder> holder, uint32_t offset)
      : m_holder(std::move(holder)), m_offset(offset) {}

  bool isValid() const;
  uint32_t offset() const { return m_offset; }

  // The name's 0-terminated UTF-8 bytes inside the buffer.
  const char* getName() const;
  // Value kind of the data block (0 without one, 5 for a sub-record).
  int getType() const;
  uint8_t getFlags() const;
  void setFlags(uint8_t flags);
  ZrFieldRevision getRevision() const;
  void setRevision(const ZrFieldRevision& revision);
  bool isDirty() const;
  void markDirty();

  // Kind 0: empty value, true; kind 5: empty value, false; else the data
  // block (sharing the record's buffer), true.
  bool getValue(ZrValue& out) const;
  uint32_t getDataOffset() const;
  void setValue(const ZrValue& value, uint8_t flags);

  bool getUInt8(uint8_t& out) const;
  bool getUInt16(uint16_t& out) const;
  bool getUInt32(uint32_t& out) const;
  bool getUInt64(uint64_t& out) const;
  bool getInt16(int16_t& out) const;
  bool getInt32(int32_t& out) const;
  bool getInt64(int64_t& out) const;
  bool getBool(bool& out) const;
  bool getPath(ZrPath& out) const;
  bool getString(std::wstring& out) const;
  bool getUtf8(std::string& out) const;

  void setUInt8(uint8_t v);  // flags unchanged
  void setUInt16(uint16_t v, uint8_t flags);
  void setUInt32(uint32_t v, uint8_t flags);
  void setUInt64(uint64_t v);  // flags unchanged
  void setInt16(int16_t v);    // flags unchanged
  void setInt32(int32_t v, uint8_t flags);
  void setInt64(int64_t v, uint8_t flags);
  void setBool(bool v, uint8_t flags);
  void setPath(const ZrPath& v, uint8_t flags);
  void setString(const wchar_t* v, uint8_t flags);
  void setString(const std::wstring& v, uint8_t flags);
  void setUtf8(const std::string& v);  // flags unchanged
  void setUtf8(const char* v);         // flags unchanged

  // Sub-records.
  void makeRecord(uint32_t tocCapacity = 32);
  // Kind 5: the record looks into this record tree (changes land in it).
  bool bindRecord(ZrRecord& record) const;
  // Kind 5: a record sharing only the buffer (changes copy it first);
  // kind 7: a record parsed from the binary bytes.
  bool getRecord(ZrRecord& record) const;
  bool getOwnedRecord(std::unique_ptr<ZrRecord>& record) const;
  void setRecord(const ZrRecord& record, uint8_t flags);

  // String sets: a sub-record with one boolean field per element.
  void saveStringSet(const std::set<std::wstring>& set);
  void loadStringSet(std::set<std::wstring>& set) const;

  const std::shared_ptr<ZrRecordHolder>& holder() const { return m_holder; }

 private:
  friend class ZrRecord;
  ZrContigBuf& buf() const;
  void requireValid() const;
  // Stores an encoded value block given as bytes (the setValue rules).
  void setBlock(const uint8_t* block, uint32_t length, uint8_t flags);
  void setRecordImpl(const ZrRecord& record, uint8_t flags, int depth);

  std::shared_ptr<ZrRecordHolder> m_holder;
  uint32_t m_offset = 0;
};
