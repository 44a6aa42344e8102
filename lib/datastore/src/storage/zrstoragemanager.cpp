#include "storage/zrstoragemanager.h"

#include <utility>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "storage/zrstorageexception.h"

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

int32_t ZrStorageManager::remove(const std::wstring& key) {
  ZR_LOG(managerLog(), ZR_LOG_DEBUG2, L"Requesting remove for storage key " << key);
  if (key.empty()) return fail(ZrStorageException::kUnusableKey, L"Empty storage key");
  if (needsMigration(key)) {
    return fail(ZrStorageException::kUnusableKey, L"Storage key " + key + L" needs to be migrated.");
  }
  {
    ZrReaderLock lock(m_lock);
    if (ZrStorageProvider* provider = providerForKeyLocked(key)) return provider->remove(key);
  }
  return fail(ZrStorageException::kUnusableKey, L"Couldn't find a provider for storage key " + key);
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
