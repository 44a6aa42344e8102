/*
 * Serves storage keys that stand for synced files, reading each file where it lies instead of
 * keeping a copy. A key holds a group id and a version key; reading one goes through servedFile,
 * createLocalKey and findLocalPath, which asks the sync engine for the path. m_engineLock guards
 * the engine pointer and the count of reads using it, while m_lock guards the counts of pending
 * links. Depending on exceptionsOff(), most failures are thrown as ZrStorageException or returned
 * as a status, so callers must be ready for both.
 */
#include "upload/zrfssyncstorageprovider.h"

#include <tuple>
#include <utility>

#include "dsid/zrdsid.h"
#include "exception/zrexception.h"
#include "filegroup/zrdsidpath.h"
#include "filegroup/zrfilegroup.h"
#include "fs/zrfilestat.h"
#include "fsutil/zrfsfileutilities.h"
#include "fsutil/zrfssyncenginepathmodfunctor.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "upload/zrfslocalfilefinder.h"
#include "url/zrurl.h"

namespace {

ZrLogger* syncProviderLog() {
  static ZrLogger* const s_log = zrGetLogger(L"storage.fssync_provider");
  return s_log;
}

ZrLogger* syncProviderFailureLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.storage.manager");
  return s_log;
}

// The text the pending links are kept by: the group's id, "/", the version.
std::wstring syncProviderVersionText(const ZrDsId& groupId, const std::wstring& versionKey) {
  return joinDsIdPath(groupId, versionKey).getPath();
}

}  // namespace

// While this object lives, findLocalPath accepts its version even if the engine still reports
// another file key. Links are counted because one version may have several at once: with two alive
// the count is 2, and the first to go leaves 1.
ZrFsSyncStorageProvider::PendingLink::PendingLink(ZrFsSyncStorageProvider& provider, const ZrDsId& groupId,
                                                  const std::wstring& versionKey)
    : m_provider(provider), m_version(syncProviderVersionText(groupId, versionKey)) {
  ZrMutexLock lock(m_provider.m_lock);
  ++m_provider.m_pendingLinks[m_version];
}

ZrFsSyncStorageProvider::PendingLink::~PendingLink() {
  ZrMutexLock lock(m_provider.m_lock);
  const auto found = m_provider.m_pendingLinks.find(m_version);
  // The entry must go at zero, since isPendingLink tests for its presence and not for its count.
  if (found != m_provider.m_pendingLinks.end() && --found->second == 0) m_provider.m_pendingLinks.erase(found);
}

ZrFsSyncStorageProvider::ZrFsSyncStorageProvider() : ZrStorageProvider(kName, kScheme) {}

ZrFsSyncStorageProvider::~ZrFsSyncStorageProvider() = default;

// Once this returns, no read uses the previous engine any more, so its owner may destroy it; pass
// null to detach. It must not be called from inside that engine's findLocalPath: the read in
// progress would be waiting for itself.
void ZrFsSyncStorageProvider::setSyncEngine(ZrFsLocalFileFinder* engine) {
  ZrMutexLock lock(m_engineLock);
  ZrFsLocalFileFinder* const previous = m_engine;
  m_engine = engine;
  if (previous == nullptr || previous == engine) return;
  // The wait gives up the lock, so that ending reads can take it. m_engine was replaced
  // beforehand, so new reads no longer pick the previous engine and its count can run down to
  // zero.
  m_engineGivenBack.wait(lock.unique(), [&] {
    m_engineLock.assertHeld();
    return m_engineReads.count(previous) == 0;
  });
}

// Keeps an engine in use without holding m_engineLock during its lookup. Reads are counted per
// engine, so those on a new engine do not hold up the wait for the old one.
class ZrFsSyncStorageProvider::EngineRead {
 public:
  explicit EngineRead(ZrFsSyncStorageProvider& provider) : m_provider(provider) {
    ZrMutexLock lock(m_provider.m_engineLock);
    m_engine = m_provider.m_engine;
    if (m_engine != nullptr) ++m_provider.m_engineReads[m_engine];
  }
  ~EngineRead() {
    if (m_engine == nullptr) return;
    ZrMutexLock lock(m_provider.m_engineLock);
    const auto found = m_provider.m_engineReads.find(m_engine);
    // Other reads of this engine go on; only the last one removes the entry and wakes the waiter,
    // which looks for a missing entry.
    if (found == m_provider.m_engineReads.end() || --found->second > 0) return;
    m_provider.m_engineReads.erase(found);
    // Under the lock: the provider may go as soon as the waiter sees this.
    m_provider.m_engineGivenBack.notify_all();
  }
  EngineRead(const EngineRead&) = delete;
  EngineRead& operator=(const EngineRead&) = delete;

  // The engine set when the read began; null when there was none.
  ZrFsLocalFileFinder* engine() const { return m_engine; }

