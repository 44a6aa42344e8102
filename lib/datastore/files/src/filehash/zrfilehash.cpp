/*
 * Holds a file's digest as one binary value that can be saved to and loaded from a record. The
 * constructors and exchange keep that value binary, which both getters count on when they read it.
 * clone goes through a record as well.
 */
#include "filehash/zrfilehash.h"

#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"
#include "record/zrrecord.h"

namespace {

constexpr char kHashData[] = "hash_data";
// The source of an empty digest (a binary value needs an address).
constexpr uint8_t kNoBytes[1] = {0};

}  // namespace

ZrFileHash::ZrFileHash() : m_hashData(kNoBytes, 0) {}

// With length 0 the pointer is ignored, so a null `bytes` is fine for an empty digest.
ZrFileHash::ZrFileHash(const uint8_t* bytes, size_t length)
    : m_hashData(length == 0 ? kNoBytes : bytes, static_cast<uint32_t>(length)) {}

ZrFileHash::~ZrFileHash() = default;

void ZrFileHash::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeRequiredValueField(ex, kHashData, m_hashData);
  if (ex.isLoading() && m_hashData.getKind() != ZrValue::kBinary) {
    // The value is put back to an empty binary before the throw, so an object that outlives the
    // failed load can still be read by the getters.
    m_hashData = ZrValue(kNoBytes, 0);
    ZrRecordAccess::throwExchangeFailed(kHashData, ZrRecordAccess::kWrongKind);
  }
}

std::wstring ZrFileHash::getHeaderName() const { return std::wstring(); }

std::wstring ZrFileHash::getAlgorithmName() const { return std::wstring(); }

std::unique_ptr<ZrFileHash> ZrFileHash::clone() const {
  ZrRecord record;
  // Saving only reads the object's fields.
  const_cast<ZrFileHash*>(this)->save(record);
  // The object is rebuilt from its record, so the copy can be of a derived class that this code
  // does not know.
  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(record);
  auto* hash = dynamic_cast<ZrFileHash*>(object.get());
  if (hash == nullptr) return nullptr;  // `object` frees what was made
  object.release();
  return std::unique_ptr<ZrFileHash>(hash);
}

const uint8_t* ZrFileHash::getHashBytes() const {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  m_hashData.getBinary(bytes, length);
  return length == 0 ? nullptr : bytes;
}

size_t ZrFileHash::getHashLength() const {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  m_hashData.getBinary(bytes, length);
  return length;
}
