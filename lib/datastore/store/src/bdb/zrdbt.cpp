/*
 * Moves keys and values between the store's types and the raw memory of a Berkeley DB descriptor.
 * The key setters encode through ZrBdbKeyCodec and hand the bytes to takeBytes, which keeps a
 * malloc copy, while setDataBlock only lends out the block's memory. The descriptor's flags record
 * which of the two applies, and freeData relies on them before each new assignment. In the other
 * direction, the static functions decode keys directly and build a ZrRecord before they read
 * anything from a stored value.
 */
#include "bdb/zrdbt.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "bdb/zrbdbkeycodec.h"
#include "bdb/zrbdbvaluecodec.h"
#include "buf/zrdatablock.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "util/zrpath.h"

namespace {

ZrLogger* dbtLog() {
  static ZrLogger* const s_logger = zrGetLogger(L"datastore.bdb.dbt");
  return s_logger;
}

// Flags under which the descriptor's data was allocated with malloc.
constexpr uint32_t kAllocatedFlags = DB_DBT_APPMALLOC | DB_DBT_MALLOC | DB_DBT_REALLOC;

}  // namespace

void ZrDbt::freeData() {
  // Borrowed memory has flags 0 and is left alone; only data marked with one of the malloc flags
  // is freed.
  if (get_data() && (get_flags() & kAllocatedFlags)) std::free(get_data());
  // Clearing pointer and size makes a second call harmless, and takeBytes can throw after this
  // without leaving a dangling pointer.
  set_data(nullptr);
  set_size(0);
}

// The old data is freed before the copy is made, so bytes must not point into this descriptor's
// own data.
void ZrDbt::takeBytes(std::string_view bytes, const wchar_t* logText) {
  freeData();
  // At least one byte, so that an empty key still has data Berkeley DB can free.
  void* memory = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (!memory) throw std::bad_alloc();
  if (!bytes.empty()) std::memcpy(memory, bytes.data(), bytes.size());
  set_data(memory);
  // The size stays 0 for an empty key, although one byte was allocated.
  set_size(uint32_t(bytes.size()));
  // Marks the copy as malloc memory, which is what lets a later freeData, or Berkeley DB itself,
  // release it.
  set_flags(DB_DBT_APPMALLOC);
  if (logText) ZR_LOG(dbtLog(), ZR_LOG_DEBUG3, logText << memory);
}

void ZrDbt::setPath(const ZrPath& path) { takeBytes(ZrBdbKeyCodec::encodePath(path), L"ZrDbt: ZrPath setFromBuf p="); }

void ZrDbt::setParentPath(const ZrPath& parentPath) {
  takeBytes(ZrBdbKeyCodec::encodePath(parentPath), L"ZrDbt: parentPath setFromBuf p=");
}

// Nothing is copied: the block must outlive every use of this descriptor and must not reallocate
// meanwhile.
void ZrDbt::setDataBlock(const ZrDataBlock& block) {
  freeData();
  set_data(block.begin());
  set_size(uint32_t(block.size()));
  // Without this reset, flags left by an earlier takeBytes would make freeData call free on the
  // block's memory.
  set_flags(0);
  ZR_LOG(dbtLog(), ZR_LOG_DEBUG3, L"ZrDbt: ZrDataBlock setFromBuf p=" << static_cast<const void*>(block.begin()));
}

void ZrDbt::setChangeId(int64_t changeId) {
  takeBytes(ZrBdbKeyCodec::encodeChangeId(changeId), L"ZrDbt: ZrChangeId setFromBuf p=");
}

void ZrDbt::setUserIdObjectType(uint32_t userId, const ZrObjectType& type, const ZrPath& path) {
  takeBytes(ZrBdbKeyCodec::encodeUserIdObjectType(userId, type, path), L"ZrDbt: userid/objecttype setFromBuf p=");
}

// The boolean key is not logged.
void ZrDbt::setBool(bool value) { takeBytes(ZrBdbKeyCodec::encodeBool(value), nullptr); }

void ZrDbt::setKeyBytes(std::string_view bytes, const wchar_t* logText) { takeBytes(bytes, logText); }

ZrPath ZrDbt::toPath(const Dbt& key) { return ZrBdbKeyCodec::decodePath(key.get_data(), key.get_size()); }

int64_t ZrDbt::toChangeId(const Dbt& key) { return ZrBdbKeyCodec::decodeChangeId(key.get_data(), key.get_size()); }

void ZrDbt::toUserIdObjectType(const Dbt& key, uint32_t& userId, ZrObjectType& type, ZrPath& path) {
  ZrBdbKeyCodec::decodeUserIdObjectType(key.get_data(), key.get_size(), userId, type, path);
}

bool ZrDbt::toBool(const Dbt& key) { return ZrBdbKeyCodec::decodeBool(key.get_data(), key.get_size()); }

// With takeOver the descriptor must hold malloc memory, and it comes back empty; otherwise its
// data stays with whoever owns it. Since out is reset first, an exception leaves it null.
void ZrDbt::toRecord(Dbt& data, std::unique_ptr<ZrRecord>& out, bool takeOver) {
  out.reset();
  // The record's memory is freed with delete[], Berkeley DB's with free, so
  // the bytes are copied once and Berkeley DB's copy is released here.
  auto block = std::make_unique<ZrDataBlock>();
  if (data.get_size() > 0) block->assign(data.get_size(), data.get_data());
  if (takeOver) {
    std::free(data.get_data());
    data.set_data(nullptr);
    data.set_size(0);
  }
  out = ZrBdbValueCodec::toRecord(std::move(block));
}

void ZrDbt::toDecodedRecord(Dbt& data, std::unique_ptr<ZrRecord>& out) {
  toRecord(data, out, true);
  if (!ZrBdbValueCodec::isEncoded(*out)) return;
  try {
    // The decoded record is complete before the assignment destroys the encoded one it was read
    // from.
    out = ZrBdbValueCodec::decodeRecord(*out);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(dbtLog(), ZR_LOG_ERROR, L"toDecodedRecord: cannot decode a stored value: " << e);
    // A value that cannot be decoded is reported as a null out, not as an exception, so callers
    // must test for null.
    out.reset();
  }
}

int64_t ZrDbt::extractChangeId(const Dbt& data) {
  // The temporary record lives until the end of the full expression, so it outlasts the
  // extraction; the same holds for the extract functions below.
  return ZrBdbValueCodec::extractChangeId(*ZrBdbValueCodec::toRecord(data.get_data(), data.get_size()));
}

void ZrDbt::extractUserIdObjectType(const Dbt& data, int32_t& userId, ZrPath& path, ZrObjectType& type) {
  ZrBdbValueCodec::extractUserIdObjectType(*ZrBdbValueCodec::toRecord(data.get_data(), data.get_size()), userId, path,
                                           type);
}

void ZrDbt::extractParentInVector(const Dbt& data, const std::wstring& vectorName, ZrPath& out) {
  // Cleared first, so that a path from an earlier call cannot pass for a result of this one.
  out = ZrPath();
  ZrBdbValueCodec::extractParentInVector(*ZrBdbValueCodec::toRecord(data.get_data(), data.get_size()), vectorName, out);
}

void ZrDbt::extractMembershipKeys(const Dbt& data, std::vector<std::wstring>& out) {
  ZrBdbValueCodec::extractMembershipKeys(*ZrBdbValueCodec::toRecord(data.get_data(), data.get_size()), out);
}