 private:
  ZrFsSyncStorageProvider& m_provider;
  ZrFsLocalFileFinder* m_engine = nullptr;
};

// Returns only when exceptions are off, which is why callers write "return fail(...)" and need no
// code for the throwing case.
int32_t ZrFsSyncStorageProvider::fail(int32_t status, const std::wstring& message) {
  if (!exceptionsOff()) ZR_THROW(syncProviderFailureLog(), ZrStorageException(status, message));
  ZR_LOG_LOC(syncProviderFailureLog(), ZR_LOG_ERROR, message << L", status " << status);
  return status;
}

// Gives kUnusableKey, the same status as a malformed key, so callers cannot tell the two apart by
// status.
int32_t ZrFsSyncStorageProvider::fileNotFound(const ZrDsId& groupId, const std::wstring& why) {
  ZR_LOG(syncProviderLog(), ZR_LOG_INFO, L"ZrFsSyncStorageProvider::getLocalPath: file not found - " << groupId << why);
  if (!exceptionsOff()) {
    // Logged just above: an unknown file is an answer the callers expect.
    throw ZrStorageException(ZrStorageException::kUnusableKey,
                             L"ZrFsSyncStorageProvider::getLocalPath: file not found");
  }
  return ZrStorageException::kUnusableKey;
}

bool ZrFsSyncStorageProvider::isPendingLink(const std::wstring& version) {
  ZrMutexLock lock(m_lock);
  return m_pendingLinks.count(version) != 0;
}

int32_t ZrFsSyncStorageProvider::createStorageKey(int32_t, const ZrDsId&, std::wstring&, std::wstring&) {
  return fail(ZrStorageException::kInvalid, L"ZrFsSyncStorageProvider::createStorageKey: unimplemented for prints");
}

int32_t ZrFsSyncStorageProvider::createStorageKey(ZrFileGroup& group, const std::wstring& versionKey,
                                                  ZrDatastoreSession*, std::wstring& key, std::wstring& storageClass,
                                                  const ZrFileHash*) {
  storageClass.clear();
  const ZrDsId& groupId = group.getDsId();
  // The key joins id and version with "/", so a version containing one could not be told apart
  // from the id again.
  if (groupId.getPath().empty() || versionKey.empty() || versionKey.find(L'/') != std::wstring::npos) {
    return fail(ZrStorageException::kInvalid,
                L"ZrFsSyncStorageProvider::createStorageKey: no file group id or version key for \"" +
                    groupId.getPath() + L"\" \"" + versionKey + L"\"");
  }
  key = std::wstring(kScheme) + joinDsIdPath(groupId, versionKey).getPath();
  return ZrStorageException::kSuccess;
}

// out is set only on success.
int32_t ZrFsSyncStorageProvider::findLocalPath(const ZrDsId& groupId, const std::wstring& versionKey, ZrPath& out) {
  std::wstring path;
  std::wstring fileKey;
  bool found = false;
  {
    // The engine stays while it is asked: setSyncEngine waits for this.
    const EngineRead read(*this);
    // A throw from here still ends the read, since unwinding runs its destructor.
    if (read.engine() == nullptr) return fail(ZrStorageException::kInvalid, L"getLocalPath: no sync engine set");
    // The last argument lets files that lie in a temporary area be found as well.
    found = read.engine()->findLocalPath(groupId, path, fileKey, true);
  }
  if (!found) return fileNotFound(groupId, std::wstring());
  // Only the version the file is (or is becoming) reads the file: an older
  // version's key must not give the newer contents.
  if (fileKey != versionKey && !isPendingLink(syncProviderVersionText(groupId, versionKey))) {
    return fileNotFound(groupId, L" (the local file is version " + fileKey + L", not " + versionKey + L")");
  }
  applyPathModifier(path, versionKey);
  out = ZrPath(path, L'/');
  return ZrStorageException::kSuccess;
}

// The status is dropped: with exceptions off, a failure shows only as a default-constructed path.
ZrPath ZrFsSyncStorageProvider::getLocalPath(const ZrDsId& groupId, const std::wstring& versionKey) {
  ZrPath path;
  findLocalPath(groupId, versionKey, path);
  return path;
}

int32_t ZrFsSyncStorageProvider::createLocalKey(const std::wstring& storageKey, std::wstring& localKey) {
  if (!acceptKey(storageKey)) {
    return fail(ZrStorageException::kUnusableKey, L"ZrFsSyncStorageProvider: not an fssync key: " + storageKey);
  }
  ZrURL url(storageKey);
  ZrDsId groupId;
  std::wstring versionKey;
  try {
    std::tie(groupId, versionKey) = splitDsIdPath(ZrDsId(url.getPath()));
  } catch (const ZrDsIdException&) {
    // An id that cannot be parsed is sent into the check below, so it fails as a malformed key
    // like the others.
    versionKey.clear();
  }
  // The length test refuses an empty id and a bare "/".
  if (!url.getHost().empty() || versionKey.empty() || groupId.getPath().size() < 2) {
    return fail(ZrStorageException::kUnusableKey, L"ZrFsSyncStorageProvider: malformed key " + storageKey);
  }
  ZrPath path;
  const int32_t status = findLocalPath(groupId, versionKey, path);
  if (status != ZrStorageException::kSuccess) return status;
  return ZrStorageManager::makeLocalStorageKey(path, localKey);
}

