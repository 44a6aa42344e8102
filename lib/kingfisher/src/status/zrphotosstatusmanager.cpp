#include "status/zrphotosstatusmanager.h"

#include "event/zrstatusevent.h"
#include "log/zrlog.h"
#include "status/zrphotosstatuslistener.h"

ZrPhotosStatusManager* ZrPhotosStatusManager::instance() {
  static ZrPhotosStatusManager* const manager = new ZrPhotosStatusManager();
  return manager;
}

ZrPhotosStatusManager::ZrPhotosStatusManager() : m_log(zrGetLogger(L"libclient.status")) {}

ZrPhotosStatusManager::~ZrPhotosStatusManager() = default;

void ZrPhotosStatusManager::onSyncEvent(const ZrStatusEvent& event) {
  const uint32_t uploadRate = static_cast<uint32_t>(event.m_uploadBw);
  const uint32_t downloadRate = static_cast<uint32_t>(event.m_downloadBw);
  std::wstring uploadText = ZrStatusEvent::formatBandwidth(uploadRate);
  std::wstring downloadText = ZrStatusEvent::formatBandwidth(downloadRate);

  ZrPhotosStatusListener* listener = nullptr;
  std::wstring text;
  {
    ZrMutexLock lock(m_lock);
    m_connected = event.m_connected;
    m_uploadRate = uploadRate;
    m_downloadRate = downloadRate;
    m_uploadRateText = std::move(uploadText);
    m_downloadRateText = std::move(downloadText);
    if (!m_enabled || m_listener == nullptr || !m_loading) return;
    listener = m_listener;
    text = kLoadingText;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Status message: " << text);
  listener->statusText(text);
}

void ZrPhotosStatusManager::setListener(ZrPhotosStatusListener* listener) {
  ZrMutexLock lock(m_lock);
  m_listener = listener;
}

void ZrPhotosStatusManager::setEnabled(bool enabled) {
  ZrMutexLock lock(m_lock);
  m_enabled = enabled;
}

bool ZrPhotosStatusManager::isConnected() {
  ZrMutexLock lock(m_lock);
  return m_connected;
}

uint32_t ZrPhotosStatusManager::getUploadRate() {
  ZrMutexLock lock(m_lock);
  return m_uploadRate;
}

uint32_t ZrPhotosStatusManager::getDownloadRate() {
  ZrMutexLock lock(m_lock);
  return m_downloadRate;
}

std::wstring ZrPhotosStatusManager::getUploadRateText() {
  ZrMutexLock lock(m_lock);
  return m_uploadRateText;
}

std::wstring ZrPhotosStatusManager::getDownloadRateText() {
  ZrMutexLock lock(m_lock);
  return m_downloadRateText;
}
