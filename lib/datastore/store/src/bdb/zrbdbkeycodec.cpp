/*
 * Turns paths, change ids, booleans and user id/type/path triples into key bytes and back. Numbers
 * are written high byte first and texts as UTF-8 with an end byte, so a plain byte comparison
 * sorts numbers by value and keeps texts with a common beginning together. Decoders copy the raw
 * bytes into a ZrContigBuf and must read the parts in the order the encoder appended them.
 */
#include "bdb/zrbdbkeycodec.h"

#include <algorithm>

#include "record/zrcontigbuf.h"
#include "record/zrobjecttype.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"

namespace {

// The key's bytes in a buffer of their own, so every read is checked
// against them.
void copyKey(ZrContigBuf& buf, const void* data, uint32_t size) {
  if (size > 0) buf.appendBytes(data, size);
}

}  // namespace

void ZrBdbKeyCodec::appendNumber(std::string& out, uint64_t value) {
  // The highest byte goes out first: 258 ends in the bytes 1, 2 and so sorts after 255, which ends
  // in 0, 255. A negative change id is cast to unsigned and sorts behind the positive ones.
  for (int shift = int(kNumberSize - 1) * 8; shift >= 0; shift -= 8) out.push_back(char(uint8_t(value >> shift)));
}

void ZrBdbKeyCodec::appendText(std::string& out, std::wstring_view text) {
  zr::encodeUtf8Into(text, out);
  out.push_back(char(kTextEnd));
}

std::wstring ZrBdbKeyCodec::readText(const ZrContigBuf& key, uint32_t& offset) {
  const uint32_t start = offset;
  const char* text = key.readCString(offset);
  // The offset now stands past the end byte, which is not part of the text: "ab" read from 8
  // leaves 11, and 11 - 8 - 1 = 2 bytes.
  return zr::utf8ToWide(std::string_view(text, offset - start - 1));
}

std::wstring ZrBdbKeyCodec::reversed(std::wstring_view text) { return std::wstring(text.rbegin(), text.rend()); }

std::string ZrBdbKeyCodec::encodePath(const ZrPath& path) {
  std::string out;
  appendText(out, path.getPath());
  return out;
}

std::string ZrBdbKeyCodec::encodeChangeId(int64_t changeId) {
  std::string out;
  appendNumber(out, uint64_t(changeId));
  return out;
}

std::string ZrBdbKeyCodec::encodeUserIdObjectType(uint32_t userId, const ZrObjectType& type, const ZrPath& path) {
  std::string out;
  appendNumber(out, userId);
  appendText(out, reversed(type.getTypePath()));
  appendText(out, path.getPath());
  return out;
}

std::string ZrBdbKeyCodec::encodeBool(bool value) { return std::string(1, char(value ? kTrueByte : kFalseByte)); }

ZrPath ZrBdbKeyCodec::decodePath(const void* data, uint32_t size) {
  ZrContigBuf buf;
  copyKey(buf, data, size);
  uint32_t offset = 0;
  return ZrPath(readText(buf, offset));
}

int64_t ZrBdbKeyCodec::decodeChangeId(const void* data, uint32_t size) {
  ZrContigBuf buf;
  copyKey(buf, data, size);
  return int64_t(buf.readU64At(0));
}

void ZrBdbKeyCodec::decodeUserIdObjectType(const void* data, uint32_t size, uint32_t& userId, ZrObjectType& type,
                                           ZrPath& path) {
  ZrContigBuf buf;
  copyKey(buf, data, size);
  const uint32_t id = uint32_t(buf.readU64At(0));
  uint32_t offset = kNumberSize;
  const std::wstring typePath = reversed(readText(buf, offset));
  const std::wstring pathText = readText(buf, offset);
  // Outputs are assigned after both texts are read, so a read that throws leaves the caller's
  // values as they were.
  userId = id;
  type.setTypePath(typePath);
  path = ZrPath(pathText, L'/');
}

bool ZrBdbKeyCodec::decodeBool(const void* data, uint32_t size) {
  ZrContigBuf buf;
  copyKey(buf, data, size);
  uint32_t offset = 0;
  return buf.readU8(offset) != kFalseByte;
}
