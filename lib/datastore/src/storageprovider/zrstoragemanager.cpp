#include "storageprovider/zrstoragemanager.h"

#include <utility>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "url/zrurl.h"
#include "util/zrpath.h"

namespace {

ZrLogger* managerLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.storage.manager");
  return s_log;
}

// The schemes of the keys the system still serves; any other key was made
// by an older storage and must be migrated first.
constexpr const wchar_t* kCurrentSchemes[] = {L"file://", L"mogile://", L"http://", L"fssync://"};

}  // namespace

ZrStorageManager* ZrStorageManager::instance() {
  static ZrStorageManager s_manager;
  return &s_manager;
}

ZrStorageManager::ZrStorageManager() : ZrStorageProvider(kName, std::wstring()) {}

ZrStorageManager::~ZrStorageManager() = default;

void ZrStorageManager::registerProvider(std::unique_ptr<ZrStorageProvider> provider) {
  ZrWriterLock lock(m_lock);
  provider->setExceptions(!exceptionsOff());
  m_providers.push_back(std::move(provider));
}

void ZrStorageManager::clearProviders() {
  ZrWriterLock lock(m_lock);
  m_providers.clear();
}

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

ZrStorageProvider* ZrStorageManager::routeLocked(const std::wstring& key, const wchar_t* emptyMessage,
                                                 int32_t& status) {
  status = ZrStorageException::kUnusableKey;
  if (key.empty()) {
    status = fail(ZrStorageException::kUnusableKey, emptyMessage);
    return nullptr;
  }
  if (needsMigration(key)) {
    status = fail(ZrStorageException::kUnusableKey, L"Storage key " + key + L" needs to be migrated.");
    return nullptr;
  }
  ZrStorageProvider* provider = providerForKeyLocked(key);
  if (!provider) status = fail(ZrStorageException::kUnusableKey, L"Couldn't find a provider for storage key " + key);
  return provider;
}

int32_t ZrStorageManager::remove(const std::wstring& key) {
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"Requesting remove for storage key " << key);
  ZrReaderLock lock(m_lock);
  int32_t status = 0;
  ZrStorageProvider* provider = routeLocked(key, L"Empty storage key", status);
  return provider ? provider->remove(key) : status;
}

int32_t ZrStorageManager::createReadTxn(const std::wstring& key, int64_t offset,
                                        std::unique_ptr<ZrURLStorageTxn>& txn) {
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"Requesting read for storage key " << key);
  ZrReaderLock lock(m_lock);
  int32_t status = 0;
  ZrStorageProvider* provider = routeLocked(key, L"Empty storage key", status);
  if (!provider) return status;
  std::unique_ptr<ZrURLStorageTxn> made;
  status = provider->createReadTxn(key, offset, made);
  if (made) {
    made->getHandle().setDeviceTag(m_agentName);
    txn = std::move(made);
  }
  return status;
}

int32_t ZrStorageManager::createWriteTxn(const std::wstring& key, const std::wstring& storageClass, int64_t offset,
                                         int64_t size, std::unique_ptr<ZrURLStorageTxn>& txn) {
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
         L"Requesting write for storage key " << key << L", storage class " << storageClass << L", size " << size);
  ZrReaderLock lock(m_lock);
  int32_t status = 0;
  ZrStorageProvider* provider = routeLocked(key, L"Empty storage key (did createStorageKey fail?)", status);
  if (!provider) return status;
  std::unique_ptr<ZrURLStorageTxn> made;
  status = provider->createWriteTxn(key, storageClass, offset, size, made);
  if (made) {
    made->getHandle().setDeviceTag(m_agentName);
    txn = std::move(made);
  }
  return status;
}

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

ZrStorageProvider* ZrStorageManager::chooseProvider(ZrStorageProvider* preferred) {
  if (m_providers.empty()) return nullptr;
  if (preferred) return preferred;
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2,
         L"No session or owner storage preference found, choosing first provider available.");
  return m_providers.front().get();
}

int32_t ZrStorageManager::createStorageKey(ZrFileGroup& group, const std::wstring& versionKey,
                                           ZrDatastoreSession* session, std::wstring& key, std::wstring& storageClass) {
  // Storage preferences are read through a session; none names a provider yet.
  return createStorageKey(nullptr, group, versionKey, session, key, storageClass);
}

int32_t ZrStorageManager::createStorageKey(ZrStorageProvider* preferred, ZrFileGroup& group,
                                           const std::wstring& versionKey, ZrDatastoreSession* session,
                                           std::wstring& key, std::wstring& storageClass) {
  ZrReaderLock lock(m_lock);
  ZrStorageProvider* provider = chooseProvider(preferred);
  if (!provider) {
    ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR, L"createStorageKey: No providers registered");
    return ZrStorageException::kNotConfigured;
  }
  return provider->createStorageKey(group, versionKey, session, key, storageClass);
}

ZrLocalStorageProvider* ZrStorageManager::findLocalProvider() {
  ZrReaderLock lock(m_lock);
  for (const auto& provider : m_providers) {
    if (auto* local = dynamic_cast<ZrLocalStorageProvider*>(provider.get())) return local;
  }
  return nullptr;
}

void ZrStorageManager::assignFileServer(ZrPath& path) {
  ZrLocalStorageProvider* local = findLocalProvider();
  path = local ? local->nextFileServer() : ZrPath();
}

int32_t ZrStorageManager::size(const std::wstring& key, int64_t& size) {
  std::unique_ptr<ZrURLStorageTxn> txn;
  try {
    const int32_t status = createReadTxn(key, 0, txn);
    if (status != ZrStorageException::kSuccess) {
      ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR, L"size: createReadTxn " << key << L" failed with status " << status);
      return status;
    }
    if (!txn) return ZrStorageException::kIoError;
    size = txn->getHandle().getSize();
    return size < 0 ? ZrStorageException::kIoError : ZrStorageException::kSuccess;
  } catch (const ZrStorageException& e) {
    if (e.getStatus() != ZrStorageException::kNotFound) {
      ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR, L"size: " << e.text());
    }
    return e.getStatus();
  }
}

int32_t ZrStorageManager::makeLocalStorageKey(const ZrPath& path, std::wstring& key) {
  ZrLocalStorageProvider provider;
  return provider.makeBaseKey(path, key);
}

int32_t ZrStorageManager::storageKeyToPath(ZrPath& path, const std::wstring& key) {
  path = ZrPath(ZrURL(key).getPath(), L'/');
  return ZrStorageException::kSuccess;
}

void ZrStorageManager::setAgentName(const std::string& agent) {
  ZrWriterLock lock(m_lock);
  m_agentName = agent;
}

bool ZrStorageManager::acceptKey(const std::wstring& key) const {
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"acceptKey: " << key);
  ZrReaderLock lock(m_lock);
  return providerForKeyLocked(key) != nullptr;
}

void ZrStorageManager::setExceptions(bool enable) {
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"setExceptions: " << enable);
  ZrReaderLock lock(m_lock);
  for (const auto& provider : m_providers) provider->setExceptions(enable);
  ZrStorageProvider::setExceptions(enable);
}

int32_t ZrStorageManager::fail(int32_t status, const std::wstring& message) {
  if (!exceptionsOff()) ZR_THROW(managerLog(), ZrStorageException(status, message));
  ZR_LOG_LOC(managerLog(), ZR_LOG_ERROR, message << L", status " << status);
  return status;
}
