#pragma once
// ZrRecord: the self-describing binary record in which every stored or
// transmitted object travels. A record is a tree of blocks inside one
// ZrContigBuf: a record block names the object type and points at a table of
// contents (TOC) of fields sorted by name; each field points at its name, its
// value and an optional revision; a value may itself be a record. In memory a
// record is edited by appending blocks; pack() turns it into the canonical
// serialized form (13-byte header, reachable blocks compacted, identical
// value blocks shared) and parse() checks and, on request, validates bytes
// from outside before anything else looks at them.
//
// Thread safety: a record and everything sharing its holder (field handles,
// bound sub-records, iterators) belong to one thread at a time. Records that
// only share a ZrContigBuf may live on different threads: writers copy the
// buffer first.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "buf/zrserializable.h"
#include "exception/zrexception.h"
#include "record/zrobjecttype.h"
#include "record/zrrecordfield.h"
#include "record/zrrecordlayout.h"

class ZrBufPosition;
class ZrContigBuf;
class ZrDataBlock;
struct ZrMergeContext;
struct ZrMergeInfo;
struct ZrTocView;

class ZrRecordException : public ZrException {
 public:
  explicit ZrRecordException(std::wstring message) : ZrException(L"ZrRecordException", std::move(message)) {}
};

// A record written by an incompatible protocol major version.
class ZrIncompatibleVersionException : public ZrException {
 public:
  ZrIncompatibleVersionException(std::wstring dataKind, uint8_t foundMajor, uint8_t foundMinor, uint8_t requiredMajor,
                                 uint8_t requiredMinor);
  const std::wstring& dataKind() const { return m_dataKind; }
  uint8_t foundMajor() const { return m_foundMajor; }
  uint8_t foundMinor() const { return m_foundMinor; }
  uint8_t requiredMajor() const { return m_requiredMajor; }
  uint8_t requiredMinor() const { return m_requiredMinor; }

 private:
  std::wstring m_dataKind;
  uint8_t m_foundMajor, m_foundMinor, m_requiredMajor, m_requiredMinor;
};

class ZrRecordFieldIterator {
 public:
  ZrRecordFieldIterator() = default;
  ZrRecordFieldIterator(ZrRecordHolderRef holder, uint32_t root, uint32_t level, uint32_t index, bool end)
      : m_holder(std::move(holder)), m_root(root), m_level(level), m_index(index), m_end(end) {}
  bool hasNext() const;
  // Loads the field at the current index; the caller then advances.
  void next();
  ZrRecordFieldIterator& operator++() {
    ++m_index;
    return *this;
  }
  uint32_t index() const { return m_index; }
  const ZrRecordField& field() const { return m_field; }
  bool operator==(const ZrRecordFieldIterator& other) const;

 private:
  ZrRecordHolderRef m_holder;
  uint32_t m_root = 0;
  uint32_t m_level = 0;
  uint32_t m_index = 0;
  ZrRecordField m_field;
  bool m_end = false;
};

class ZrRecord : public ZrSerializable {
 public:
  // The serialized form's header (record/zrrecordlayout.h).
  static constexpr uint32_t kHeaderSize = zr_layout::kHeaderSize;
  static constexpr uint32_t kDefaultTocCapacity = 32;
  // Bytes reserved for a new record's buffer.
  static constexpr uint32_t kInitialCapacity = 1024;
  // Deepest block nesting accepted by validation; the root is at kRootDepth.
  static constexpr uint32_t kRootDepth = 1;
  static constexpr uint32_t kMaxDepth = 50;
  // Record nesting. The root record is at level 0 and a sub-record one level
  // below the record of its field. A record block at level k lies at block
  // depth 1 + 3k, its TOC at 2 + 3k, its fields at 3 + 3k and their values
  // at 4 + 3k, so the block depth limit allows records with fields down to
  // level 15 and an empty record at level 16. Building, packing, validation
  // and every walk over nested records keep to these two limits.
  static constexpr uint32_t kBlockDepthPerLevel = 3;
  static constexpr uint32_t kTocDepthAtLevel0 = 2;
  static constexpr uint32_t kValueDepthAtLevel0 = 4;
  static constexpr uint32_t kMaxFieldLevel = (kMaxDepth - kValueDepthAtLevel0) / kBlockDepthPerLevel;
  static constexpr uint32_t kMaxRecordLevel = (kMaxDepth - kTocDepthAtLevel0) / kBlockDepthPerLevel;
  // Largest serialized record accepted from a stream.
  static constexpr uint32_t kMaxRecordSize = 256u * 1024 * 1024;
  // copyFrom flag: drop every field's revision, recursively.
  static constexpr int kClearRevisions = 1;
  // Block types of the record structure.
  enum BlockType : uint8_t { kRecordBlock = 1, kTocBlock = 2, kFieldBlock = 3, kRevisionBlock = 4 };

