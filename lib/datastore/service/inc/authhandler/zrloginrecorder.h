#pragma once
// ZrLoginRecorder: on a server whose volume manager is of the proxy type,
// writes every successful login of a peer into the user's login record
// (ZrLoginRecord, at the user's bucket followed by "logins"): per agent and
// host, the first and the latest login time and the number of logins. The
// protocol layer reports each login (recordLogin); the recorder queues the
// update on a serial group of its one-thread pool "ZrLoginRecorder" and
// applies it through its own session, opened with a superuser token (agent
// "ZrLoginRecorder"). Times are whole seconds of ZrClock's wall clock.
//
// On any other kind of server start leaves it idle, and reports are
// dropped without a line, as are reports while it is stopped. A lookup or
// save that fails is logged and the report is lost; a record at the path
// that is not a login record is left as it is. Lines go to
// "datastore.login_recorder".
//
// Thread safety: recordLogin may be called from any thread (the protocol
// manager's pool, under a channel's lock): it only queues a task, under the
// recorder's mutex. All reads and writes of login records run one after
// another on the recorder's thread, so two logins of one user never race
// on the record. start and stop belong to the lifecycle manager's thread;
// flush must not be called from the recorder's own thread.

#include <cstdint>
#include <string>

#include "lifecycle/zrlifecyclelistener.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "session/zrdatastoresession.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"

class ZrLogger;
class ZrVolumeManager;

class ZrLoginRecorder : public ZrLifecycleListener {
 public:
  static constexpr wchar_t kComponentName[] = L"ZrLoginRecorder";
  // The pool's name, and the agent name of the session's token.
  static constexpr wchar_t kPoolName[] = L"ZrLoginRecorder";

  // The process's recorder over the process's volume manager; created on
  // first use, never destroyed.
  static ZrLoginRecorder* instance();

  // A recorder over the volume manager (tests and tools).
  explicit ZrLoginRecorder(ZrVolumeManager& volumeManager);
  // stop.
  ~ZrLoginRecorder() override;

  void initialize() override {}
  // On a proxy-type server: starts the pool (one thread) and the group and
  // opens the session; otherwise logs that it stays idle.
  void start() override ZR_EXCLUDES(m_lock);
  // When running: stops the group (queued reports are dropped), the pool
  // and the session.
  void stop() override ZR_EXCLUDES(m_lock);
  void cleanup() override {}

  // Queues the login of the user from the agent and host when running.
  void recordLogin(int32_t userId, const std::wstring& agentName, const std::wstring& agentHostInfo)
      ZR_EXCLUDES(m_lock);
  bool isRunning() ZR_EXCLUDES(m_lock);
  // Returns once every report queued before the call has been applied (at
  // once when not running).
  void flush();

 private:
  ZrLogger* const m_log;
  ZrVolumeManager& m_volumeManager;
  ZrThreadTaskManager m_pool;
  ZrTaskGroup m_group;
  ZrDatastoreSession m_session;
  ZrMutex m_lock;  // guards m_running and the hand-over of reports to the group
  bool m_running ZR_GUARDED_BY(m_lock) = false;
};
