#include "upload/zrclientfailurereporter.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <typeinfo>
#include <utility>

#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "login/zrloginmanager.h"
#include "session/zrdatastoresession.h"
#include "task/zrtask.h"
#include "task/zrthreadtaskmanager.h"
#include "text/zrunicode.h"
#include "upload/zrcancellablewait.h"
#include "util/zrclock.h"
#include "workspace/zrworkspaceidrepository.h"
#include "workspace/zrworkspaceidrepositorylistener.h"

namespace {
namespace cfr {

ZrClientFailureReporter::Options withDefaults(ZrClientFailureReporter::Options options) {
  if (!options.makeSession) {
    options.makeSession = [] { return std::make_shared<ZrDatastoreSession>(ZrThreadTaskManager::getDefault()); };
  }
  if (!options.userId) options.userId = [] { return ZrLoginManager::instance()->getUserId(); };
  if (options.workspaceIds == nullptr) options.workspaceIds = ZrWorkspaceIdRepository::instance();
  if (options.clock == nullptr) options.clock = &ZrClock::current();
  return options;
}

bool isKnownUserId(int32_t userId) {
  return userId != ZrClientFailureReporter::kNoUserId && userId != ZrClientFailureReporter::kInvalidUserId;
}

// "class " and the class name, as the log line names a reporter.
std::wstring classNameOf(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  const std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  return L"class " + zr::utf8ToWide(name);
}

}  // namespace cfr
}  // namespace

// ---- The starter ----

class ZrClientFailureReporter::Starter : public ZrWorkspaceIdRepositoryListener {
 public:
  // Asks for the user id every kUserIdPollMillis until it is known, then
  // starts the reporter through the starter.
  class WaitUserIdTask : public ZrTask {
   public:
    WaitUserIdTask(Starter& starter, ZrDsId workspaceId)
        : ZrTask(0, ZrThreadTaskManager::getDefault()),
          m_starter(starter),
          m_workspaceId(std::move(workspaceId)),
          m_wait(starter.m_reporter.m_clock) {}
    ~WaitUserIdTask() override {
      m_wait.cancel();
      cancelForDestruction();
    }

    void execute() override {
      while (!m_done) {
        const auto deadline = m_wait.clock().now() + std::chrono::milliseconds(kUserIdPollMillis);
        if (!m_wait.waitUntil(deadline)) return;
        const int32_t userId = m_starter.m_reporter.m_userIdSource();
        if (!cfr::isKnownUserId(userId)) continue;
        m_starter.userIdKnown(m_workspaceId, userId);
        m_done = true;
      }
    }

   private:
    Starter& m_starter;
    const ZrDsId m_workspaceId;
    ZrCancellableWait m_wait;
    bool m_done = false;  // the task's own thread only
  };

  Starter(ZrClientFailureReporter& reporter, ZrWorkspaceIdRepository& repository)
      : m_reporter(reporter), m_repository(repository) {}

  // Leaves the repository, then stops a waiting task (both without the
  // mutex: either may be about to take it).
  ~Starter() override {
    m_repository.removeListener(this);
    std::unique_ptr<WaitUserIdTask> task;
    {
      ZrMutexLock lock(m_lock);
      task = std::move(m_task);
    }
    task.reset();
  }

  void registerWithRepository() { m_repository.addListener(this); }

  void onWorkspaceId(const ZrDsId& workspaceId) override {
    ZrMutexLock lock(m_lock);
    m_workspaceId = workspaceId;
    if (m_ready) tryStartLocked();
  }

  void setReady() {
    ZrMutexLock lock(m_lock);
    m_ready = true;
    tryStartLocked();
  }

  void userIdKnown(const ZrDsId& workspaceId, int32_t userId) {
    ZrMutexLock lock(m_lock);
    startOnceLocked(workspaceId, userId);
  }

 private:
  void tryStartLocked() ZR_REQUIRES(m_lock) {
    if (m_startDone || m_workspaceId.isEmpty()) return;
    const int32_t userId = m_reporter.m_userIdSource();
    if (cfr::isKnownUserId(userId)) {
      startOnceLocked(m_workspaceId, userId);
      return;
    }
    if (m_task) return;  // already waiting
    m_task = std::make_unique<WaitUserIdTask>(*this, m_workspaceId);
    m_task->schedule();
  }

  void startOnceLocked(const ZrDsId& workspaceId, int32_t userId) ZR_REQUIRES(m_lock) {
    if (m_startDone) return;
    m_startDone = true;
    m_reporter.start(workspaceId, userId);
  }

  ZrClientFailureReporter& m_reporter;
  ZrWorkspaceIdRepository& m_repository;
  ZrMutex m_lock;
  bool m_ready ZR_GUARDED_BY(m_lock) = false;
  bool m_startDone ZR_GUARDED_BY(m_lock) = false;
  ZrDsId m_workspaceId ZR_GUARDED_BY(m_lock);
  std::unique_ptr<WaitUserIdTask> m_task ZR_GUARDED_BY(m_lock);
};