// What the disk says about the file is returned as a status even when exceptions are on; only
// createLocalKey may throw here. On a failure there, path is still unset.
int32_t ZrFsSyncStorageProvider::servedFile(const std::wstring& key, std::wstring& localKey, std::wstring& path) {
  const int32_t status = createLocalKey(key, localKey);
  if (status != ZrStorageException::kSuccess) return status;
  path = ZrURL(localKey).getPath();
  // Read where it lies: a symbolic link put in the file's place is not
  // followed, nor is anything else than a file read.
  ZrFileStat stat;
  const int code = ZrFsFileUtilities::statItem(path, stat);
  if (code == zr::kErrorFileNotFound || code == zr::kErrorPathNotFound) return ZrStorageException::kNotFound;
  if (code != 0 || !stat.isRegularFile()) return ZrStorageException::kIoError;
  return ZrStorageException::kSuccess;
}

// An unusable key, a missing file and an unreadable one all mean a plain false. With exceptions
// on, other failures are passed on: a missing engine (kInvalid) is rethrown, while with exceptions
// off it is logged and answered with false.
bool ZrFsSyncStorageProvider::exists(const std::wstring& key) {
  try {
    std::wstring localKey;
    std::wstring path;
    const int32_t status = servedFile(key, localKey, path);
    if (status == ZrStorageException::kSuccess) return true;
    if (status != ZrStorageException::kUnusableKey && status != ZrStorageException::kIoError &&
        status != ZrStorageException::kNotFound) {
      ZR_LOG_LOC(syncProviderLog(), ZR_LOG_ERROR,
                 L"ZrFsSyncStorageProvider::exists - createLocalKey returned unexpected error " << status);
    }
    return false;
  } catch (const ZrStorageException& e) {
    if (e.getStatus() == ZrStorageException::kUnusableKey) return false;
    ZR_LOG_LOC(syncProviderLog(), ZR_LOG_ERROR, L"ZrFsSyncStorageProvider::exists - caught unexpected exception " << e);
    throw;
  }
}

int32_t ZrFsSyncStorageProvider::createReadTxn(const std::wstring& key, int64_t offset,
                                               std::unique_ptr<ZrURLStorageTxn>& txn) {
  std::wstring localKey;
  std::wstring path;
  // Outside the try block, so what createLocalKey throws for a bad key reaches the caller
  // unchanged.
  const int32_t served = servedFile(key, localKey, path);
  if (served == ZrStorageException::kSuccess) {
    try {
      txn = std::make_unique<ZrURLStorageTxn>(ZrURL(localKey), /*noException=*/false, offset, -1);
      return ZrStorageException::kSuccess;
    } catch (const ZrStorageException&) {
      // Logged where it was thrown; reported as the provider's failure.
    }
  }
  // A file that is gone is told apart from one that cannot be read (the
  // uploader drops the one and tries the other again).
  if (served == ZrStorageException::kNotFound && !exceptionsOff()) {
    // This throws, as exceptions are on, so the line below is not reached for a missing file. With
    // exceptions off, every failure is returned as kIoError.
    fail(ZrStorageException::kNotFound, L"File \"" + path + L"\" does not exist for storage key " + key);
  }
  return fail(ZrStorageException::kIoError, L"ZrFsSyncStorageProvider::createReadTxn failed for key " + key);
}

// Refused by status alone, even when exceptions are on; the transaction pointer is left as it was.
int32_t ZrFsSyncStorageProvider::createWriteTxn(const std::wstring& key, const std::wstring&, int64_t, int64_t,
                                                std::unique_ptr<ZrURLStorageTxn>&) {
  ZR_LOG(syncProviderLog(), ZR_LOG_INFO,
         L"ZrFsSyncStorageProvider::createWriteTxn refused for key " << key << L": a synced file is never written "
                                                                     << L"through its key");
  return ZrStorageException::kNotSupported;
}

// Nothing is deleted, because the key refers to the user's own synced file and not to a stored
// copy.
int32_t ZrFsSyncStorageProvider::remove(const std::wstring& key) {
  ZR_LOG(syncProviderLog(), ZR_LOG_INFO,
         L"ZrFsSyncStorageProvider::remove: nothing stored under " << key << L"; the synced file stays");
  return ZrStorageException::kNotFound;
}
