#pragma once
// ZrStopPointServer: the TCP server through which a test driver enables and
// releases stop points (see ZrStopPointManager). It exists only when the
// core configuration has a "stop_point_processing" element: the datastore
// calls startIfConfigured once it has read its configuration. The server
// runs its own reactor on the single thread of its own pool,
// "ZrStopPointServer", listening on 127.0.0.1 port 20102; every socket read
// and write of the stop points happens on that thread.
//
// One server runs at a time: the process-wide manager reports triggered
// stop points to the reactor of the server that opened last.
//
// Destroying the server ends its loop, closes its connections and lets
// every thread still held at a stop point go on, so that shutting the
// client down never waits for a driver.
//
// Thread safety: instance, destroyInstance and startIfConfigured may be
// called from any thread; start and waitUntilListening too. Destroy a
// server from a thread other than its own.

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/zrmutex.h"
#include "task/zrcountdown.h"

class ACE_Reactor;
class ZrConfigElement;
class ZrTaskGroup;
class ZrThreadTaskManager;

class ZrStopPointServer {
 public:
  static constexpr uint16_t kDefaultPort = 20102;

  // Sets the stop-point processing flag from the configuration's root
  // element (on exactly when it has a child "stop_point_processing") and,
  // when on, creates the process-wide server and starts it (once, however
  // often this is called). True when the server was started or already
  // runs.
  static bool startIfConfigured(ZrConfigElement* root);

  // The process-wide server, created on first use; null when it cannot be
  // created. Destroyed at process exit.
  static ZrStopPointServer* instance();
  // The process-wide server when it has been created, else null.
  static ZrStopPointServer* existingInstance();
  // Destroys the process-wide server, if any.
  static void destroyInstance();
  // The port of a process-wide server created from now on (tests; 0 picks a
  // free port).
  static void setInstancePort(uint16_t port);

  // A server of its own, on the port (0 picks a free port); its pool and
  // task group run at once, its loop after start.
  explicit ZrStopPointServer(uint16_t port = kDefaultPort);
  ~ZrStopPointServer();
  ZrStopPointServer(const ZrStopPointServer&) = delete;
  ZrStopPointServer& operator=(const ZrStopPointServer&) = delete;

  // Logs "Start ZrStopPointServer" and queues the server loop on the
  // server's thread. Later calls do nothing.
  void start();
  bool isStarted();
  // After start: blocks until the loop listens or has given up; the port it
  // listens on, or 0 when the port could not be opened.
  uint16_t waitUntilListening();

  // The loop (on the server's thread): listens until the server is
  // destroyed. 0 when it ended normally, -1 when the port could not be
  // opened.
  static int serve(ZrStopPointServer* server);

 private:
  int runLoop();

  const uint16_t m_port;
  std::unique_ptr<ZrThreadTaskManager> m_pool;
  std::unique_ptr<ZrTaskGroup> m_group;

  ZrMutex m_startLock;
  bool m_started ZR_GUARDED_BY(m_startLock) = false;

  // Set by the destructor; the loop ends when it finds it set.
  std::atomic<bool> m_stopping{false};
  // The loop's reactor while it runs, for the destructor to wake it.
  ZrMutex m_reactorLock;
  ACE_Reactor* m_reactor ZR_GUARDED_BY(m_reactorLock) = nullptr;

  // Counted down once the loop listens or gave up.
  ZrCountdown m_opened{1};
  std::atomic<uint16_t> m_listeningPort{0};
};
