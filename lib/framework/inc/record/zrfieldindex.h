#pragma once
// ZrFieldIndex: a record's fields by name for a reader that looks up many of
// them in turn (an object loading itself from a record). On the first look-up
// the TOC is read once and each used field's name noted; every look-up is
// then a binary search of those names, without decoding a block. It finds
// exactly what ZrRecord::lookupField finds. A TOC it does not index (an
// unusual block shape, a name not ending in its block, more than kMaxFields
// fields) and a record whose buffer has changed since the index was built
// are looked up through lookupField itself.
//
// Thread safety: as the record it indexes; a value on the reader's stack.

#include <cstdint>

#include "record/zrrecordfield.h"

class ZrContigBuf;
class ZrRecord;

class ZrFieldIndex {
 public:
  static constexpr uint32_t kMaxFields = 48;

  explicit ZrFieldIndex(const ZrRecord& record) : m_record(record) {}
  ZrFieldIndex(const ZrFieldIndex&) = delete;
  ZrFieldIndex& operator=(const ZrFieldIndex&) = delete;

  // As m_record.lookupField(name).
  ZrRecordField lookupField(const char* name) const;

 private:
  struct Entry {
    uint64_t prefix;  // the name's first eight bytes, big-endian, zero-padded
    uint32_t name;    // offset of the name's first byte
    uint32_t length;
    uint32_t field;
  };
  enum class State : uint8_t { kNotBuilt, kIndexed, kNotIndexed };

  void build() const;
  // The first eight bytes of a text of that length (holding no 0 byte) as
  // one number that orders as the texts do: big-endian, zero-padded.
  static uint64_t prefixOf(const uint8_t* text, size_t length);
  // Whether the buffer is the one the index was built on, unchanged in size.
  bool current() const;

  const ZrRecord& m_record;
  mutable State m_state = State::kNotBuilt;
  mutable uint32_t m_count = 0;
  mutable const ZrContigBuf* m_buf = nullptr;
  mutable const uint8_t* m_data = nullptr;
  mutable uint32_t m_size = 0;
  mutable Entry m_entries[kMaxFields];
};
