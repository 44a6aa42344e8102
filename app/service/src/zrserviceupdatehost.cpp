#include "zrserviceupdatehost.h"

#include <ace/ACE.h>
#include <ace/INET_Addr.h>
#include <ace/OS_NS_poll.h>
#include <ace/Pipe.h>
#include <ace/SSL/SSL_Context.h>
#include <ace/SSL/SSL_SOCK_Acceptor.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "log/zrlog.h"
#include "text/zrunicode.h"
#include "transport/zrsocketsupport.h"
#include "util/zrclock.h"

namespace {
namespace serviceupdatehost {

constexpr int kOk = 200;
constexpr int kBadRequest = 400;
constexpr int kNotFound = 404;
constexpr int kMethodNotAllowed = 405;
constexpr mode_t kFolderMode = 0700;
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
constexpr size_t kReadPiece = 4096;
constexpr size_t kSendPiece = 64 * 1024;

ZrLogger* updateHostLog() {
  static ZrLogger* const logger = zrGetLogger(L"service.update_host");
  return logger;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case kOk:
      return "OK";
    case kBadRequest:
      return "Bad Request";
    case kNotFound:
      return "Not Found";
    default:
      return "Method Not Allowed";
  }
}

std::string head(int status, uint64_t length) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// The file name the target asks for; empty when it names none.
std::string fileNameOf(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (!target.starts_with(ZrServiceUpdateHost::kPathPrefix)) return {};
  const std::string_view name = target.substr(std::string_view(ZrServiceUpdateHost::kPathPrefix).size());
  if (name.empty() || name.front() == '.' || !std::all_of(name.begin(), name.end(), isNameChar)) return {};
  return std::string(name);
}

}  // namespace serviceupdatehost
}  // namespace

namespace suh = serviceupdatehost;

struct ZrServiceUpdateHost::Listener {
  ACE_SSL_SOCK_Acceptor acceptor;
  // A byte written here ends the thread's wait.
  ACE_Pipe wake;
};

ZrServiceUpdateHost::ZrServiceUpdateHost() : m_log(suh::updateHostLog()) {}

ZrServiceUpdateHost::~ZrServiceUpdateHost() { stop(); }

bool ZrServiceUpdateHost::start(const std::string& address, uint16_t port, const std::string& dataFolder,
                                std::string& error) {
  if (m_started) return true;
  m_started = true;
  const std::string folder = dataFolder + "/" + kFolderName;
  if (::mkdir(folder.c_str(), suh::kFolderMode) != 0 && errno != EEXIST) {
    error = "cannot make the update folder " + folder + ": " + std::strerror(errno);
    stop();
    return false;
  }
  m_folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (m_folderFd < 0 || ::fchmod(m_folderFd, suh::kFolderMode) != 0) {
    error = "cannot open the update folder " + folder + ": " + std::strerror(errno);
    stop();
    return false;
  }
  m_listener = std::make_unique<Listener>();
  const ACE_INET_Addr at(port, address.c_str());
  constexpr int kReuseAddress = 1;
  if (m_listener->acceptor.open(at, kReuseAddress) != 0) {
    error = "cannot listen on " + address + " port " + std::to_string(port) + " (update host): " + std::strerror(errno);
    stop();
    return false;
  }
  ACE_INET_Addr bound;
  if (m_listener->wake.open() != 0 || m_listener->acceptor.get_local_addr(bound) != 0) {
    error = std::string("cannot set up the update host: ") + std::strerror(errno);
    stop();
    return false;
  }
  m_port = bound.get_port_number();
  m_thread = std::thread([this] { serve(); });
  ZR_LOG(m_log, ZR_LOG_INFO,
         L"update host on " << zr::fromNarrow(address) << L":" << m_port.load() << L" serving "
                            << zr::fromSystemPath(folder));
  return true;
}

void ZrServiceUpdateHost::stop() {
  if (!m_started || m_stopped) return;
  m_stopped = true;
  if (m_thread.joinable()) {
    const char byte = 0;
    if (ACE::send(m_listener->wake.write_handle(), &byte, 1) != 1) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"cannot wake the update host: errno " << errno);
    }
    m_thread.join();
  }
  if (m_listener) {
    m_listener->acceptor.close();
    m_listener->wake.close();
  }
  if (m_folderFd >= 0) ::close(m_folderFd);
  m_folderFd = -1;
}

