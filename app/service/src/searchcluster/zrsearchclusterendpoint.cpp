#include "searchcluster/zrsearchclusterendpoint.h"

#include <ace/ACE.h>
#include <ace/INET_Addr.h>
#include <ace/OS_NS_poll.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/Pipe.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Stream.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "log/zrlog.h"
#include "searchcluster/zrsearchclusterindex.h"
#include "text/zrunicode.h"
#include "transport/zrsocketsupport.h"

namespace {
namespace searchclusterendpoint {

constexpr int kPayloadTooLarge = 413;
constexpr int kUnavailable = 503;
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
constexpr size_t kReadPiece = 16 * 1024;
constexpr size_t kMaxLengthDigits = 10;

ZrLogger* endpointLog() {
  static ZrLogger* const s_log = zrGetLogger(L"service.search_cluster");
  return s_log;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case ZrSearchClusterIndex::kOk:
      return "OK";
    case ZrSearchClusterIndex::kBadRequest:
      return "Bad Request";
    case ZrSearchClusterIndex::kNotFound:
      return "Not Found";
    case kPayloadTooLarge:
      return "Payload Too Large";
    case kUnavailable:
      return "Service Unavailable";
    default:
      return "Internal Server Error";
  }
}

std::string response(const ZrSearchClusterIndex::Answer& answer, bool keepOpen) {
  return "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status) +
         "\r\nContent-Type: application/json; charset=UTF-8\r\nContent-Length: " + std::to_string(answer.body.size()) +
         (keepOpen ? "" : "\r\nConnection: close") + "\r\n\r\n" + answer.body;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameCaseless(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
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
  const size_t lineEnd = head.find(kLineEnd);
  const std::string_view requestLine = head.substr(0, lineEnd);
  const size_t first = requestLine.find(' ');
  const size_t last = requestLine.rfind(' ');
  if (first == std::string_view::npos || last == first)
    return refuse(ZrSearchClusterIndex::kBadRequest, "malformed request line");
  out.method = std::string(requestLine.substr(0, first));
  out.target = std::string(requestLine.substr(first + 1, last - first - 1));
  const std::string_view version = requestLine.substr(last + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return refuse(ZrSearchClusterIndex::kBadRequest, "not HTTP/1.x");
  out.http11 = version == "HTTP/1.1";
  out.keepAlive = out.http11;
  bool haveLength = false;
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    const size_t end = rest.find(kLineEnd);
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos)
      return refuse(ZrSearchClusterIndex::kBadRequest, "malformed header");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (sameCaseless(name, "Content-Length")) {
      if (haveLength || value.empty() || value.size() > kMaxLengthDigits ||
          value.find_first_not_of("0123456789") != std::string_view::npos) {
        return refuse(ZrSearchClusterIndex::kBadRequest, "bad Content-Length");
      }
      haveLength = true;
      out.contentLength = std::stoull(std::string(value));
    } else if (sameCaseless(name, "Transfer-Encoding")) {
      return refuse(ZrSearchClusterIndex::kBadRequest, "a transfer encoding is not supported: send Content-Length");
    } else if (sameCaseless(name, "Connection")) {
      if (sameCaseless(value, "close")) out.keepAlive = false;
      if (sameCaseless(value, "keep-alive")) out.keepAlive = true;
    } else if (sameCaseless(name, "Expect")) {
      out.expectContinue = sameCaseless(value, "100-continue");
    }
  }
  if (out.contentLength > ZrSearchClusterEndpoint::kMaxBodyBytes) {
    return refuse(kPayloadTooLarge,
                  "the body is larger than " + std::to_string(ZrSearchClusterEndpoint::kMaxBodyBytes) + " bytes");
  }
  return out;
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
  while (!path.empty()) {
    const size_t slash = path.find('/');
    parts.emplace_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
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

struct ZrSearchClusterEndpoint::Listener {
  ACE_SOCK_Acceptor acceptor;
  // A byte written here ends the accepting thread's wait.
  ACE_Pipe wake;
};

struct ZrSearchClusterEndpoint::Connection {
  ACE_SOCK_Stream stream;
  std::thread thread;
  // Set, with the stream closed, under the endpoint's connections lock.
  bool ended = false;
};

ZrSearchClusterEndpoint::ZrSearchClusterEndpoint(ZrSearchClusterIndex& index) : m_index(index) {}

ZrSearchClusterEndpoint::~ZrSearchClusterEndpoint() { stop(); }

std::string ZrSearchClusterEndpoint::url() const {
  return std::string("http://") + kAddress + ":" + std::to_string(port());
}

bool ZrSearchClusterEndpoint::listen(uint16_t port, std::string& error) {
  if (m_listener) {
    error = "the search cluster listens already";
    return false;
  }
  m_listener = std::make_unique<Listener>();
  const ACE_INET_Addr at(port, kAddress);
  constexpr int kReuseAddress = 1;
  if (m_listener->acceptor.open(at, kReuseAddress) != 0) {
    error = std::string("cannot listen on ") + kAddress + " port " + std::to_string(port) +
            " (search cluster): " + std::strerror(errno);
    m_listener.reset();
    return false;
  }
  ACE_INET_Addr bound;
  if (m_listener->wake.open() != 0 || m_listener->acceptor.get_local_addr(bound) != 0) {
    error = std::string("cannot set up the search cluster's listener: ") + std::strerror(errno);
    m_listener->acceptor.close();
    m_listener.reset();
    return false;
  }
  m_port = bound.get_port_number();
  return true;
}

void ZrSearchClusterEndpoint::serve() {
  if (!m_listener || m_acceptThread.joinable() || m_stopped) return;
  m_acceptThread = std::thread([this] { acceptLoop(); });
  ZR_LOG(sce::endpointLog(), ZR_LOG_INFO, L"search cluster on " << zr::fromNarrow(url()));
}

void ZrSearchClusterEndpoint::stop() {
  if (m_stopped) return;
  m_stopped = true;
  m_stopping = true;
  if (m_acceptThread.joinable()) {
    const char byte = 0;
    if (ACE::send(m_listener->wake.write_handle(), &byte, 1) != 1) {
      ZR_LOG_LOC(sce::endpointLog(), ZR_LOG_ERROR, L"cannot wake the search cluster's listener: errno " << errno);
    }
    m_acceptThread.join();
  }
  std::list<std::unique_ptr<Connection>> connections;
  {
    ZrMutexLock lock(m_connectionsLock);
    // A connection waiting for its next request wakes with its end; one
    // being answered finishes its answer first.
    for (const auto& connection : m_connections) {
      if (!connection->ended) ACE_OS::shutdown(connection->stream.get_handle(), ACE_SHUTDOWN_READ);
    }
    connections.swap(m_connections);
  }
  for (const auto& connection : connections) {
    if (connection->thread.joinable()) connection->thread.join();
  }
  if (m_listener) {
    m_listener->acceptor.close();
    m_listener->wake.close();
  }
}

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

void ZrSearchClusterEndpoint::acceptLoop() {
  const ACE_HANDLE listening = m_listener->acceptor.get_handle();
  const ACE_HANDLE wake = m_listener->wake.read_handle();
  for (;;) {
    // poll, not select: the service raises its descriptor limit far past
    // what select can watch.
    pollfd ready[] = {{listening, POLLIN, 0}, {wake, POLLIN, 0}};
    if (ACE_OS::poll(ready, sizeof ready / sizeof ready[0], nullptr) < 0) {
      if (errno == EINTR) continue;
      ZR_LOG_LOC(sce::endpointLog(), ZR_LOG_ERROR,
                 L"the search cluster's listener stops: poll failed, errno " << errno);
      return;
    }
    if (ready[1].revents != 0) return;
    if ((ready[0].revents & (POLLERR | POLLNVAL)) != 0) {
      ZR_LOG_LOC(sce::endpointLog(), ZR_LOG_ERROR, L"the search cluster's listener stops: its socket failed");
      return;
    }
    if ((ready[0].revents & POLLIN) == 0) continue;
    auto connection = std::make_unique<Connection>();
    ACE_Time_Value noWait(0);
    if (m_listener->acceptor.accept(connection->stream, nullptr, &noWait) != 0) continue;
    reapEnded();
    Connection* serving = connection.get();
    {
      ZrMutexLock lock(m_connectionsLock);
      if (m_connections.size() < kMaxConnections) {
        m_connections.push_back(std::move(connection));
        serving->thread = std::thread([this, serving] { serveConnection(*serving); });
        continue;
      }
    }
    // Beyond the bound: told so and closed.
    const std::string busy = sce::response(
        ZrSearchClusterIndex::errorAnswer(sce::kUnavailable, "too many connections to the search cluster"), false);
    ZrSocketSupport::SigPipeBlock noSigPipe;
    ACE_Time_Value limit(1);
    if (connection->stream.send_n(busy.data(), busy.size(), &limit) == static_cast<ssize_t>(busy.size())) {
      noSigPipe.allWritten();
    }
    ZrSocketSupport::close(connection->stream);
  }
}

void ZrSearchClusterEndpoint::serveConnection(Connection& connection) {
  ACE_SOCK_Stream& stream = connection.stream;
  std::string received;
  auto readMore = [&]() {
    if (m_stopping.load()) return false;
    ACE_Time_Value wait(static_cast<time_t>(kIdleLimit.count()));
    char piece[sce::kReadPiece];
    const ssize_t got = stream.recv(piece, sizeof piece, &wait);
    if (got <= 0) return false;
    received.append(piece, static_cast<size_t>(got));
    return true;
  };
  auto send = [&](const std::string& bytes) {
    ZrSocketSupport::SigPipeBlock noSigPipe;
    ACE_Time_Value wait(static_cast<time_t>(kIdleLimit.count()));
    size_t sent = 0;
    if (stream.send_n(bytes.data(), bytes.size(), &wait, &sent) == static_cast<ssize_t>(bytes.size())) {
      noSigPipe.allWritten();
      return true;
    }
    return false;
  };
  for (bool open = true; open;) {
    size_t headEnd = std::string::npos;
    while ((headEnd = received.find(sce::kHeadEnd)) == std::string::npos && received.size() <= kMaxHeadBytes) {
      if (!readMore()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    if (headEnd == std::string::npos || headEnd + sce::kHeadEnd.size() > kMaxHeadBytes) {
      send(sce::response(ZrSearchClusterIndex::errorAnswer(ZrSearchClusterIndex::kBadRequest, "the head is too large"),
                         false));
      break;
    }
    const size_t bodyStart = headEnd + sce::kHeadEnd.size();
    const sce::Head head = sce::readHead(std::string_view(received).substr(0, bodyStart));
    if (head.refusedStatus != 0) {
      ZR_LOG(sce::endpointLog(), ZR_LOG_INFO, L"search cluster request refused: " << zr::fromNarrow(head.refused));
      send(sce::response(ZrSearchClusterIndex::errorAnswer(head.refusedStatus, head.refused), false));
      break;
    }
    if (head.expectContinue && received.size() - bodyStart < head.contentLength) {
      if (!send("HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    while (received.size() - bodyStart < head.contentLength) {
      if (!readMore()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    const std::string_view body = std::string_view(received).substr(bodyStart, head.contentLength);
    std::string type;
    ZrSearchClusterIndex::Answer answer;
    if (sce::readTarget(head, m_index.alias(), type, answer)) answer = m_index.search(type, body);
    ZR_LOG(sce::endpointLog(), ZR_LOG_DEBUG3,
           L"search " << zr::fromNarrow(head.target) << L": " << answer.status << L", " << answer.body.size()
                      << L" bytes");
    const bool keepOpen = head.keepAlive && !m_stopping.load();
    if (!send(sce::response(answer, keepOpen)) || !keepOpen) break;
    received.erase(0, bodyStart + head.contentLength);
  }
  ZrMutexLock lock(m_connectionsLock);
  ZrSocketSupport::close(stream);
  connection.ended = true;
}
