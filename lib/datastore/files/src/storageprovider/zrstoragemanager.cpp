/*
 * Keeps the ordered list of storage providers and sends each storage operation to one of them.
 * Operations on an existing key go to the first provider that accepts it, while new keys come from
 * a preferred provider if it is still registered, or else from the first in the list. m_lock
 * guards the list and the agent name: lookups and forwarded calls hold it as readers, changes as a
 * writer. Helpers ending in Locked, and chooseProvider, expect the caller to hold it already.
 * Failures travel in two ways, as status codes and as ZrStorageException, so callers have to be
 * ready for both.
 */
#include "storageprovider/zrstoragemanager.h"

#include <algorithm>
#include <utility>

#include "dsid/zrdsid.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "log/zrlog.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragepreferences.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "url/zrurl.h"
#include "url/zrurldevice.h"
#include "url/zrurlhandle.h"
#include "util/zrpath.h"

namespace {

ZrLogger* managerLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.storage.manager");
  return s_log;
}

// The schemes of the keys the system still serves; any other key was made
// by an older storage and must be migrated first.
constexpr const wchar_t* kCurrentSchemes[] = {L"file://", L"mogile://", L"http://", L"https://", L"fssync://"};

}  // namespace

ZrStorageManager* ZrStorageManager::instance() {
  static ZrStorageManager s_manager;
  return &s_manager;
}

// The manager is itself a ZrStorageProvider, so code written against that interface can be given
// the whole registry in place of a single provider.
ZrStorageManager::ZrStorageManager() : ZrStorageProvider(kName, std::wstring()) {}

ZrStorageManager::~ZrStorageManager() = default;

// Takes ownership and appends. Position counts: an earlier provider wins when two accept the same
// key, and the front one is the default for new keys.
void ZrStorageManager::registerProvider(std::unique_ptr<ZrStorageProvider> provider) {
  ZrWriterLock lock(m_lock);
  m_providers.push_back(std::move(provider));
}

// Destroys the providers while holding the writer lock, so it waits for calls that are running
// under the reader lock. Pointers handed out earlier by getProvider or getProviderForKey must not
// be dereferenced afterwards.
void ZrStorageManager::clearProviders() {
  ZrWriterLock lock(m_lock);
  m_providers.clear();
}

// Matches by address and does nothing for a pointer that is not registered.
void ZrStorageManager::removeProvider(const ZrStorageProvider* provider) {
  // Declared outside the locked block so that the provider is destroyed after the lock is
  // released; its destructor then cannot hold up or re-enter the registry lock.
  std::unique_ptr<ZrStorageProvider> removed;
  {
    ZrWriterLock lock(m_lock);
    const auto found = std::find_if(m_providers.begin(), m_providers.end(),
                                    [provider](const auto& registered) { return registered.get() == provider; });
    if (found == m_providers.end()) return;
    removed = std::move(*found);
    m_providers.erase(found);
  }
}

// Returns the first provider of that name, or null for an empty or unknown one. The registry keeps
// ownership and the lock ends with the call, so the pointer is good only while the provider stays
// registered.
ZrStorageProvider* ZrStorageManager::getProvider(const std::wstring& name) {
  if (name.empty()) return nullptr;
  ZrReaderLock lock(m_lock);
  for (const auto& provider : m_providers) {
    if (provider->getName() == name) return provider.get();
  }
  return nullptr;
}

ZrStorageProvider* ZrStorageManager::getProviderForKey(const std::wstring& key) {
  if (key.empty()) return nullptr;
  ZrReaderLock lock(m_lock);
  return providerForKeyLocked(key);
}

// The caller holds m_lock. Kept apart from getProviderForKey so that methods already inside the
// lock do not take it a second time.
ZrStorageProvider* ZrStorageManager::providerForKeyLocked(const std::wstring& key) const {
  for (const auto& provider : m_providers) {
    if (provider->acceptKey(key)) return provider.get();
  }
  return nullptr;
}

bool ZrStorageManager::needsMigration(const std::wstring& key) {
  for (const wchar_t* scheme : kCurrentSchemes) {
    if (key.rfind(scheme, 0) == 0) return false;
  }
  return true;
}

