/*
 * Holds the state of one version of a file and moves it between the object and its record. init
 * sets the starting values, copyFrom carries them to another object and exchange reads or writes
 * the record, so a new stored member has to be handled in all three. The static readers and
 * markBranchRecord work straight on a version record, for callers that need one field and no
 * object. linkToFile fills the object from a file in storage, reached through functions installed
 * for the whole process under a lock, and can derive an upload priority from size and age.
 */
#include "filegroup/zrfileinfo.h"

#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

#include "audit/zrauditdump.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroupfields.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "url/zrurldevice.h"
#include "url/zrurlhandle.h"
#include "util/zrclock.h"
#include "util/zrpath.h"
#include "zrfilerecordmaps.h"

namespace {

ZrLogger* infoLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file.info");
  return s_log;
}

// exchange uses these flags for fields about the copy held here, such as "local_size",
// "cache_name" and "have_local_copy". The shared flags go with facts about the version itself,
// such as "previous_key" and "last_modified".
constexpr uint8_t kInfoLocalFlags = ZrRecordField::kLocal;
constexpr uint8_t kInfoSharedFlags = ZrRecordAccess::kKeepFlags;

// A record without "local_copy_released" describes a released copy.
constexpr bool kInfoLocalCopyReleasedDefault = true;

// Upload levels: 1 (served first) to 13.
constexpr int kInfoFirstLevel = 1;
constexpr int kInfoLastLevel = 13;
// Distance between two neighbouring levels. The top value, 12 steps for level 1, is 1982292588 and
// still fits a signed 32-bit field.
constexpr uint32_t kInfoLevelStep = 165191049;
constexpr uint32_t kInfoLowestPriority = 1;
// What an old priority outside 1-5 becomes.
constexpr uint32_t kInfoOldPriorityOutOfRange = 2147483647;

constexpr int64_t kInfoSecondsPerDay = 86400;
constexpr int64_t kInfoSecondsPerWeek = 7 * kInfoSecondsPerDay;
constexpr int64_t kInfoMillisPerSecond = 1000;
constexpr int64_t kInfoSmallFileBytes = 1048576;    // 1 MiB
constexpr int64_t kInfoMediumFileBytes = 52428800;  // 50 MiB
constexpr int64_t kInfoLargeFileBytes = 209715200;  // 200 MiB
// Upload level by age class (under a day, up to a week, older) and size
// class (small, medium, large, larger).
constexpr int kAutoLevels[3][4] = {{1, 2, 3, 10}, {4, 5, 6, 11}, {7, 8, 9, 12}};

// A text field whose default is not empty.
template <class Text>
void exchangeTextWithDefault(ZrRecordExchange& ex, const char* name, Text& member, const Text& def, uint8_t flags) {
  ZrRecord& record = ex.record();
  if (ex.isLoading()) {
    int status;
    if constexpr (std::is_same_v<Text, std::wstring>) {
      status = ZrRecordAccess::getString(record, name, member);
    } else {
      status = ZrRecordAccess::getUtf8(record, name, member);
    }
    // Any status but found gives the default, so an object that is loaded again does not keep its
    // former text.
    if (status != ZrRecordAccess::kFound) member = def;
    return;
  }
  // The default is left out only while the record has no such field. An existing field is written
  // even with the default, as it would otherwise keep its old value.
  if (!record.lookupField(name).isValid() && member == def) return;
  if constexpr (std::is_same_v<Text, std::wstring>) {
    ZrRecordAccess::setString(record, name, member, flags);
  } else {
    ZrRecordAccess::setUtf8(record, name, member, flags);
  }
}

// A path field whose default is the empty id.
void exchangeOptionalDsId(ZrRecordExchange& ex, const char* name, ZrDsId& member) {
  ZrRecord& record = ex.record();
  if (ex.isLoading()) {
    ZrPath path;
    member = ZrRecordAccess::getPath(record, name, path) == ZrRecordAccess::kFound ? ZrDsId(path) : ZrDsId();
    return;
  }
  // Same rule as for texts: an empty id is written only over a field that is already there.
  if (!record.lookupField(name).isValid() && member.getPath().empty()) return;
  ZrRecordAccess::setPath(record, name, member, kInfoSharedFlags);
}

