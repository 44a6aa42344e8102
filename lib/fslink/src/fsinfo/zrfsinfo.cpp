/*
 * Holds what is known of one file system item: its path, ids, times, size, attributes and
 * reconcile state. The exchange routine loads and saves it as a record, while static helpers
 * compare two infos, copy selected fields and decide whether they describe different items. Field
 * masks tie these together: diff returns the bits that differ, copyFields takes such a mask, and
 * fieldMaskText prints it. Zero or an unknown marker stands for a value that was not learned, and
 * the item comparisons do not count it as a difference.
 */
#include "fsinfo/zrfsinfo.h"

#include <ostream>
#include <sstream>

#include "audit/zrauditdump.h"
#include "fs/zrfilestat.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "util/zrsystemtext.h"

namespace {

constexpr wchar_t kTypeName[] = L"ZrFsInfo";
constexpr wchar_t kEmptyText[] = L"<empty>";
constexpr int64_t kFsInfoNanosPerSecond = 1000000000;

struct FieldName {
  uint32_t bit;
  const wchar_t* name;
};

constexpr FieldName kFieldNames[] = {
    {ZrFsInfo::kFieldFsPath, L"FsPath"},
    {ZrFsInfo::kFieldFsId, L"FsId"},
    {ZrFsInfo::kFieldDsId, L"DsId"},
    {ZrFsInfo::kFieldCreationTime, L"CreationTime"},
    {ZrFsInfo::kFieldLastWriteTime, L"LastWriteTime"},
    {ZrFsInfo::kFieldFileAttr, L"FileAttr"},
    {ZrFsInfo::kFieldFileKey, L"FileKey"},
    {ZrFsInfo::kFieldFileSize, L"FileSize"},
    {ZrFsInfo::kFieldReconcileFlags, L"ReconcileFlags"},
    {ZrFsInfo::kFieldReconcileChid, L"ReconcileChid"},
};

// Matches a single bit exactly; a combined mask gives "Unknown", which is why fieldMaskText passes
// the bits one by one.
const wchar_t* fieldName(uint32_t bit) {
  for (const FieldName& field : kFieldNames) {
    if (field.bit == bit) return field.name;
  }
  return L"Unknown";
}

// An unsigned 64-bit field with default 0, exchanged as the other optional
// fields are (the record access layer has no 64-bit unsigned form).
void exchangeUInt64FieldWithDefault(ZrRecordExchange& ex, const char* name, uint64_t& member) {
  if (ex.isLoading()) {
    const ZrRecordField field = ex.lookupField(name);
    // A missing or unreadable field resets the member, so an object that is loaded again keeps no
    // old value.
    if (!field.isValid() || !field.getUInt64(member)) member = 0;
    return;
  }
  ZrRecordField field = ex.record().lookupField(name);
  if (!field.isValid()) {
    // A zero is not added to a record that lacks the field, but a field already there is
    // overwritten with zero, or its old value would come back on the next load.
    if (member == 0) return;
    field = ex.record().getField(name);
  }
  field.setUInt64(member);
}

// The path field: the munged key on save, a path made from it on load.
void exchangeFsPathField(ZrRecordExchange& ex, ZrFsFilePath& member) {
  if (!ex.isLoading()) {
    ZrFsInfo::writePath(ex.record(), member.getMungedKey());
    return;
  }
  ZrPath key;
  const int status = ZrRecordAccess::getPath(ex.lookupField(ZrFsInfo::kFsPathField), key);
  // Unlike the optional fields, the path is required: a load without a readable one throws. Use
  // readPath where a missing path is an ordinary case.
  if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(ZrFsInfo::kFsPathField, status);
  member = ZrFsFilePath(key);
}

// Local time of a stored time: empty for 0, the number when negative.
std::wstring timeText(int64_t seconds) {
  if (seconds < 0) return std::to_wstring(seconds);
  return zr::formatTime(seconds, false, ZrAuditDump::kTimeFormat);
}

std::wstring textOrEmpty(const std::wstring& text) { return text.empty() ? std::wstring(kEmptyText) : text; }

}  // namespace

ZrFsInfo::~ZrFsInfo() = default;

std::wstring ZrFsInfo::getFullPath(ZrFsDiskManager* disks) const {
  std::wstring full;
  // Clears whatever a failed lookup may have left, so an empty result means that no full path
  // could be made.
  if (!m_path.getMungedPath(full, disks)) full.clear();
  return full;
}