// The common gate for remove, read and write. The caller holds m_lock and keeps it while using the
// result, which is never null because each failed check throws kUnusableKey.
ZrStorageProvider* ZrStorageManager::routeLocked(const std::wstring& key, const wchar_t* emptyMessage) {
  // Tested first, since needsMigration is also true for an empty key and would give a misleading
  // message.
  if (key.empty()) fail(ZrStorageException::kUnusableKey, emptyMessage);
  if (needsMigration(key)) fail(ZrStorageException::kUnusableKey, L"Storage key " + key + L" needs to be migrated.");
  ZrStorageProvider* provider = providerForKeyLocked(key);
  if (!provider) fail(ZrStorageException::kUnusableKey, L"Couldn't find a provider for storage key " + key);
  return provider;
}

// The reader lock spans the provider's own remove, so the provider cannot be unregistered while it
// is working. It does not serialize removals against each other.
int32_t ZrStorageManager::remove(const std::wstring& key) {
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"Requesting remove for storage key " << key);
  ZrReaderLock lock(m_lock);
  return routeLocked(key, L"Empty storage key")->remove(key);
}

// An unroutable key throws, while the provider's own answer comes back as a status. Callers should
// test both the status and txn, because a provider may report success without making a
// transaction.
int32_t ZrStorageManager::createReadTxn(const std::wstring& key, int64_t offset,
                                        std::unique_ptr<ZrURLStorageTxn>& txn) {
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"Requesting read for storage key " << key);
  ZrReaderLock lock(m_lock);
  ZrStorageProvider* provider = routeLocked(key, L"Empty storage key");
  // Received in a local so that the caller's txn is untouched when the provider makes nothing.
  std::unique_ptr<ZrURLStorageTxn> made;
  const int32_t status = provider->createReadTxn(key, offset, made);
  if (made) {
    // m_agentName is read under the same lock that setAgentName takes as a writer.
    made->getHandle().setDeviceTag(m_agentName);
    txn = std::move(made);
  }
  return status;
}

// Works like createReadTxn, with the storage class and the expected size passed through to the
// provider. The empty-key message differs because a write key normally comes straight from
// createStorageKey.
int32_t ZrStorageManager::createWriteTxn(const std::wstring& key, const std::wstring& storageClass, int64_t offset,
                                         int64_t size, std::unique_ptr<ZrURLStorageTxn>& txn) {
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
         L"Requesting write for storage key " << key << L", storage class " << storageClass << L", size " << size);
  ZrReaderLock lock(m_lock);
  ZrStorageProvider* provider = routeLocked(key, L"Empty storage key (did createStorageKey fail?)");
  std::unique_ptr<ZrURLStorageTxn> made;
  const int32_t status = provider->createWriteTxn(key, storageClass, offset, size, made);
  if (made) {
    made->getHandle().setDeviceTag(m_agentName);
    txn = std::move(made);
  }
  return status;
}

// A false result is always the provider's answer: a key that no provider accepts throws instead.
// Unlike routeLocked it does not test for migration, so a key with an older scheme is still
// offered to the providers.
bool ZrStorageManager::exists(const std::wstring& key) {
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"exists: " << key);
  ZrReaderLock lock(m_lock);
  ZrStorageProvider* provider = key.empty() ? nullptr : providerForKeyLocked(key);
  if (!provider) {
    ZR_THROW(managerLog(),
             ZrStorageException(ZrStorageException::kUnusableKey, L"Couldn't find a provider for storage key " + key));
  }
  return provider->exists(key);
}

// The caller holds m_lock. With A and B registered, preferred B gives B, while null or an
// unregistered C gives A. Null comes back only when the registry is empty.
ZrStorageProvider* ZrStorageManager::chooseProvider(ZrStorageProvider* preferred) {
  if (m_providers.empty()) return nullptr;
  // A provider looked up before the registry changed is used only while it
  // is still registered.
  if (preferred) {
    // Only addresses are compared, so a preferred pointer whose provider has been destroyed is
    // never dereferenced here.
    for (const auto& provider : m_providers) {
      if (provider.get() == preferred) return preferred;
    }
  }
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
         L"No session or owner storage preference found, choosing first provider available.");
  return m_providers.front().get();
}

