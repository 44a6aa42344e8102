#pragma once
// ZrStorageManager: the process-wide storage provider that routes each
// storage key to the registered provider that accepts it. Providers are kept
// in registration order and owned by the manager; a key goes to the first
// provider whose scheme accepts it. New versions get their keys from the
// provider that the owner's storage preferences name (ZrStoragePreferences,
// read through the session), else from the first registered provider. The
// manager also offers helpers over its providers: size and stat of a stored
// file, and copying a version's data to a version of another group (by the
// provider's own replication when both ends are the same provider, else by a
// plain copy from a read into a write transaction).
//
// Failures are thrown as ZrStorageException, as by every provider
// (ZrStorageProvider); the helpers that say so answer by their status
// instead and never throw. Every line goes to "datastore.storage.manager".
//
// Thread safety: any thread. The registry is guarded by a reader-writer lock:
// registering and clearing take the write side; routing takes the read side
// and keeps it while the provider works, so a provider never goes away under
// a call (a provider's replicate runs without it, so it may call the
// manager). Providers guard their own state.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "storageprovider/zrstorageprovider.h"

class ZrLocalStorageProvider;
class ZrMediaType;
class ZrPath;
class ZrURLHandle;
struct ZrURLStat;

class ZrStorageManager : public ZrStorageProvider {
 public:
  static constexpr const wchar_t* kName = L"ZrStorageManager";

  // The process-wide manager, created on first use and destroyed at exit
  // with its providers.
  static ZrStorageManager* instance();

  ZrStorageManager();
  ~ZrStorageManager() override;

  // Appends the provider.
  void registerProvider(std::unique_ptr<ZrStorageProvider> provider) ZR_EXCLUDES(m_lock);
  // Deletes every provider.
  void clearProviders() ZR_EXCLUDES(m_lock);
  // Deletes the provider when it is still registered (it is only compared,
  // never used: a provider cleared meanwhile is gone already).
  void removeProvider(const ZrStorageProvider* provider) ZR_EXCLUDES(m_lock);
  // The first provider whose name is the text; null for an empty name.
  ZrStorageProvider* getProvider(const std::wstring& name) ZR_EXCLUDES(m_lock);
  // The first provider that accepts the key; null for an empty key.
  ZrStorageProvider* getProviderForKey(const std::wstring& key) ZR_EXCLUDES(m_lock);
  // Whether the key's scheme is none of those the system still serves
  // ("file://", "mogile://", "http://", "https://", "fssync://").
  static bool needsMigration(const std::wstring& key);

  // The first registered ZrLocalStorageProvider, or null.
  ZrLocalStorageProvider* findLocalProvider() ZR_EXCLUDES(m_lock);
  // The local provider's next file server; empty without one.
  void assignFileServer(ZrPath& path) ZR_EXCLUDES(m_lock);
  // The provider for a new file: the preferred one when given and still
  // registered, else the first registered; null when none is registered.
  ZrStorageProvider* chooseProvider(ZrStorageProvider* preferred) ZR_REQUIRES_SHARED(m_lock);

  // The provider the owner's storage preferences name (read through the
  // session), or null when there are none or no provider has that name.
  ZrStorageProvider* getPreferredProvider(ZrDatastoreSession* session, int32_t ownerId) ZR_EXCLUDES(m_lock);

  using ZrStorageProvider::createStorageKey;
  // The class form of the first registered provider; 4 (logged, never
  // thrown) when none is registered.
  int32_t createStorageKey(std::wstring& key, const std::wstring& storageClass, const std::wstring& referenceTag,
                           const ZrFileHash* fileHash) override ZR_EXCLUDES(m_lock);
  // The print-order form of the first registered provider; none registered
  // throws status 4.
  int32_t createStorageKey(int32_t orderId, const ZrDsId& photoId, std::wstring& key,
                           std::wstring& storageClass) override ZR_EXCLUDES(m_lock);
  // The key of a new version from the provider the owner's preferences name,
  // else the first registered one; 4 (logged, never thrown) when none is
  // registered.
  int32_t createStorageKey(ZrFileGroup& group, const std::wstring& versionKey, ZrDatastoreSession* session,
                           std::wstring& key, std::wstring& storageClass, const std::wstring& referenceTag,
                           const ZrFileHash* fileHash) override ZR_EXCLUDES(m_lock);
  int32_t createStorageKey(ZrFileGroup& group, const std::wstring& versionKey, ZrDatastoreSession* session,
                           std::wstring& key, std::wstring& storageClass, const ZrFileHash* fileHash) override
      ZR_EXCLUDES(m_lock);
  // As above with the provider to use when it is registered (else the first
  // one).
  int32_t createStorageKey(ZrStorageProvider* preferred, ZrFileGroup& group, const std::wstring& versionKey,
                           ZrDatastoreSession* session, std::wstring& key, std::wstring& storageClass,
                           const std::wstring& referenceTag = std::wstring(), const ZrFileHash* fileHash = nullptr)
      ZR_EXCLUDES(m_lock);
  // Makes a key for the group's version and stores it (and its class) in the
  // version, whatever the status. 3 (logged) when the group has no such
  // version.
  int32_t createStorageKeyForFileInfo(ZrFileGroup& group, const std::wstring& versionKey, std::wstring& key,
                                      std::wstring& storageClass) ZR_EXCLUDES(m_lock);

