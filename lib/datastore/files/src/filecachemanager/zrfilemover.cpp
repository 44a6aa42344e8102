/*
 * Moves version files into and out of the file caches while keeping three things in step: the
 * cache's own bookkeeping, the version's record in its group, and the file on disk. releaseFile
 * takes a file out to a given path, moveToCache brings one in, and copyReplicatedFile copies one
 * for a replica; the latter two register the result through cacheLocalFile. The order of steps
 * differs per flow and decides what has to be rolled back on failure. Outcomes are returned as
 * ZrFileCacheManager codes, and exceptions from storage calls are caught and turned into such
 * codes.
 */
#include "filecachemanager/zrfilemover.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <memory>
#include <utility>

#include "dsid/zrdsid.h"
#include "exception/zrexception.h"
#include "filecache/zrfilecache.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filecachemanager/zrfilecacheregistry.h"
#include "filecachemanager/zrfiledownloadqueue.h"
#include "filecachemanager/zrfileref.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "fs/zrfileop.h"
#include "log/zrlog.h"
#include "session/zrdatastoresession.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "volume/zrvolume.h"

namespace {

// The manager's logger: the mover's lines are the manager's.
ZrLogger* fileMoverLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file.cache_manager");
  return s_log;
}

std::wstring moverVersionText(const ZrDsId& groupPath, const std::wstring& key) {
  return groupPath.getPath() + L":" + key;
}

// The pointer refers into the group and is null when the key is absent. Saving a group can prune
// versions, so callers repeat this lookup after such calls instead of keeping the old pointer.
ZrFileInfo* moverFindVersion(ZrFileGroup& group, const std::wstring& key) {
  return group.getFileInfoByKey(key.c_str());
}

}  // namespace

ZrFileMover::ZrFileMover(ZrFileCacheManager& manager, ZrStorageManager& storage, ZrDatastoreSession& session,
                         ZrFileCacheRegistry& registry)
    : m_manager(manager), m_storage(storage), m_session(session), m_registry(registry) {}

// Enters a version in the cache's bookkeeping without moving a file itself; moveToCache calls it
// before the file is in place.
int ZrFileMover::cacheLocalFile(const std::wstring& cacheName, ZrFileGroup& group, const std::wstring& key) {
  ZR_LOG(fileMoverLog(), ZR_LOG_DEBUG2, L"cacheLocalFile " << moverVersionText(group.getDsId(), key));
  ZrFileInfo* info = moverFindVersion(group, key);
  if (info == nullptr) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR,
               L"cacheLocalFile: info not found in " << group.getDsId().getPath() << L" at key " << key);
    return ZrFileCacheManager::kNotFound;
  }
  // The group is saved just when the name really changes, which spares a write for callers that
  // have already set it.
  if (info->getCacheName() != cacheName) {
    info->setCacheName(cacheName);
    // A failed save leaves the record as it was; the cache takes the version
    // all the same.
    static_cast<void>(m_session.saveObject(group));
    // The save may have pruned the version, so the earlier pointer must not be used any more.
    info = moverFindVersion(group, key);
    if (info == nullptr) {
      ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR,
                 L"cacheLocalFile: info pruned from " << group.getDsId().getPath() << L" at key " << key);
      return ZrFileCacheManager::kNotFound;
    }
  }
  ZrFileCache& cache = m_registry.get(cacheName);
  // A version the cache already has counts as success, and no room is reserved for it a second
  // time.
  if (cache.isCached(group.getDsId(), key)) return ZrFileCacheManager::kCached;
  // Room has to be reserved first, since insertReservedVersion works on a reservation. Both
  // refusals are reported to the caller as kNoSpace.
  if (!cache.reserveCapacity(group.getDsId(), key, info->getTotalSize())) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR, L"cacheLocalFile failed - insufficient space in cache");
    return ZrFileCacheManager::kNoSpace;
  }
  if (!cache.insertReservedVersion(group, key, 0)) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR, L"cacheLocalFile failed - version does not fit its cache");
    return ZrFileCacheManager::kNoSpace;
  }
  return ZrFileCacheManager::kCached;
}

