/*
 * Converts version keys such as !12_345 to a volume id and a counter and back, and links the
 * versions of a chain to their successors. parseFileKey accepts only the whole pattern and throws
 * on anything else, so a caller with unchecked text must be ready for the exception.
 * buildSuccessorMap walks backwards from a starting key, reading each version's sub-record from
 * the record it is given.
 */
#include "filegroup/zrfilekey.h"

#include <limits>
#include <string>
#include <utility>

#include "filegroup/zrfileinfo.h"
#include "log/zrlog.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"

namespace {

ZrLogger* versionLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.file.version");
  return logger;
}

constexpr wchar_t kKeyMark = L'!';
constexpr wchar_t kSeparator = L'_';

// Decimal digits only, at least one, no larger than max.
bool parseDecimal(std::wstring_view text, uint64_t max, uint64_t& out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    const auto digit = static_cast<uint64_t>(c - L'0');
    // Tested before multiplying, so value cannot wrap. With max 4294967295 and value 429496729,
    // digit 5 passes but digit 6 fails, because (max - 6) / 10 is 429496728.
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

}  // namespace

bool isFileKey(std::wstring_view key) { return !key.empty() && key.front() == kKeyMark; }

ZrFileKeyArgs parseFileKey(const std::wstring& key) {
  const std::wstring_view text(key);
  const size_t separator = text.find(kSeparator);
  uint64_t volume = 0;
  uint64_t counter = 0;
  // The mark is tested first, so a separator that is found lies at index 1 or later and separator
  // - 1 cannot wrap. In !1_2_3 the second separator fails as a non-digit of the counter.
  if (!isFileKey(text) || separator == std::wstring_view::npos ||
      !parseDecimal(text.substr(1, separator - 1), std::numeric_limits<uint32_t>::max(), volume) ||
      !parseDecimal(text.substr(separator + 1), std::numeric_limits<uint64_t>::max(), counter)) {
    ZR_THROW(versionLog(), ZrFileKeyFormatException(key));
  }
  return ZrFileKeyArgs{static_cast<uint32_t>(volume), counter};
}

std::wstring formatFileKey(uint32_t volumeId, uint64_t counter) {
  return std::wstring(1, kKeyMark) + std::to_wstring(volumeId) + kSeparator + std::to_wstring(counter);
}

// For the chain !1_3, !1_2, !1_1 started at !1_3, the result maps !1_2 to !1_3 and !1_1 to !1_2.
// The start gets no entry unless the chain loops back to it.
ZrSuccessorMap buildSuccessorMap(const std::wstring& start, const ZrRecord& versions) {
  ZrSuccessorMap successors;
  std::wstring key = start;
  while (!key.empty()) {
    const ZrRecordField field = versions.lookupField(zr::toNarrow(key).c_str());
    ZrRecord version(ZrRecord::kUnbound);
    if (!field.isValid() || field.getType() != ZrValue::kRecord || !field.bindRecord(version)) break;
    bool found = false;
    std::wstring previous = ZrFileInfo::readEffectivePreviousKey(version, found);
    if (!isFileKey(previous) || previous == ZrFileInfo::kBranchKey) break;
    // A chain that loops back stops where it meets itself.
    if (!successors.emplace(previous, key).second) break;
    key = std::move(previous);
  }
  return successors;
}
