#include "update/zrupdatehandler.h"

#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "login/zrloginmanager.h"
#include "session/zrdatastoresession.h"
#include "update/zrdownloadedfile.h"
#include "update/zrupdatemanager.h"
#include "update/zrupdatestatus.h"
#include "volume/zrvolume.h"

namespace {
namespace updatehandler {

ZrLogger* updateHandlerLog() {
  static ZrLogger* const logger = zrGetLogger(L"libclient.UpdateHandler");
  return logger;
}

// The status record's id, or an empty id while nobody is logged in.
ZrDsId statusRecordId(ZrUpdateManager* manager) {
  if (manager == nullptr) return {};
  const int32_t bucket = manager->logins().getBucketId();
  if (bucket == ZrLoginManager::kNoBucket) return {};
  return ZrUpdateStatus::updateStatusDsId(bucket);
}

// The stored record, or null (none, or it cannot be read).
std::unique_ptr<ZrUpdateStatus> readStatus(ZrDatastoreSession& session, const ZrDsId& id) {
  std::unique_ptr<ZrDatastoreObject> object;
  if (session.getObject(object, id) != ZrVolume::OK) return nullptr;
  auto* status = dynamic_cast<ZrUpdateStatus*>(object.get());
  if (status == nullptr) return nullptr;
  object.release();
  return std::unique_ptr<ZrUpdateStatus>(status);
}

void saveStatus(ZrDatastoreSession& session, ZrUpdateStatus& status) {
  if (const int32_t saved = session.saveObject(status); saved != ZrVolume::OK) {
    ZR_LOG_LOC(updateHandlerLog(), ZR_LOG_ERROR,
               L"The update status " << status.getDsId().getPath() << L" could not be saved, status " << saved);
  }
}

}  // namespace updatehandler
}  // namespace

ZrUpdateHandler::ZrUpdateHandler() = default;

ZrUpdateHandler::~ZrUpdateHandler() = default;

void ZrUpdateHandler::progress(int64_t copied, int64_t total) { onProgress(copied, total); }

void ZrUpdateHandler::startUpdate() {
  ZrUpdateManager* const updates = manager();
  if (updates == nullptr) return;
  const std::wstring address = updates->getInstallerUrl();
  ZrDownloadedFile installer;
  if (updates->downloadFile(address, ZrUpdateManager::kInstallerFileName, ZrUpdateManager::kInstallerFileMode,
                            installer, this)) {
    handleDownloadComplete(installer);
  } else {
    onDownloadFailed();
  }
}

void ZrUpdateHandler::handleDownloadComplete(ZrDownloadedFile& installer) {
  ZrLogger* const log = updatehandler::updateHandlerLog();
  m_answerLatch.setCount(1);
  ZrUpdateManager* const updates = manager();
  if (session() == nullptr || updates == nullptr) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Skipping upgrade because session isnt created yet. We'll try again next time.");
    return;
  }
  const bool forced = getUpdateDelayCount() >= kForcedAfterDelays;
  const ZrVersion pending = updates->getPendingVersion();
  const std::wstring versionText = std::to_wstring(pending.getMajor()) + L"." + std::to_wstring(pending.getMinor()) +
                                   L"." + std::to_wstring(pending.getRevision());
  // The writer closed: a file open for writing cannot be started, and what
  // is checked is what stays.
  if (const int error = installer.reopenForReading(); error != 0) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR,
               L"handleDownloadComplete: the installer " << installer.path() << L" cannot be reopened with error "
                                                         << error << L": " << std::strerror(error));
    return;
  }
  if (!isVerified(installer.descriptorPath())) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"handleDownloadComplete: isVerified returned false.");
    return;
  }
  bool accepted = true;
  if (promptForUpdate(versionText, updates->getInformationAddress(), forced)) {
    m_answerLatch.wait();
    accepted = m_answer.load();
  }
  if (accepted) {
    resetUpdateDelayCount();
    if (!updates->installWin32(installer)) {
      ZR_LOG_LOC(log, ZR_LOG_ERROR, L"handleDownloadComplete: installWin32 failed.");
      handleUpdateError();
    }
    return;
  }
  const uint16_t delays = incrementUpdateDelayCount();
  if (forced) {
    ZR_LOG(log, ZR_LOG_INFO, L"handleDownloadComplete: user rejected forced update.");
  } else {
    ZR_LOG(log, ZR_LOG_INFO, L"handleDownloadComplete: user rejected update.  Number of delayed attempts = " << delays);
  }
}

