#pragma once
// ZrWipeManager: carries out remote wipes of this device. Once started with
// the device's (workspace's) DsId it keeps a live query ("fs-wipe-requests")
// on the members of the device's "data_wipe" vector under the logged-in
// user's working DsId. A ZrWipeRequest that arrives there is checked; an
// accepted one is marked received (status 1), every registered handler's
// wipe runs in registration order, and the request is marked completed
// (status 2) with its completion time in seconds; each change is saved
// through the manager's session, so that the service learns of it.
//
// Only the owner can wipe a device: a request is refused (logged at error,
// counted, nothing run and nothing written) unless its target
// (getTargetDsId) is this device and its "requester_id" is the logged-in
// user, whose bucket holds the device. A request is also ignored while a
// wipe has started: once a wipe starts the manager wipes nothing else for
// the rest of its life.
//
// The sync engine's start waits for the first look at pending requests
// (waitForInitialCheck): the query's first complete result, or its failure,
// ends the wait, and so does the bound, on the project's clock; a wait
// after stop, or when start opened no query, returns at once.
//
// Logs go to "datastore.wipe_manager".
//
// Thread safety: handleWipeRequest runs on the query listener's group, the
// wipe on the manager's serial wipe group, updateStatus on the handlers'
// threads. The request mutex guards the current request and is released
// around each handler's wipe; the flag mutex guards the wiping flag and the
// counts and is always taken last. start and stop belong to the owner.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsid/zrdsid.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "util/zrdeadlinesignal.h"
#include "wipe/zrwipestatusupdater.h"

class ZrDatastoreObject;
class ZrDatastoreSession;
class ZrLoginManager;
class ZrQuery;
class ZrTaskGroup;
class ZrTaskManager;
class ZrVolume;
class ZrWipeRequest;
class ZrWipeRequestHandler;
class ZrWipeRequestsListener;

class ZrWipeManager : public ZrWipeStatusUpdater {
 public:
  // The longest waitForInitialCheck waits by default.
  static constexpr std::chrono::milliseconds kInitialCheckLimit{60'000};

  // The session is bound to the volume (routed by the process's volume
  // manager when null) and opened with a superuser "wipe-manager" token;
  // the listener and the wipe group run on the task manager (the default
  // pool when null). The login manager (not owned) says who owns the device.
  explicit ZrWipeManager(ZrLoginManager& logins, ZrVolume* volume = nullptr, ZrTaskManager* taskManager = nullptr);
  // stop, then the members.
  ~ZrWipeManager() override;
  ZrWipeManager(const ZrWipeManager&) = delete;
  ZrWipeManager& operator=(const ZrWipeManager&) = delete;

  // Appends a handler (not owned); before start.
  void addWipeRequestHandler(ZrWipeRequestHandler* handler);
  // Opens the wipe-request query for the device (replacing an earlier one).
  // Without a logged-in user the query is not opened (logged).
  void start(const ZrDsId& workspaceId);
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

 private:
  class PerformWipeTask;
  friend class ZrWipeRequestsListener;

  // The query's first look is over (its result came, or it failed).
  void initialCheckDone() ZR_EXCLUDES(m_checkMutex);
  // No query is looking any more: the waiters go on.
  void releaseInitialCheck() ZR_EXCLUDES(m_checkMutex);

  // The wipe of the current request, on the wipe group.
  void performWipe() ZR_EXCLUDES(m_requestMutex);
  // Whether this device's owner asked to wipe this device; logs a refusal.
  bool isOwnersRequestForThisDevice(const ZrWipeRequest& request);
  void saveRequest(const wchar_t* failure) ZR_REQUIRES(m_requestMutex);

  ZrLoginManager& m_logins;
  ZrTaskManager* const m_taskManager;
  std::unique_ptr<ZrTaskGroup> m_wipeGroup;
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
};