  // Where this store keeps the bytes of a group's version: the key the
  // local provider gives version versionKey of a group with that id,
  // decided by the group's id (its bucket and path) and the version key
  // alone; nothing written in the version (its storage key, its cache
  // name) counts. The service serves, writes and removes a version's bytes
  // only at this key, never at a key read from a record. 0 with the key
  // and its class set; 5 for an empty version key or one holding "/" or a
  // NUL; 4 without a local provider; otherwise the provider's status.
  // Never throws.
  int32_t storageKeyOf(const ZrDsId& groupId, const std::wstring& versionKey, std::wstring& key,
                       std::wstring& storageClass) ZR_EXCLUDES(m_lock);
  // Whether key is storageKeyOf(groupId, versionKey); false for an empty
  // key or when none can be derived. Never throws.
  bool isStorageKeyOf(const std::wstring& key, const ZrDsId& groupId, const std::wstring& versionKey)
      ZR_EXCLUDES(m_lock);

  // Copies the source version's stored data to a new key for the
  // destination group's version: the provider's own replication when the
  // source's provider is also the destination's, else a plain copy. A
  // failed plain copy removes the new key and throws its status.
  int32_t copyFile(ZrDatastoreSession* session, const ZrFileInfo& source, ZrFileGroup& group,
                   const std::wstring& versionKey, std::wstring& key, std::wstring& storageClass) ZR_EXCLUDES(m_lock);
  // copyFile, then links the destination version to the new key with the
  // source's media type. False (logged) when the group has no such version
  // or no key could be made for it.
  bool copyFileVersion(ZrDatastoreSession* session, const ZrFileInfo& source, ZrFileGroup& group,
                       const std::wstring& versionKey, std::wstring& key, std::wstring& storageClass)
      ZR_EXCLUDES(m_lock);
  // The plain copy of copyFile: a new key from the destination provider,
  // then every byte from a read transaction of the source key into a write
  // transaction of the new key.
  int32_t copyFileData(ZrFileGroup& group, const std::wstring& versionKey, const std::wstring& sourceKey,
                       ZrDatastoreSession* session, ZrStorageProvider* destination, std::wstring& key,
                       std::wstring& storageClass) ZR_EXCLUDES(m_lock);

  // The provider's answer; a key no provider accepts throws status 5.
  bool exists(const std::wstring& key) override ZR_EXCLUDES(m_lock);
  // The URL handle of a read transaction on the key, from its start; the
  // handle keeps its transaction alive. Null when no transaction could be
  // made. How file versions link to stored contents (linkToFile).
  std::shared_ptr<ZrURLHandle> openRead(const std::wstring& key) ZR_EXCLUDES(m_lock);
  // The provider's transactions (see Routing); the manager's agent name is
  // put on the handle of each transaction handed out.
  int32_t createReadTxn(const std::wstring& key, int64_t offset, std::unique_ptr<ZrURLStorageTxn>& txn) override
      ZR_EXCLUDES(m_lock);
  int32_t createWriteTxn(const std::wstring& key, const std::wstring& storageClass, int64_t offset, int64_t size,
                         std::unique_ptr<ZrURLStorageTxn>& txn) override ZR_EXCLUDES(m_lock);
  // The provider's removal of the key. An empty key, a key that needs
  // migration and a key no provider accepts fail with status 5.
  int32_t remove(const std::wstring& key) override ZR_EXCLUDES(m_lock);
  // The size of the stored file: 0; 2 when it is negative; the status of a
  // failed read transaction. Never throws.
  int32_t size(const std::wstring& key, int64_t& size) ZR_EXCLUDES(m_lock);
  // The stored file's status: 0 when it exists, else 2; the status of a
  // failed read transaction. Never throws.
  int32_t stat(const std::wstring& key, ZrURLStat& info) ZR_EXCLUDES(m_lock);
  // The "file://" key of a local path: 0, or 5 for an empty path.
  static int32_t makeLocalStorageKey(const ZrPath& path, std::wstring& key);
  // The path part of a key's URL; 0.
  static int32_t storageKeyToPath(ZrPath& path, const std::wstring& key);
  void setAgentName(const std::string& agent) ZR_EXCLUDES(m_lock);
  bool acceptKey(const std::wstring& key) const override ZR_EXCLUDES(m_lock);

 private:
  ZrStorageProvider* providerForKeyLocked(const std::wstring& key) const ZR_REQUIRES_SHARED(m_lock);
  // Steps 1 to 3 of routing an existing key: the provider; throws status 5
  // when there is none.
  ZrStorageProvider* routeLocked(const std::wstring& key, const wchar_t* emptyMessage) ZR_REQUIRES_SHARED(m_lock);
  // Throws the failure as ZrStorageException.
  [[noreturn]] void fail(int32_t status, const std::wstring& message);
  // Removes a key the plain copy made, when its provider is still
  // registered; a failure is logged.
  void removeQuietly(ZrStorageProvider* provider, const std::wstring& key) ZR_EXCLUDES(m_lock);
  // Runs the query on the handle of a read transaction of the key: 0 when it
  // answers true, else 2; the status of a failed transaction. Never throws.
  template <class Query>
  int32_t queryStoredFile(const std::wstring& key, Query&& query) ZR_EXCLUDES(m_lock);

  mutable ZrSharedMutex m_lock;
  std::vector<std::unique_ptr<ZrStorageProvider>> m_providers ZR_GUARDED_BY(m_lock);
  std::string m_agentName ZR_GUARDED_BY(m_lock);
};