// Null means no usable preference: no stored preferences, an empty provider name, or a name that
// is not registered. Callers pass that null on to chooseProvider or test for it. getProvider takes
// m_lock itself, so call this before locking.
ZrStorageProvider* ZrStorageManager::getPreferredProvider(ZrDatastoreSession* session, int32_t ownerId) {
  const std::unique_ptr<ZrStoragePreferences> preferences = ZrStoragePreferences::lookup(session, ownerId);
  if (!preferences) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"Didn't find storage preferences for userid " << ownerId << L".");
    return nullptr;
  }
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
         L"Found ownerid " << ownerId << L" storage preferences at path " << preferences->getDsId().getPath()
                           << L".  New file provider name is '" << preferences->getNewFileProviderName() << L"'");
  return getProvider(preferences->getNewFileProviderName());
}

// There is no group and so no owner to look up; the first provider makes the key. An empty
// registry is reported as a status here, whereas the order variant below throws.
int32_t ZrStorageManager::createStorageKey(std::wstring& key, const std::wstring& storageClass,
                                           const std::wstring& referenceTag, const ZrFileHash* fileHash) {
  ZrReaderLock lock(m_lock);
  ZrStorageProvider* provider = chooseProvider(nullptr);
  if (!provider) {
    ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR, L"createStorageKey: No providers registered");
    return ZrStorageException::kNotConfigured;
  }
  return provider->createStorageKey(key, storageClass, referenceTag, fileHash);
}

int32_t ZrStorageManager::createStorageKey(int32_t orderId, const ZrDsId& photoId, std::wstring& key,
                                           std::wstring& storageClass) {
  ZrReaderLock lock(m_lock);
  if (m_providers.empty()) fail(ZrStorageException::kNotConfigured, L"createStorageKey: No providers registered");
  return m_providers.front()->createStorageKey(orderId, photoId, key, storageClass);
}

// The bucket id of the group serves as the owner id for the preference lookup. The lookup runs
// before the next overload takes the lock, which keeps m_lock from being held while preferences
// are read.
int32_t ZrStorageManager::createStorageKey(ZrFileGroup& group, const std::wstring& versionKey,
                                           ZrDatastoreSession* session, std::wstring& key, std::wstring& storageClass,
                                           const std::wstring& referenceTag, const ZrFileHash* fileHash) {
  ZrStorageProvider* preferred = getPreferredProvider(session, group.getDsId().getBucketId());
  return createStorageKey(preferred, group, versionKey, session, key, storageClass, referenceTag, fileHash);
}

int32_t ZrStorageManager::createStorageKey(ZrFileGroup& group, const std::wstring& versionKey,
                                           ZrDatastoreSession* session, std::wstring& key, std::wstring& storageClass,
                                           const ZrFileHash* fileHash) {
  return createStorageKey(group, versionKey, session, key, storageClass, std::wstring(), fileHash);
}

// preferred was found under an earlier lock, so chooseProvider checks it again under this one
// before it is used.
int32_t ZrStorageManager::createStorageKey(ZrStorageProvider* preferred, ZrFileGroup& group,
                                           const std::wstring& versionKey, ZrDatastoreSession* session,
                                           std::wstring& key, std::wstring& storageClass,
                                           const std::wstring& referenceTag, const ZrFileHash* fileHash) {
  ZrReaderLock lock(m_lock);
  ZrStorageProvider* provider = chooseProvider(preferred);
  if (!provider) {
    ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR, L"createStorageKey: No providers registered");
    return ZrStorageException::kNotConfigured;
  }
  return provider->createStorageKey(group, versionKey, session, key, storageClass, referenceTag, fileHash);
}

// Makes a key for a version the group already has and records it in that version's file info. No
// session, reference tag or hash is involved.
int32_t ZrStorageManager::createStorageKeyForFileInfo(ZrFileGroup& group, const std::wstring& versionKey,
                                                      std::wstring& key, std::wstring& storageClass) {
  ZrFileInfo* info = group.getFileInfoByKey(versionKey.c_str());
  if (!info || versionKey.empty()) {
    ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR,
               L"Couldn't find file info for key " << versionKey << L" in file group " << group.getDsId().getPath());
    return ZrStorageException::kNotFound;
  }
  const int32_t status = createStorageKey(group, versionKey, nullptr, key, storageClass, nullptr);
  info->setStorageKey(key);
  info->setStorageClass(storageClass);
  return status;
}

