/*
 * Turns paths and signed 64-bit ids into the bytes of index keys and back. Each encode and its
 * decode must stay mirrors of each other, since a changed layout would misread the keys already
 * stored.
 */
#include "fsdbschema/zrbdbfsfieldindextraits.h"

#include <string_view>

#include "object/zrrecordaccess.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "text/zrunicode.h"

bool ZrBdbFieldValue<ZrPath>::read(const ZrRecord& record, const char* field, ZrPath& out) {
  return ZrRecordAccess::getPath(record, field, out) == ZrRecordAccess::kFound;
}

void ZrBdbFieldValue<ZrPath>::encode(ZrDbt& key, const ZrPath& value) {
  std::string bytes = zr::toStandardUtf8(value.getPath());
  // The closing NUL counts towards the key's length; decode drops one such byte if it is there.
  bytes.push_back('\0');
  key.setKeyBytes(bytes, L"ZrPath dsid");
}

ZrPath ZrBdbFieldValue<ZrPath>::decode(const Dbt& key) {
  std::string_view bytes(static_cast<const char*>(key.get_data()), key.get_size());
  if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  return ZrPath(zr::fromStandardUtf8(bytes));
}

bool ZrBdbFieldValue<int64_t>::read(const ZrRecord& record, const char* field, int64_t& out) {
  int64_t value = 0;
  // On failure the caller's value is left as it was.
  if (ZrRecordAccess::getInt64(record, field, value) != ZrRecordAccess::kFound) return false;
  out = value;
  return true;
}

bool ZrBdbFieldValue<int64_t>::fromValue(const ZrValue& value, int64_t& out) {
  uint64_t bits = 0;
  if (!value.getInteger(bits, ZrValue::kSignedBlock)) return false;
  out = static_cast<int64_t>(bits);
  return true;
}

void ZrBdbFieldValue<int64_t>::encode(ZrDbt& key, int64_t value) {
  char bytes[kKeyBytes];
  uint64_t bits = static_cast<uint64_t>(value);
  // Filled from the last byte back, so the highest byte comes first: 258 ends in the bytes 1, 2.
  // The sign bit is kept as it is, so in a bytewise order negative ids come after positive ones.
  for (int i = int(kKeyBytes) - 1; i >= 0; --i, bits >>= 8) bytes[i] = static_cast<char>(bits & 0xff);
  key.setKeyBytes(std::string_view(bytes, kKeyBytes), L"int64 fs_id");
}

int64_t ZrBdbFieldValue<int64_t>::decode(const Dbt& key) {
  // A shorter key throws; bytes beyond kKeyBytes are ignored.
  if (key.get_size() < kKeyBytes) throw ZrContigBufException(L"offset is past the end of buffer");
  // Read as unsigned, because a signed byte of 0x80 or more would spill ones into the higher bits.
  const auto* bytes = static_cast<const uint8_t*>(key.get_data());
  uint64_t bits = 0;
  for (uint32_t i = 0; i < kKeyBytes; ++i) bits = bits << 8 | bytes[i];
  return static_cast<int64_t>(bits);
}
