#include "upload/zrclientfailurereportsaver.h"

#include <utility>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "response/zrdatastoreresponselistener.h"
#include "session/zrdatastoresession.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "task/zrweakhandle.h"
#include "transfer/zrclientfailurereportobject.h"

// Tells the saver listener how one save went, then deletes itself. It holds
// the report until then.
class ZrClientFailureReportSaver::FailureObjectSaveListener : public ZrDatastoreResponseListener {
 public:
  FailureObjectSaveListener(ZrClientFailureReportSaver& saver, ZrClientFailureReportSaverListener* listener,
                            std::wstring description, std::unique_ptr<ZrClientFailureReportObject> report)
      : ZrDatastoreResponseListener(saver.m_group.get()),
        m_saver(saver),
        m_listener(listener),
        m_listenerHandle(listener != nullptr ? listener->saveDoneHandle() : ZrWeakHandle()),
        m_description(std::move(description)),
        m_report(std::move(report)) {}

  ZrClientFailureReportObject& report() { return *m_report; }

  void saveObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) override {
    const auto* saved = dynamic_cast<const ZrClientFailureReportObject*>(object.get());
    if (m_listener != nullptr) {
      m_listenerHandle.runIfAlive([&] { m_listener->saveDone(saved, status, m_description); });
    }
    m_saver.saveCompleted(this);
    // The group this runs on is the saver's, which outlives the listener.
    delete this;
  }

 private:
  ZrClientFailureReportSaver& m_saver;
  ZrClientFailureReportSaverListener* const m_listener;
  // Whether the listener is still there to be told.
  const ZrWeakHandle m_listenerHandle;
  const std::wstring m_description;
  const std::unique_ptr<ZrClientFailureReportObject> m_report;
};

ZrClientFailureReportSaver::ZrClientFailureReportSaver(ZrTaskManager* pool)
    : m_log(zrGetLogger(L"datastore.client_failure_report_saver")),
      m_group(std::make_unique<ZrTaskGroup>(pool != nullptr ? pool : ZrThreadTaskManager::getDefault(), true)) {
  m_group->setName(L"ZrClientFailureReportSaver");
}

ZrClientFailureReportSaver::~ZrClientFailureReportSaver() {
  // No completion runs once the group has stopped.
  m_group->stop();
  std::set<FailureObjectSaveListener*> outstanding;
  {
    ZrMutexLock lock(m_lock);
    outstanding.swap(m_outstanding);
  }
  for (FailureObjectSaveListener* listener : outstanding) delete listener;
}

void ZrClientFailureReportSaver::start(const std::shared_ptr<ZrDatastoreSession>& session, const ZrDsId& workspaceId,
                                       int32_t userId) {
  ZrMutexLock lock(m_lock);
  if (m_started) return;
  m_started = true;
  m_session = session;
  m_workspaceId = workspaceId;
  m_userId = userId;
  m_group->start();
  ZR_LOG(m_log, ZR_LOG_INFO, L"saver started. workspace=" << workspaceId.getPath() << L" user=" << userId);
}

void ZrClientFailureReportSaver::saveObject(std::unique_ptr<ZrClientFailureReportObject> report,
                                            ZrClientFailureReportSaverListener* listener,
                                            const std::wstring& description) {
  if (!report) return;
  ZrMutexLock lock(m_lock);
  if (!m_started || !m_session) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"Ignored saveObject before saver start. " << description);
    return;
  }
  report->setOrigin(m_workspaceId, static_cast<uint32_t>(m_userId));
  auto* saveListener = new FailureObjectSaveListener(*this, listener, description, std::move(report));
  m_outstanding.insert(saveListener);
  // The listener's gate holds the completion until this call has returned.
  m_session->saveObjectAsync(saveListener->report(), saveListener);
}

void ZrClientFailureReportSaver::saveCompleted(FailureObjectSaveListener* listener) {
  ZrMutexLock lock(m_lock);
  m_outstanding.erase(listener);
}

bool ZrClientFailureReportSaver::isStarted() {
  ZrMutexLock lock(m_lock);
  return m_started;
}

size_t ZrClientFailureReportSaver::pendingSaveCount() {
  ZrMutexLock lock(m_lock);
  return m_outstanding.size();
}
