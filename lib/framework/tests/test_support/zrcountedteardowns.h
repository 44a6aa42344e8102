#pragma once
// A teardown queue for tests: installed while it lives, it tears each
// connection down at once on the thread that queues it and counts them, so
// that a test can wait until a given number of connections are gone. Any
// thread may queue and wait.

#include <chrono>
#include <condition_variable>

#include "platform/zrmutex.h"
#include "protocol/zrconnection.h"

namespace zrtest {

class CountedTeardowns : public ZrConnectionTeardownQueue {
 public:
  explicit CountedTeardowns(std::chrono::milliseconds bound) : m_bound(bound) {
    ZrConnection::installTeardownQueue(this);
  }
  ~CountedTeardowns() override { ZrConnection::installTeardownQueue(nullptr); }
  CountedTeardowns(const CountedTeardowns&) = delete;
  CountedTeardowns& operator=(const CountedTeardowns&) = delete;

  void queueTeardown(ZrConnection* connection) override {
    connection->tearDown();
    ZrMutexLock lock(m_mutex);
    ++m_count;
    m_changed.notify_all();
  }
  // True once count connections were torn down; false when the bound passed.
  bool waitFor(int count) {
    ZrMutexLock lock(m_mutex);
    return m_changed.wait_for(lock.unique(), m_bound, [&] { return m_count >= count; });
  }

 private:
  const std::chrono::milliseconds m_bound;
  ZrMutex m_mutex;
  std::condition_variable m_changed;
  int m_count = 0;
};

}  // namespace zrtest