// Creates the destination's storage key first, then takes the file out of the cache, moves it, and
// finally saves the record. Whatever can fail without side effects on the cache is done before the
// file leaves it. The ref is owned here and ends with the call, whatever the result.
int ZrFileMover::releaseFile(ZrStorageProvider* destination, std::unique_ptr<ZrFileRef> ref,
                             const ZrPath& destinationPath) {
  if (!ref || ref->getGroup() == nullptr) return ZrFileCacheManager::kNotFound;
  // Path and key are copied because the ref, and the group reached through it, are given up
  // further down while both values are still needed.
  const ZrDsId groupPath = ref->getGroup()->getDsId();
  const std::wstring key = ref->getKey();
  ZR_LOG(fileMoverLog(), ZR_LOG_DEBUG2, L"releaseFile: " << moverVersionText(groupPath, key));
  // This group is held apart from the one in the ref, so the record can still be edited and saved
  // after ref.reset().
  std::unique_ptr<ZrFileGroup> group;
  ZrFileInfo* info = nullptr;
  if (!m_manager.lookupInfo(info, key, group, groupPath)) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR,
               L"releaseFile: group/info lookup failed for " << moverVersionText(groupPath, key));
    return ZrFileCacheManager::kNotFound;
  }
  const std::wstring cacheName = info->getCacheName();
  if (cacheName == ZrFileCacheManager::kCacheNone) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR,
               L"releaseFile: file not assigned to cache " << moverVersionText(groupPath, key));
    return ZrFileCacheManager::kNotCached;
  }
  ZrFileCache& cache = m_registry.get(cacheName);
  if (!cache.isCached(groupPath, key)) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR, L"releaseFile: file not cached " << moverVersionText(groupPath, key));
    return ZrFileCacheManager::kNotCached;
  }
  std::wstring newKey;
  std::wstring newClass;
  try {
    // Throwing inside the try sends a missing provider through the same log line and kStorageError
    // result as a provider that fails.
    if (destination == nullptr) throw ZrStorageException(ZrStorageException::kNotSupported, L"no destination provider");
    destination->createStorageKey(*group, key, &m_session, newKey, newClass, nullptr);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR, L"releaseFile: exception creating storage key: " << e.message());
    return ZrFileCacheManager::kStorageError;
  }
  // The caller's count goes back in the step that takes the file out:
  // given back first, it would leave the file evictable for a moment.
  const ZrFileInfo* held = ref->isHeld() ? ref->getGroup()->getFileInfoByKey(key.c_str()) : nullptr;
  // The ref's count is handed back only if the ref is held and its own group names a cache for the
  // version. Otherwise there is no count to return and the plain releaseFile is used.
  const bool counted = held != nullptr && held->getCacheName() != ZrFileInfo::kCacheNone;
  const int released = counted ? cache.releaseHeldFile(groupPath, key) : cache.releaseFile(groupPath, key);
  // The ref is told that its count is gone before reset destroys it, so the count is not given
  // back twice.
  ref->givenBack();
  ref.reset();
  if (released == ZrFileCache::kNotCached) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR, L"releaseFile: file not in cache " << moverVersionText(groupPath, key));
    return ZrFileCacheManager::kNotCached;
  }
  // Someone else still uses the file. The record has not been changed yet, so there is nothing to
  // roll back.
  if (released == ZrFileCache::kReferenced) {
    ZR_LOG(fileMoverLog(), ZR_LOG_DEBUG1,
           L"releaseFile: file has an outstanding reference" << moverVersionText(groupPath, key));
    return ZrFileCacheManager::kStillReferenced;
  }
  // The record still names the file's present location; newKey goes in after the move has worked.
  const std::wstring currentKey = info->getStorageKey();
  std::wstring destinationKey;
  int moved = ZrFileCacheManager::kDone;
  try {
    ZrStorageManager::makeLocalStorageKey(destinationPath, destinationKey);
    // Flags of 0 mean that a file already at the destination is not to be replaced.
    moved = rename(currentKey, nullptr, destinationKey, 0);
  } catch (const ZrException&) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR,
               L"releaseFile " << moverVersionText(groupPath, key) << L" copy from " << currentKey << L" to "
                               << destinationPath.getPath() << L" failed");
    moved = ZrFileCacheManager::kStorageError;
  }
  if (moved != ZrFileCacheManager::kDone) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR,
               L"releaseFile " << moverVersionText(groupPath, key) << L" copy from " << currentKey << L" to "
                               << destinationKey << L" failed with status " << moved);
    // The record is unchanged at this point, so putting the version back under its current key,
    // class and size restores the cache entry taken out above.
    cache.insertUnReferencedAndSave(groupPath, key, currentKey, info->getStorageClass(), info->getTotalSize());
    return moved;
  }
  // The record now names the key made by the destination provider, not the path the file was moved
  // to; destinationKey served just for the move.
  info->setStorageKey(newKey);
  info->setStorageClass(newClass);
  info->setCacheName(ZrFileCacheManager::kCacheNone);
  info->setLocalCopyReleased(true);
  const int32_t status = m_session.saveObject(*group);
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR,
               L"releaseFile: saveObject of " << moverVersionText(groupPath, key) << L" failed with status " << status);
    return ZrFileCacheManager::kSaveFailed;
  }
  // Marked after a successful save only, so the set does not list a version whose record was not
  // stored as released. moveToCache takes the mark away again.
  m_registry.markReleased(ZrFileDownloadQueue::versionPath(groupPath, key));
  return ZrFileCacheManager::kDone;
}