void ZrUpdateHandler::setUserResponse(bool accepted) {
  m_answer.store(accepted);
  m_answerLatch.setCount(0);
}

bool ZrUpdateHandler::isVerified(const std::wstring& /*installerPath*/) { return false; }

bool ZrUpdateHandler::promptForUpdate(const std::wstring& versionText, const std::wstring& /*informationAddress*/,
                                      bool /*forced*/) {
  ZR_LOG(updatehandler::updateHandlerLog(), ZR_LOG_INFO,
         L"promptForUpdate: no prompt is shown; the update to " << versionText << L" is refused.");
  setUserResponse(false);
  return true;
}

void ZrUpdateHandler::setSession(ZrDatastoreSession* session) {
  std::unique_ptr<ZrWeakAnchor> replaced;
  {
    ZrMutexLock lock(m_lock);
    if (session == m_session) return;
    m_session = session;
    replaced = std::exchange(m_sessionAnchor, session != nullptr ? std::make_unique<ZrWeakAnchor>() : nullptr);
  }
  // The caller may free the replaced session next: a check reading or
  // saving the status record through it ends first.
  if (replaced) replaced->invalidate();
}

uint16_t ZrUpdateHandler::getUpdateDelayCount() {
  ZrWeakHandle inUse;
  ZrDatastoreSession* const current = session(inUse);
  const ZrDsId id = updatehandler::statusRecordId(manager());
  if (current == nullptr || id.isEmpty()) return 0;
  ZrWeakHandle::Scope scope(inUse);
  if (!scope) return 0;
  const std::unique_ptr<ZrUpdateStatus> status = updatehandler::readStatus(*current, id);
  return status ? status->getDelayCount() : 0;
}

uint16_t ZrUpdateHandler::incrementUpdateDelayCount() {
  ZrWeakHandle inUse;
  ZrDatastoreSession* const current = session(inUse);
  const ZrDsId id = updatehandler::statusRecordId(manager());
  if (current == nullptr || id.isEmpty()) return 0;
  ZrWeakHandle::Scope scope(inUse);
  if (!scope) return 0;
  std::unique_ptr<ZrUpdateStatus> status = updatehandler::readStatus(*current, id);
  if (!status) {
    status = std::make_unique<ZrUpdateStatus>();
    status->setDsId(id);
  }
  if (status->getDelayCount() < std::numeric_limits<uint16_t>::max()) {
    status->setDelayCount(static_cast<uint16_t>(status->getDelayCount() + 1));
  }
  updatehandler::saveStatus(*current, *status);
  return status->getDelayCount();
}

void ZrUpdateHandler::resetUpdateDelayCount() {
  ZrWeakHandle inUse;
  ZrDatastoreSession* const current = session(inUse);
  const ZrDsId id = updatehandler::statusRecordId(manager());
  if (current == nullptr || id.isEmpty()) return;
  ZrWeakHandle::Scope scope(inUse);
  if (!scope) return;
  const std::unique_ptr<ZrUpdateStatus> status = updatehandler::readStatus(*current, id);
  if (!status) return;
  status->setDelayCount(0);
  updatehandler::saveStatus(*current, *status);
}

void ZrUpdateHandler::setManager(ZrUpdateManager* manager) {
  ZrMutexLock lock(m_lock);
  m_manager = manager;
}

ZrUpdateManager* ZrUpdateHandler::manager() {
  ZrMutexLock lock(m_lock);
  return m_manager;
}

ZrDatastoreSession* ZrUpdateHandler::session() {
  ZrMutexLock lock(m_lock);
  return m_session;
}

ZrDatastoreSession* ZrUpdateHandler::session(ZrWeakHandle& inUse) {
  ZrMutexLock lock(m_lock);
  inUse = m_sessionAnchor ? m_sessionAnchor->handle() : ZrWeakHandle();
  return m_session;
}