// A copy of an object made through its record (null for null).
std::unique_ptr<ZrObject> cloneObject(const ZrObject* object) {
  if (object == nullptr) return nullptr;
  constexpr char kScratch[] = "o";
  ZrRecord scratch;
  // The object is written into a scratch record and read back as a new one, so the copy needs no
  // knowledge of the concrete type here. The cast is there because the pointer is handed on as
  // non-const.
  ZrRecordAccess::setObject(scratch, kScratch, const_cast<ZrObject*>(object), kInfoSharedFlags);
  std::unique_ptr<ZrObject> copy;
  ZrRecordAccess::getObject(scratch, kScratch, copy);
  return copy;
}

ZrLogger* objectLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.datastore_object");
  return s_log;
}

[[noreturn]] void throwLookupFailed(const char* name) {
  ZR_THROW(objectLog(), ZrRecordException(L"field lookup failed: " + zr::fromNarrow(name)));
}

// The outcome of a reader's lookup: the flag when given, else a throw.
bool lookedUp(int status, const char* name, bool* ok) {
  // A caller that passes a flag gets the outcome there and no exception for a missing field. A
  // caller that passes null treats the field as required.
  const bool found = status == ZrRecordAccess::kFound;
  if (ok != nullptr) {
    *ok = found;
  } else if (!found) {
    throwLookupFailed(name);
  }
  return found;
}

// With a flag given, a missing field leaves the text empty, so the flag is what tells it from a
// field that holds an empty text.
std::wstring readText(const ZrRecord& version, const char* name, bool* ok) {
  std::wstring value;
  lookedUp(ZrRecordAccess::getString(version, name, value), name, ok);
  return value;
}

}  // namespace

uint32_t uploadPriorityForLevel(int level) {
  // Level 13 and levels outside the range share the lowest value, 1. Level 1 gives 12 steps, and
  // level 12 gives one step, 165191049.
  if (level < kInfoFirstLevel || level >= kInfoLastLevel) return kInfoLowestPriority;
  return kInfoLevelStep * static_cast<uint32_t>(kInfoLastLevel - level);
}

// Expects lastModified in seconds, since the clock's milliseconds are divided down before the two
// are compared. Example: 10 MiB changed three days ago is age class 1 and size class 1, which
// gives level 5 and a priority of 8 * 165191049 = 1321528392.
uint32_t autoUploadPriority(int64_t size, int64_t lastModified) {
  const int64_t now = ZrClock::current().wallMillis() / kInfoMillisPerSecond;
  // A time in the future, as from a clock that runs ahead, counts as age 0 and not as a negative
  // age.
  const int64_t age = now > lastModified ? now - lastModified : 0;
  // The limits differ in kind: exactly one day is already the middle class, while exactly one week
  // still belongs to it. The size limits below all include their own value.
  const int ageClass = age < kInfoSecondsPerDay ? 0 : (age <= kInfoSecondsPerWeek ? 1 : 2);
  const int sizeClass =
      size <= kInfoSmallFileBytes ? 0 : (size <= kInfoMediumFileBytes ? 1 : (size <= kInfoLargeFileBytes ? 2 : 3));
  // Files over 200 MiB have levels 10 to 12 whatever their age, so a fresh one still ranks behind
  // a small file that is months old, at level 7.
  return uploadPriorityForLevel(kAutoLevels[ageClass][sizeClass]);
}

ZrFileInfo::ZrFileInfo() { init(ZrDsId()); }

ZrFileInfo::ZrFileInfo(const ZrDsId& originWorkspace) { init(originWorkspace); }

// init gives the plain members defined values before copyFrom takes over those of other. The hash
// objects are cloned, not shared.
ZrFileInfo::ZrFileInfo(const ZrFileInfo& other) : ZrObject(other) {
  init(ZrDsId());
  copyFrom(other);
}

ZrFileInfo& ZrFileInfo::operator=(const ZrFileInfo& other) {
  if (this != &other) copyFrom(other);
  return *this;
}

ZrFileInfo::~ZrFileInfo() = default;

