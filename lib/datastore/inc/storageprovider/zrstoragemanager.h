#pragma once
// ZrStorageManager: the process-wide storage provider that routes each
// storage key to the registered provider that accepts it. Providers are kept
// in registration order and owned by the manager; a key goes to the first
// provider whose scheme accepts it. New versions get their keys from the
// first registered provider (storage preferences of the owner may pick
// another by name once sessions pass them).
//
// Failures follow the exceptions mode (ZrStorageProvider): thrown as
// ZrStorageException when exceptions are on (the default), else logged at
// error level and returned as the storage status. Every line goes to
// "datastore.storage.manager".
//
// Thread safety: any thread. The registry is guarded by a reader-writer lock:
// registering and clearing take the write side; routing takes the read side
// and keeps it while the provider works, so a provider never goes away under
// a call. Providers guard their own state.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "storageprovider/zrstorageprovider.h"

class ZrLocalStorageProvider;
class ZrPath;

class ZrStorageManager : public ZrStorageProvider {
 public:
  static constexpr const wchar_t* kName = L"ZrStorageManager";

  // The process-wide manager, created on first use and destroyed at exit
  // with its providers.
  static ZrStorageManager* instance();

  ZrStorageManager();
  ~ZrStorageManager() override;

  // Gives the provider the manager's exceptions mode and appends it.
  void registerProvider(std::unique_ptr<ZrStorageProvider> provider) ZR_EXCLUDES(m_lock);
  // Deletes every provider.
  void clearProviders() ZR_EXCLUDES(m_lock);
  // The first provider whose name is the text; null for an empty name.
  ZrStorageProvider* getProvider(const std::wstring& name) ZR_EXCLUDES(m_lock);
  // The first provider that accepts the key; null for an empty key.
  ZrStorageProvider* getProviderForKey(const std::wstring& key) ZR_EXCLUDES(m_lock);
  // Whether the key's scheme is none of those the system still serves
  // ("file://", "mogile://", "http://", "fssync://").
  static bool needsMigration(const std::wstring& key);

  // The first registered ZrLocalStorageProvider, or null.
  ZrLocalStorageProvider* findLocalProvider() ZR_EXCLUDES(m_lock);
  // The local provider's next file server; empty without one.
  void assignFileServer(ZrPath& path) ZR_EXCLUDES(m_lock);
  // The provider for a new file: the preferred one when given, else the
  // first registered; null when none is registered.
  ZrStorageProvider* chooseProvider(ZrStorageProvider* preferred) ZR_REQUIRES_SHARED(m_lock);

  // The key of a new version from the first registered provider; 4 (logged,
  // never thrown) when none is registered.
  int32_t createStorageKey(ZrFileGroup& group, const std::wstring& versionKey, ZrDatastoreSession* session,
                           std::wstring& key, std::wstring& storageClass) override ZR_EXCLUDES(m_lock);
  // As above with the provider to use when it is registered.
  int32_t createStorageKey(ZrStorageProvider* preferred, ZrFileGroup& group, const std::wstring& versionKey,
                           ZrDatastoreSession* session, std::wstring& key, std::wstring& storageClass)
      ZR_EXCLUDES(m_lock);
  // The provider's answer; a key no provider accepts throws status 5
  // whatever the exceptions mode.
  bool exists(const std::wstring& key) override ZR_EXCLUDES(m_lock);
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
  // The "file://" key of a local path: 0, or 5 for an empty path.
  static int32_t makeLocalStorageKey(const ZrPath& path, std::wstring& key);
  // The path part of a key's URL; 0.
  static int32_t storageKeyToPath(ZrPath& path, const std::wstring& key);
  void setAgentName(const std::string& agent) ZR_EXCLUDES(m_lock);
  bool acceptKey(const std::wstring& key) const override ZR_EXCLUDES(m_lock);
  // Passes the mode on to every provider, then keeps it.
  void setExceptions(bool enable) override ZR_EXCLUDES(m_lock);

 private:
  ZrStorageProvider* providerForKeyLocked(const std::wstring& key) const ZR_REQUIRES_SHARED(m_lock);
  // Steps 1 to 3 of routing an existing key: the provider, or null with the
  // failure's status.
  ZrStorageProvider* routeLocked(const std::wstring& key, const wchar_t* emptyMessage, int32_t& status)
      ZR_REQUIRES_SHARED(m_lock);
  // Throws or logs and returns, by the exceptions mode.
  int32_t fail(int32_t status, const std::wstring& message);

  mutable ZrSharedMutex m_lock;
  std::vector<std::unique_ptr<ZrStorageProvider>> m_providers ZR_GUARDED_BY(m_lock);
  std::string m_agentName ZR_GUARDED_BY(m_lock);
};
