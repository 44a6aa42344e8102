#pragma once
// A TCP listener for tests of the platform monitor agent. It binds
// 127.0.0.1 with a port chosen by the system at construction and refuses
// connections until listen() is called; from then on it accepts every
// connection and records what each one sends, in connection order. Reading
// can be paused to play a server that takes nothing. Its small receive
// buffer makes a sender fill up quickly then.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/zrmutex.h"

namespace zrtest {

class TestLineListener {
 public:
  TestLineListener();
  ~TestLineListener();
  TestLineListener(const TestLineListener&) = delete;
  TestLineListener& operator=(const TestLineListener&) = delete;

  uint16_t port() const { return m_port; }
  // Starts accepting connections.
  void listen();
  // Pauses or resumes reading; returns once the listener's thread follows.
  void setReading(bool reading);
  // Waits (at most 10 s) until the bytes received, one string per
  // connection, satisfy the test; true when they do.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& test);
  // The bytes received so far, one string per connection.
  std::vector<std::string> received();

 private:
  void run();
  void wake();

  int m_listenFd = -1;
  int m_wakePipe[2] = {-1, -1};
  uint16_t m_port = 0;
  std::thread m_thread;

  ZrMutex m_mutex;
  std::condition_variable m_changed;
  bool m_stop = false;
  bool m_reading = true;
  // Bumped by the thread each time it looks at m_reading again.
  uint64_t m_rounds = 0;
  std::vector<int> m_connections;  // -1 once closed
  std::vector<std::string> m_received;
};

}  // namespace zrtest
