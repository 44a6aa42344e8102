/*
 * Describes one field of a search index and exchanges it with a record. The index type and the
 * integer bits go through helpers of their own, which load a default for a missing key and write
 * that default only over a key that is already there.
 */
#include "search/zrsearchfield.h"

#include <utility>

#include "object/zrrecordaccess.h"

namespace {

constexpr char kIndexTypeKey[] = "idxtyp";
constexpr char kIntegerBitsKey[] = "ibits";
constexpr int32_t kDefaultIntegerBits = 0;

// "idxtyp": a record without it (or with a value of another kind) names a
// field of the file index.
void exchangeIndexType(ZrRecordExchange& ex, std::wstring& member) {
  ZrRecord& record = ex.record();
  if (ex.isLoading()) {
    if (ZrRecordAccess::getString(record, kIndexTypeKey, member) != ZrRecordAccess::kFound) {
      // Any failure counts as missing, so this key never makes the exchange fail.
      member = ZrSearchField::kFileIndex;
    }
  } else if (record.lookupField(kIndexTypeKey).isValid() || member != ZrSearchField::kFileIndex) {
    // The default is left out of a record without the key, as loading restores it. If the key
    // exists it must be overwritten, or the old value would come back on the next load.
    ZrRecordAccess::setString(record, kIndexTypeKey, member, ZrRecordAccess::kKeepFlags);
  }
}

void exchangeIntegerBits(ZrRecordExchange& ex, int32_t& member) {
  ZrRecord& record = ex.record();
  if (ex.isLoading()) {
    if (ZrRecordAccess::getSignedInt32(record, kIntegerBitsKey, member) != ZrRecordAccess::kFound) {
      member = kDefaultIntegerBits;
    }
  } else if (record.lookupField(kIntegerBitsKey).isValid() || member != kDefaultIntegerBits) {
    // For example, 32 is written to any record, while 0 is written only where the key already
    // exists, to replace a stored 32.
    ZrRecordAccess::setSignedInt32(record, kIntegerBitsKey, member, ZrRecordAccess::kKeepFlags);
  }
}

}  // namespace

ZrSearchField::ZrSearchField(std::wstring indexType, std::wstring name, int32_t type, bool mt, int32_t integerBits)
    : m_indexType(std::move(indexType)), m_name(std::move(name)), m_type(type), m_integerBits(integerBits), m_mt(mt) {}

ZrSearchField::~ZrSearchField() = default;

void ZrSearchField::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeIndexType(ex, m_indexType);
  exchangeStringField(ex, "name", m_name);
  exchangeSignedInt32Field(ex, "type", m_type);
  exchangeIntegerBits(ex, m_integerBits);
  exchangeBoolFieldWithDefault(ex, "mt", m_mt, false, ZrRecordAccess::kKeepFlags);
  exchangeBoolFieldWithDefault(ex, "mis", m_mis, false, ZrRecordAccess::kKeepFlags);
}

bool ZrSearchField::isTextField() const {
  return m_type == kAnalysedText || m_type == kSubstringText || m_type == kExactText;
}

// Identity is index type, type and name; two fields that differ only in integer bits or flags are
// equal.
bool operator==(const ZrSearchField& a, const ZrSearchField& b) {
  return a.getIndexType() == b.getIndexType() && a.getType() == b.getType() && a.getName() == b.getName();
}
