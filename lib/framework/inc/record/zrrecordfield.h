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
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "util/zrsoleowner.h"

class ZrContigBuf;
class ZrPath;
class ZrRecord;
class ZrValue;

// What every handle into one record tree (the record, its field handles,
// bound sub-records, iterators) shares: the current buffer. A record tree
// belongs to one thread at a time, so the holder is counted without atomic
// operations; the buffer itself may be shared with other trees on other
// threads and is counted by its shared pointer.
struct ZrRecordHolder {
  std::shared_ptr<ZrContigBuf> buf;
  uint32_t refs = 0;

  // Copies the buffer when anyone else owns it too.
  ZrContigBuf& makeUnique() {
    if (!zrIsSoleOwner(buf)) copyBuffer();
    return *buf;
  }

 private:
  void copyBuffer();
};

// A counted reference to a holder.
class ZrRecordHolderRef {
 public:
  ZrRecordHolderRef() = default;
  // A new holder of the buffer.
  static ZrRecordHolderRef make(std::shared_ptr<ZrContigBuf> buf) {
    ZrRecordHolderRef ref(new ZrRecordHolder);
    ref->buf = std::move(buf);
    return ref;
  }
  ZrRecordHolderRef(const ZrRecordHolderRef& other) : m_p(other.m_p) {
    if (m_p) ++m_p->refs;
  }
  ZrRecordHolderRef(ZrRecordHolderRef&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
  ZrRecordHolderRef& operator=(const ZrRecordHolderRef& other) {
    ZrRecordHolderRef(other).swap(*this);
    return *this;
  }
  ZrRecordHolderRef& operator=(ZrRecordHolderRef&& other) noexcept {
    ZrRecordHolderRef(std::move(other)).swap(*this);
    return *this;
  }
  ~ZrRecordHolderRef() {
    if (m_p && --m_p->refs == 0) delete m_p;
  }
  void reset() { ZrRecordHolderRef().swap(*this); }
  void swap(ZrRecordHolderRef& other) noexcept { std::swap(m_p, other.m_p); }

  ZrRecordHolder* get() const { return m_p; }
  ZrRecordHolder* operator->() const { return m_p; }
  ZrRecordHolder& operator*() const { return *m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  bool operator==(const ZrRecordHolderRef& other) const { return m_p == other.m_p; }
  // References to this holder, this one included.
  uint32_t use_count() const { return m_p ? m_p->refs : 0; }

 private:
  explicit ZrRecordHolderRef(ZrRecordHolder* p) : m_p(p) { ++m_p->refs; }
  ZrRecordHolder* m_p = nullptr;
};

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
  // level: the level of the field's record in its record tree.
  ZrRecordField(ZrRecordHolderRef holder, uint32_t offset, uint32_t level = 0)
      : m_holder(std::move(holder)), m_offset(offset), m_level(level) {}

  bool isValid() const { return m_holder && m_holder->buf && m_offset != 0; }
  uint32_t offset() const { return m_offset; }
  uint32_t level() const { return m_level; }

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

  // Sub-records. A sub-record lies one level below the field's record;
  // makeRecord and setRecord throw the record exception ("block depth is too
  // deep") for a sub-record that would lie deeper than the record format
  // allows (see ZrRecord::kMaxRecordLevel), before anything changes.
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

  const ZrRecordHolderRef& holder() const { return m_holder; }

  // ---- Text and XML forms (record dumps, zrrecorddump.cpp) ----
  // level tabs, <field name=... type=... flags=... and the four revision
  // numbers>, the value or sub-record one level deeper, </field>.
  void printXml(std::wostream& os, int level) const;
  // Whether the field holds a password, or a password's salt or hash (by its
  // name): dumps and logs show "<not shown>" instead of its value.
  bool isSecret() const;
  static bool isSecretName(const char* name);

 private:
  friend class ZrRecord;
  ZrContigBuf& buf() const { return *m_holder->buf; }
  void requireValid() const {
    if (!isValid()) failInvalid();
  }
  [[noreturn]] static void failInvalid();
  // The data slot of a valid handle (0 for none); throws for an invalid one.
  uint32_t valueBlock() const;
  // The data block's value through ZrValueBlock; false without one.
  bool readInteger(uint8_t type, uint64_t& out) const;
  bool readText(uint8_t type, std::string_view& out) const;
  // Stores a value block of the type and payload (given whole as well when
  // it comes from elsewhere), following the setValue rules.
  void storeValue(uint8_t type, const uint8_t* payload, uint32_t payloadLength, const uint8_t* whole,
                  uint32_t wholeLength, uint8_t flags);
  void storeValueSlowly(uint8_t type, const uint8_t* payload, uint32_t payloadLength, const uint8_t* whole,
                        uint32_t wholeLength, uint8_t flags);
  // The buffer, with room bytes reserved, when a new value block can go
  // straight in: a valid handle on a field block of the usual shape without
  // a revision (so dirty already), in a buffer no other record shares;
  // nullptr otherwise.
  ZrContigBuf* freshTarget(uint32_t room) const;
  // Points the data slot of such a field at the block and stores the flags.
  void finishFresh(ZrContigBuf& b, uint32_t block, uint8_t flags) const;
  // setValue of the value block at offset of vb (a buffer of any record).
  void setValueBlock(const ZrContigBuf& vb, uint32_t offset, uint8_t flags);
  // setValue with source's value, as getValue gives it (an empty value for
  // a sub-record), without a ZrValue in between; for the record merge.
  void copyValueOf(const ZrRecordField& source, uint8_t flags);
  void storeInteger(uint8_t type, uint64_t v, uint8_t flags);
  void storeText(uint8_t type, const std::string& utf8WithNul, uint8_t flags);
  // Dirty, or clean and holding another value, or clean and holding a value
  // of that type and payload.
  enum class ValueState { kDirty, kCleanOther, kCleanSame };
  ValueState valueState(uint8_t type, const uint8_t* payload, uint32_t payloadLength) const;
  void copyRecordInto(const ZrRecord& record, uint8_t flags);

  ZrRecordHolderRef m_holder;
  uint32_t m_offset = 0;
  uint32_t m_level = 0;
};
