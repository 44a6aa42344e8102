/*
 * Decides record by record what a descendants query yields: the key must lie strictly below the
 * root, sort after the previous key and not fall under an exclusion. Root and previous key are
 * also offered as a key range by which a store can narrow its scan, but the test does not rely on
 * that and checks both again. Both are exchanged with a record as text, whereas the exclusion set
 * lives in this process and leaves just a marker there.
 */
#include "fsdb/zrfsexclusiontestop.h"

#include <sstream>

#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* testOpLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.db");
  return s_log;
}

constexpr char kPathField[] = "fs_path";

}  // namespace

ZrFsExclusionTestOp::ZrFsExclusionTestOp(const ZrFsFilePath& root,
                                         std::shared_ptr<const ZrFsLocalExclusionSet> exclusions,
                                         const ZrFsFilePath& previous)
    : m_root(root.getMungedText()), m_exclusions(std::move(exclusions)), m_previous(previous.getMungedText()) {}

// Takes the previous key as text because it need not belong to a record: getChildren passes a
// sub-folder's prefix followed by U+FFFF to start after that whole subtree.
ZrFsExclusionTestOp::ZrFsExclusionTestOp(const ZrFsFilePath& root,
                                         std::shared_ptr<const ZrFsLocalExclusionSet> exclusions,
                                         std::wstring previousKey)
    : m_root(root.getMungedText()), m_exclusions(std::move(exclusions)), m_previous(std::move(previousKey)) {}

ZrFsExclusionTestOp::~ZrFsExclusionTestOp() = default;

void ZrFsExclusionTestOp::exchange(ZrRecordExchange& ex) {
  ZrTestOp::exchange(ex);
  exchangeStringFieldWithDefault(ex, kRootField, m_root, ZrRecordAccess::kKeepFlags);
  exchangeStringFieldWithDefault(ex, kPreviousField, m_previous, ZrRecordAccess::kKeepFlags);
  ZrRecordField marker = ex.record().lookupField(kExclusionsField);
  if (ex.isLoading()) {
    // Whatever a record holds here, it is no set of this process.
    uint64_t value = 0;
    // An absent marker or a zero loads as no set; any other value, or one that does not read as an
    // unsigned integer, fails the exchange.
    if (marker.isValid() && (!marker.getUInt64(value) || value != 0)) {
      ZrRecordAccess::throwExchangeFailed(kExclusionsField, ZrRecordAccess::kWrongKind);
    }
    m_exclusions.reset();
    return;
  }
  const uint64_t value = m_exclusions ? kHoldsExclusions : 0;
  // With no set and no field there is nothing to write. A field that is already there is
  // overwritten even with zero, so a reused record does not keep an old marker.
  if (!marker.isValid()) {
    if (value == 0) return;
    marker = ex.record().getField(kExclusionsField);
  }
  marker.setUInt64(value);
}

bool ZrFsExclusionTestOp::test(const ZrRecord& record) {
  const ZrRecordField field = record.lookupField(kPathField);
  if (!field.isValid()) {
    ZR_LOG_LOC(testOpLog(), ZR_LOG_ERROR, L"record without path: " << &record);
    return false;
  }
  ZrValue value;
  ZrPath key;
  if (!field.getValue(value) || !value.getPath(key)) {
    std::wostringstream text;
    value.print(text);
    ZR_LOG_LOC(testOpLog(), ZR_LOG_ERROR, L"invalid path value: " << text.str());
    return false;
  }
  // With '/' as the separator and /A as the root, /A/B goes on to the later checks while /AB is
  // turned away, although it begins with the same text.
  const std::wstring& path = key.getPath();
  // A store that does not hold the query to its path (the SQLite form keeps
  // the path range for datastore objects) also yields records elsewhere.
  if (!m_root.empty() && (path.compare(0, m_root.size(), m_root) != 0 ||
                          (path.size() > m_root.size() && path[m_root.size()] != ZrFsFilePath::kSeparator))) {
    return false;
  }
  // What is left lies at or below the root, so a key of the root's length is
  // the root's own.
  if (!m_root.empty() && path.size() == m_root.size()) {
    ZR_LOG(testOpLog(), ZR_LOG_DEBUG2, L"excluded root \"" << path << L"\"");
    return false;
  }
  // Must follow the query's own order, or a walk in batches would skip or repeat records. By
  // UTF-16 units U+10000 (first unit 0xD800) sorts before U+FFFF; comparing 32-bit characters
  // would reverse the two.
  if (!m_previous.empty() && zr::compareUtf16Units(path, m_previous) <= 0) {
    ZR_LOG(testOpLog(), ZR_LOG_DEBUG2, L"excluded previous result \"" << path << L"\"");
    return false;
  }
  if (m_exclusions && m_exclusions->isExcluded(ZrFsFilePath(key))) {
    ZR_LOG(testOpLog(), ZR_LOG_DEBUG2, L"excluded subfolder \"" << path << L"\"");
    return false;
  }
  return true;
}

bool ZrFsExclusionTestOp::getKeyRange(KeyRange& out) const {
  // A file record's key is its "fs_path" (ZrFsInfo).
  out.prefix = m_root.empty() ? std::wstring() : m_root + ZrFsFilePath::kSeparator;
  out.after = m_previous;
  // False means neither limit is set and the whole key space has to be read.
  return !out.prefix.empty() || !out.after.empty();
}

std::unique_ptr<ZrTestOp> ZrFsExclusionTestOp::clone() const {
  auto copy = std::make_unique<ZrFsExclusionTestOp>();
  copy->m_root = m_root;
  // The copy shares the set with the original instead of duplicating it.
  copy->m_exclusions = m_exclusions;
  copy->m_previous = m_previous;
  return copy;
}