// ---- The reporter ----

ZrClientFailureReporter::ZrClientFailureReporter(Options options)
    : m_log(zrGetLogger(L"datastore.client_failure_reporter")),
      m_makeSession(cfr::withDefaults(options).makeSession),
      m_userIdSource(cfr::withDefaults(options).userId),
      m_clock(*cfr::withDefaults(options).clock) {
  ZrWorkspaceIdRepository* repository = cfr::withDefaults(options).workspaceIds;
  m_starter = std::make_unique<Starter>(*this, *repository);
  m_starter->registerWithRepository();
}

ZrClientFailureReporter::~ZrClientFailureReporter() {
  stopSaveDone();
  m_starter.reset();
  ZrClientFailureReporterConfiguratorInterface* configurator = nullptr;
  {
    ZrMutexLock lock(m_lock);
    configurator = m_configurator;
    m_configurator = nullptr;
  }
  if (configurator != nullptr) configurator->removeListener(this);
}

void ZrClientFailureReporter::setConfigurator(ZrClientFailureReporterConfiguratorInterface* configurator) {
  ZrClientFailureReporterConfiguratorInterface* previous = nullptr;
  {
    ZrMutexLock lock(m_lock);
    previous = m_configurator;
    m_configurator = configurator;
  }
  // Outside the mutex: a configuration being delivered holds the
  // configurator's lock and takes ours.
  if (previous != nullptr && previous != configurator) previous->removeListener(this);
  if (configurator != nullptr) configurator->addListener(this);
}

void ZrClientFailureReporter::setSaver(std::shared_ptr<ZrClientFailureReportSaverInterface> saver) {
  ZrMutexLock lock(m_lock);
  m_saver = std::move(saver);
}

void ZrClientFailureReporter::setDeleter(ZrClientFailureReportDeleterInterface* deleter) {
  ZrMutexLock lock(m_lock);
  m_deleter = deleter;
}

void ZrClientFailureReporter::setSummaryReporter(
    std::shared_ptr<ZrClientFailureSummaryReporterInterface> summaryReporter) {
  ZrMutexLock lock(m_lock);
  m_summaryReporter = std::move(summaryReporter);
}

ZrClientFailureReporterConfiguratorInterface* ZrClientFailureReporter::getConfigurator() {
  ZrMutexLock lock(m_lock);
  return m_configurator;
}

std::shared_ptr<ZrClientFailureReportSaverInterface> ZrClientFailureReporter::getSaver() {
  ZrMutexLock lock(m_lock);
  return m_saver;
}

ZrClientFailureReportDeleterInterface* ZrClientFailureReporter::getDeleter() {
  ZrMutexLock lock(m_lock);
  return m_deleter;
}

std::shared_ptr<ZrClientFailureSummaryReporterInterface> ZrClientFailureReporter::getSummaryReporter() {
  ZrMutexLock lock(m_lock);
  return m_summaryReporter;
}

void ZrClientFailureReporter::connect() {
  std::shared_ptr<ZrDatastoreSession> session;
  ZrClientFailureReporterConfiguratorInterface* configurator = nullptr;
  {
    ZrMutexLock lock(m_lock);
    if (!m_session || !m_session->isOpen()) {
      if (!m_session) m_session = m_makeSession();
      ZrAuthToken token;
      token.setRoles(token.getRoles() | kSessionRoleBit);
      m_session->open(token);
    }
    session = m_session;
    configurator = m_configurator;
  }
  if (configurator != nullptr) configurator->start(session);
  m_starter->setReady();
}

void ZrClientFailureReporter::start(const ZrDsId& workspaceId, int32_t userId) {
  ZrMutexLock lock(m_lock);
  m_userId = userId;
  m_started = true;
  if (m_deleter != nullptr) m_deleter->start(m_session, userId);
  if (m_saver) m_saver->start(m_session, workspaceId, userId);
  onStart();
  ZR_LOG(m_log, ZR_LOG_INFO, L"client failure reporter started. " << cfr::classNameOf(typeid(*this)));
}

void ZrClientFailureReporter::saveDone(const ZrClientFailureReportObject* /*report*/, int32_t status,
                                       const std::wstring& description) {
  {
    ZrMutexLock lock(m_lock);
    m_lastSaveStatus = status;
  }
  if (status != 0) {
    ZR_LOG(m_log, ZR_LOG_INFO,
           L"Saving a failure report object failed with error status. " << status << L":" << description);
  } else {
    ZR_LOG(m_log, ZR_LOG_INFO, L"Saving a failure report object succeeded. " << description);
  }
}

bool ZrClientFailureReporter::isStarted() {
  ZrMutexLock lock(m_lock);
  return m_started;
}

int32_t ZrClientFailureReporter::getUserId() {
  ZrMutexLock lock(m_lock);
  return m_userId;
}

int32_t ZrClientFailureReporter::getLastSaveStatus() {
  ZrMutexLock lock(m_lock);
  return m_lastSaveStatus;
}
