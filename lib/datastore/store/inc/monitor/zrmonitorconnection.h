#pragma once
// ZrMonitorConnection: the TCP connection of the platform monitor agent to
// the monitoring event server: opened to a host name and port resolved as
// IPv4, written to and closed, each wait bounded by a time limit so that a
// slow or silent server cannot hold the caller for ever. The limits are
// measured on ZrClock::current(): a test clock moved past a deadline ends
// the wait at once.
//
// Resolving the host name uses the system resolver, which has its own
// time-outs. Writes never raise SIGPIPE.
//
// Thread safety: none; one thread uses a connection at a time (the agent's
// sending thread).

#include <cstdint>
#include <string>
#include <string_view>

#include "util/zrclock.h"

class ZrMonitorConnection {
 public:
  ZrMonitorConnection();
  ~ZrMonitorConnection();
  ZrMonitorConnection(const ZrMonitorConnection&) = delete;
  ZrMonitorConnection& operator=(const ZrMonitorConnection&) = delete;

  // Connects to the first IPv4 address of host that accepts within limit
  // (closing an open connection first). False, with lastError set, when
  // none does.
  bool open(const std::string& host, uint16_t port, ZrClock::Duration limit);
  // Writes all bytes within limit. False, with lastError set, when they
  // could not all be written; the connection is then unusable.
  bool sendAll(std::string_view bytes, ZrClock::Duration limit);
  // Whether the server has closed or reset the connection. The server never
  // sends anything; bytes it sends anyway are read and dropped.
  bool peerClosed();
  void close();
  bool isOpen() const { return m_socket >= 0; }
  const std::string& lastError() const { return m_lastError; }

 private:
  enum class Wait { kReady, kTimedOut, kFailed };
  // Waits until the socket reports one of events or the deadline passes.
  Wait waitFor(short events, ZrClock& clock, ZrClock::TimePoint deadline);
  bool connectTo(const void* address, unsigned addressLength, ZrClock& clock, ZrClock::TimePoint deadline);
  void fail(const std::string& what, int error);

  int m_socket = -1;
  // Woken by the clock's alarm when a test clock reaches a deadline.
  int m_wakeFd = -1;
  std::string m_lastError;
};
