#pragma once
// ZrSearchClusterEndpoint: the HTTP face of the search cluster stand-in, on
// 127.0.0.1 only, plain HTTP/1.1 as the cluster speaks it:
//
//   POST /<alias>/<type>/_search      (GET with a body is taken alike)
//   Content-Type: application/json
//   Content-Length: <n>
//
//   <the request body, ZrSearchClusterQuery>
//
// answered with ZrSearchClusterIndex's answer as application/json. An index
// other than the alias is answered 404 (IndexMissingException); a search
// without a type, another path or method, a query string, a body without
// Content-Length (or chunked), a head over kMaxHeadBytes and a body over
// kMaxBodyBytes are answered 400 (413 for the body) with the cluster's
// error form, and the connection is closed after such an answer. A
// connection stays open for further requests (HTTP/1.1 unless it asks to
// close; HTTP/1.0 only with keep-alive) until it has been idle for
// kIdleLimit or the endpoint stops. At most kMaxConnections are served at
// once, each on a thread of its own; one more is answered 503 and closed.
//
// Every request carries "Authorization: Bearer <key>" with the key the
// endpoint was given (setAccessKey, before serve): the index holds every
// user's file names and e-mail addresses, and 127.0.0.1 is reached by any
// local process. A request without it is answered 401 and its connection
// closed.
//
// Thread safety: start and stop on one thread (the service's main thread);
// port from any thread. Requests are served on the connections' threads,
// which call the index concurrently.

#include <ace/config-lite.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "zrservicehttplistener.h"

class ZrSearchClusterIndex;
ACE_BEGIN_VERSIONED_NAMESPACE_DECL
class ACE_SOCK_Stream;
ACE_END_VERSIONED_NAMESPACE_DECL

class ZrSearchClusterEndpoint {
 public:
  static constexpr char kAddress[] = "127.0.0.1";
  static constexpr char kSearchAction[] = "_search";
  static constexpr size_t kMaxHeadBytes = 16 * 1024;
  static constexpr size_t kMaxBodyBytes = 1024 * 1024;
  static constexpr size_t kMaxConnections = 32;
  static constexpr std::chrono::seconds kIdleLimit{30};

  explicit ZrSearchClusterEndpoint(ZrSearchClusterIndex& index);
  // stop.
  ~ZrSearchClusterEndpoint();
  ZrSearchClusterEndpoint(const ZrSearchClusterEndpoint&) = delete;
  ZrSearchClusterEndpoint& operator=(const ZrSearchClusterEndpoint&) = delete;

  // Listens on kAddress and the port (0: a free one). False, with the reason
  // in error, when it cannot. Requests are served from serve() on. Once.
  bool listen(uint16_t port, std::string& error);
  // The key requests must carry; before serve.
  void setAccessKey(const std::string& key) { m_accessKey = key; }
  // Starts the thread that accepts connections.
  void serve();
  uint16_t port() const { return m_listener.port(); }
  // "http://127.0.0.1:<port>": what the cluster's location is configured as.
  std::string url() const;
  // Ends the accepting thread, closes every connection (a request being
  // answered is finished first) and waits for their threads; once.
  void stop() ZR_EXCLUDES(m_connectionsLock);

 private:
  struct Connection;

  // One accepted connection: served on a thread of its own, or refused
  // beyond kMaxConnections.
  void takeConnection(ACE_SOCK_Stream& stream) ZR_EXCLUDES(m_connectionsLock);
  void serveConnection(Connection& connection);
  // Joins the threads of connections that have ended.
  void reapEnded() ZR_EXCLUDES(m_connectionsLock);

  ZrSearchClusterIndex& m_index;
  // Set before the first connection is served; read on its threads.
  std::string m_accessKey;
  ZrServiceHttpListener m_listener;
  std::atomic<bool> m_stopping{false};
  bool m_stopped = false;

  ZrMutex m_connectionsLock;
  std::list<std::unique_ptr<Connection>> m_connections ZR_GUARDED_BY(m_connectionsLock);
};