// Meant for the constructors, where keys, maps and hashes are still empty. It does not touch
// those, so calling it on a used object would not reset it fully.
void ZrFileInfo::init(const ZrDsId& originWorkspace) {
  m_localSize = kUnknown;
  m_totalSize = kUnknown;
  m_presentOnServer = false;
  m_haveLocalCopy = false;
  // A new object starts as not released, while a record that lacks the field loads as released.
  m_localCopyReleased = false;
  m_lastModified = 0;
  const ZrMediaType& def = ZrMediaType::known(ZrMediaType::kApplicationOctetStream);
  m_mediaType = def.getType();
  m_mediaSubtype = def.getSubtype();
  m_uploadPriority = 0;
  m_cacheName = kCacheNone;
  m_timeAdded = kUnknown;
  m_downloadRequested = false;
  m_resDlRequested = false;
  m_autoUploadPriority = false;
  m_didConflictResolution = false;
  m_notHeadRevision = false;
  m_immuneFromPruning = false;
  m_deferUpload = false;
  m_lockedByUser = false;
  m_originWorkspace = originWorkspace;
}

// Copies member by member, so a member without a line here would silently keep its old value in
// the target.
void ZrFileInfo::copyFrom(const ZrFileInfo& other) {
  if (this == &other) return;
  m_localSize = other.m_localSize;
  m_totalSize = other.m_totalSize;
  m_presentOnServer = other.m_presentOnServer;
  m_haveLocalCopy = other.m_haveLocalCopy;
  m_localCopyReleased = other.m_localCopyReleased;
  m_lastModified = other.m_lastModified;
  m_previousKey = other.m_previousKey;
  m_mediaType = other.m_mediaType;
  m_mediaSubtype = other.m_mediaSubtype;
  m_uploadPriority = other.m_uploadPriority;
  m_cacheName = other.m_cacheName;
  m_downloadRequested = other.m_downloadRequested;
  m_resDlRequested = other.m_resDlRequested;
  m_storageKey = other.m_storageKey;
  m_storageClass = other.m_storageClass;
  m_sourceDsId = other.m_sourceDsId;
  if (other.m_fileHash) m_fileHash = cloneObject(other.m_fileHash.get());
  m_copyDestinations = other.m_copyDestinations;
  // This switch has no field in exchange: it passes between objects by copying and is not saved
  // with the record.
  m_autoUploadPriority = other.m_autoUploadPriority;
  m_didConflictResolution = other.m_didConflictResolution;
  m_notHeadRevision = other.m_notHeadRevision;
  m_localPreviousKey = other.m_localPreviousKey;
  m_immuneFromPruning = other.m_immuneFromPruning;
  if (other.m_fileHashEx) m_fileHashEx = cloneObject(other.m_fileHashEx.get());
  m_timeAdded = other.m_timeAdded;
  m_originWorkspace = other.m_originWorkspace;
  m_deferUpload = other.m_deferUpload;
  m_lockedByUser = other.m_lockedByUser;
  m_depChilds = other.m_depChilds;
  m_depParent = other.m_depParent;
}