// Saves the new key and cache name, registers the version with the cache, and moves the file last.
// If a step fails, undo writes the old key and class back; for example, a version moving from key
// K1 to K2 whose rename fails is released from the cache and saved with K1 again. With sourcePath
// given, the file is taken from there instead of from the old key.
int ZrFileMover::moveToCache(const std::wstring& key, ZrFileGroup& group, const std::wstring& cacheName,
                             const ZrPath* sourcePath) {
  const ZrDsId groupPath = group.getDsId();
  ZR_LOG(fileMoverLog(), ZR_LOG_DEBUG2, L"moveToCache " << moverVersionText(groupPath, key));
  ZrFileInfo* info = moverFindVersion(group, key);
  if (info == nullptr) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR,
               L"moveToCache could not retrieve from group " << moverVersionText(groupPath, key));
    return ZrFileCacheManager::kNotFound;
  }
  // This check and the next run before anything is altered, so they return directly without undo.
  if (!info->hasLocalCopy()) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR,
               L"moveToCache: no local copy available: " << moverVersionText(groupPath, key));
    return ZrFileCacheManager::kNoLocalCopy;
  }
  if (info->getStorageKey().empty()) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR,
               L"moveToCache: no storage key available: " << moverVersionText(groupPath, key));
    return ZrFileCacheManager::kNoLocalCopy;
  }
  if (m_registry.unmarkReleased(ZrFileDownloadQueue::versionPath(groupPath, key))) {
    ZR_LOG(fileMoverLog(), ZR_LOG_DEBUG2,
           L"moveToCache: removing " << moverVersionText(groupPath, key) << L" from released set");
  }
  // Copies are needed because the record is about to be overwritten, while both undo and the final
  // rename still need the old values.
  const std::wstring oldKey = info->getStorageKey();
  const std::wstring oldClass = info->getStorageClass();
  // Puts the version back as it was: outside any cache, its old key.
  auto undo = [&](int result) {
    // Looks the version up afresh, since an earlier save may have pruned it; then there is no
    // record to restore. The result passed in is returned unchanged, so the caller sees the first
    // failure and not that of the reset.
    if (ZrFileInfo* current = moverFindVersion(group, key)) {
      ZR_LOG(fileMoverLog(), ZR_LOG_INFO, L"moveToCache: resetting storage keys due to errors");
      current->setCacheName(ZrFileCacheManager::kCacheNone);
      current->setStorageKey(oldKey);
      current->setStorageClass(oldClass);
      const int32_t status = m_session.saveObject(group);
      if (status != ZrVolume::OK)
        ZR_LOG(fileMoverLog(), ZR_LOG_INFO, L"moveToCache: reset not saved, status " << status);
    } else {
      ZR_LOG(fileMoverLog(), ZR_LOG_INFO, L"moveToCache: info pruned, not resetting storage keys due to errors");
    }
    return result;
  };
  info->setCacheName(cacheName);
  // The cast gives null both when no provider is registered under the name and when it is of
  // another type, so one check covers both.
  auto* local = dynamic_cast<ZrLocalStorageProvider*>(m_storage.getProvider(ZrLocalStorageProvider::kName));
  if (local == nullptr) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR, L"moveToCache: error creating storage key: no local provider configured");
    return undo(ZrFileCacheManager::kStorageError);
  }
  std::wstring newKey;
  std::wstring newClass;
  try {
    local->createStorageKey(group, key, &m_session, newKey, newClass, nullptr);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR, L"moveToCache: exception creating storage key: " << e.message());
    return undo(ZrFileCacheManager::kStorageError);
  }
  // createStorageKey was given the group and the session, so the version is looked up again before
  // it is written to. If it has gone, there is nothing left to undo.
  info = moverFindVersion(group, key);
  if (info == nullptr) {
    ZR_LOG(fileMoverLog(), ZR_LOG_INFO, L"moveToCache: info pruned from " << moverVersionText(groupPath, key));
    return ZrFileCacheManager::kNotFound;
  }
  info->setStorageKey(newKey);
  info->setStorageClass(newClass);
  const int32_t status = m_session.saveObject(group);
  if (status != ZrVolume::OK) {
    ZR_LOG(fileMoverLog(), ZR_LOG_INFO,
           L"moveToCache: saveObject of " << groupPath.getPath() << L" failed with status " << status);
    return undo(ZrFileCacheManager::kSaveFailed);
  }
  // The record already carries cacheName, so cacheLocalFile does not save the group again. Any
  // result other than kCached is passed on through undo.
  const int cached = cacheLocalFile(cacheName, group, key);
  if (cached != ZrFileCacheManager::kCached) {
    ZR_LOG(fileMoverLog(), ZR_LOG_INFO, L"moveToCache failed for " << moverVersionText(groupPath, key));
    return undo(cached);
  }
  // The file moves once record and cache both expect it at newKey. A leftover file at that place
  // is replaced.
  const int moved = rename(oldKey, sourcePath, newKey, ZrFileCacheManager::kReplaceExisting);
  if (moved == ZrFileCacheManager::kDone) return ZrFileCacheManager::kDone;
  ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR,
             L"moveToCache: renameFile failed for " << moverVersionText(groupPath, key) << L" with status " << moved);
  ZR_LOG(fileMoverLog(), ZR_LOG_INFO, L"moveToCache: releasing file from cache due to errors");
  // The cache entry has to go as well, or the cache would go on listing a file that never arrived.
  // A failure here is only logged, because the record must be reset in either case and the
  // rename's status is the one to report.
  const int released = m_registry.get(cacheName).releaseFile(groupPath, key);
  if (released != ZrFileCache::kReleased) {
    ZR_LOG_LOC(
        fileMoverLog(), ZR_LOG_ERROR,
        L"moveToCache: releaseFile failed for " << moverVersionText(groupPath, key) << L" with status " << released);
  }
  return undo(moved);
}

