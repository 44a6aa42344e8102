#pragma once
// A small HTTP/1.1 server for tests of HTTP clients. It listens on
// 127.0.0.1 with a port chosen by the system, serves each connection on its
// own thread (one request per connection, answered with "Connection:
// close"), records every request, and stops (joining its threads) when
// destroyed. Given a TLS identity (a certificate and key of TestCerts) it
// speaks https instead: a connection whose handshake fails is closed and
// records nothing. What it answers is decided by a handler; ResourceStore is
// a ready-made one that keeps files in memory: GET with "Range: bytes=N-",
// PUT with a length or in chunks, HEAD with the stored size.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/zrmutex.h"
#include "test_support/zrtestcerts.h"

namespace zrtest {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // as far as the handler read it
  bool bodyComplete = false;                   // the whole announced body arrived

  bool hasHeader(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// The request line and headers of a request's head (its lines up to, not
// including, the empty line); names in lower case, values trimmed.
HttpRequest parseRequestHead(const std::string& head);

// Text helpers of the test servers: ASCII lower case, blanks and line ends
// trimmed from both ends, and the reason phrase of a status ("Status" for
// one not listed).
std::string httpLowerCase(std::string text);
std::string httpTrim(const std::string& text);
const char* httpReasonPhrase(int status);

class TestHttpServer;

// One accepted connection, handed to the handler.
class HttpConnection {
 public:
  // ssl: the connection's TLS session, null for plain http.
  HttpConnection(TestHttpServer& server, int fd, std::string pending, ssl_st* ssl = nullptr)
      : m_server(server), m_fd(fd), m_pending(std::move(pending)), m_ssl(ssl) {}

  // Reads the request body by its Content-Length or its chunks (what arrived
  // before the peer stopped sending) and records it with the request.
  std::string readBody(HttpRequest& request);
  // Sends raw bytes; false when the peer is gone.
  bool sendRaw(std::string_view bytes);
  // A complete answer with Content-Length and "Connection: close".
  void respond(int status, const std::string& body,
               const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Blocks until the server stops or the time passes.
  void waitForStop(int milliseconds);

 private:
  friend class TestHttpServer;

  // Reads more bytes into m_pending; false at the end.
  bool fill();
  bool readLine(std::string& line);
  // The request's head (up to, not including, the empty line); false when
  // the peer stopped sending first or the head is too long.
  bool readHead(std::string& head);

  TestHttpServer& m_server;
  int m_fd;
  std::string m_pending;
  ssl_st* m_ssl;
};

using HttpHandler = std::function<void(HttpRequest&, HttpConnection&)>;

class TestHttpServer {
 public:
  explicit TestHttpServer(HttpHandler handler);
  // An https server showing the certificate (its chain file) and key;
  // throws std::runtime_error when OpenSSL refuses them.
  TestHttpServer(HttpHandler handler, const TestCertFiles& identity);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  uint16_t port() const { return m_port; }
  bool secure() const { return m_ctx != nullptr; }
  // "http://127.0.0.1:<port>" (https for a secure server) followed by the path.
  std::string url(const std::string& path) const;
  std::wstring wurl(const std::string& path) const;

  // Copies of the requests received so far (bodies once their handlers are done).
  std::vector<HttpRequest> requests() const;
  size_t requestCount() const;
  bool stopping() const { return m_stopping.load(); }

 private:
  friend class HttpConnection;
  void listenOnLoopback();
  void acceptLoop();
  void serve(int fd);
  void serveRequest(HttpConnection& connection);
  size_t record(const HttpRequest& request);
  void stop();

  HttpHandler m_handler;
  ssl_ctx_st* m_ctx = nullptr;
  int m_listenFd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::thread m_acceptThread;
  mutable ZrMutex m_lock;
  std::condition_variable m_stopped;
  std::vector<std::thread> m_workers;
  std::set<int> m_openFds;
  std::vector<HttpRequest> m_requests;
};

// Files kept in memory under their request targets.
class ResourceStore {
 public:
  void put(const std::string& target, std::string content, int64_t storedSize = -1);
  std::string get(const std::string& target) const;
  bool has(const std::string& target) const;
  // GET: 200 with the file, or 206 from "Range: bytes=N-" (416 beyond the
  // end); 404 for an unknown target. PUT: stores a complete body, 201 (or
  // putStatus and putBody when set); an incomplete one gets 400. HEAD: 200 with
  // "X-Pellucrow-Stored-Size" when a stored size was given, 404 unknown.
  void handle(HttpRequest& request, HttpConnection& connection);
  HttpHandler handler() {
    return [this](HttpRequest& r, HttpConnection& c) { handle(r, c); };
  }

  int putStatus = 201;
  std::string putBody;

 private:
  struct Entry {
    std::string content;
    int64_t storedSize = -1;
  };
  mutable ZrMutex m_lock;
  std::map<std::string, Entry> m_files;
};

}  // namespace zrtest
