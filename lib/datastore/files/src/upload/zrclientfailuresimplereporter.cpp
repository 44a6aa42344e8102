#include "upload/zrclientfailuresimplereporter.h"

#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "response/zrdatastoreresponselistener.h"
#include "session/zrdatastoresession.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "transfer/zrclientfailurereportobject.h"
#include "workspace/zrworkspaceidrepository.h"

// Logs how one save went under the reporter's name, then deletes itself and
// the report.
class ZrClientFailureSimpleReporter::ZrDsResultListener : public ZrDatastoreResponseListener {
 public:
  ZrDsResultListener(ZrClientFailureSimpleReporter& reporter, std::unique_ptr<ZrClientFailureReportObject> report)
      : ZrDatastoreResponseListener(reporter.m_group.get()), m_reporter(reporter), m_report(std::move(report)) {}

  ZrClientFailureReportObject& report() { return *m_report; }

  void saveObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) override {
    // The saved object names where the report was stored.
    const std::wstring path = (object ? object->getDsId() : m_report->getDsId()).getPath();
    if (status != 0) {
      ZR_LOG_LOC(m_reporter.m_log, ZR_LOG_ERROR,
                 m_reporter.m_name << L" - Error occured while saving failure object. dsid = " << path << L", status = "
                                   << status);
    } else {
      ZR_LOG(m_reporter.m_log, ZR_LOG_DEBUG2, m_reporter.m_name << L" - Saved failure object. dsid = " << path);
    }
    m_reporter.saveCompleted(this);
    // The group this runs on is the reporter's, which outlives the listener.
    delete this;
  }

 private:
  ZrClientFailureSimpleReporter& m_reporter;
  const std::unique_ptr<ZrClientFailureReportObject> m_report;
};

ZrClientFailureSimpleReporter::ZrClientFailureSimpleReporter(std::wstring name, ZrWorkspaceIdRepository* repository)
    : m_log(zrGetLogger(L"datastore.client_failure_simple_reporter")),
      m_name(std::move(name)),
      m_repository(repository != nullptr ? *repository : *ZrWorkspaceIdRepository::instance()),
      m_group(std::make_unique<ZrTaskGroup>(ZrThreadTaskManager::getDefault(), true)) {
  m_group->setName(L"ZrClientFailureSimpleReporter " + m_name);
  m_group->start();
  m_repository.addListener(this);
}

ZrClientFailureSimpleReporter::~ZrClientFailureSimpleReporter() {
  m_repository.removeListener(this);
  m_group->stop();
  std::set<ZrDsResultListener*> outstanding;
  {
    ZrMutexLock lock(m_lock);
    outstanding.swap(m_outstanding);
  }
  for (ZrDsResultListener* listener : outstanding) delete listener;
}

void ZrClientFailureSimpleReporter::onWorkspaceId(const ZrDsId& workspaceId) {
  ZrMutexLock lock(m_lock);
  m_workspaceId = workspaceId;
  m_bucketId = ZrDsId::findBucketId(workspaceId);
}

void ZrClientFailureSimpleReporter::report(ZrDatastoreSession& session,
                                           std::unique_ptr<ZrClientFailureReportObject> report) {
  if (!report) return;
  ZrMutexLock lock(m_lock);
  report->setOrigin(m_workspaceId, static_cast<uint32_t>(m_bucketId));
  auto* listener = new ZrDsResultListener(*this, std::move(report));
  m_outstanding.insert(listener);
  session.saveObjectAsync(listener->report(), listener);
}

void ZrClientFailureSimpleReporter::saveCompleted(ZrDsResultListener* listener) {
  ZrMutexLock lock(m_lock);
  m_outstanding.erase(listener);
}

int32_t ZrClientFailureSimpleReporter::getBucketId() {
  ZrMutexLock lock(m_lock);
  return m_bucketId;
}

size_t ZrClientFailureSimpleReporter::pendingSaveCount() {
  ZrMutexLock lock(m_lock);
  return m_outstanding.size();
}