// Derives the key that the local provider gives this group and version, even if another provider
// is first in the registry. Both outputs are assigned only on success; exceptions of type
// ZrStorageException are turned into their status. A version key such as "a/b" is answered with
// kUnusableKey before any provider is asked.
int32_t ZrStorageManager::storageKeyOf(const ZrDsId& groupId, const std::wstring& versionKey, std::wstring& key,
                                       std::wstring& storageClass) {
  // A version key is one name: with a "/" it would reach into the folder of
  // another group.
  if (versionKey.empty() || versionKey.find(L'/') != std::wstring::npos ||
      versionKey.find(L'\0') != std::wstring::npos) {
    ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR,
               L"storageKeyOf: unusable version key for " << groupId.getPath() << L" (" << versionKey.size()
                                                          << L" characters)");
    return ZrStorageException::kUnusableKey;
  }
  ZrLocalStorageProvider* local = findLocalProvider();
  if (local == nullptr) {
    ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR, L"storageKeyOf: no local provider registered");
    return ZrStorageException::kNotConfigured;
  }
  // A group of that id without versions: the provider reads nothing else.
  ZrFileGroup bare;
  bare.setDsId(groupId);
  // Locals take the results so that a failing provider cannot leave half-written values in the
  // caller's strings.
  std::wstring made;
  std::wstring madeClass;
  try {
    const int32_t status = local->createStorageKey(bare, versionKey, nullptr, made, madeClass, nullptr);
    if (status != ZrStorageException::kSuccess) return status;
  } catch (const ZrStorageException& e) {
    ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR,
               L"storageKeyOf: no key for " << groupId.getPath() << L":" << versionKey << L": " << e.text());
    return e.getStatus();
  }
  key = std::move(made);
  storageClass = std::move(madeClass);
  return ZrStorageException::kSuccess;
}

// Derives the key again and compares the whole string, so a key that differs in a single character
// does not belong. An empty key, or a group and version for which no key can be derived, gives
// false.
bool ZrStorageManager::isStorageKeyOf(const std::wstring& key, const ZrDsId& groupId, const std::wstring& versionKey) {
  if (key.empty()) return false;
  std::wstring derived;
  std::wstring storageClass;
  return storageKeyOf(groupId, versionKey, derived, storageClass) == ZrStorageException::kSuccess && derived == key;
}

// Tries the cheap way first: if source and destination are the same provider, it may replicate the
// data itself. A refusal or a ZrStorageException from that attempt is not final, and the copy
// continues through copyFileData.
int32_t ZrStorageManager::copyFile(ZrDatastoreSession* session, const ZrFileInfo& source, ZrFileGroup& group,
                                   const std::wstring& versionKey, std::wstring& key, std::wstring& storageClass) {
  const std::wstring destination = group.getDsId().getPath() + L":" + versionKey;
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"copyFile: destination=" << destination);
  const std::wstring sourceKey = source.getStorageKey();
  ZrStorageProvider* sourceProvider = getProviderForKey(sourceKey);
  ZrStorageProvider* destinationProvider = getPreferredProvider(session, group.getDsId().getBucketId());
  if (!destinationProvider) {
    // getPreferredProvider has already released its lock, so taking m_lock for chooseProvider does
    // not nest.
    ZrReaderLock lock(m_lock);
    destinationProvider = chooseProvider(nullptr);
  }
  // sourceProvider is null for an empty or unaccepted source key. Such a source skips replication
  // and is rejected later, when copyFileData asks for a read transaction.
  if (sourceProvider && sourceProvider == destinationProvider) {
    try {
      if (sourceProvider->replicate(source, group, versionKey, session, key, storageClass)) {
        ZR_LOG(managerLog(), ZR_LOG_DEBUG1, L"copyFile: provider replicated file data for " << destination);
        return ZrStorageException::kSuccess;
      }
      ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"copyFile: provider refused to replicate file data for " << destination);
    } catch (const ZrStorageException& e) {
      ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR, L"copyFile: provider failed to replicate file: " << e.message());
    }
  }
  const int32_t status = copyFileData(group, versionKey, sourceKey, session, destinationProvider, key, storageClass);
  if (status == ZrStorageException::kSuccess) {
    ZR_LOG(managerLog(), ZR_LOG_DEBUG1, L"copyFile: perfomed simple copy of file data for " << destination);
  }
  return status;
}