  struct UnboundTag {};
  static constexpr UnboundTag kUnbound{};

  // A new, empty record in a buffer of its own.
  ZrRecord();
  explicit ZrRecord(UnboundTag);
  ZrRecord(const ZrRecord& other);
  ZrRecord& operator=(const ZrRecord& other);
  ~ZrRecord() override;

  void copyFrom(const ZrRecord& source, int flags = 0);
  // Appends a record block and its empty TOC; returns the record block's offset.
  static uint32_t createRecordBlock(ZrContigBuf& buffer, uint32_t tocCapacity);
  void clear();

  bool isBound() const { return m_holder && m_holder->buf; }
  const ZrRecordHolderRef& holder() const { return m_holder; }
  std::shared_ptr<ZrContigBuf> buffer() const;
  uint32_t root() const { return m_root; }
  // The record's level in the record tree its changes land in: 0 for a
  // record of its own (also one taken with getRecord, which copies the
  // buffer before a change), the field's level plus one for a sub-record
  // bound with bindRecord.
  uint32_t level() const { return m_level; }
  // Throws the record exception ("block depth is too deep") for a level
  // beyond kMaxRecordLevel; walks over nested records call it per level.
  static void checkLevel(uint32_t level);

  const ZrObjectType& getObjectType() const { return m_objectType; }
  // Throws "tried to set object type to empty" for a type with an empty
  // path (none or a lone empty component) unless allowEmpty, and otherwise
  // takes such a type as the root type; nothing happens when the type is the
  // current one.
  void setObjectType(const ZrObjectType& type, bool allowEmpty);
  // The same by dotted type path (most-derived first).
  const std::wstring& getObjectTypePath() const { return m_objectType.getTypePath(); }
  void setObjectTypePath(const std::wstring& typePath, bool allowEmpty) {
    setObjectType(ZrObjectType(typePath), allowEmpty);
  }
  void loadObjectType();
  void bind(uint32_t root, std::shared_ptr<ZrContigBuf> buffer, bool loadType);

  // Replaces the buffer by the serialized form; the record is then a tree
  // of its own (level 0).
  void pack();
  void write(ZrBufPosition& position) const override;
  void read(ZrBufPosition& position) override;
  void parse(bool validate, std::shared_ptr<ZrContigBuf> buffer);
  // Takes over and deletes the data block.
  void parseDataBlock(bool validate, ZrDataBlock* block);
  // Checks the tree under the record block at offset, every block of it,
  // and throws the record's or the buffer's exception for anything damaged
  // (a root that is not a record block included). A record it accepts can be
  // read through every lookup, iterator and field reader without an exception.
  static void validateBlock(const ZrContigBuf& buffer, uint32_t offset, uint32_t depth);
  // The packing copy of the tree at root into dst (no header); returns the
  // new root offset.
  static uint32_t copyTree(const ZrContigBuf& src, uint32_t root, ZrContigBuf& dst);