// One function serves both directions, and ex tells which one is running. Name, default and flags
// of a field therefore stand in one place and cannot drift apart between loading and saving.
void ZrFileInfo::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeInt64FieldWithDefault(ex, zr_filegroup::kLocalSize, m_localSize, kUnknown, kInfoLocalFlags);
  exchangeInt64Field(ex, zr_filegroup::kTotalSize, m_totalSize);
  exchangeBoolField(ex, zr_filegroup::kPresentOnServer, m_presentOnServer);
  exchangeInt32FieldWithDefault(ex, zr_filegroup::kUploadPriority, m_uploadPriority, 0, kInfoLocalFlags);
  exchangeTextWithDefault(ex, zr_filegroup::kCacheName, m_cacheName, std::wstring(kCacheNone), kInfoLocalFlags);
  exchangeBoolFieldWithDefault(ex, zr_filegroup::kHaveLocalCopy, m_haveLocalCopy, false, kInfoLocalFlags);
  exchangeBoolFieldWithDefault(ex, zr_filegroup::kLocalCopyReleased, m_localCopyReleased, kInfoLocalCopyReleasedDefault,
                               kInfoLocalFlags);
  exchangeBoolFieldWithDefault(ex, zr_filegroup::kDownloadRequested, m_downloadRequested, false, kInfoLocalFlags);
  exchangeBoolFieldWithDefault(ex, zr_filegroup::kResDlRequested, m_resDlRequested, false, kInfoLocalFlags);
  exchangeOptionalDsId(ex, zr_filegroup::kSourceDsId, m_sourceDsId);
  zr_filegroup::exchangeMapField(
      ex, zr_filegroup::kCopyDestinations, m_copyDestinations, kInfoSharedFlags,
      [](ZrRecordField& field, bool value) { field.setBool(value, kInfoSharedFlags); },
      [](const ZrRecordField& field, bool& value) {
        // An entry of another type is refused before its value is read.
        return field.getType() == ZrValue::kBool && field.getBool(value);
      });
  exchangeStringFieldWithDefault(ex, zr_filegroup::kStorageKey, m_storageKey, kInfoLocalFlags);
  exchangeStringFieldWithDefault(ex, zr_filegroup::kStorageClass, m_storageClass, kInfoLocalFlags);
  exchangeStringFieldWithDefault(ex, zr_filegroup::kPreviousKey, m_previousKey, kInfoSharedFlags);
  exchangeInt64FieldWithDefault(ex, zr_filegroup::kLastModified, m_lastModified, 0, kInfoSharedFlags);
  exchangeOptionalObjectField(ex, zr_filegroup::kFileHash, m_fileHash);
  const ZrMediaType& def = ZrMediaType::known(ZrMediaType::kApplicationOctetStream);
  exchangeTextWithDefault(ex, zr_filegroup::kMediaType, m_mediaType, def.getType(), kInfoSharedFlags);
  exchangeTextWithDefault(ex, zr_filegroup::kMediaSubtype, m_mediaSubtype, def.getSubtype(), kInfoSharedFlags);
  exchangeBoolFieldWithDefault(ex, zr_filegroup::kDidConflictResolution, m_didConflictResolution, false,
                               kInfoSharedFlags);
  exchangeBoolFieldWithDefault(ex, zr_filegroup::kNotHeadRevision, m_notHeadRevision, false, kInfoSharedFlags);
  exchangeStringFieldWithDefault(ex, zr_filegroup::kLocalPreviousKey, m_localPreviousKey, kInfoLocalFlags);
  exchangeBoolFieldWithDefault(ex, zr_filegroup::kImmuneFromPruning, m_immuneFromPruning, false, kInfoLocalFlags);
  exchangeOptionalObjectField(ex, zr_filegroup::kFileHashEx, m_fileHashEx);
  exchangeInt64FieldWithDefault(ex, zr_filegroup::kTimeAdded, m_timeAdded, kUnknown, kInfoSharedFlags);
  exchangeOptionalDsId(ex, zr_filegroup::kOriginWorkspace, m_originWorkspace);
  zr_filegroup::exchangeMapField(
      ex, zr_filegroup::kDepChilds, m_depChilds, kInfoSharedFlags,
      [](ZrRecordField& field, const std::wstring& value) { field.setString(value, kInfoSharedFlags); },
      [](const ZrRecordField& field, std::wstring& value) {
        return field.getType() == ZrValue::kString && field.getString(value);
      });
  exchangeStringFieldWithDefault(ex, zr_filegroup::kDepParent, m_depParent, kInfoSharedFlags);
  exchangeBoolFieldWithDefault(ex, zr_filegroup::kDeferUpload, m_deferUpload, false, kInfoLocalFlags);
  exchangeBoolFieldWithDefault(ex, zr_filegroup::kLockedByUser, m_lockedByUser, false, kInfoLocalFlags);
  // Runs last because it needs the loaded "upload_priority" and logs the loaded storage key. It
  // changes only the object; the record gets the new value with the next save.
  if (ex.isLoading()) resetUploadPriorityOnMigration();
}

void ZrFileInfo::setCacheName(const std::wstring& name) {
  ZR_LOG(infoLog(), ZR_LOG_DEBUG3, L"Setting cache name on " << name);
  m_cacheName = name;
}

// Stores a clone, so the caller keeps its own object. Null leaves the present hash in place.
void ZrFileInfo::setFileHashEx(const ZrObject* hash) {
  if (hash != nullptr) m_fileHashEx = cloneObject(hash);
}

// A local previous key takes precedence over the shared one. readEffectivePreviousKey applies the
// same order to a record, so the two have to change together.
std::wstring ZrFileInfo::getEffectivePreviousKey() const {
  return !m_localPreviousKey.empty() ? m_localPreviousKey : m_previousKey;
}

ZrMediaType ZrFileInfo::getMediaType() const { return ZrMediaType(m_mediaType, m_mediaSubtype); }

void ZrFileInfo::setMediaType(const ZrMediaType& type) {
  m_mediaType = type.getType();
  m_mediaSubtype = type.getSubtype();
}

