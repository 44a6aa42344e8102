#pragma once
// ZrServiceUpdateHost: the test service's stand-in for the host the
// client's self-update downloads from (the real one is not part of this
// project). An HTTPS listener on the service's listen address with the
// service's own certificate (the TLS context the connection manager set up
// from the configuration's <ssl> element), served by one thread of its
// own, one request per connection:
//
//   GET /updates/<name>[?<query>]
//
// answers 200 with the file <name> of the update folder (the data folder's
// "updates", made owner-only at start), whatever the query says: the
// version-information file and the signed installers a test puts there.
// A name is a plain file name (letters, digits, '.', '-', '_', not
// starting with '.'), opened without following a link; anything else is
// 404, another method 405, a malformed head 400. A connection that has not
// sent its head within kReadLimit of being accepted (the TLS handshake
// included) is closed unanswered, and so is one whose handshake fails.
// Each answer is logged as one info line on "service.update_host".
//
// Thread safety: start and stop on one thread (the service's main thread);
// port from any thread. Requests are served on the listener's thread.

#include <ace/config-lite.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "zrservicehttplistener.h"

class ZrLogger;
ACE_BEGIN_VERSIONED_NAMESPACE_DECL
class ACE_SSL_SOCK_Stream;
ACE_END_VERSIONED_NAMESPACE_DECL

class ZrServiceUpdateHost {
 public:
  // The path below which the update folder's files are served.
  static constexpr char kPathPrefix[] = "/updates/";
  // The update folder, below the data folder.
  static constexpr char kFolderName[] = "updates";
  static constexpr size_t kMaxHeadBytes = 8 * 1024;
  // From the connection's accept to the head read.
  static constexpr std::chrono::seconds kReadLimit{5};

  ZrServiceUpdateHost();
  // stop.
  ~ZrServiceUpdateHost();
  ZrServiceUpdateHost(const ZrServiceUpdateHost&) = delete;
  ZrServiceUpdateHost& operator=(const ZrServiceUpdateHost&) = delete;

  // Makes (or tightens) the update folder below dataFolder, listens on
  // address and port (0: a free port) and starts the thread. False, with
  // the reason in error, when it cannot; nothing is left running then. Once.
  bool start(const std::string& address, uint16_t port, const std::string& dataFolder, std::string& error);
  // The port listened on; 0 before start.
  uint16_t port() const { return m_listener.port(); }
  // Ends the thread (a request being served is finished first) and closes
  // the listener; once.
  void stop();

 private:
  void serveConnection(ACE_SSL_SOCK_Stream& stream, std::chrono::steady_clock::time_point deadline);

  ZrLogger* const m_log;
  ZrServiceHttpListener m_listener;
  int m_folderFd = -1;
  bool m_started = false;
  bool m_stopped = false;
};
