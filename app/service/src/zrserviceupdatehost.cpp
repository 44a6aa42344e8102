/*
 * Serves the files of one folder over TLS, one GET per connection. start makes the folder, keeps
 * it open as a descriptor and then hands serveConnection to the listener, which runs it on its own
 * thread for a connection. The request's target goes through fileNameOf, and the name that comes
 * out is opened relative to that descriptor. The descriptor is shared by both threads: it must be
 * open before serving begins and may be closed only after the listener has stopped.
 */
#include "zrserviceupdatehost.h"

#include <ace/SSL/SSL_SOCK_Stream.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "log/zrlog.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"
#include "zrservicehttp.h"

namespace {
namespace serviceupdatehost {

constexpr int kOk = 200;
constexpr int kBadRequest = 400;
constexpr int kNotFound = 404;
constexpr int kMethodNotAllowed = 405;
constexpr mode_t kFolderMode = 0700;
constexpr size_t kReadPiece = 4096;
constexpr size_t kSendPiece = 64 * 1024;

ZrLogger* updateHostLog() {
  static ZrLogger* const logger = zrGetLogger(L"service.update_host");
  return logger;
}

std::string head(int status, uint64_t length) {
  return ZrServiceHttp::responseHead(status, length, ZrServiceHttp::Connection::kClose);
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// The file name the target asks for; empty when it names none.
std::string fileNameOf(std::string_view target) {
  // Without a '?' find gives npos and the whole target is kept. "/updates/a-1.bin?x=2" is cut to
  // "/updates/a-1.bin", and dropping the prefix leaves "a-1.bin".
  target = target.substr(0, target.find('?'));
  if (!target.starts_with(ZrServiceUpdateHost::kPathPrefix)) return {};
  const std::string_view name = target.substr(std::string_view(ZrServiceUpdateHost::kPathPrefix).size());
  // '/' and '%' are not name characters, so a name cannot reach into another folder and needs no
  // percent-decoding; refusing a leading '.' also keeps out "." and "..".
  if (name.empty() || name.front() == '.' || !std::all_of(name.begin(), name.end(), isNameChar)) return {};
  return std::string(name);
}

}  // namespace serviceupdatehost
}  // namespace

namespace suh = serviceupdatehost;

ZrServiceUpdateHost::ZrServiceUpdateHost()
    : m_log(suh::updateHostLog()),
      m_listener(
          ZrServiceHttpListener::Security::kTls, m_log,
          {"update host", L"the update host", "cannot set up the update host", "cannot set up the update host"}) {}

ZrServiceUpdateHost::~ZrServiceUpdateHost() { stop(); }

bool ZrServiceUpdateHost::start(const std::string& address, uint16_t port, const std::string& dataFolder,
                                std::string& error) {
  if (m_started) return true;
  m_started = true;
  const std::string folder = dataFolder + "/" + kFolderName;
  // A folder that is already there is kept (EEXIST). mkdir leaves the mode of such a folder alone,
  // which is why fchmod follows below.
  if (::mkdir(folder.c_str(), suh::kFolderMode) != 0 && errno != EEXIST) {
    error = "cannot make the update folder " + folder + ": " + std::strerror(errno);
    stop();
    return false;
  }
  m_folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (m_folderFd < 0 || ::fchmod(m_folderFd, suh::kFolderMode) != 0) {
    // The text is built before stop, whose close could change errno.
    error = "cannot open the update folder " + folder + ": " + std::strerror(errno);
    stop();
    return false;
  }
  if (!m_listener.open(address, port, error)) {
    stop();
    return false;
  }
  m_listener.serveTls(kReadLimit, [this](ACE_SSL_SOCK_Stream& stream, ZrClock::TimePoint deadline) {
    serveConnection(stream, deadline);
  });
  ZR_LOG(m_log, ZR_LOG_INFO,
         L"update host on " << zr::fromNarrow(address) << L":" << m_listener.port() << L" serving "
                            << zr::fromSystemPath(folder));
  return true;
}

void ZrServiceUpdateHost::stop() {
  if (!m_started || m_stopped) return;
  m_stopped = true;
  // The listener goes first: a request being served still passes the descriptor to openat, and a
  // number closed too early could meanwhile stand for another file.
  m_listener.stop();
  if (m_folderFd >= 0) ::close(m_folderFd);
  m_folderFd = -1;
}

void ZrServiceUpdateHost::serveConnection(ACE_SSL_SOCK_Stream& stream, ZrClock::TimePoint deadline) {
  std::string received;
  size_t headEnd = std::string::npos;
  while ((headEnd = received.find(ZrServiceHttp::kHeadEnd)) == std::string::npos) {
    // At exactly 8192 bytes without a head end one more piece is read; above that the loop gives
    // up and the answer below is 400.
    if (received.size() > kMaxHeadBytes) break;
    if (!ZrServiceHttp::receiveBefore(stream, received, suh::kReadPiece, deadline)) break;
  }
  bool sentAll = true;
  auto send = [&](std::string_view bytes) {
    // Once a send has failed, later calls send nothing and the file loop ends. Each call gets
    // kReadLimit anew, so it is not a limit on the whole file.
    sentAll = sentAll && ZrServiceHttp::sendAll(stream, bytes, kReadLimit);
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
  ZrServiceHttp::RequestLine requestLine;
  if (!ZrServiceHttp::readRequestLine(received, requestLine))
    return refuse(suh::kBadRequest, L"malformed request line");
  if (requestLine.method != "GET") return refuse(suh::kMethodNotAllowed, L"not a GET");
  const std::string name = suh::fileNameOf(requestLine.target);
  if (name.empty()) return refuse(suh::kNotFound, L"no file of the update folder named");
  const int fd = ::openat(m_folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  // A folder can be opened for reading too, so the type is checked, and on the descriptor, so that
  // the file checked is the one served.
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
  // A file of 150000 bytes goes out as 65536, 65536 and 18928 bytes. If it was cut shorter
  // meanwhile, pread returns 0 and the loop ends below the announced length.
  while (sentAll && done < size) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    send(std::string_view(buffer.data(), static_cast<size_t>(n)));
    done += static_cast<uint64_t>(n);
  }
  ::close(fd);
  ZR_LOG(m_log, ZR_LOG_INFO,
         L"update host served " << zr::fromSystemPath(name) << L" (" << done << L" of " << size << L" bytes)");
}
