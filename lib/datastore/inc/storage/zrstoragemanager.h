#pragma once
// ZrStorageManager: the process-wide storage provider that routes each
// storage key to the registered provider that accepts it. Providers are kept
// in registration order and owned by the manager; a key goes to the first
// provider whose scheme accepts it. So far the manager routes removals; the
// transactions and key creation join it with the providers that offer them.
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
#include "storage/zrstorageprovider.h"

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

  // The provider's removal of the key. An empty key, a key that needs
  // migration and a key no provider accepts fail with status 5.
  int32_t remove(const std::wstring& key) override ZR_EXCLUDES(m_lock);
  bool acceptKey(const std::wstring& key) const override ZR_EXCLUDES(m_lock);
  // Passes the mode on to every provider, then keeps it.
  void setExceptions(bool enable) override ZR_EXCLUDES(m_lock);

 private:
  ZrStorageProvider* providerForKeyLocked(const std::wstring& key) const ZR_REQUIRES_SHARED(m_lock);
  // Throws or logs and returns, by the exceptions mode.
  int32_t fail(int32_t status, const std::wstring& message);

  mutable ZrSharedMutex m_lock;
  std::vector<std::unique_ptr<ZrStorageProvider>> m_providers ZR_GUARDED_BY(m_lock);
};