void ZrServiceUpdateHost::serve() {
  const ACE_HANDLE listening = m_listener->acceptor.get_handle();
  const ACE_HANDLE wake = m_listener->wake.read_handle();
  for (;;) {
    pollfd ready[] = {{listening, POLLIN, 0}, {wake, POLLIN, 0}};
    if (ACE_OS::poll(ready, sizeof ready / sizeof ready[0], nullptr) < 0) {
      if (errno == EINTR) continue;
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"the update host stops: poll failed, errno " << errno);
      return;
    }
    if (ready[1].revents != 0) return;
    if ((ready[0].revents & (POLLERR | POLLNVAL)) != 0) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"the update host stops: its socket failed");
      return;
    }
    if ((ready[0].revents & POLLIN) == 0) continue;
    const ZrClock::TimePoint deadline = ZrClock::current().now() + kReadLimit;
    ACE_SSL_SOCK_Stream stream(ACE_SSL_Context::instance());
    ACE_Time_Value limit(static_cast<time_t>(kReadLimit.count()));
    if (m_listener->acceptor.accept(stream, nullptr, &limit) != 0) {
      ZR_LOG(m_log, ZR_LOG_INFO, L"update host connection refused: the TLS handshake failed");
      ERR_clear_error();
      if (stream.get_handle() != ACE_INVALID_HANDLE) ZrSocketSupport::close(stream);
      continue;
    }
    serveConnection(stream, deadline);
    ZrSocketSupport::close(stream);
    ERR_clear_error();
  }
}

void ZrServiceUpdateHost::serveConnection(ACE_SSL_SOCK_Stream& stream, ZrClock::TimePoint deadline) {
  std::string received;
  size_t headEnd = std::string::npos;
  while ((headEnd = received.find(suh::kHeadEnd)) == std::string::npos) {
    const ZrClock::Duration left = deadline - ZrClock::current().now();
    if (received.size() > kMaxHeadBytes || left <= ZrClock::Duration::zero()) break;
    ACE_Time_Value wait;
    wait.set(std::chrono::duration_cast<std::chrono::duration<double>>(left).count());
    char piece[suh::kReadPiece];
    const ssize_t got = stream.recv(piece, sizeof piece, &wait);
    if (got <= 0) break;
    received.append(piece, static_cast<size_t>(got));
  }
  ZrSocketSupport::SigPipeBlock noSigPipe;
  bool sentAll = true;
  auto send = [&](std::string_view bytes) {
    ACE_Time_Value wait(static_cast<time_t>(kReadLimit.count()));
    size_t sent = 0;
    sentAll = sentAll && stream.send_n(bytes.data(), bytes.size(), &wait, &sent) == static_cast<ssize_t>(bytes.size());
    return sentAll;
  };
  auto refuse = [&](int status, const wchar_t* reason) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"update host refused (" << status << L"): " << reason);
    send(suh::head(status, 0));
  };
  if (headEnd == std::string::npos) {
    if (received.size() > kMaxHeadBytes) return refuse(suh::kBadRequest, L"head too large");
    ZR_LOG(m_log, ZR_LOG_INFO, L"update host connection closed before its head was read");
    return;
  }
  const std::string_view requestLine = std::string_view(received).substr(0, received.find(suh::kLineEnd));
  const size_t firstBlank = requestLine.find(' ');
  const size_t lastBlank = requestLine.rfind(' ');
  if (firstBlank == std::string_view::npos || lastBlank == firstBlank) {
    return refuse(suh::kBadRequest, L"malformed request line");
  }
  if (requestLine.substr(0, firstBlank) != "GET") return refuse(suh::kMethodNotAllowed, L"not a GET");
  const std::string name = suh::fileNameOf(requestLine.substr(firstBlank + 1, lastBlank - firstBlank - 1));
  if (name.empty()) return refuse(suh::kNotFound, L"no file of the update folder named");
  const int fd = ::openat(m_folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    ZR_LOG(m_log, ZR_LOG_INFO,
           L"update host refused (" << suh::kNotFound << L"): no file " << zr::fromSystemPath(name));
    send(suh::head(suh::kNotFound, 0));
    return;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  send(suh::head(suh::kOk, size));
  std::string buffer(suh::kSendPiece, '\0');
  uint64_t done = 0;
  while (sentAll && done < size) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    send(std::string_view(buffer.data(), static_cast<size_t>(n)));
    done += static_cast<uint64_t>(n);
  }
  ::close(fd);
  if (sentAll && done == size) noSigPipe.allWritten();
  ZR_LOG(m_log, ZR_LOG_INFO,
         L"update host served " << zr::fromSystemPath(name) << L" (" << done << L" of " << size << L" bytes)");
}
