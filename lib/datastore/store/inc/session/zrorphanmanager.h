#pragma once
// ZrOrphanManager: the background work on orphaned memberships of one
// server-mode local volume. When a pass over a collection's children fills a
// batch, the volume stores an update request (ZrOrphanUpdateRecord) and
// hands it here; the manager runs one ZrOrphanMarkerTask per request, one at
// a time and first in first out, on a one-thread pool of its own
// ("ZrOrphanUpdateManager"), and each task removes its request once it is
// done. start finds the requests stored before (left when the service
// stopped) through a session bound to the volume and queues them too, so no
// request is lost across a restart. The volume manager installs a factory
// that makes one per server volume; the volume creates it at open, starts it
// and stops it at close.
//
// Thread safety: start and stop take the manager's lock (start holds it
// while it reads the stored requests); scheduleOrphanUpdate may be called
// from any thread, also during start, and only queues: a request scheduled
// before start has finished waits until the task group starts. stop waits
// for a running task, so it must not be called while holding a lock of the
// volume.

#include <memory>

#include "localvolume/zrorphanupdatescheduler.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "session/zrdatastoresession.h"

class ZrLocalVolume;
class ZrLogger;
class ZrOrphanUpdateRecord;
class ZrTaskGroup;
class ZrTaskThreadInitializer;
class ZrThreadTaskManager;

class ZrOrphanManager : public ZrOrphanUpdateScheduler {
 public:
  static constexpr wchar_t kPoolName[] = L"ZrOrphanUpdateManager";
  // The agent of the manager's session and the name of its start-up query.
  static constexpr wchar_t kAgentName[] = L"ZrOrphanManager";
  static constexpr wchar_t kQueryName[] = L"ZrOrphanManager";
  // The platform condition reported when the stored requests cannot be read.
  static constexpr wchar_t kFatalCategory[] = L"volume";
  static constexpr wchar_t kRetrievalFailedEvent[] = L"orphan update retrieval failed";

  // Serves volume (not owned); nothing runs until start. The own pool's
  // thread runs the initializer (owned; none by default) before its tasks.
  explicit ZrOrphanManager(ZrLocalVolume& volume, std::unique_ptr<ZrTaskThreadInitializer> initializer = nullptr);
  // stop, then the parts.
  ~ZrOrphanManager() override;
  ZrOrphanManager(const ZrOrphanManager&) = delete;
  ZrOrphanManager& operator=(const ZrOrphanManager&) = delete;

  void start() override ZR_EXCLUDES(m_lock);
  // Stops a running manager: queued tasks are dropped (their requests stay
  // stored for the next start), a running one is waited for.
  void stop() override ZR_EXCLUDES(m_lock);
  void scheduleOrphanUpdate(std::unique_ptr<ZrOrphanUpdateRecord> request) override;

  bool isRunning() ZR_EXCLUDES(m_lock);
  // Waits until every queued task has run, including those they queued in
  // turn; returns at once when the manager is not running.
  void waitUntilIdle();

 private:
  // Reads the stored requests and queues them, last found first.
  void scheduleStoredRequests() ZR_REQUIRES(m_lock);

  ZrLogger* const m_log;
  ZrLocalVolume& m_volume;
  ZrMutex m_lock;
  bool m_running ZR_GUARDED_BY(m_lock) = false;
  ZrDatastoreSession m_session;
  std::unique_ptr<ZrThreadTaskManager> m_pool;
  // Serial, owning its tasks; made with the manager, so requests can be
  // queued before start.
  std::unique_ptr<ZrTaskGroup> m_group;
};