// Makes a new key, opens both ends, copies and commits. Once the key exists, an error status or a
// ZrStorageException removes whatever was stored under it. The lock is taken separately by each
// step and is not held during the transfer.
int32_t ZrStorageManager::copyFileData(ZrFileGroup& group, const std::wstring& versionKey,
                                       const std::wstring& sourceKey, ZrDatastoreSession* session,
                                       ZrStorageProvider* destination, std::wstring& key, std::wstring& storageClass) {
  std::wstring newKey;
  std::wstring newClass;
  int32_t status = createStorageKey(destination, group, versionKey, session, newKey, newClass);
  // Nothing has been stored yet, so this exit needs no removal. It also covers an empty registry,
  // reported as kNotConfigured.
  if (status != ZrStorageException::kSuccess) return status;
  // Set before any data moves, so the caller has to go by the status and not by whether key is
  // filled.
  key = newKey;
  storageClass = newClass;
  // A step that answers with a status other than 0 (a provider's answer, not
  // a failure) stops the copy, which never uses a transaction it did not get.
  try {
    std::unique_ptr<ZrURLStorageTxn> read;
    status = createReadTxn(sourceKey, 0, read);
    std::unique_ptr<ZrURLStorageTxn> write;
    if (status == ZrStorageException::kSuccess && read) {
      // The source size is needed to open the write, which is why the read transaction comes
      // first.
      const int64_t size = read->getHandle().getSize();
      status = createWriteTxn(newKey, newClass, 0, size, write);
    }
    // Success without a transaction becomes kInvalid, so the block below can dereference both
    // pointers.
    if (status == ZrStorageException::kSuccess && (!read || !write)) status = ZrStorageException::kInvalid;
    if (status == ZrStorageException::kSuccess) {
      // The copy closed both handles; committing ends the transactions, and
      // a write that was not completed fails the copy.
      if (ZrURLHandle::copy(read->getHandle(), write->getHandle(), nullptr) && write->commit()) {
        // Reached only when the copy and then the commit both returned true; commit is not called
        // after a failed copy.
        write.reset();
        read.reset();
        return ZrStorageException::kSuccess;
      }
      write->setClose(true);
      // This throw lands in the handler just below, which removes the new key and passes the
      // exception on.
      fail(ZrStorageException::kInvalid,
           L"Failed to copy file; src key=\"" + sourceKey + L"\", dst key=\"" + newKey + L"\"");
    }
  } catch (const ZrStorageException&) {
    // The transactions live inside the try block, so both are already destroyed when the removal
    // starts. removeQuietly swallows storage exceptions, which leaves the original one for the
    // rethrow.
    removeQuietly(destination, newKey);
    throw;
  }
  // For steps that answered with an error status instead of throwing; here too the transactions
  // have gone out of scope.
  removeQuietly(destination, newKey);
  return status;
}

// Cleanup that must not hide the error that led to it: a ZrStorageException is logged and dropped.
// The provider is called only after its address is found in the registry, under the lock, and a
// null provider is ignored.
void ZrStorageManager::removeQuietly(ZrStorageProvider* provider, const std::wstring& key) {
  if (!provider) return;
  try {
    ZrReaderLock lock(m_lock);
    // The provider may have gone with a change of the registry.
    for (const auto& registered : m_providers) {
      if (registered.get() == provider) {
        provider->remove(key);
        return;
      }
    }
  } catch (const ZrStorageException& e) {
    ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR, L"copyFile: removing " << key << L" failed: " << e.message());
  }
}

// Copies the data, then links the file info of the target version to the new key. Success needs
// both steps, so the group must already hold a file info for versionKey.
bool ZrStorageManager::copyFileVersion(ZrDatastoreSession* session, const ZrFileInfo& source, ZrFileGroup& group,
                                       const std::wstring& versionKey, std::wstring& key, std::wstring& storageClass) {
  if (copyFile(session, source, group, versionKey, key, storageClass) != ZrStorageException::kSuccess) return false;
  ZrFileInfo* info = versionKey.empty() ? nullptr : group.getFileInfoByKey(versionKey.c_str());
  if (!info) {
    ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR,
               L"Couldn't find file info for key " << versionKey << L" in file group " << group.getDsId().getPath());
    return false;
  }
  // The callback lets the file info open stored data through this manager. It captures a bare
  // this, so it must not be called after the manager is gone.
  info->linkToFile(key, storageClass, source.getMediaType(),
                   [this](const std::wstring& stored) { return openRead(stored); });
  return true;
}