// Reserves room by the source's size, copies the file, saves the replica and then registers it
// with the cache. From the reservation on, each exit gives the room back.
int ZrFileMover::copyReplicatedFile(ZrFileGroup& replica, const std::wstring& cacheName, const std::wstring& replicaKey,
                                    const ZrFileInfo& source) {
  const ZrDsId replicaPath = replica.getDsId();
  if (cacheName == ZrFileCacheManager::kCacheNone) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR, L"copyReplicatedFile called with Cache None");
    return ZrFileCacheManager::kNoCacheNamed;
  }
  ZrFileCache* cache = &m_registry.get(cacheName);
  if (!cache->reserveCapacity(replicaPath, replicaKey, source.getTotalSize())) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR, L"copyReplicatedFile failed - insufficient space in cache");
    return ZrFileCacheManager::kNoSpace;
  }
  // The cache name is set before the copy, so copyFileVersion sees the replica with its cache
  // assigned; the version must already exist in the replica.
  if (ZrFileInfo* info = moverFindVersion(replica, replicaKey)) {
    info->setCacheName(cacheName);
  } else {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR, L"copyReplicatedFile: info not found in replica");
    cache->releaseReservedCapacity(replicaPath, replicaKey);
    return ZrFileCacheManager::kNotFound;
  }
  std::wstring newKey;
  std::wstring newClass;
  bool copied = false;
  try {
    copied = m_storage.copyFileVersion(&m_session, source, replica, replicaKey, newKey, newClass);
  } catch (const ZrException&) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR, L"copyReplicatedFile: copyFile failed");
    cache->releaseReservedCapacity(replicaPath, replicaKey);
    return ZrFileCacheManager::kStorageError;
  }
  // The room stays promised until the copy enters the cache: given back
  // between, it could go to another download.
  ZrFileInfo* info = copied ? moverFindVersion(replica, replicaKey) : nullptr;
  // A copy that reports false and a version that vanished during the copy end the same way, as
  // kNotFound.
  if (info == nullptr) {
    cache->releaseReservedCapacity(replicaPath, replicaKey);
    return ZrFileCacheManager::kNotFound;
  }
  // Set again because the lookup after the copy may have returned a different record from the one
  // prepared earlier.
  info->setCacheName(cacheName);
  if (m_session.saveObject(replica) != ZrVolume::OK) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR, L"copyReplicatedFile: couldn't save datastore object for cloned file");
    cache->releaseReservedCapacity(replicaPath, replicaKey);
    // No saved record names the new file, so it is removed here. The result of unlink is ignored,
    // and the caller gets kSaveFailed.
    unlink(newKey);
    return ZrFileCacheManager::kSaveFailed;
  }
  const int cached = cacheLocalFile(cacheName, replica, replicaKey);
  cache->releaseReservedCapacity(replicaPath, replicaKey);  // when the cache did not take it
  if (cached != ZrFileCacheManager::kCached) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR,
               L"copyReplicatedFile: failed to add newly copied file to the cache with status " << cached);
  }
  return cached;
}