  // Field access by UTF-8 name.
  ZrRecordField findField(const char* name, uint32_t& index) const;
  ZrRecordField lookupField(const char* name) const;
  ZrRecordField getField(const char* name);
  ZrRecordField insertField(const char* name, uint32_t index);
  uint32_t usedFieldCount() const;
  ZrRecordField fieldAt(uint32_t index) const;
  ZrRecordFieldIterator beginFields() const;
  ZrRecordFieldIterator endFields() const;

  bool hasDirtyField(uint8_t mask) const;
  bool isInSync() const;

  // ---- Text and XML forms (record dumps, zrrecorddump.cpp) ----
  // The multi-line text form: "[record ", the type and the fields in TOC
  // order, indented by the log statement's indentation level, then "]".
  void print(std::wostream& os) const;
  // level tabs, <record otype="...">, the fields one level deeper, </record>.
  void printXml(std::wostream& os, int level) const;

  // ---- Conflict merge of two versions of one record (zrrecordmerge.cpp) ----
  // Merges the fields of from into to, field by field, under the rules of
  // the merge type (local save, sync upload, sync download), and logs every
  // decision ("framework.record.conflicts"). from is not changed.
  static void mergeRecords(const ZrRecord& from, ZrRecord& to, const ZrMergeInfo& info);
  // One record level; depth 0 for the top-level records.
  static void mergeRecordFields(const ZrRecord& from, ZrRecord& to, const ZrMergeInfo& info, int depth);
  // One field: from or to may be null (the name is only on the other side);
  // toWalk is the TO walk's index, stepped past a field inserted into TO.
  static void mergeField(const ZrRecordField* from, const ZrRecordField* to, uint32_t& toWalk, ZrMergeContext& context);
  // Whether from's value is taken over, with the field's new revision; sets
  // the context's reason. Throws ZrRecordException for a clean in-memory
  // field that the stored record lacks.
  static bool decideMerge(const ZrRecordField& from, const ZrRecordField* to, ZrFieldRevision& newRevision,
                          ZrMergeContext& context);

 private:
  friend class ZrRecordField;
  ZrContigBuf& unique() { return m_holder->makeUnique(); }
  uint32_t tocOffset() const;
  // Adds a field at index of the TOC described by t (taken from the buffer
  // before it was made unique; offsets stay the same).
  ZrRecordField insertAt(const char* name, size_t nameLength, uint32_t index, ZrTocView t);
  // Moves a full TOC to a new one of twice the capacity (at least 32).
  ZrTocView growToc(ZrTocView t);
  // Puts field into slot index of the TOC described by t (growing a full
  // one), shifting the slots after it; the buffer is unique already.
  void insertTocSlot(ZrTocView t, uint32_t index, uint32_t field);
  // Adds a field at index of the TOC whose name block and value block are
  // copies of the bytes given (from another buffer), with the flags byte and
  // the revision, as insertField, setValue (or makeRecord and setFlags) and
  // setRevision would write them; returns it.
  // valueBlock null: the field holds a new empty sub-record (as makeRecord
  // makes it), bound to sub.
  ZrRecordField insertFilledField(const uint8_t* nameBlock, uint32_t nameBlockLength, const uint8_t* valueBlock,
                                  uint32_t valueBlockLength, uint8_t flags, const ZrFieldRevision& revision,
                                  uint32_t index, ZrRecord* sub);
  // The merge of a field only in FROM, with the usual block shapes, done in
  // fewer steps (zrrecordmerge.cpp): a value is copied at once, a
  // sub-record made at once and merged into; false, with nothing done, for
  // any other field, which mergeField takes. inserted tells whether TO
  // gained the field.
  static bool mergeNewField(const ZrRecordField& from, ZrRecord& to, uint32_t index, ZrMergeContext& context,
                            bool& inserted);
  void clearRevisions();

  ZrRecordHolderRef m_holder;
  uint32_t m_root = 0;
  uint32_t m_level = 0;
  ZrObjectType m_objectType;
};

// The record's text form (ZrRecord::print); "null" for a null pointer.
std::wostream& operator<<(std::wostream& os, const ZrRecord* record);