// Null stands for a status other than success or a missing transaction; exceptions from routing
// still reach the caller.
std::shared_ptr<ZrURLHandle> ZrStorageManager::openRead(const std::wstring& key) {
  std::unique_ptr<ZrURLStorageTxn> txn;
  if (createReadTxn(key, 0, txn) != ZrStorageException::kSuccess || !txn) return nullptr;
  std::shared_ptr<ZrURLStorageTxn> held(std::move(txn));
  // The aliasing constructor points at the handle but shares ownership of the transaction. The
  // transaction therefore lives until the last copy of the returned pointer is dropped.
  return std::shared_ptr<ZrURLHandle>(held, &held->getHandle());
}

// The first provider of the local type in registration order, found by its dynamic type and not by
// name.
ZrLocalStorageProvider* ZrStorageManager::findLocalProvider() {
  ZrReaderLock lock(m_lock);
  for (const auto& provider : m_providers) {
    if (auto* local = dynamic_cast<ZrLocalStorageProvider*>(provider.get())) return local;
  }
  return nullptr;
}

// Without a local provider the path is reset to an empty one, so a caller never keeps a stale
// value.
void ZrStorageManager::assignFileServer(ZrPath& path) {
  ZrLocalStorageProvider* local = findLocalProvider();
  path = local ? local->nextFileServer() : ZrPath();
}

// Shared by size and stat: opens a read transaction at offset 0 and lets query inspect its handle.
// A false from query, or a missing transaction, becomes kIoError, and a ZrStorageException becomes
// its status.
template <class Query>
int32_t ZrStorageManager::queryStoredFile(const std::wstring& key, Query&& query) {
  std::unique_ptr<ZrURLStorageTxn> txn;
  try {
    const int32_t status = createReadTxn(key, 0, txn);
    if (status != ZrStorageException::kSuccess) {
      ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR, L"size: createReadTxn " << key << L" failed with status " << status);
      return status;
    }
    if (!txn) return ZrStorageException::kIoError;
    return query(txn->getHandle()) ? ZrStorageException::kSuccess : ZrStorageException::kIoError;
  } catch (const ZrStorageException& e) {
    // A file that is not there is an ordinary answer to a query, so kNotFound is returned without
    // an error line.
    if (e.getStatus() != ZrStorageException::kNotFound) {
      ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR, L"size: " << e.text());
    }
    return e.getStatus();
  }
}

// A negative size from the handle counts as unknown and ends as kIoError; zero is a valid size.
int32_t ZrStorageManager::size(const std::wstring& key, int64_t& size) {
  return queryStoredFile(key, [&size](ZrURLHandle& handle) {
    size = handle.getSize();
    return size >= 0;
  });
}

// info is filled in before its exists flag is tested, so a handle that reports no file gives
// kIoError.
int32_t ZrStorageManager::stat(const std::wstring& key, ZrURLStat& info) {
  return queryStoredFile(key, [&info](ZrURLHandle& handle) {
    handle.getSizeInfo(info);
    return info.exists;
  });
}

// Uses a temporary provider, so it works without any registered provider and takes no lock.
int32_t ZrStorageManager::makeLocalStorageKey(const ZrPath& path, std::wstring& key) {
  ZrLocalStorageProvider provider;
  return provider.makeBaseKey(path, key);
}

// Pure conversion: the registry is not consulted and the file need not exist. The status is always
// kSuccess, so trouble with the key can show only as an exception.
int32_t ZrStorageManager::storageKeyToPath(ZrPath& path, const std::wstring& key) {
  path = ZrPath(ZrURL(key).getPath(), L'/');
  return ZrStorageException::kSuccess;
}

void ZrStorageManager::setAgentName(const std::string& agent) {
  ZrWriterLock lock(m_lock);
  m_agentName = agent;
}

// Only reports whether some registered provider takes the key. There is no migration test, so a
// true here does not promise that routeLocked will let the key through.
bool ZrStorageManager::acceptKey(const std::wstring& key) const {
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"acceptKey: " << key);
  ZrReaderLock lock(m_lock);
  return providerForKeyLocked(key) != nullptr;
}

// Callers depend on this not returning; routeLocked, for instance, goes on to use the provider
// pointer right after its null check.
void ZrStorageManager::fail(int32_t status, const std::wstring& message) {
  ZR_THROW(managerLog(), ZrStorageException(status, message));
}