// A given sourcePath wins over sourceKey, which is then not looked at. Keys that cannot be turned
// into paths give kStorageError before any file is touched.
int ZrFileMover::rename(const std::wstring& sourceKey, const ZrPath* sourcePath, const std::wstring& destinationKey,
                        int flags) const {
  ZrPath from;
  ZrPath to;
  try {
    if (sourcePath != nullptr) {
      from = *sourcePath;
    } else {
      ZrStorageManager::storageKeyToPath(from, sourceKey);
    }
    ZrStorageManager::storageKeyToPath(to, destinationKey);
  } catch (const ZrException&) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR, L"renameFile: migrateKey failed");
    return ZrFileCacheManager::kStorageError;
  }
  // The flag is tested as a bit, so other bits in flags do not affect it.
  const bool replace = (flags & ZrFileCacheManager::kReplaceExisting) != 0;
  const int error = ZrFileOp::move(from.getPath(), to.getPath(), replace, true);
  if (error == 0) return ZrFileCacheManager::kDone;
  // With an error_code, exists does not throw; if the check itself fails it returns false and the
  // destination is treated as missing.
  std::error_code ignored;
  if (std::filesystem::exists(zr::toNarrow(to.getPath()), ignored)) {
    ZR_LOG(fileMoverLog(), ZR_LOG_DEBUG2,
           L"renameFile: move from \"" << from.getPath() << L"\" to \"" << to.getPath() << L"\" failed with error "
                                       << error << L": " << zr::fromNarrow(std::strerror(error)));
    // kMoveFailed needs both an existing destination and an error other than ENOENT, for example
    // EEXIST when replacing was not allowed. With ENOENT the result is kMoveSourceMissing.
    return error == ENOENT ? ZrFileCacheManager::kMoveSourceMissing : ZrFileCacheManager::kMoveFailed;
  }
  ZR_LOG(fileMoverLog(), ZR_LOG_DEBUG2,
         L"renameFile: move from \"" << from.getPath() << L"\" to missing path \"" << to.getPath()
                                     << L"\" failed with error " << error);
  return ZrFileCacheManager::kMoveSourceMissing;
}

// An empty key names no file and counts as success. Exceptions become false, so a caller that is
// already handling a failure can clean up without a second one escaping.
bool ZrFileMover::unlink(const std::wstring& storageKey) const {
  if (storageKey.empty()) return true;
  try {
    m_storage.remove(storageKey);
    return true;
  } catch (const ZrException& e) {
    ZR_LOG_LOC(fileMoverLog(), ZR_LOG_ERROR, L"unlink of " << storageKey << L" failed: " << e.message());
    return false;
  }
}