void ZrFsInfo::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  constexpr uint8_t kFlags = ZrRecordAccess::kKeepFlags;
  exchangeFsPathField(ex, m_path);
  exchangeInt64Field(ex, kFsIdField, m_fsId);
  exchangeUInt64FieldWithDefault(ex, kFsDevField, m_fsDev);
  exchangePathField(ex, kDsIdField, m_dsId);
  exchangeInt64FieldWithDefault(ex, kCreationTimeField, m_creationTime, 0, kFlags);
  exchangeInt64FieldWithDefault(ex, kCreationNanosField, m_creationNanos, kUnknownCreationNanos, kFlags);
  // A fraction of a second must lie in 0 to 999999999. A stored value outside that range is taken
  // as unknown, so the item comparisons ignore it instead of seeing another item.
  if (ex.isLoading() && (m_creationNanos < 0 || m_creationNanos >= kFsInfoNanosPerSecond)) {
    m_creationNanos = kUnknownCreationNanos;
  }
  exchangeInt64FieldWithDefault(ex, kLastWriteTimeField, m_lastWriteTime, 0, kFlags);
  exchangeInt64FieldWithDefault(ex, kFileSizeField, m_fileSize, 0, kFlags);
  exchangeInt32FieldWithDefault(ex, kAttributesField, m_attributes, 0, kFlags);
  exchangeStringFieldWithDefault(ex, kFileKeyField, m_fileKey, kFlags);
  exchangeInt32FieldWithDefault(ex, kRecoFlagsField, m_recoFlags, 0, kFlags);
  exchangeUInt64FieldWithDefault(ex, kRecoChidField, m_recoChid);
  // The default is true here, so a record without this field loads as complete.
  exchangeBoolFieldWithDefault(ex, kRootDownloadSyncCompleteField, m_rootDownloadSyncComplete, true, kFlags);
}

// Writes only what differs from the empty state, so an attribute absent from the dump means zero
// or empty. The stream operator below prints its fields even when they are empty.
void ZrFsInfo::writeAudit(ZrAuditDump& dump) const {
  if (!m_path.isEmpty()) dump.writeAttribute(L"path", m_path.getMungedText());
  if (!m_dsId.isEmpty()) dump.writeAttribute(L"dsid", m_dsId.getPath());
  if (!m_fileKey.empty()) dump.writeAttribute(L"key", m_fileKey);
  if (m_fsId != 0) dump.writeAttribute(L"fsid", m_fsId);
  if (m_fsDev != 0) dump.writeAttribute(L"fsdev", m_fsDev);
  if (m_creationTime != 0) dump.writeAttribute(L"created", timeText(m_creationTime));
  if (m_lastWriteTime != 0) dump.writeAttribute(L"modified", timeText(m_lastWriteTime));
  if (m_fileSize != 0) dump.writeAttribute(L"size", m_fileSize);
  const std::wstring attributes = zr::fileAttributeNames(m_attributes);
  if (!attributes.empty()) dump.writeAttribute(L"attr", attributes);
  if (m_recoFlags != 0) dump.writeAttribute(L"recoflags", m_recoFlags);
  if (m_recoChid != 0) dump.writeAttribute(L"recochid", m_recoChid);
}

void ZrFsInfo::setCreationTimeOf(const ZrFileStat& stat) {
  m_creationTime = stat.getCreationTime();
  // Keeps only the part below a second: a creation time of 5 s with 5000000123 ns in total stores
  // 123. With no creation time the fraction is unknown too, so it cannot be mistaken for a real
  // zero.
  m_creationNanos = m_creationTime == 0 ? kUnknownCreationNanos
                                        : stat.getCreationTimeNanos() - m_creationTime * kFsInfoNanosPerSecond;
}

// Attributes of 0 mean the kind is not known, and then no difference is claimed.
bool ZrFsInfo::isOtherKind(const ZrFsInfo& a, const ZrFsInfo& b) {
  return a.m_attributes != 0 && b.m_attributes != 0 && a.isFile() != b.isFile();
}

// True only on proof that these are two items: a different kind, or creation times that are both
// known and differ. The fraction decides only when the seconds are equal and both sides have it,
// so 100 s with an unknown fraction and 100 s with 123 ns are not told apart.
bool ZrFsInfo::isOtherItem(const ZrFsInfo& a, const ZrFsInfo& b) {
  if (isOtherKind(a, b)) return true;
  if (a.m_creationTime == 0 || b.m_creationTime == 0) return false;
  if (a.m_creationTime != b.m_creationTime) return true;
  return a.m_creationNanos != kUnknownCreationNanos && b.m_creationNanos != kUnknownCreationNanos &&
         a.m_creationNanos != b.m_creationNanos;
}

bool ZrFsInfo::isOtherItemExactly(const ZrFsInfo& a, const ZrFsInfo& b) {
  if (isOtherKind(a, b)) return true;
  // Stricter about evidence than isOtherItem: unless both fractions are known, even different
  // seconds prove nothing and only the kind can tell the items apart.
  if (a.m_creationNanos == kUnknownCreationNanos || b.m_creationNanos == kUnknownCreationNanos) return false;
  return isOtherItem(a, b);
}

