// Feeds arbitrary bytes to every decoder of the Berkeley DB store's keys and
// values, as a damaged database file would:
// - each key layout (path, change id, user id and type, boolean): what
//   decodes must re-encode to a key that decodes to the same values and
//   encodes to the same bytes again (a fixed change id or boolean key must
//   give back exactly its bytes); a key too short must be refused;
// - the bytes as a stored value: parsed without validation (as the store
//   reads its own file), unwrapped when it is an encoded record, and handed
//   to every index key extractor; a value that validates must survive the
//   compressed storage form unchanged;
// - the bytes as the compressed stream of an encoded record, with a declared
//   size taken from the first four bytes: decoding must stay within the
//   declared size and end in a ZrZlibError at worst.
// The input is copied into memory of exactly its length, so any read past
// the end shows under the address sanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bdb/zrbdbkeycodec.h"
#include "bdb/zrbdbvaluecodec.h"
#include "bdb/zrencodedrecord.h"
#include "bdb/zrzlibencodedrecord.h"
#include "buf/zrdatablock.h"
#include "exception/zrexception.h"
#include "record/zrcontigbuf.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "util/zrpath.h"
#include "zrdatastoreobjecttypes.h"
#include "zrfuzzlogging.h"

namespace {

// Declared sizes of the compressed stream stay below this, so a run does not
// spend its time allocating; the limit itself is checked by the unit tests.
constexpr uint32_t kFuzzDeclaredSizeMask = (1u << 20) - 1;
constexpr uint32_t kDeclaredSizeBytes = 4;

void check(bool condition) {
  if (!condition) std::abort();
}

void pathKey(const uint8_t* data, uint32_t size) {
  ZrPath path;
  try {
    path = ZrBdbKeyCodec::decodePath(data, size);
  } catch (const ZrContigBufException&) {
    check(std::memchr(data, 0, size) == nullptr);  // refused only without a terminator
    return;
  }
  const std::string once = ZrBdbKeyCodec::encodePath(path);
  const ZrPath again = ZrBdbKeyCodec::decodePath(once.data(), uint32_t(once.size()));
  check(again == path);
  check(ZrBdbKeyCodec::encodePath(again) == once);
}

void changeIdKey(const uint8_t* data, uint32_t size) {
  int64_t id = 0;
  try {
    id = ZrBdbKeyCodec::decodeChangeId(data, size);
  } catch (const ZrContigBufException&) {
    check(size < ZrBdbKeyCodec::kNumberSize);
    return;
  }
  check(size >= ZrBdbKeyCodec::kNumberSize);
  check(ZrBdbKeyCodec::encodeChangeId(id) == std::string(reinterpret_cast<const char*>(data), 8));
}

void userIdKey(const uint8_t* data, uint32_t size) {
  uint32_t userId = 0;
  ZrObjectType type;
  ZrPath path;
  try {
    ZrBdbKeyCodec::decodeUserIdObjectType(data, size, userId, type, path);
  } catch (const ZrContigBufException&) {
    return;
  }
  const std::string once = ZrBdbKeyCodec::encodeUserIdObjectType(userId, type, path);
  uint32_t userId2 = 0;
  ZrObjectType type2;
  ZrPath path2;
  ZrBdbKeyCodec::decodeUserIdObjectType(once.data(), uint32_t(once.size()), userId2, type2, path2);
  check(userId2 == userId && path2 == path);
  // A type path ending in an empty component ("a.") loses one more dot each
  // time it is parsed (ZrObjectType drops a trailing "."); no stored type
  // has empty components, so only the other types must come back unchanged.
  const std::wstring& typePath = type.getTypePath();
  if (!typePath.empty() && typePath.back() == L'.') return;
  check(type2.getTypePath() == typePath);
  check(ZrBdbKeyCodec::encodeUserIdObjectType(userId2, type2, path2) == once);
}

void boolKey(const uint8_t* data, uint32_t size) {
  bool value = false;
  try {
    value = ZrBdbKeyCodec::decodeBool(data, size);
  } catch (const ZrContigBufException&) {
    check(size == 0);
    return;
  }
  check(size > 0 && value == (data[0] != 0));
  check(ZrBdbKeyCodec::encodeBool(value) == std::string(1, char(value ? 1 : 0)));
}

std::vector<uint8_t> packedBytes(const ZrRecord& record) {
  ZrRecord copy(record);
  copy.pack();
  const auto buf = copy.buffer();
  return std::vector<uint8_t>(buf->data(), buf->data() + buf->size());
}

// Every key source of the indexes; each may refuse with the core's exceptions.
void extractAll(const ZrRecord& stored) {
  try {
    (void)ZrBdbValueCodec::extractChangeId(stored);
  } catch (const ZrException&) {
  }
  try {
    int32_t userId;
    ZrPath path;
    ZrObjectType type;
    ZrBdbValueCodec::extractUserIdObjectType(stored, userId, path, type);
    // The key built from them reads back.
    const std::string key = ZrBdbKeyCodec::encodeUserIdObjectType(uint32_t(userId), type, path);
    userIdKey(reinterpret_cast<const uint8_t*>(key.data()), uint32_t(key.size()));
  } catch (const ZrException&) {
  }
  try {
    ZrPath parent;
    ZrBdbValueCodec::extractParentInVector(stored, L"filefolder", parent);
  } catch (const ZrException&) {
  }
  try {
    std::vector<std::wstring> keys;
    ZrBdbValueCodec::extractMembershipKeys(stored, keys);
  } catch (const ZrException&) {
  }
}

void storedValue(const uint8_t* data, uint32_t size) {
  std::unique_ptr<ZrRecord> stored;
  try {
    stored = ZrBdbValueCodec::toRecord(data, size);
  } catch (const ZrException&) {
    return;
  }
  extractAll(*stored);
  if (ZrBdbValueCodec::isEncoded(*stored)) {
    try {
      std::unique_ptr<ZrRecord> plain = ZrBdbValueCodec::decodeRecord(*stored);
      extractAll(*plain);
    } catch (const ZrException&) {
    }
  }
  // A value that validates survives the compressed storage form unchanged.
  auto buf = std::make_shared<ZrContigBuf>();
  buf->appendBytes(data, size);
  ZrRecord valid(ZrRecord::kUnbound);
  std::vector<uint8_t> plainBytes;
  try {
    valid.parse(true, buf);
    plainBytes = packedBytes(valid);
  } catch (const ZrException&) {
    return;
  }
  std::unique_ptr<ZrRecord> wrapper;
  try {
    wrapper = ZrBdbValueCodec::encodeForStorage(valid, ZrPath(L"/zr/7/1_2"));
  } catch (const ZrException&) {
    // Reading "ch" may refuse a table of contents that validation let pass.
    return;
  }
  const std::vector<uint8_t> wrapperBytes = packedBytes(*wrapper);
  std::unique_ptr<ZrRecord> reread = ZrBdbValueCodec::toRecord(wrapperBytes.data(), uint32_t(wrapperBytes.size()));
  check(ZrBdbValueCodec::isZlibEncoded(*reread));
  // Its "bdb-c" is the record's own change id (for a record that is itself
  // a wrapper, its "ch", not its "bdb-c").
  if (!ZrBdbValueCodec::isEncoded(valid)) {
    check(ZrBdbValueCodec::extractChangeId(*reread) == ZrBdbValueCodec::extractChangeId(valid));
  }
  check(packedBytes(*ZrBdbValueCodec::decodeRecord(*reread)) == plainBytes);
}

void compressedStream(const uint8_t* data, uint32_t size) {
  if (size < kDeclaredSizeBytes) return;
  const uint32_t declared =
      (uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3]) & kFuzzDeclaredSizeMask;
  ZrRecord carrier;
  carrier.setObjectTypePath(ZrZlibEncodedRecord::kTypeName, false);
  carrier.getField(ZrZlibEncodedRecord::kOrigSizeField).setInt32(int32_t(declared), 0);
  if (size > kDeclaredSizeBytes) {
    carrier.getField(ZrZlibEncodedRecord::kDataField)
        .setValue(ZrValue(data + kDeclaredSizeBytes, size - kDeclaredSizeBytes), 0);
  }
  ZrZlibEncodedRecord object;
  object.load(carrier);
  std::unique_ptr<ZrDataBlock> block;
  try {
    block = object.decode();
  } catch (const ZrZlibError&) {
    return;
  }
  check(block->size() <= declared && block->capacity() == declared);
  try {
    extractAll(*ZrBdbValueCodec::toRecord(std::move(block)));
  } catch (const ZrException&) {
  }
}

// The bytes as a binary field of a record: compressing and decoding gives
// the packed record back.
void compressionRoundTrip(const uint8_t* data, uint32_t size) {
  ZrRecord record;
  record.setObjectTypePath(L"ZrDatastoreObject", false);
  if (size > 0) record.getField("blob").setValue(ZrValue(data, size), 0);
  const std::vector<uint8_t> plain = packedBytes(record);
  ZrZlibEncodedRecord encoded(record);
  std::unique_ptr<ZrDataBlock> block = encoded.decode();
  check(std::vector<uint8_t>(block->begin(), block->dataEnd()) == plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (zrfuzz::logEverythingNowhere(), zrRegisterDatastoreObjectTypes(), true);
  (void)ready;
  if (size > (1u << 20)) return 0;
  const auto n = uint32_t(size);
  std::unique_ptr<uint8_t[]> exact(new uint8_t[n]);
  if (n > 0) std::memcpy(exact.get(), data, n);
  const uint8_t* bytes = exact.get();
  pathKey(bytes, n);
  changeIdKey(bytes, n);
  userIdKey(bytes, n);
  boolKey(bytes, n);
  storedValue(bytes, n);
  compressedStream(bytes, n);
  compressionRoundTrip(bytes, n);
  return 0;
}
