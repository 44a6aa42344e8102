#pragma once
// ZrClientFailureReporter: the base of the client's failure reporters. A
// reporter is wired by its owner (the sync manager, the file cache manager)
// to the shared configurator, saver, deleter and summary reporter, and
// starts once both this computer's workspace id and the user id are known
// and connect has run:
//  - the Starter registers with the workspace-id repository and keeps the
//    id when it is told it;
//  - connect opens the reporter's own session (a fresh token with the
//    superuser role bit), starts the configurator with it and marks the
//    starter ready;
//  - whenever the starter is ready and has the workspace id it asks the
//    login manager for the user id: a known one (not 0, not -1) starts the
//    reporter at once, else a task on the default pool asks again every
//    100 ms of the clock until it is known.
// start keeps the user id, starts the deleter and the saver (the first
// reporter to start them wins), calls onStart and logs the reporter's class.
//
// The reporter registers with the configurator when given one and leaves it
// again when destroyed.
//
// Thread safety: every operation may be called from any thread. The
// reporter's mutex guards its parts and state; the starter's own mutex is
// taken before the reporter's, never after. Destroy a reporter from a
// thread that is not running one of its callbacks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "upload/zrclientfailurereporterinterfaces.h"

class ZrClock;
class ZrDatastoreSession;
class ZrLogger;
class ZrTaskManager;
class ZrWorkspaceIdRepository;

class ZrClientFailureReporter : public ZrClientFailureReporterInterface,
                                public ZrClientFailureReporterConfigListener,
                                public ZrClientFailureReportSaverListener {
 public:
  // A user id the login manager gives while no user is known.
  static constexpr int32_t kNoUserId = 0;
  static constexpr int32_t kInvalidUserId = -1;
  // The token role bit of the reporter's session (superuser).
  static constexpr int32_t kSessionRoleBit = 4;
  // How often the user id is asked for again while it is not known.
  static constexpr int64_t kUserIdPollMillis = 100;

  // What a reporter works with; every member has a default.
  struct Options {
    // Makes the reporter's session, its callbacks on the default pool.
    // Default: a session routed by the process's volume manager.
    std::function<std::shared_ptr<ZrDatastoreSession>()> makeSession;
    // The logged-in user's id. Default: the login manager's.
    std::function<int32_t()> userId;
    // Default: the process's repository.
    ZrWorkspaceIdRepository* workspaceIds = nullptr;
    // Default: the clock current at construction.
    ZrClock* clock = nullptr;
  };

  explicit ZrClientFailureReporter(Options options);
  ZrClientFailureReporter(const ZrClientFailureReporter&) = delete;
  ZrClientFailureReporter& operator=(const ZrClientFailureReporter&) = delete;
  // Leaves the workspace-id repository and the configurator first.
  ~ZrClientFailureReporter() override;

  // ---- Wiring ----
  void setConfigurator(ZrClientFailureReporterConfiguratorInterface* configurator) override ZR_EXCLUDES(m_lock);
  void setSaver(std::shared_ptr<ZrClientFailureReportSaverInterface> saver) override ZR_EXCLUDES(m_lock);
  void setDeleter(ZrClientFailureReportDeleterInterface* deleter) override ZR_EXCLUDES(m_lock);
  void setSummaryReporter(std::shared_ptr<ZrClientFailureSummaryReporterInterface> summaryReporter) override
      ZR_EXCLUDES(m_lock);
  ZrClientFailureReporterConfiguratorInterface* getConfigurator() override ZR_EXCLUDES(m_lock);
  std::shared_ptr<ZrClientFailureReportSaverInterface> getSaver() override ZR_EXCLUDES(m_lock);
  ZrClientFailureReportDeleterInterface* getDeleter() override ZR_EXCLUDES(m_lock);
  std::shared_ptr<ZrClientFailureSummaryReporterInterface> getSummaryReporter() override ZR_EXCLUDES(m_lock);
  void onStart() override {}

  // ---- Start-up ----
  // The owner connected to the service (see the file comment).
  void connect() ZR_EXCLUDES(m_lock);
  // Keeps the user id, starts the deleter and the saver, calls onStart.
  void start(const ZrDsId& workspaceId, int32_t userId) ZR_EXCLUDES(m_lock);

  // Logs how a report's save went and keeps the status.
  void saveDone(const ZrClientFailureReportObject* report, int32_t status, const std::wstring& description) override
      ZR_EXCLUDES(m_lock);

  // ---- State ----
  bool isStarted() ZR_EXCLUDES(m_lock);
  int32_t getUserId() ZR_EXCLUDES(m_lock);
  int32_t getLastSaveStatus() ZR_EXCLUDES(m_lock);

 protected:
  ZrClock& clock() const { return m_clock; }
  ZrLogger* log() const { return m_log; }

 private:
  class Starter;

  ZrLogger* const m_log;
  const std::function<std::shared_ptr<ZrDatastoreSession>()> m_makeSession;
  const std::function<int32_t()> m_userIdSource;
  ZrClock& m_clock;

  ZrMutex m_lock;
  ZrClientFailureReporterConfiguratorInterface* m_configurator ZR_GUARDED_BY(m_lock) = nullptr;
  std::shared_ptr<ZrClientFailureReportSaverInterface> m_saver ZR_GUARDED_BY(m_lock);
  ZrClientFailureReportDeleterInterface* m_deleter ZR_GUARDED_BY(m_lock) = nullptr;
  std::shared_ptr<ZrClientFailureSummaryReporterInterface> m_summaryReporter ZR_GUARDED_BY(m_lock);
  std::shared_ptr<ZrDatastoreSession> m_session ZR_GUARDED_BY(m_lock);
  int32_t m_userId ZR_GUARDED_BY(m_lock) = kNoUserId;
  bool m_started ZR_GUARDED_BY(m_lock) = false;
  int32_t m_lastSaveStatus ZR_GUARDED_BY(m_lock) = 0;

  // Last: it registers with the repository once the reporter is built, and
  // leaves it first.
  std::unique_ptr<Starter> m_starter;
};