// Ranks by the total size, not by the local size.
uint32_t ZrFileInfo::computeAutoUploadPriority() const { return autoUploadPriority(m_totalSize, m_lastModified); }

void ZrFileInfo::resetUploadPriorityOnMigration() {
  const uint32_t old = m_uploadPriority;
  // 0 means that no priority is set. Values from one level step upwards are on the present scale
  // already, and as every converted value is at least that large, loading a migrated record again
  // changes nothing.
  if (old == 0 || old >= uploadPriorityForLevel(12)) return;
  // Old priorities 1 to 5 and the levels they stand for.
  constexpr int kOldScaleLevels[] = {12, 9, 6, 3, 1};
  // Old priority 3 takes index 2, level 6, and becomes 7 * 165191049 = 1156337343. An old value of
  // 40 lies past the table and becomes 2147483647, which is above the value of every level.
  m_uploadPriority =
      old <= std::size(kOldScaleLevels) ? uploadPriorityForLevel(kOldScaleLevels[old - 1]) : kInfoOldPriorityOutOfRange;
  ZR_LOG(infoLog(), ZR_LOG_DEBUG2,
         L"Resetting upload priority upon migration. key:" << m_storageKey << L" old=" << old << L" new="
                                                           << m_uploadPriority);
}

std::wstring ZrFileInfo::readPreviousKey(const ZrRecord& version, bool* ok) {
  return readText(version, zr_filegroup::kPreviousKey, ok);
}

// The flag reports on the field that was used last. If the local key is missing or empty, the
// second read overwrites it, so it can be true although "local_previous_key" was missing, and
// false although that field was there but empty.
std::wstring ZrFileInfo::readEffectivePreviousKey(const ZrRecord& version, bool& ok) {
  std::wstring local = readText(version, zr_filegroup::kLocalPreviousKey, &ok);
  if (ok && !local.empty()) return local;
  return readText(version, zr_filegroup::kPreviousKey, &ok);
}

std::wstring ZrFileInfo::readStorageKey(const ZrRecord& version, bool* ok) {
  return readText(version, zr_filegroup::kStorageKey, ok);
}

// A missing field throws when ok is null. readSourceDsId, by contrast, takes a missing field as an
// ordinary case and gives the empty id.
ZrDsId ZrFileInfo::readOriginWorkspace(const ZrRecord& version, bool* ok) {
  ZrPath path;
  return lookedUp(ZrRecordAccess::getPath(version, zr_filegroup::kOriginWorkspace, path),
                  zr_filegroup::kOriginWorkspace, ok)
             ? ZrDsId(path)
             : ZrDsId();
}

ZrDsId ZrFileInfo::readSourceDsId(const ZrRecord& version) {
  ZrPath path;
  return ZrRecordAccess::getPath(version, zr_filegroup::kSourceDsId, path) == ZrRecordAccess::kFound ? ZrDsId(path)
                                                                                                     : ZrDsId();
}

// False for a missing field or one that is not a record, and out is not read into then.
bool ZrFileInfo::readDependentChildren(const ZrRecord& version, ZrRecord& out) {
  const ZrRecordField field = version.lookupField(zr_filegroup::kDepChilds);
  return field.isValid() && field.getType() == ZrValue::kRecord && field.getRecord(out);
}

// A version without "previous_key" is simply no branch; no exception is raised for it.
bool ZrFileInfo::isBranchRecord(const ZrRecord& version) {
  std::wstring previous;
  return ZrRecordAccess::getString(version, zr_filegroup::kPreviousKey, previous) == ZrRecordAccess::kFound &&
         previous == kBranchKey;
}

// The mark takes the place of the real previous key, so the link to the version before is gone
// from this field afterwards. isBranchRecord compares with the same constant.
void ZrFileInfo::markBranchRecord(ZrRecord& version) {
  ZrRecordAccess::setString(version, zr_filegroup::kPreviousKey, kBranchKey, kInfoSharedFlags);
}

void ZrFileInfo::writeAudit(ZrAuditDump& dump) const {
  dump.writeAttribute(L"storage_key", m_storageKey);
  dump.writeAttribute(L"local_size", m_localSize);
  dump.writeAttribute(L"total_size", m_totalSize);
  // A priority that is not set and an empty previous key are left out of the dump.
  if (m_uploadPriority != 0) dump.writeAttribute(L"priority", m_uploadPriority);
  if (!m_previousKey.empty()) dump.writeAttribute(L"previous_key", m_previousKey);
  if (!m_presentOnServer) dump.writeAttribute(L"on_server", m_presentOnServer);
  if (!m_downloadRequested) dump.writeAttribute(L"marked_for_download", m_downloadRequested);
  dump.writeAttribute(L"defer_upload", m_deferUpload);
  dump.writeAttribute(L"locked_by_user", m_lockedByUser);
}

