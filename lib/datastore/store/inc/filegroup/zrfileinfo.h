#pragma once
// ZrFileInfo: one version of a file, held by its ZrFileGroup under the
// version's key and stored as a sub-record of the group's record (it has no
// id and is never saved alone). It describes one stored copy of the file's
// contents (sizes, modification time, hashes, storage key, media type), its
// place in the file's version chain, and the local bookkeeping that the file
// cache, the upload queue and the sync engine keep about it.
//
// Record: every field has a default that a record without it loads as, and
// is created on save only when the value differs from that default; the two
// required fields "total_size" and "present_on_server" throw
// ZrRecordException "exchange of <name> failed with status <1|2>" when a
// loaded record lacks them. Local fields (kept per computer, never merged)
// are saved with flags exactly 1; the other fields keep the flags they have.
// After each load, priorities of the old 1-5 scale are moved to the level
// scale (resetUploadPriorityOnMigration).
//
// Thread safety: none; a version belongs to its group, which belongs to one
// thread at a time. The static record readers work on a record the caller
// owns.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "object/zrobject.h"
#include "storage/zrmediatype.h"
#include "text/zrunicode.h"

class ZrAuditDump;
class ZrPath;
class ZrRecord;
class ZrURLHandle;

// The priority value of an upload level: 165191049 x (13 - level) for levels
// 1 to 12; 1 for level 13 and for any level outside 1-13. A higher value is
// uploaded earlier.
uint32_t uploadPriorityForLevel(int level);
// The level-scale priority of a file of this size (bytes) last modified at
// this time (seconds since 1970), by its age on the project clock and size:
// recent small files first.
uint32_t autoUploadPriority(int64_t size, int64_t lastModified);

class ZrFileInfo : public ZrObject {
 public:
  // The cache name of a version whose copy no cache holds.
  static constexpr const wchar_t* kCacheNone = L"Cache None";
  // The previous key of a version that conflict resolution cut off the chain.
  static constexpr const wchar_t* kBranchKey = L"!branch";
  // Unknown sizes and times.
  static constexpr int64_t kUnknown = -1;

  // How versions reach stored contents: the storage manager, which stands
  // above this layer, installed by the start-up table. openRead gives the
  // URL handle of a read transaction on a storage key (the handle keeps its
  // transaction alive; null when none could be made); localKey gives the
  // local storage key of a path ("file://" and the absolute path; empty
  // for an empty path).
  struct StorageAccess {
    std::function<std::shared_ptr<ZrURLHandle>(const std::wstring& key)> openRead;
    std::function<std::wstring(const ZrPath& path)> localKey;
  };

  using CopyDestinations = std::map<std::wstring, bool, zr::Utf16Less>;
  using DependentChildren = std::map<std::wstring, std::wstring, zr::Utf16Less>;

  ZrFileInfo();
  explicit ZrFileInfo(const ZrDsId& originWorkspace);
  ZrFileInfo(const ZrFileInfo& other);
  ZrFileInfo& operator=(const ZrFileInfo& other);
  ~ZrFileInfo() override;

  void exchange(ZrRecordExchange& ex) override;

  // Copies every member; a hash is duplicated, a null one leaves this
  // version's hash as it was.
  void copyFrom(const ZrFileInfo& other);

