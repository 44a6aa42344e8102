#pragma once
// ZrBdbKeyCodec: the byte layouts of the keys that the Berkeley DB primary
// database and its secondary indexes store, built and read without Berkeley
// DB itself (ZrDbt carries the bytes to Berkeley DB). Numbers are 8 bytes
// big-endian; texts follow the text rule: each UTF-16 unit as its own 1 to 3
// byte UTF-8 sequence (a character above U+FFFF as its two surrogates), then
// one 0 byte. Keys compare byte-wise, so numbers from 0 upward sort by value
// and texts in UTF-16 code-unit order.
//
// Layouts:
//   path, parent path   text(path)
//   change id           u64(id)
//   user id and type    u64(user id, high 32 bits zero), text(type path with
//                       its characters reversed), text(path)
//   boolean             1 byte, 1 or 0
//
// Decoders read only inside the bytes given: a short number throws
// ZrContigBufException "offset is past the end of buffer", a text without its
// 0 byte "offset is passed the end of buffer". Bytes after the last part are
// ignored.
//
// All functions are pure and thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

class ZrContigBuf;
class ZrObjectType;
class ZrPath;

class ZrBdbKeyCodec {
 public:
  static constexpr uint32_t kNumberSize = 8;
  static constexpr uint8_t kTextEnd = 0;
  static constexpr uint8_t kTrueByte = 1;
  static constexpr uint8_t kFalseByte = 0;
  static constexpr uint32_t kBoolSize = 1;

  // ---- Building blocks ----
  static void appendNumber(std::string& out, uint64_t value);
  static void appendText(std::string& out, std::wstring_view text);
  // The text read at offset (to its 0 byte); offset moves past the 0 byte.
  static std::wstring readText(const ZrContigBuf& key, uint32_t& offset);
  // The characters in reverse order (how type paths sit in user-id keys).
  static std::wstring reversed(std::wstring_view text);

  // ---- Encoders ----
  static std::string encodePath(const ZrPath& path);
  static std::string encodeChangeId(int64_t changeId);
  static std::string encodeUserIdObjectType(uint32_t userId, const ZrObjectType& type, const ZrPath& path);
  static std::string encodeBool(bool value);

  // ---- Decoders ----
  // The text at offset 0 as a path (normalised like every ZrPath).
  static ZrPath decodePath(const void* data, uint32_t size);
  static int64_t decodeChangeId(const void* data, uint32_t size);
  // The user id is the low 32 bits of the leading number.
  static void decodeUserIdObjectType(const void* data, uint32_t size, uint32_t& userId, ZrObjectType& type,
                                     ZrPath& path);
  // The first byte, true when not 0.
  static bool decodeBool(const void* data, uint32_t size);
};