namespace {

// The installed storage access, copied out under the lock before each use.
ZrMutex g_storageAccessLock;
ZrFileInfo::StorageAccess g_storageAccess ZR_GUARDED_BY(g_storageAccessLock);

ZrFileInfo::StorageAccess storageAccess() {
  ZrMutexLock lock(g_storageAccessLock);
  // Returning a copy lets the functions run without the lock. Opening a file then does not hold up
  // other threads, and a later install cannot replace a function while it is running.
  return g_storageAccess;
}

[[noreturn]] void throwLinkFailed() { ZR_THROW(infoLog(), ZrIoException(L"ZrFileInfo::linkToFile failed")); }

}  // namespace

void ZrFileInfo::installStorageAccess(StorageAccess access) {
  ZrMutexLock lock(g_storageAccessLock);
  g_storageAccess = std::move(access);
}

void ZrFileInfo::linkToFile(const std::wstring& key, const std::wstring& storageClass, const ZrMediaType& type) {
  // The temporary copy lives until the call has returned, so the reference to its openRead stays
  // valid throughout.
  linkToFile(key, storageClass, type, storageAccess().openRead);
}

// Every step that can fail comes before the first change to a member, so after one of these
// exceptions the object is as it was.
void ZrFileInfo::linkToFile(const std::wstring& key, const std::wstring& storageClass, const ZrMediaType& type,
                            const std::function<std::shared_ptr<ZrURLHandle>(const std::wstring& key)>& openRead) {
  ZR_LOG(infoLog(), ZR_LOG_DEBUG2, L"linkToFile: " << key);
  // With no function installed the handle stays null and takes the same failure path as a key that
  // gives no handle.
  std::shared_ptr<ZrURLHandle> handle = openRead ? openRead(key) : nullptr;
  if (!handle) {
    ZR_LOG_LOC(infoLog(), ZR_LOG_ERROR, L"ZrFileInfo::linkToFile: !storageTxnPtr.get () " << key);
    throwLinkFailed();
  }
  if (!handle->open(ZrURLMode::kRead)) {
    ZR_LOG_LOC(infoLog(), ZR_LOG_ERROR, L"ZrFileInfo::linkToFile: file does not exist at key " << key);
    throwLinkFailed();
  }
  int64_t time = -1;
  int64_t size = 0;
  if (!handle->stat(size, time)) {
    ZR_LOG_LOC(infoLog(), ZR_LOG_ERROR, L"ZrFileInfo::linkToFile: getLastModifiedAndSize failed: " << key);
    throwLinkFailed();
  }
  ZR_LOG(infoLog(), ZR_LOG_DEBUG2,
         L"ZrFileInfo::linkToFile: cbSize " << size << L", time " << time << L" auto upload priority enabled="
                                            << (m_autoUploadPriority ? 1 : 0) << L" current upload priority="
                                            << m_uploadPriority);
  // Size and time are set before the priority, because computeAutoUploadPriority reads them from
  // the members.
  m_totalSize = size;
  m_localSize = size;
  m_lastModified = time;
  // A priority that is already set is kept; only 0 is filled in, and only with the automatic
  // choice switched on.
  if (m_autoUploadPriority && m_uploadPriority == 0) {
    const uint32_t priority = computeAutoUploadPriority();
    ZR_LOG(infoLog(), ZR_LOG_DEBUG2, L"ZrFileInfo::linkToFile: auto upload priority " << priority);
    m_uploadPriority = priority;
  }
  m_storageKey = key;
  m_storageClass = storageClass;
  setMediaType(type);
  m_haveLocalCopy = true;
  m_localCopyReleased = true;
}

void ZrFileInfo::linkToLocalFile(const ZrPath& path) {
  const StorageAccess access = storageAccess();
  // The key comes from the installed mapping of paths, and the media type is taken from the path,
  // not from the file's content. The storage class is left empty.
  const std::wstring key = access.localKey ? access.localKey(path) : std::wstring();
  linkToFile(key, std::wstring(), ZrMediaType::fromPath(path));
}