  // ---- Plain field access ----
  int64_t getLocalSize() const { return m_localSize; }
  void setLocalSize(int64_t size) { m_localSize = size; }
  int64_t getTotalSize() const { return m_totalSize; }
  void setTotalSize(int64_t size) { m_totalSize = size; }
  bool isPresentOnServer() const { return m_presentOnServer; }
  void setPresentOnServer(bool present) { m_presentOnServer = present; }
  bool hasLocalCopy() const { return m_haveLocalCopy; }
  void setHaveLocalCopy(bool have) { m_haveLocalCopy = have; }
  bool isLocalCopyReleased() const { return m_localCopyReleased; }
  void setLocalCopyReleased(bool released) { m_localCopyReleased = released; }
  int64_t getLastModified() const { return m_lastModified; }
  void setLastModified(int64_t seconds) { m_lastModified = seconds; }
  const std::wstring& getPreviousKey() const { return m_previousKey; }
  void setPreviousKey(const std::wstring& key) { m_previousKey = key; }
  uint32_t getUploadPriority() const { return m_uploadPriority; }
  void setUploadPriority(uint32_t priority) { m_uploadPriority = priority; }
  const std::wstring& getCacheName() const { return m_cacheName; }
  void setCacheName(const std::wstring& name);
  bool isDownloadRequested() const { return m_downloadRequested; }
  void setDownloadRequested(bool requested) { m_downloadRequested = requested; }
  bool isResumableDownloadRequested() const { return m_resDlRequested; }
  void setResumableDownloadRequested(bool requested) { m_resDlRequested = requested; }
  std::wstring getStorageKey() const { return m_storageKey; }
  void setStorageKey(const std::wstring& key) { m_storageKey = key; }
  const std::wstring& getStorageClass() const { return m_storageClass; }
  void setStorageClass(const std::wstring& storageClass) { m_storageClass = storageClass; }
  const ZrDsId& getSourceDsId() const { return m_sourceDsId; }
  void setSourceDsId(const ZrDsId& id) { m_sourceDsId = id; }
  CopyDestinations& getCopyDestinations() { return m_copyDestinations; }
  const CopyDestinations& getCopyDestinations() const { return m_copyDestinations; }
  bool didConflictResolution() const { return m_didConflictResolution; }
  void setDidConflictResolution(bool did) { m_didConflictResolution = did; }
  bool isNotHeadRevision() const { return m_notHeadRevision; }
  void setNotHeadRevision(bool notHead) { m_notHeadRevision = notHead; }
  const std::wstring& getLocalPreviousKey() const { return m_localPreviousKey; }
  void setLocalPreviousKey(const std::wstring& key) { m_localPreviousKey = key; }
  bool isImmuneFromPruning() const { return m_immuneFromPruning; }
  void setImmuneFromPruning(bool immune) { m_immuneFromPruning = immune; }
  int64_t getTimeAdded() const { return m_timeAdded; }
  void setTimeAdded(int64_t millis) { m_timeAdded = millis; }
  const ZrDsId& getOriginWorkspace() const { return m_originWorkspace; }
  bool isUploadDeferred() const { return m_deferUpload; }
  void setDeferUpload(bool defer) { m_deferUpload = defer; }
  bool isLockedByUser() const { return m_lockedByUser; }
  void setLockedByUser(bool locked) { m_lockedByUser = locked; }
  DependentChildren& getDependentChildren() { return m_depChilds; }
  const DependentChildren& getDependentChildren() const { return m_depChilds; }
  const std::wstring& getDependentParent() const { return m_depParent; }
  void setDependentParent(const std::wstring& key) { m_depParent = key; }
  // The hashes of the contents (null when unknown).
  const ZrObject* getFileHash() const { return m_fileHash.get(); }
  void setFileHash(std::unique_ptr<ZrObject> hash) { m_fileHash = std::move(hash); }
  const ZrObject* getFileHashEx() const { return m_fileHashEx.get(); }
  // Replaces the second hash with a copy of hash; null changes nothing.
  void setFileHashEx(const ZrObject* hash);

  // "local_previous_key" when set, else "previous_key".
  std::wstring getEffectivePreviousKey() const;
  ZrMediaType getMediaType() const;
  void setMediaType(const ZrMediaType& type);

