/*
 * Serves index searches over HTTP with one thread for each connection it takes on. takeConnection
 * gets each accepted connection and either starts serveConnection on a new thread or answers that
 * the limit is reached. serveConnection then loops: it collects a head, parses it, checks the key,
 * collects the body, passes the search to the index and sends the answer. The connection list and
 * the ended marks are shared between these threads and stop under m_connectionsLock. The key has
 * to be set before serve, since the serving threads read it without a lock.
 */
#include "searchcluster/zrsearchclusterendpoint.h"

#include <ace/OS_NS_sys_socket.h>
#include <ace/SOCK_Stream.h>
#include <openssl/crypto.h>

#include <limits>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "log/zrlog.h"
#include "searchcluster/zrsearchclusterindex.h"
#include "text/zrunicode.h"
#include "transport/zrsocketsupport.h"
#include "zrservicehttp.h"

namespace {
namespace searchclusterendpoint {

constexpr int kUnauthorized = 401;
constexpr int kPayloadTooLarge = 413;
constexpr char kBearerPrefix[] = "Bearer ";
constexpr int kUnavailable = 503;
constexpr size_t kReadPiece = 16 * 1024;
constexpr size_t kMaxLengthDigits = 10;
constexpr char kJsonType[] = "application/json; charset=UTF-8";
// How long a refused connection is given to take its answer.
constexpr std::chrono::seconds kBusySendLimit{1};

ZrLogger* endpointLog() {
  static ZrLogger* const s_log = zrGetLogger(L"service.search_cluster");
  return s_log;
}

std::string response(const ZrSearchClusterIndex::Answer& answer, bool keepOpen) {
  return ZrServiceHttp::responseHead(
             answer.status, answer.body.size(),
             keepOpen ? ZrServiceHttp::Connection::kKeepOpen : ZrServiceHttp::Connection::kClose, kJsonType) +
         answer.body;
}

// What a request's head says; refused (with the answer) when it cannot be
// served.
struct Head {
  std::string method;
  std::string target;
  bool http11 = true;
  size_t contentLength = 0;
  bool keepAlive = true;
  bool expectContinue = false;
  std::string authorization;
  int refusedStatus = 0;
  std::string refused;
};

Head readHead(std::string_view head) {
  Head out;
  auto refuse = [&](int status, std::string why) {
    out.refusedStatus = status;
    out.refused = std::move(why);
    return out;
  };
  ZrServiceHttp::RequestLine requestLine;
  if (!ZrServiceHttp::readRequestLine(head, requestLine))
    return refuse(ZrSearchClusterIndex::kBadRequest, "malformed request line");
  out.method = std::string(requestLine.method);
  out.target = std::string(requestLine.target);
  if (requestLine.version != "HTTP/1.1" && requestLine.version != "HTTP/1.0")
    return refuse(ZrSearchClusterIndex::kBadRequest, "not HTTP/1.x");
  out.http11 = requestLine.version == "HTTP/1.1";
  out.keepAlive = out.http11;
  bool haveLength = false;
  ZrServiceHttp::HeaderFields fields(head);
  std::string_view name;
  std::string_view value;
  while (fields.next(name, value)) {
    if (ZrServiceHttp::sameCaseless(name, "Content-Length")) {
      uint64_t length = 0;
      // A second Content-Length is refused even if it repeats the same number, so there is never a
      // choice of where the body ends.
      if (haveLength ||
          !ZrServiceHttp::readUnsigned(value, kMaxLengthDigits, std::numeric_limits<uint64_t>::max(), length)) {
        return refuse(ZrSearchClusterIndex::kBadRequest, "bad Content-Length");
      }
      haveLength = true;
      out.contentLength = static_cast<size_t>(length);
    } else if (ZrServiceHttp::sameCaseless(name, "Transfer-Encoding")) {
      // Only Content-Length tells where a body ends here; a chunked body would be taken for the
      // start of the next request.
      return refuse(ZrSearchClusterIndex::kBadRequest, "a transfer encoding is not supported: send Content-Length");
    } else if (ZrServiceHttp::sameCaseless(name, "Connection")) {
      if (ZrServiceHttp::sameCaseless(value, "close")) out.keepAlive = false;
      if (ZrServiceHttp::sameCaseless(value, "keep-alive")) out.keepAlive = true;
    } else if (ZrServiceHttp::sameCaseless(name, "Expect")) {
      out.expectContinue = ZrServiceHttp::sameCaseless(value, "100-continue");
    } else if (ZrServiceHttp::sameCaseless(name, "Authorization")) {
      out.authorization = std::string(value);
    }
  }
  if (fields.malformed()) return refuse(ZrSearchClusterIndex::kBadRequest, "malformed header");
  // Judged by the announced length, before the rest of the body is read: 1048576 bytes pass,
  // 1048577 are answered 413.
  if (out.contentLength > ZrSearchClusterEndpoint::kMaxBodyBytes) {
    return refuse(kPayloadTooLarge,
                  "the body is larger than " + std::to_string(ZrSearchClusterEndpoint::kMaxBodyBytes) + " bytes");
  }
  return out;
}

// Whether the request carries the endpoint's key ("Bearer <key>"), compared
// in constant time; no key set lets nothing in.
bool authorized(const Head& head, const std::string& key) {
  const std::string expected = std::string(kBearerPrefix) + key;
  // The sizes must match before the comparison, which reads expected.size() bytes from both texts.
  return !key.empty() && head.authorization.size() == expected.size() &&
         CRYPTO_memcmp(head.authorization.data(), expected.data(), expected.size()) == 0;
}

// The index and type of a search target ("/<index>/<type>/_search"), or
// the answer refusing it.
bool readTarget(const Head& head, const std::string& alias, std::string& type, ZrSearchClusterIndex::Answer& refusal) {
  auto noHandler = [&]() {
    refusal = ZrSearchClusterIndex::errorAnswer(
        ZrSearchClusterIndex::kBadRequest,
        "No handler found for uri [" + head.target + "] and method [" + head.method + "]");
    return false;
  };
  if (head.method != "POST" && head.method != "GET") return noHandler();
  if (head.target.find('?') != std::string::npos) {
    refusal = ZrSearchClusterIndex::errorAnswer(ZrSearchClusterIndex::kBadRequest,
                                                "request parameters are not supported: give everything in the body");
    return false;
  }
  std::vector<std::string> parts;
  std::string_view path(head.target);
  if (path.empty() || path.front() != '/') return noHandler();
  path.remove_prefix(1);
  // Splits at each slash: "/files/f/_search" gives "files", "f" and "_search". A slash at the end
  // adds no part, but a double one adds an empty part, so "//f/_search" asks for an index with an
  // empty name.
  while (!path.empty()) {
    const size_t slash = path.find('/');
    parts.emplace_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  // The empty test guards back, as the target "/" yields no parts. Two parts get through so that a
  // search without a type can have its own answer below.
  if (parts.empty() || parts.back() != ZrSearchClusterEndpoint::kSearchAction || parts.size() < 2 || parts.size() > 3) {
    return noHandler();
  }
  if (parts[0] != alias) {
    refusal = ZrSearchClusterIndex::errorAnswer(ZrSearchClusterIndex::kNotFound,
                                                "IndexMissingException[[" + parts[0] + "] missing]");
    return false;
  }
  if (parts.size() == 2) {
    refusal = ZrSearchClusterIndex::errorAnswer(
        ZrSearchClusterIndex::kBadRequest,
        "a search names its type: /" + alias + "/f/_search (files and folders) or /" + alias + "/u/_search (users)");
    return false;
  }
  type = parts[1];
  return true;
}

}  // namespace searchclusterendpoint
}  // namespace

namespace sce = searchclusterendpoint;

// Held through a unique_ptr, so its address stays the same for its thread even when stop or
// reapEnded moves it to another list.
struct ZrSearchClusterEndpoint::Connection {
  ACE_SOCK_Stream stream;
  std::thread thread;
  // Set, with the stream closed, under the endpoint's connections lock.
  bool ended = false;
};

ZrSearchClusterEndpoint::ZrSearchClusterEndpoint(ZrSearchClusterIndex& index)
    : m_index(index),
      m_listener(ZrServiceHttpListener::Security::kPlain, sce::endpointLog(),
                 {"search cluster", L"the search cluster's listener", "cannot set up the search cluster's listener",
                  "cannot set up the search cluster's listener"}) {}

ZrSearchClusterEndpoint::~ZrSearchClusterEndpoint() { stop(); }

std::string ZrSearchClusterEndpoint::url() const {
  return std::string("http://") + kAddress + ":" + std::to_string(port());
}

bool ZrSearchClusterEndpoint::listen(uint16_t port, std::string& error) {
  return m_listener.open(kAddress, port, error);
}

void ZrSearchClusterEndpoint::serve() {
  if (!m_listener.isOpen() || m_listener.isServing() || m_stopped) return;
  m_listener.servePlain([this](ACE_SOCK_Stream& stream) { takeConnection(stream); });
  ZR_LOG(sce::endpointLog(), ZR_LOG_INFO, L"search cluster on " << zr::fromNarrow(url()));
}

void ZrSearchClusterEndpoint::stop() {
  if (m_stopped) return;
  m_stopped = true;
  m_stopping = true;
  // The listener ends first, so no connection can join the list after it is swapped out below.
  m_listener.stop();
  std::list<std::unique_ptr<Connection>> connections;
  {
    ZrMutexLock lock(m_connectionsLock);
    // A connection waiting for its next request wakes with its end; one
    // being answered finishes its answer first.
    for (const auto& connection : m_connections) {
      // An ended connection's handle is already closed, and its number may belong to another
      // socket by now. Shutting down only the reading side lets an answer in progress go out.
      if (!connection->ended) ACE_OS::shutdown(connection->stream.get_handle(), ACE_SHUTDOWN_READ);
    }
    connections.swap(m_connections);
  }
  // Joined without the lock, because each thread takes it once more to mark its end; holding it
  // here would block both for good.
  for (const auto& connection : connections) {
    if (connection->thread.joinable()) connection->thread.join();
  }
}

// Runs only when a new connection arrives, so a finished thread may stay unjoined until then or
// until stop. The joins come after the lock is released, so they hold up no other connection.
void ZrSearchClusterEndpoint::reapEnded() {
  std::list<std::unique_ptr<Connection>> ended;
  {
    ZrMutexLock lock(m_connectionsLock);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      if ((*it)->ended) {
        ended.push_back(std::move(*it));
        it = m_connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& connection : ended) {
    if (connection->thread.joinable()) connection->thread.join();
  }
}

void ZrSearchClusterEndpoint::takeConnection(ACE_SOCK_Stream& stream) {
  auto connection = std::make_unique<Connection>();
  connection->stream.set_handle(stream.get_handle());
  // Finished connections leave the list before it is counted, or they would use up places in the
  // limit of 32.
  reapEnded();
  Connection* serving = connection.get();
  {
    ZrMutexLock lock(m_connectionsLock);
    if (m_connections.size() < kMaxConnections) {
      m_connections.push_back(std::move(connection));
      // The thread starts while the lock is held. It needs the same lock to mark its end, so the
      // connection cannot be seen as ended before its thread member is assigned.
      serving->thread = std::thread([this, serving] { serveConnection(*serving); });
      return;
    }
  }
  // Beyond the bound: told so and closed.
  const std::string busy = sce::response(
      ZrSearchClusterIndex::errorAnswer(sce::kUnavailable, "too many connections to the search cluster"), false);
  // This send runs on the accepting thread, hence the short limit: a slow client would otherwise
  // hold up new connections.
  ZrServiceHttp::sendAll(connection->stream, busy, sce::kBusySendLimit);
  ZrSocketSupport::close(connection->stream);
}

void ZrSearchClusterEndpoint::serveConnection(Connection& connection) {
  ACE_SOCK_Stream& stream = connection.stream;
  std::string received;
  auto readMore = [&]() {
    return !m_stopping.load() && ZrServiceHttp::receive(stream, received, sce::kReadPiece, kIdleLimit);
  };
  auto send = [&](std::string_view bytes) { return ZrServiceHttp::sendAll(stream, bytes, kIdleLimit); };
  for (bool open = true; open;) {
    size_t headEnd = std::string::npos;
    while ((headEnd = received.find(ZrServiceHttp::kHeadEnd)) == std::string::npos &&
           received.size() <= kMaxHeadBytes) {
      if (!readMore()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    // The end mark counts towards the limit: a head of 16384 bytes including it is served, one of
    // 16385 is refused.
    if (headEnd == std::string::npos || headEnd + ZrServiceHttp::kHeadEnd.size() > kMaxHeadBytes) {
      send(sce::response(ZrSearchClusterIndex::errorAnswer(ZrSearchClusterIndex::kBadRequest, "the head is too large"),
                         false));
      break;
    }
    const size_t bodyStart = headEnd + ZrServiceHttp::kHeadEnd.size();
    const sce::Head head = sce::readHead(std::string_view(received).substr(0, bodyStart));
    if (head.refusedStatus != 0) {
      ZR_LOG(sce::endpointLog(), ZR_LOG_INFO, L"search cluster request refused: " << zr::fromNarrow(head.refused));
      send(sce::response(ZrSearchClusterIndex::errorAnswer(head.refusedStatus, head.refused), false));
      break;
    }
    // Comes before the body is awaited and before the target is judged, so a request without the
    // key learns nothing about the index's name.
    if (!sce::authorized(head, m_accessKey)) {
      ZR_LOG(sce::endpointLog(), ZR_LOG_INFO, L"search cluster request refused: no valid credentials");
      send(sce::response(ZrSearchClusterIndex::errorAnswer(sce::kUnauthorized, "no valid credentials"), false));
      break;
    }
    if (head.expectContinue && received.size() - bodyStart < head.contentLength) {
      if (!send(ZrServiceHttp::kContinue)) break;
    }
    while (received.size() - bodyStart < head.contentLength) {
      if (!readMore()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    // Taken after the last read, since a further one could move the storage under this view; it
    // must not be used after the erase below.
    const std::string_view body = std::string_view(received).substr(bodyStart, head.contentLength);
    std::string type;
    ZrSearchClusterIndex::Answer answer;
    if (sce::readTarget(head, m_index.alias(), type, answer)) answer = m_index.search(type, body);
    ZR_LOG(sce::endpointLog(), ZR_LOG_DEBUG3,
           L"search " << zr::fromNarrow(head.target) << L": " << answer.status << L", " << answer.body.size()
                      << L" bytes");
    // Read again because stop may have begun during the search; the answer then tells the client
    // that the connection closes.
    const bool keepOpen = head.keepAlive && !m_stopping.load();
    if (!send(sce::response(answer, keepOpen)) || !keepOpen) break;
    // Drops just this request: with a head of 200 bytes, a body of 50 and 300 received, the last
    // 50 start the next one.
    received.erase(0, bodyStart + head.contentLength);
  }
  // Closing and marking happen under one lock, so stop never shuts down a handle that is closed
  // but not yet marked.
  ZrMutexLock lock(m_connectionsLock);
  ZrSocketSupport::close(stream);
  connection.ended = true;
}
