/*
 * Runs a small HTTP/1.1 server on the loopback address, plain or over TLS, that answers one
 * request per connection. An accept thread starts a worker for each client; the worker reads the
 * request head, records it, and lets the handler read the body and answer through HttpConnection.
 * m_lock guards the open descriptors, the workers and the recorded requests, and stop relies on it
 * to reach every connection before it joins the threads. ResourceStore is a handler body of its
 * own, serving and storing content by request target under a separate lock.
 */
#include "test_support/zrtesthttpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/zrmutex.h"
#include "text/zrunicode.h"

namespace zrtest {

namespace {

// Tested before each read, not after, so a head that runs past this limit within the last read of
// up to 16384 bytes is still accepted.
constexpr size_t kMaxHeaderBytes = 65536;
constexpr int kListenBacklog = 16;

}  // namespace

std::string httpLowerCase(std::string text) {
  // std::tolower is undefined for negative values, which a plain char above 127 may have, hence
  // the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string httpTrim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

const char* httpReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// --- HttpConnection ---------------------------------------------------------

bool HttpConnection::fill() {
  // Waits for one read's worth of bytes and appends it to m_pending. A closed connection and an
  // error both return false, so callers see them alike as the end of the input.
  char buffer[16384];
  if (m_ssl != nullptr) {
    const int got = SSL_read(m_ssl, buffer, sizeof buffer);
    if (got <= 0) return false;
    m_pending.append(buffer, static_cast<size_t>(got));
    return true;
  }
  ssize_t n;
  do {
    n = ::recv(m_fd, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  m_pending.append(buffer, static_cast<size_t>(n));
  return true;
}

// Takes the head up to the empty line, without it, and leaves what follows in m_pending for
// readBody. "GET / HTTP/1.1\r\nHost: a\r\n\r\nxy" gives the two header lines and leaves "xy".
bool HttpConnection::readHead(std::string& head) {
  for (;;) {
    const size_t end = m_pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = m_pending.substr(0, end);
      m_pending.erase(0, end + 4);
      return true;
    }
    if (m_pending.size() >= kMaxHeaderBytes || !fill()) return false;
  }
}

bool HttpConnection::readLine(std::string& line) {
  for (;;) {
    const size_t end = m_pending.find("\r\n");
    if (end != std::string::npos) {
      line = m_pending.substr(0, end);
      m_pending.erase(0, end + 2);
      return true;
    }
    if (!fill()) return false;
  }
}

// Chunked encoding takes precedence over Content-Length, and with neither the body is empty and
// complete. "4\r\nabcd\r\n0\r\n\r\n" reads size 4, takes "abcd" and its line end, then reads size
// 0 and the closing empty line.
std::string HttpConnection::readBody(HttpRequest& request) {
  std::string body;
  if (httpLowerCase(request.header("transfer-encoding")).find("chunked") != std::string::npos) {
    std::string line;
    while (readLine(line)) {
      // Parsing stops at the first character that isn't a hex digit, so a chunk extension after
      // ";" is ignored. A line without digits counts as size 0 and ends the body.
      const size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        request.bodyComplete = readLine(line);  // the empty line after the last chunk
        break;
      }
      // The two extra bytes are the line end after each chunk's data, which is dropped but must
      // have arrived before the next size line is read.
      while (m_pending.size() < size + 2 && fill()) {
      }
      body += m_pending.substr(0, std::min(size, m_pending.size()));
      m_pending.erase(0, std::min(size + 2, m_pending.size()));
    }
  } else if (request.hasHeader("content-length")) {
    const size_t length = std::strtoull(request.header("content-length").c_str(), nullptr, 10);
    while (m_pending.size() < length && fill()) {
    }
    // When the client hangs up early, this keeps the part that came, and the length comparison
    // below marks the body incomplete.
    body = m_pending.substr(0, std::min(length, m_pending.size()));
    m_pending.erase(0, body.size());
    request.bodyComplete = body.size() == length;
  } else {
    request.bodyComplete = true;
  }
  request.body = body;
  return body;
}

bool HttpConnection::sendRaw(std::string_view bytes) {
  // An empty write is answered here because SSL_write doesn't define a length of 0.
  if (m_ssl != nullptr) return bytes.empty() || SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a hang-up by the client into an error return instead of a SIGPIPE. send
    // may also take only part of the bytes, so the rest is offered again.
    const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Adds Content-Length and Connection itself, so headers should not repeat them. A failed send is
// ignored: the client has gone and the connection ends anyway.
void HttpConnection::respond(int status, const std::string& body,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + httpReasonPhrase(status) + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "Connection: close\r\n\r\n";
  sendRaw(head + body);
}

// Lets a handler stall an answer without holding up shutdown: it returns after the given time or
// as soon as stop is called. The condition is tested first, so a stop that came earlier ends the
// wait at once.
void HttpConnection::waitForStop(int milliseconds) {
  ZrMutexLock guard(m_server.m_lock);
  m_server.m_stopped.wait_for(guard.unique(), std::chrono::milliseconds(milliseconds),
                              [this] { return m_server.stopping(); });
}

// --- TestHttpServer ---------------------------------------------------------

TestHttpServer::TestHttpServer(HttpHandler handler) : m_handler(std::move(handler)) { listenOnLoopback(); }

TestHttpServer::TestHttpServer(HttpHandler handler, const TestCertFiles& identity) : m_handler(std::move(handler)) {
  m_ctx = SSL_CTX_new(TLS_server_method());
  if (m_ctx == nullptr || SSL_CTX_use_certificate_chain_file(m_ctx, identity.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(m_ctx, identity.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The destructor doesn't run when a constructor throws, so the context is freed here;
    // SSL_CTX_free accepts null.
    SSL_CTX_free(m_ctx);
    ERR_clear_error();
    throw std::runtime_error("test http server: TLS set-up failed");
  }
  listenOnLoopback();
}

void TestHttpServer::listenOnLoopback() {
  m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listenFd < 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below, so servers
  // running side by side don't collide.
  address.sin_port = 0;
  if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  if (::listen(m_listenFd, kListenBacklog) != 0) std::abort();
  socklen_t length = sizeof address;
  ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length);
  m_port = ntohs(address.sin_port);
  // Started last, since the thread uses the listening socket at once.
  m_acceptThread = std::thread([this] { acceptLoop(); });
}

TestHttpServer::~TestHttpServer() {
  // Workers use m_ctx until they are joined, so stop must finish before the context is freed.
  stop();
  SSL_CTX_free(m_ctx);
}

void TestHttpServer::stop() {
  {
    ZrMutexLock guard(m_lock);
    // The first call does the work; a later one, such as the destructor's after an explicit stop,
    // returns here. The flag changes under m_lock, so waitForStop can't miss it between its test
    // and its wait.
    if (m_stopping.exchange(true)) return;
    // Shutting a socket down wakes a worker blocked in reading or writing it; the worker closes
    // the descriptor itself.
    for (int fd : m_openFds) ::shutdown(fd, SHUT_RDWR);
  }
  m_stopped.notify_all();
  ::shutdown(m_listenFd, SHUT_RDWR);
  // Once the accept thread has ended no worker can be added, so the list taken below is complete.
  m_acceptThread.join();
  ::close(m_listenFd);
  std::vector<std::thread> workers;
  {
    ZrMutexLock guard(m_lock);
    // The threads are moved out and joined without the lock, because each worker needs m_lock to
    // remove its descriptor before it can end.
    workers.swap(m_workers);
  }
  for (auto& worker : workers) worker.join();
}

std::string TestHttpServer::url(const std::string& path) const {
  return (secure() ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_port) + path;
}

std::wstring TestHttpServer::wurl(const std::string& path) const { return zr::fromNarrow(url(path)); }

std::vector<HttpRequest> TestHttpServer::requests() const {
  ZrMutexLock guard(m_lock);
  return m_requests;
}

size_t TestHttpServer::requestCount() const {
  ZrMutexLock guard(m_lock);
  return m_requests.size();
}

// Returns an index rather than a reference, since other workers may append meanwhile and move the
// vector's storage.
size_t TestHttpServer::record(const HttpRequest& request) {
  ZrMutexLock guard(m_lock);
  m_requests.push_back(request);
  return m_requests.size() - 1;
}

void TestHttpServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    ZrMutexLock guard(m_lock);
    // Checked under the lock that stop holds while it walks m_openFds: a connection is either
    // registered in time to be shut down or dropped here.
    if (m_stopping) {
      ::close(fd);
      return;
    }
    m_openFds.insert(fd);
    m_workers.emplace_back([this, fd] { serve(fd); });
  }
}

// Splits the first line at its first two spaces and the others at their first colon. "GET /a
// HTTP/1.1" has spaces at 3 and 6, so the target is the 2 characters from 4. Header names are
// stored in lower case, a repeated name keeps its last value, and a line without a colon is
// skipped.
HttpRequest parseRequestHead(const std::string& head) {
  HttpRequest request;
  size_t lineStart = 0;
  bool first = true;
  while (lineStart < head.size()) {
    size_t lineEnd = head.find("\r\n", lineStart);
    if (lineEnd == std::string::npos) lineEnd = head.size();
    const std::string line = head.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 2;
    if (first) {
      const size_t a = line.find(' ');
      const size_t b = line.find(' ', a + 1);
      request.method = line.substr(0, a);
      request.target = line.substr(a + 1, b - a - 1);
      first = false;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon != std::string::npos)
      request.headers[httpLowerCase(line.substr(0, colon))] = httpTrim(line.substr(colon + 1));
  }
  return request;
}

void TestHttpServer::serve(int fd) {
  if (m_ctx == nullptr) {
    HttpConnection connection(*this, fd, std::string());
    serveRequest(connection);
  } else {
    // A client that hangs up mid-answer must cost this connection only: the
    // write fails with EPIPE instead of a SIGPIPE ending the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL* ssl = SSL_new(m_ctx);
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
      HttpConnection connection(*this, fd, std::string(), ssl);
      serveRequest(connection);
      SSL_shutdown(ssl);
    }
    // Doesn't close fd, because SSL_set_fd leaves the descriptor with its caller.
    SSL_free(ssl);
    ERR_clear_error();
  }
  ::shutdown(fd, SHUT_WR);
  {
    // The descriptor leaves the set before it is closed; otherwise stop could shut down an
    // unrelated descriptor that had been given the same number.
    ZrMutexLock guard(m_lock);
    m_openFds.erase(fd);
  }
  ::close(fd);
}

void TestHttpServer::serveRequest(HttpConnection& connection) {
  std::string head;
  if (!connection.readHead(head)) return;
  HttpRequest request = parseRequestHead(head);
  // Recorded before the handler answers, so a client that has its answer
  // finds its request recorded; the body is added when the handler is done.
  const size_t index = record(request);
  // Runs without m_lock, so a handler may block or call waitForStop, which takes that lock, while
  // other connections go on.
  m_handler(request, connection);
  ZrMutexLock guard(m_lock);
  m_requests[index].body = request.body;
  m_requests[index].bodyComplete = request.bodyComplete;
}

// --- ResourceStore ----------------------------------------------------------

void ResourceStore::put(const std::string& target, std::string content, int64_t storedSize) {
  ZrMutexLock guard(m_lock);
  m_files[target] = Entry{std::move(content), storedSize};
}

std::string ResourceStore::get(const std::string& target) const {
  ZrMutexLock guard(m_lock);
  auto it = m_files.find(target);
  return it == m_files.end() ? std::string() : it->second.content;
}

bool ResourceStore::has(const std::string& target) const {
  ZrMutexLock guard(m_lock);
  return m_files.count(target) != 0;
}

// Answers PUT by storing the body, HEAD with the sizes alone, and any other method as a GET. An
// incomplete PUT gets 400 and leaves the stored entry as it was.
void ResourceStore::handle(HttpRequest& request, HttpConnection& connection) {
  if (request.method == "PUT") {
    std::string body = connection.readBody(request);
    if (!request.bodyComplete) {
      connection.respond(400, "incomplete body");
      return;
    }
    put(request.target, std::move(body));
    connection.respond(putStatus, putBody);
    return;
  }
  Entry entry;
  {
    ZrMutexLock guard(m_lock);
    auto it = m_files.find(request.target);
    if (it == m_files.end()) {
      connection.respond(404, "not found");
      return;
    }
    // Works on a copy, so a slow client doesn't hold the lock while content is sent, and a PUT
    // meanwhile doesn't change this answer.
    entry = it->second;
  }
  if (request.method == "HEAD") {
    // Written by hand because respond would announce the length of the body it sends, and HEAD
    // must state the content's length without sending it.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(entry.content.size()) + "\r\n";
    if (entry.storedSize >= 0) head += "X-Pellucrow-Stored-Size: " + std::to_string(entry.storedSize) + "\r\n";
    connection.sendRaw(head + "Connection: close\r\n\r\n");
    return;
  }
  const std::string range = request.header("range");
  if (range.rfind("bytes=", 0) == 0) {
    // The answer runs from the start offset to the end: "bytes=4-" on 10 bytes sends 6 bytes as
    // "bytes 4-9/10". A start of 10 or more gets 416, as does any such range on empty content.
    const size_t start = std::strtoull(range.c_str() + 6, nullptr, 10);
    if (start >= entry.content.size()) {
      connection.respond(416, "");
      return;
    }
    const std::string part = entry.content.substr(start);
    connection.respond(
        206, part,
        {{"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(entry.content.size() - 1) + "/" +
                               std::to_string(entry.content.size())}});
    return;
  }
  connection.respond(200, entry.content);
}

}  // namespace zrtest