  // ---- Linking to stored contents ----
  // The process's storage access (replacing the one before; an empty one
  // uninstalls). Any thread; the functions are called without a lock held.
  static void installStorageAccess(StorageAccess access);
  // Makes the version describe the contents stored under key: sizes and
  // modification time from the stored file, the key, storage class and
  // media type, and a released local copy; an automatic upload priority
  // when the flag is set and none is. Throws ZrIoException
  // "ZrFileInfo::linkToFile failed" (after an error line on
  // "datastore.file.info") when no read transaction can be made, the file
  // cannot be opened or its size and time cannot be read, leaving the
  // version unchanged; a storage exception of the provider passes too.
  void linkToFile(const std::wstring& key, const std::wstring& storageClass, const ZrMediaType& type);
  // The same with the read transactions of openRead instead of the
  // installed storage access (a storage manager linking the copies it makes).
  void linkToFile(const std::wstring& key, const std::wstring& storageClass, const ZrMediaType& type,
                  const std::function<std::shared_ptr<ZrURLHandle>(const std::wstring& key)>& openRead);
  // linkToFile with the local storage key of the path, no storage class and
  // the media type of the path's extension.
  void linkToLocalFile(const ZrPath& path);
  // Sets the flag that makes linkToFile compute an upload priority for a
  // version without one (the client library, for versions of local files).
  void setAutoUploadPriority(bool enabled) { m_autoUploadPriority = enabled; }

  // ---- Upload priority ----
  uint32_t computeAutoUploadPriority() const;
  // Moves a priority of the old 1-5 scale (anything from 1 to 165191048) to
  // the level scale; 0 and level-scale values stay.
  void resetUploadPriorityOnMigration();

  // Writes the version into the element the dump has open: "storage_key",
  // "local_size", "total_size", "priority" (when not 0), "previous_key"
  // (when not empty), "on_server" and "marked_for_download" (each only when
  // false), "defer_upload" and "locked_by_user"; bools as 0 and 1.
  void writeAudit(ZrAuditDump& dump) const;

  // ---- Readers of a stored version record ----
  // Without ok, a missing field or one of another kind throws
  // ZrRecordException "field lookup failed: <name>"; with it, *ok says
  // whether the field was found and the empty value is returned otherwise.
  static std::wstring readPreviousKey(const ZrRecord& version, bool* ok = nullptr);
  // "local_previous_key" when present and not empty, else "previous_key";
  // ok reports the last lookup.
  static std::wstring readEffectivePreviousKey(const ZrRecord& version, bool& ok);
  static std::wstring readStorageKey(const ZrRecord& version, bool* ok = nullptr);
  static ZrDsId readOriginWorkspace(const ZrRecord& version, bool* ok = nullptr);
  // Empty when the record has none; never throws.
  static ZrDsId readSourceDsId(const ZrRecord& version);
  // True, with out bound to it, when the record has a "dep_childs" sub-record.
  static bool readDependentChildren(const ZrRecord& version, ZrRecord& out);
  // Whether "previous_key" is the text "!branch".
  static bool isBranchRecord(const ZrRecord& version);
  // Sets "previous_key" to "!branch", keeping the field's flags.
  static void markBranchRecord(ZrRecord& version);

 private:
  // The body of the constructors.
  void init(const ZrDsId& originWorkspace);

  int64_t m_localSize = kUnknown;
  int64_t m_totalSize = kUnknown;
  bool m_presentOnServer = false;
  bool m_haveLocalCopy = false;
  bool m_localCopyReleased = false;
  int64_t m_lastModified = 0;
  std::wstring m_previousKey;
  std::string m_mediaType;
  std::string m_mediaSubtype;
  uint32_t m_uploadPriority = 0;
  std::wstring m_cacheName;
  bool m_downloadRequested = false;
  bool m_resDlRequested = false;
  std::wstring m_storageKey;
  std::wstring m_storageClass;
  ZrDsId m_sourceDsId;
  std::unique_ptr<ZrObject> m_fileHash;
  CopyDestinations m_copyDestinations;
  bool m_autoUploadPriority = false;
  bool m_didConflictResolution = false;
  bool m_notHeadRevision = false;
  std::wstring m_localPreviousKey;
  bool m_immuneFromPruning = false;
  std::unique_ptr<ZrObject> m_fileHashEx;
  int64_t m_timeAdded = kUnknown;
  ZrDsId m_originWorkspace;
  bool m_deferUpload = false;
  bool m_lockedByUser = false;
  DependentChildren m_depChilds;
  std::wstring m_depParent;
};
