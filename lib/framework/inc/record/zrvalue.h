#pragma once
// ZrValue: one typed value (null, signed or unsigned integer, boolean,
// string, path, binary) held as a value block in a ZrContigBuf that the value
// shares or owns. Values are built from native types, read back with typed
// readers that check the kind, compared, and copied into records.
//
// Thread safety: a value is used by one thread at a time; values that only
// share a buffer may be read from different threads (nobody writes a shared
// buffer: a value writing a new block first takes a private buffer).

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

class ZrContigBuf;
class ZrPath;

class ZrValue {
 public:
  // Value kinds.
  enum Kind : int {
    kNull = 0,
    kSigned = 1,
    kUnsigned = 2,
    kBool = 3,
    kString = 4,
    kRecord = 5,
    kPath = 6,
    kBinary = 7,
  };
  // Block types of the values.
  enum BlockType : uint8_t {
    kNullBlock = 17,
    kSignedBlock = 18,
    kUnsignedBlock = 19,
    kBoolBlock = 20,
    kStringBlock = 21,
    kPathBlock = 22,
    kBinaryBlock = 23,
  };

  // An empty value (kind null, no buffer).
  ZrValue() = default;
  ZrValue(int16_t v);
  ZrValue(int32_t v);
  ZrValue(int64_t v);
  ZrValue(uint8_t v);
  ZrValue(uint16_t v);
  ZrValue(uint32_t v);
  ZrValue(uint64_t v);
  ZrValue(bool v);
  ZrValue(const char* utf8);
  ZrValue(const std::string& utf8);
  ZrValue(const wchar_t* text);
  ZrValue(const std::wstring& text);
  ZrValue(const ZrPath& path);
  // A binary value holding a copy of the bytes.
  ZrValue(const void* bytes, uint32_t length);
  // Shares the given block of a buffer (an empty value for a null buffer).
  ZrValue(std::shared_ptr<ZrContigBuf> buffer, uint32_t offset);

  ZrValue(const ZrValue& other);
  ZrValue& operator=(const ZrValue& other);
  ZrValue(ZrValue&&) noexcept = default;
  ZrValue& operator=(ZrValue&&) noexcept = default;
  ~ZrValue();

  bool isEmpty() const { return !m_buf; }
  int getKind() const;
  // The block type, 0 for an empty value.
  uint8_t blockType() const;
  // Exactly the expected block type (18 or 19) and a payload of 0, 1, 2, 4 or 8 bytes.
  bool getInteger(uint64_t& out, uint8_t expectedType) const;
  bool getBool(bool& out) const;
  bool getString(std::wstring& out) const;
  bool getUtf8(std::string& out) const;
  bool getPath(ZrPath& out) const;
  // The payload's address and length (no kind check); (null, 0) when empty.
  void getBinary(const uint8_t*& bytes, uint32_t& length) const;

  // Appends an exact copy of the block (a null block when empty) to the
  // buffer and returns its offset there.
  uint32_t copyBlockTo(ZrContigBuf& buffer) const;
  // Gives the value a buffer of its own holding only its block.
  void makeCompact();

  const std::shared_ptr<ZrContigBuf>& buffer() const { return m_buf; }
  uint32_t offset() const { return m_offset; }

  // Same kinds and (null, or equal payload bytes).
  static bool equals(const ZrValue& a, const ZrValue& b, bool& sameKind);
  // Ordered by the kind of a; comparable only when both read as that kind.
  static bool lessThan(const ZrValue& a, const ZrValue& b, bool& comparable);
  static bool notEqual(const ZrValue& a, const ZrValue& b);
  static bool strictlyLess(const ZrValue& a, const ZrValue& b);
  static bool notLess(const ZrValue& a, const ZrValue& b);

  // Kind of a block type: 17..23 as listed, 1 (record) as 5, else 7.
  static int kindOfBlockType(uint8_t type);

  // ---- Text and XML forms (record dumps, zrrecorddump.cpp) ----
  // "[value uint 5]", "[value string 'abc']", "[value null]" ...
  void print(std::wostream& os) const;
  // level tabs, then <value type="kind">content</value> and a line end.
  void printXml(std::wostream& os, int level) const;

 private:
  // A private, empty buffer to write a new block into.
  ZrContigBuf& freshBuffer();
  void setInteger(uint8_t type, uint64_t v);
  void setText(uint8_t type, const char* bytes, size_t length);
  void setWide(uint8_t type, const wchar_t* text, size_t length);

  std::shared_ptr<ZrContigBuf> m_buf;
  uint32_t m_offset = 0;
};