// Compares stored values as they are, so an unknown value against a known one is a difference
// here, unlike in isOtherItem. Bits outside the mask are not reported.
uint32_t ZrFsInfo::diff(const ZrFsInfo& a, const ZrFsInfo& b, uint32_t mask) {
  uint32_t result = 0;
  auto check = [&](uint32_t bit, bool differ) {
    if ((mask & bit) != 0 && differ) result |= bit;
  };
  check(kFieldFsPath, a.m_path != b.m_path);
  // The id and its device share one bit, since the id identifies an item only together with its
  // device; copyFields moves them as a pair as well.
  check(kFieldFsId, a.m_fsId != b.m_fsId || a.m_fsDev != b.m_fsDev);
  check(kFieldDsId, a.m_dsId.getPath() != b.m_dsId.getPath());
  check(kFieldCreationTime, a.m_creationTime != b.m_creationTime || a.m_creationNanos != b.m_creationNanos);
  check(kFieldLastWriteTime, a.m_lastWriteTime != b.m_lastWriteTime);
  check(kFieldFileAttr, a.m_attributes != b.m_attributes);
  check(kFieldFileKey, a.m_fileKey != b.m_fileKey);
  check(kFieldFileSize, a.m_fileSize != b.m_fileSize);
  check(kFieldReconcileFlags, a.m_recoFlags != b.m_recoFlags);
  check(kFieldReconcileChid, a.m_recoChid != b.m_recoChid);
  return result;
}

void ZrFsInfo::copyFields(const ZrFsInfo& source, ZrFsInfo& target, uint32_t mask) {
  if ((mask & kFieldFsPath) != 0) target.m_path = source.m_path;
  if ((mask & kFieldFsId) != 0) {
    target.m_fsId = source.m_fsId;
    target.m_fsDev = source.m_fsDev;
  }
  if ((mask & kFieldDsId) != 0) target.m_dsId = source.m_dsId;
  // Seconds and fraction must travel together, or the target would pair one item's seconds with
  // another's fraction. A new field needs its line both here and in diff.
  if ((mask & kFieldCreationTime) != 0) {
    target.m_creationTime = source.m_creationTime;
    target.m_creationNanos = source.m_creationNanos;
  }
  if ((mask & kFieldLastWriteTime) != 0) target.m_lastWriteTime = source.m_lastWriteTime;
  if ((mask & kFieldFileAttr) != 0) target.m_attributes = source.m_attributes;
  if ((mask & kFieldFileKey) != 0) target.m_fileKey = source.m_fileKey;
  if ((mask & kFieldFileSize) != 0) target.m_fileSize = source.m_fileSize;
  if ((mask & kFieldReconcileFlags) != 0) target.m_recoFlags = source.m_recoFlags;
  if ((mask & kFieldReconcileChid) != 0) target.m_recoChid = source.m_recoChid;
}

bool ZrFsInfo::readPath(const ZrRecord& record, ZrFsFilePath& out) {
  ZrPath key;
  // On failure the output path is left untouched.
  if (ZrRecordAccess::getPath(record.lookupField(kFsPathField), key) != ZrRecordAccess::kFound) return false;
  out = ZrFsFilePath(key);
  return true;
}

void ZrFsInfo::writePath(ZrRecord& record, const ZrPath& mungedKey) {
  ZrRecordAccess::setPath(record, kFsPathField, mungedKey, ZrRecordAccess::kKeepFlags);
}

// Found by name, so kTypeName must match the name the factory is registered under.
const ZrObjectType& fsInfoObjectType() { return ZrObjectManager::instance().getFactory(kTypeName).getObjectType(); }

std::wstring fieldMaskText(uint32_t mask) {
  std::wstring text = L"(";
  bool first = true;
  // Each round clears the lowest set bit, so the loop runs once per set bit and ends at zero. An
  // empty mask gives "()".
  for (uint32_t rest = mask; rest != 0; rest &= rest - 1) {
    if (!first) text += L" | ";
    // Isolates the lowest set bit: for 1010 in binary it picks 0010 first, then 1000.
    text += fieldName(rest & (~rest + 1));
    first = false;
  }
  return text + L")";
}

std::wostream& operator<<(std::wostream& os, const ZrFsInfo& info) {
  os << L"[" << fieldName(ZrFsInfo::kFieldFsPath) << L": " << info.getPath();
  os << L", " << fieldName(ZrFsInfo::kFieldFsId) << L": ";
  // The device prefix appears only when known: device 5 and id 42 print as "5:42", and without a
  // device just "42".
  if (info.getFsDev() != 0) os << info.getFsDev() << L":";
  os << info.getFsId();
  os << L", " << fieldName(ZrFsInfo::kFieldDsId) << L": " << textOrEmpty(info.getDsId().getPath());
  os << L", " << fieldName(ZrFsInfo::kFieldCreationTime) << L": " << timeText(info.getCreationTime());
  os << L", " << fieldName(ZrFsInfo::kFieldLastWriteTime) << L": " << timeText(info.getLastWriteTime());
  os << L", " << fieldName(ZrFsInfo::kFieldFileAttr) << L": " << info.getAttributes();
  os << L", " << fieldName(ZrFsInfo::kFieldFileKey) << L": " << textOrEmpty(info.getFileKey());
  os << L", " << fieldName(ZrFsInfo::kFieldFileSize) << L": " << info.getFileSize();
  os << L", " << fieldName(ZrFsInfo::kFieldReconcileFlags) << L": " << info.getRecoFlags();
  os << L", " << fieldName(ZrFsInfo::kFieldReconcileChid) << L": " << info.getRecoChid();
  return os << L"]";
}
