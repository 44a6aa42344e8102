#pragma once
// ZrWipeManager: carries out remote wipes of this device. Once started with
// the device's (workspace's) DsId it keeps a live query ("fs-wipe-requests")
// on the members of the device's "data_wipe" vector under the logged-in
// user's working DsId. A ZrWipeRequest that arrives there is checked; an
// accepted one disables the saved login, is marked received (status 1),
// every registered handler's wipe runs in registration order, and the
// request is marked completed (status 2) with its completion time in
// seconds; each change is saved through the manager's session, so that the
// service learns of it. Once the wipe is over a "data-wiped" event
// (ZrDataWipedEvent) asks the application to delete all its data at its
// next start.
//
// Only the owner can wipe a device: a request is refused (logged at error,
// counted, nothing run and nothing written) unless its target
// (getTargetDsId) is this device and its "requester_id" is the logged-in
// user, whose bucket holds the device. A request is also ignored while a
// wipe has started: once a wipe starts the manager wipes nothing else for
// the rest of its life. A handler that throws is logged and counted as one
// failure of the request; the handlers after it still run.
//
// Status reports: after the request is marked received and again when it
// is completed, a report goes to the client-services end point given to
// start: POST https://host[:port]/wipe-status?s=<R|C|S>[&t=<seconds>]
// &p=<bucket>:<unique part>&r=<files removed>&f=<failures>, with the
// request's authentication key as the form body "k=<key>" (never in the
// address, never logged). The server's certificate is verified against the
// CA file (setCaFile, else the one of ZrCURLLifecycle, else the system's
// store); http is used only where ZrCURLLifecycle allows plain http and no
// CA file was set. A report that could not be delivered (no connection, or
// the answer 500 or 503) is sent again kRetryDelay later on the project's
// clock, as long as the manager lives; at most two reports wait at a time.
// A server that cannot be trusted ends the report. The wipe waits for the
// first attempt of each of its reports, not for their retries, before it
// asks for the data to be deleted.
//
// The sync engine's start waits for the first look at pending requests
// (waitForInitialCheck): the query's first complete result, or its failure,
// ends the wait, and so does the bound, on the project's clock; a wait
// after stop, or when start opened no query, returns at once.
//
// Logs go to "datastore.wipe_manager".
//
// Thread safety: handleWipeRequest runs on the query listener's group, the
// wipe on the manager's serial wipe group, the reports on its serial status
// group, updateStatus on the handlers' threads. The request mutex guards
// the current request and is released around each handler's wipe; the flag
// mutex guards the wiping flag and the counts and is always taken last; the
// end-point mutex guards the address and the CA file and is never held with
// another. setCaFile, start and stop belong to the owner.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "util/zrdeadlinesignal.h"
#include "wipe/zrwipestatusreporter.h"
#include "wipe/zrwipestatusupdater.h"

class ZrCountdown;
class ZrDatastoreObject;
class ZrDatastoreSession;
class ZrDueTaskTimer;
class ZrLoginManager;
class ZrQuery;
class ZrTaskGroup;
class ZrTaskManager;
class ZrVolume;
class ZrWipeRequest;
class ZrWipeRequestHandler;
class ZrWipeRequestsListener;
class ZrWipeStatusUpdateTask;

