#pragma once
// A thread-pool reactor like the process-wide one, run by one test thread
// that masks signals as the event loop's threads do.
// stop() ends the loop and joins the thread, so no callback runs afterwards;
// the destructor stops it.

#include <ace/Reactor.h>
#include <ace/TP_Reactor.h>
#include <ace/Thread.h>

#include <thread>

#include "event/zreventloop.h"

namespace zrtest {

class ReactorThread {
 public:
  ReactorThread() : m_reactor(ZrEventLoop::makeReactorImpl().release(), true) {
    m_thread = std::thread([this] {
      ZrEventLoop::maskReactorThreadSignals();
      m_reactor.owner(ACE_Thread::self());
      m_reactor.run_reactor_event_loop();
    });
  }
  ~ReactorThread() { stop(); }
  ReactorThread(const ReactorThread&) = delete;
  ReactorThread& operator=(const ReactorThread&) = delete;

  void stop() {
    if (!m_thread.joinable()) return;
    m_reactor.end_reactor_event_loop();
    m_thread.join();
  }
  ACE_Reactor* get() { return &m_reactor; }

 private:
  ACE_Reactor m_reactor;
  std::thread m_thread;
};

}  // namespace zrtest
