#pragma once
// ZrStopPointManager: enables, triggers and releases stop points. A sync
// engine thread that reaches an enabled stop point (trigger) is reported to
// the test driver and held there until the driver releases it: "Continue"
// lets one held thread of every enabled stop point go on; "Disable" and
// "Reset" disable stop points and let every thread held at them go on, since
// nothing could release them afterwards. Replies and reports go to the
// current peer (the driver's connection) and are dropped while there is
// none.
//
// The process-wide manager (instance) serves the stop-point server; tests
// may make their own.
//
// Thread safety: every member may be called from any thread. Commands and
// reports run on the stop-point server's thread; trigger runs on sync engine
// threads and blocks only them. Locks, outermost first: the enabled lock (the
// stop points; held while enable, disable, continue and the lists send their
// replies) or the triggered lock (the reports not yet sent and the server's
// reactor), then a stop point's own lock, then the peer lock (innermost).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/zrmutex.h"
#include "text/zrunicode.h"

class ACE_Reactor;
class ZrStopPointCommand;
class ZrStopPointPeer;
class ZrStopPointServerTriggerHandler;

class ZrStopPointManager {
 public:
  // The process-wide manager, created on first use; lives to process exit.
  static ZrStopPointManager* instance();

  // Knows every registered stop point; no peer, nothing enabled.
  ZrStopPointManager();
  // Lets every thread held at one of its stop points go on. No thread may
  // be on its way into trigger (held threads count as arrived once
  // heldThreads counts them).
  ~ZrStopPointManager();
  ZrStopPointManager(const ZrStopPointManager&) = delete;
  ZrStopPointManager& operator=(const ZrStopPointManager&) = delete;

  // The peer that receives replies and reports from now on (not owned),
  // replacing any earlier one.
  void setPeer(ZrStopPointPeer* peer);
  // Forgets the peer when it is the current one (a connection that closes).
  void clearPeer(ZrStopPointPeer* peer);
  bool hasPeer();

  // The reactor of the stop-point server, which trigger notifies so that the
  // server's thread reports triggered stop points; null when no server runs
  // (reports are then dropped). Either way pending reports are forgotten.
  void setReactor(ACE_Reactor* reactor);

  // Logs "Stop Point Manager received command: " and the command's text,
  // then carries it out.
  void execute(const ZrStopPointCommand& command);

  // Called by a sync engine thread at a stop point: returns at once when it
  // is not enabled; otherwise reports it and holds the thread until it is
  // released.
  void trigger(const std::wstring& name);

  // The commands.
  void enable(const std::wstring& name);
  // True when the name is a known stop point.
  bool disable(const std::wstring& name);
  void continueAll();
  void reset();
  void listAll();
  void listEnabled();

  // Disables every stop point and lets every held thread go on, without a
  // reply (the server's shutdown).
  void releaseAll();

  // Sends "Stop Point Triggered: " and the name to the peer for every stop
  // point triggered since the last report, in order (on the server's thread).
  void reportTriggered();

  // Every known stop point, in registration order.
  const std::vector<std::wstring>& allStopPoints() const { return m_allStopPoints; }
  // The enabled stop points, in ascending order.
  std::vector<std::wstring> enabledStopPoints();
  // Threads blocked at the stop point and not yet released (0 when it is
  // not enabled). A thread counted here no longer touches the manager.
  size_t heldThreads(const std::wstring& name);
  // Waits until at least count threads are held at the stop point; false
  // when that does not happen within the bound. For tests, which must know a
  // thread is held before they release it.
  bool waitForHeldThreads(const std::wstring& name, size_t count, std::chrono::milliseconds bound);
  // Reports of triggered stop points not yet sent.
  size_t pendingReports();

 private:
  struct StopPoint;
  using StopPointPtr = std::shared_ptr<StopPoint>;
  using StopPointMap = std::map<std::wstring, StopPointPtr, zr::Utf16Less>;

  // Sends one line to the current peer; nothing without one.
  void sendToPeer(const std::wstring& text);
  // Lets the held threads of every stop point go on and empties the map;
  // enabled lock held.
  void removeAllLocked() ZR_REQUIRES(m_enabledLock);
  size_t heldThreadsLocked(const std::wstring& name) ZR_REQUIRES(m_enabledLock);

  ZrMutex m_peerLock ZR_ACQUIRED_AFTER(m_enabledLock, m_triggeredLock);
  ZrStopPointPeer* m_peer ZR_GUARDED_BY(m_peerLock) = nullptr;
  const std::vector<std::wstring> m_allStopPoints;
  const std::unique_ptr<ZrStopPointServerTriggerHandler> m_triggerHandler;

  ZrMutex m_enabledLock;
  StopPointMap m_enabled ZR_GUARDED_BY(m_enabledLock);
  // Signalled whenever a thread is held at a stop point; bound to m_enabledLock.
  std::condition_variable m_heldChanged;

  ZrMutex m_triggeredLock;
  std::vector<std::wstring> m_triggered ZR_GUARDED_BY(m_triggeredLock);
  ACE_Reactor* m_reactor ZR_GUARDED_BY(m_triggeredLock) = nullptr;
  // A notification is on its way to the reactor; reports added meanwhile
  // ride on it.
  bool m_notifyPending ZR_GUARDED_BY(m_triggeredLock) = false;
};