class ZrWipeManager : public ZrWipeStatusUpdater {
 public:
  // The longest waitForInitialCheck waits by default.
  static constexpr std::chrono::milliseconds kInitialCheckLimit{60'000};
  // How long a report that could not be delivered waits before it is sent
  // again.
  static constexpr std::chrono::seconds kRetryDelay{120};
  // More reports than this waiting (queued, running or due later) and no
  // other is added.
  static constexpr size_t kMaxWaitingReports = 1;

  // The process's manager over the process's login manager, volumes and
  // default pool, made on first use and kept to process exit.
  static ZrWipeManager* instance();

  // The session is bound to the volume (routed by the process's volume
  // manager when null) and opened with a superuser "wipe-manager" token;
  // the listener, the wipe group and the status group run on the task
  // manager (the default pool when null). The login manager (not owned) says who owns the device.
  explicit ZrWipeManager(ZrLoginManager& logins, ZrVolume* volume = nullptr, ZrTaskManager* taskManager = nullptr);
  // stop, then drops the reports still waiting (their retries end with the
  // manager), then the members.
  ~ZrWipeManager() override;
  ZrWipeManager(const ZrWipeManager&) = delete;
  ZrWipeManager& operator=(const ZrWipeManager&) = delete;

  // Appends a handler (not owned); before start.
  void addWipeRequestHandler(ZrWipeRequestHandler* handler);
  void addHandler(ZrWipeRequestHandler* handler) { addWipeRequestHandler(handler); }
  // The PEM file (UTF-8 path) of the CAs the status reports trust; empty
  // for ZrCURLLifecycle's. Before a wipe starts.
  void setCaFile(std::string utf8Path) ZR_EXCLUDES(m_endpointMutex);
  // Opens the wipe-request query for the device (replacing an earlier one)
  // and keeps the client-services end point (host name, and port, empty for
  // the scheme's) for the status reports. Without a logged-in user the
  // query is not opened (logged). Without a host name no report is sent.
  void start(const ZrDsId& workspaceId, std::wstring host, std::wstring port) ZR_EXCLUDES(m_endpointMutex);
  // Without an end point: the wipe sends no report.
  void start(const ZrDsId& workspaceId) ZR_EXCLUDES(m_endpointMutex) { start(workspaceId, {}, {}); }
  // Closes the query and waits for a wipe that was posted or runs.
  void stop();

  // A request the query reported (any object; owned by the call).
  void handleWipeRequest(std::unique_ptr<ZrDatastoreObject> object) ZR_EXCLUDES(m_requestMutex, m_flagMutex);
  // Counts from the handlers: files removed, failures to add and to take
  // back; saved into the current request.
  void updateStatus(int32_t filesRemoved, int32_t failuresAdded, int32_t failuresTakenBack) override
      ZR_EXCLUDES(m_requestMutex);

  // Waits until the query opened by start has delivered its first complete
  // result or failed (true), or until limit has passed on the project's
  // clock (false, logged).
  bool waitForInitialCheck(std::chrono::milliseconds limit = kInitialCheckLimit) ZR_EXCLUDES(m_checkMutex);
  bool isWiping() ZR_EXCLUDES(m_flagMutex);
  // Requests refused as not the owner's for this device.
  int32_t getRefusedCount() ZR_EXCLUDES(m_flagMutex);
  // Blocks until a wipe that was posted has run (at once when none was).
  void waitForWipe();
  // Blocks until the reports queued so far have been tried (retries still
  // waiting for their time are not waited for).
  void waitForStatusReports();

 private:
  class PerformWipeTask;
  friend class ZrWipeRequestsListener;
  friend class ZrWipeStatusUpdateTask;

  // The query's first look is over (its result came, or it failed).
  void initialCheckDone() ZR_EXCLUDES(m_checkMutex);
  // No query is looking any more: the waiters go on.
  void releaseInitialCheck() ZR_EXCLUDES(m_checkMutex);

  // The wipe of the current request, on the wipe group.
  void performWipe() ZR_EXCLUDES(m_requestMutex);
  // Whether this device's owner asked to wipe this device; logs a refusal.
  bool isOwnersRequestForThisDevice(const ZrWipeRequest& request);
  void saveRequest(const wchar_t* failure) ZR_REQUIRES(m_requestMutex);
  // Calls the handler's wipe; a throw is logged and counted as a failure.
  // Called with the request mutex released (the analysis cannot see the
  // release inside the handler walk, so it is not annotated).
  void runHandler(size_t index, const ZrDsId& device);

  // Sets up the reporter for the end point's scheme and CA file.
  void initCurl() ZR_EXCLUDES(m_endpointMutex);
  // Sends one report of the current request: true when it is done with
  // (delivered, or not worth sending again), false to send it again later.
  bool postStatus() ZR_EXCLUDES(m_requestMutex, m_endpointMutex);
  // Queues a report after the delay, unless more than kMaxWaitingReports
  // wait already. Returns what its first attempt will signal, or null when
  // none was queued.
  std::shared_ptr<ZrCountdown> addStatusUpdateTask(std::chrono::seconds delay);
  // Whether the reports may use plain http: no CA file of ours and
  // ZrCURLLifecycle allows it.
  bool plainHttpAllowed() ZR_EXCLUDES(m_endpointMutex);

  ZrLoginManager& m_logins;
  ZrTaskManager* const m_taskManager;
  std::unique_ptr<ZrTaskGroup> m_wipeGroup;
  std::unique_ptr<ZrTaskGroup> m_statusGroup;
  // Brings retried reports to the status group on the project's clock.
  std::unique_ptr<ZrDueTaskTimer> m_retryTimer;
  std::unique_ptr<ZrDatastoreSession> m_session;
  std::unique_ptr<ZrQuery> m_query;
  std::unique_ptr<ZrWipeRequestsListener> m_listener;
  std::vector<ZrWipeRequestHandler*> m_handlers;
  // Set by start before the query opens; read by the callbacks after.
  ZrDsId m_workspaceId;

  ZrMutex m_requestMutex;
  std::unique_ptr<ZrWipeRequest> m_current ZR_GUARDED_BY(m_requestMutex);

  // The first look of the current query: set by start when it opens one,
  // notified by the query's first complete result or failure, and by stop.
  ZrMutex m_checkMutex;
  std::shared_ptr<ZrDeadlineSignal> m_initialCheck ZR_GUARDED_BY(m_checkMutex);
  ZrMutex m_flagMutex;
  bool m_wiping ZR_GUARDED_BY(m_flagMutex) = false;
  int32_t m_refused ZR_GUARDED_BY(m_flagMutex) = 0;

  ZrMutex m_endpointMutex;
  std::string m_caFile ZR_GUARDED_BY(m_endpointMutex);
  std::wstring m_host ZR_GUARDED_BY(m_endpointMutex);
  std::wstring m_port ZR_GUARDED_BY(m_endpointMutex);
  // Set up on the wipe group, then used by the status group alone.
  ZrWipeStatusReporter m_reporter;
};
