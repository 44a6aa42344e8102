#pragma once
// ZrFileMover: the file cache manager's moves of files into, out of and
// between its caches. It hands a cached file over to another storage
// provider (releaseFile), takes a version's local file into a cache
// (moveToCache), caches a version whose file is already local
// (cacheLocalFile), copies a replica's data and caches the copy
// (copyReplicatedFile), and moves or removes the file behind a storage key
// (rename, unlink; across file systems a move copies, syncs and removes).
// Results, flags and log lines are the manager's (ZrFileCacheManager::kDone
// ...; logger "datastore.file.cache_manager").
//
// Thread safety: any thread. The mover has no lock: it works on the
// caller's group, the version's record (through the manager's session), the
// caches (each under its own lock) and the registry's released set (under
// the registry's lock), and the disk. A caller holds none of the manager's
// locks while it runs.

#include <memory>
#include <string>

class ZrDatastoreSession;
class ZrFileCacheManager;
class ZrFileCacheRegistry;
class ZrFileGroup;
class ZrFileInfo;
class ZrFileRef;
class ZrPath;
class ZrStorageManager;
class ZrStorageProvider;

class ZrFileMover {
 public:
  // All must outlive the mover; the manager reads versions for it
  // (lookupInfo, which takes no lock).
  ZrFileMover(ZrFileCacheManager& manager, ZrStorageManager& storage, ZrDatastoreSession& session,
              ZrFileCacheRegistry& registry);
  ZrFileMover(const ZrFileMover&) = delete;
  ZrFileMover& operator=(const ZrFileMover&) = delete;

  // As ZrFileCacheManager's methods of the same names.
  int releaseFile(ZrStorageProvider* destination, std::unique_ptr<ZrFileRef> ref, const ZrPath& destinationPath);
  int moveToCache(const std::wstring& key, ZrFileGroup& group, const std::wstring& cacheName, const ZrPath* sourcePath);
  int cacheLocalFile(const std::wstring& cacheName, ZrFileGroup& group, const std::wstring& key);
  int copyReplicatedFile(ZrFileGroup& replica, const std::wstring& cacheName, const std::wstring& replicaKey,
                         const ZrFileInfo& source);

  // Moves the file of sourceKey (or at sourcePath when given) to where
  // destinationKey names; flags as ZrFileCacheManager::renameFile's.
  int rename(const std::wstring& sourceKey, const ZrPath* sourcePath, const std::wstring& destinationKey,
             int flags) const;
  // Removes the file behind storageKey (nothing for an empty key); false
  // when the storage manager failed, which is logged.
  bool unlink(const std::wstring& storageKey) const;

 private:
  ZrFileCacheManager& m_manager;
  ZrStorageManager& m_storage;
  ZrDatastoreSession& m_session;
  ZrFileCacheRegistry& m_registry;
};
