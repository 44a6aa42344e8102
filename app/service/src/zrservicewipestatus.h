#pragma once
// ZrServiceWipeStatus: the test service's end of the wipe status reports a
// device sends while and after it wipes itself on its owner's request. An
// HTTPS listener on the service's listen address, with the service's own
// certificate (the TLS context the connection manager set up from the
// configuration's <ssl> element), served by one thread of its own, one
// request per connection:
//
//   POST /wipe-status?s=<R|C|S>[&t=<seconds>]&p=<bucket>:<unique>&r=<n>&f=<n>
//   Content-Type: application/x-www-form-urlencoded
//
//   k=<the request's authentication key, percent-encoded UTF-8>
//
// s is the request's status (R received, C completed, S any other), t the
// time it completed (signed seconds since 1970), p the request's datastore
// id as its bucket and unique part, r and f the files removed and the
// failures (unsigned decimals). The key travels in the body only: a query
// naming k, like any unknown, repeated or missing parameter, is malformed.
//
// Answers: 201 when taken; 400 for a malformed request (a bad or missing
// parameter or key, another method or path, a head over kMaxHeadBytes or a
// body over kMaxBodyBytes); 404 when p names no wipe request; 403 when the
// request's stored "authentication_key" is empty or is not the key sent
// (compared in constant time); 503 when the datastore cannot be read, 500
// on any other trouble. A connection that has not sent its whole request
// within kReadLimit of being accepted (the TLS handshake included) is
// closed unanswered, and so is one whose handshake fails. A client that
// asks to be told to go on ("Expect: 100-continue") is told so once its
// head is accepted; one refused before its body was read may still send
// (the bytes are dropped) until it closes or the read limit ends, so that
// it reads the answer rather than a reset connection.
//
// The request record is a client's: of it only its type and key are read.
// A taken report is logged as one info line on "service.wipe_status" (s, t,
// p, r and f) and kept as the request's last report (lastReport). The key
// and the body are never logged; a refusal is logged with its reason, and
// with p only once p has been read as a datastore id.
//
// Thread safety: start and stop on one thread (the service's main thread);
// lastReport and port from any thread. Requests are served on the
// listener's thread.

#include <ace/config-lite.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "dsid/zrdsid.h"
#include "platform/zrmutex.h"
#include "zrservicehttplistener.h"

class ZrDatastoreSession;
class ZrLogger;
ACE_BEGIN_VERSIONED_NAMESPACE_DECL
class ACE_SSL_SOCK_Stream;
ACE_END_VERSIONED_NAMESPACE_DECL

class ZrServiceWipeStatus {
 public:
  // The path of the reports.
  static constexpr char kPath[] = "/wipe-status";
  // The request line and headers, their blank line included.
  static constexpr size_t kMaxHeadBytes = 8 * 1024;
  static constexpr size_t kMaxBodyBytes = 4 * 1024;
  // From the connection's accept to the whole request read.
  static constexpr std::chrono::seconds kReadLimit{5};
  // The agent name of the listener's datastore session.
  static constexpr wchar_t kAgentName[] = L"nimbulark-service wipe status";

  // What a taken report said.
  struct Report {
    char status = 'S';
    std::optional<int64_t> timeCompleted;
    uint32_t filesRemoved = 0;
    uint32_t failures = 0;
  };

  ZrServiceWipeStatus();
  // stop.
  ~ZrServiceWipeStatus();
  ZrServiceWipeStatus(const ZrServiceWipeStatus&) = delete;
  ZrServiceWipeStatus& operator=(const ZrServiceWipeStatus&) = delete;

  // Opens the datastore session and listens on address and port (0: a free
  // port), then starts the thread. False, with the reason in error, when it
  // cannot; nothing is left running then. Once.
  bool start(const std::string& address, uint16_t port, std::string& error);
  // The port listened on; 0 before start.
  uint16_t port() const { return m_listener.port(); }
  // Ends the thread (a request being served is finished first), closes the
  // listener and the session; once.
  void stop();

  // The last report taken for the request; none before one.
  std::optional<Report> lastReport(const ZrDsId& request) const;

 private:
  // One accepted connection: reads its request within the deadline,
  // answers it unless it was cut short.
  void serveConnection(ACE_SSL_SOCK_Stream& stream, std::chrono::steady_clock::time_point deadline);
  // The status answering a well-formed report of the request (key: the
  // key's bytes as sent); a taken one is recorded and logged.
  int answer(const ZrDsId& request, const std::wstring& p, const Report& report, const std::string& key);

  ZrLogger* const m_log;
  std::unique_ptr<ZrDatastoreSession> m_session;
  ZrServiceHttpListener m_listener;
  bool m_started = false;
  bool m_stopped = false;

  mutable ZrMutex m_reportsLock;
  std::map<std::wstring, Report> m_reports ZR_GUARDED_BY(m_reportsLock);
};
