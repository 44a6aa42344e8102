/*
 * Tells when the login session of this process leaves or regains the console, by watching the
 * folder of session files with inotify and comparing the ACTIVE line of its own file with the
 * state known so far. open sets up the watch and reads the first state; from then on handleChanges
 * drains the queue through check and posts a disconnect or reconnect event. m_active holds the
 * last known state, so a file rewritten with the same state posts nothing. Without a successful
 * open, check reports no change.
 */
#include "disk/zrfssessionwatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* sessionWatchLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.mount_watcher");
  return s_log;
}

constexpr char kSessionIdVariable[] = "XDG_SESSION_ID";
constexpr char kAuditSessionPath[] = "/proc/self/sessionid";
// The audit session of a process that is in none.
constexpr unsigned long long kNoAuditSession = 4294967295ULL;
constexpr char kSessionActiveKey[] = "ACTIVE=";
constexpr char kSessionSeatKey[] = "SEAT=";
// logind replaces a session's file by renaming a new one over it.
constexpr uint32_t kSessionFolderMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE;
// A read fails when the next event does not fit. One event takes its header and a name of at most
// 256 bytes with the NUL, so many fit here.
constexpr size_t kSessionEventBytes = 4096;

// logind's session ids are letters and digits ("2", "c1"); anything else
// from the environment is no session (and never a path).
bool isSessionId(const std::string& id) {
  // An empty id would make readSession open the folder itself.
  if (id.empty()) return false;
  for (const char c : id) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// A variable that is set decides alone: a value such as "../x" gives no session, not the audit
// session's number.
std::string ownSessionId() {
  if (const char* id = std::getenv(kSessionIdVariable); id != nullptr && *id != '\0') {
    return isSessionId(id) ? std::string(id) : std::string();
  }
  std::ifstream in(kAuditSessionPath);
  unsigned long long audit = kNoAuditSession;
  // The stream is tested too, because text that is no number leaves 0 in audit and not
  // kNoAuditSession.
  if (!(in >> audit) || audit == kNoAuditSession) return std::string();
  return std::to_string(audit);
}

// rfind from position 0 can match only at the start of the line, so the key is not found inside a
// longer one.
bool sessionLineHas(const std::string& line, const char* key) { return line.rfind(key, 0) == 0; }

}  // namespace

ZrFsSessionWatch::ZrFsSessionWatch() : ZrFsSessionWatch(kSessionsFolder, ownSessionId()) {}

// An id that is not plain letters and digits is kept as empty, which open takes for no session.
ZrFsSessionWatch::ZrFsSessionWatch(std::string folder, std::string sessionId)
    : m_folder(std::move(folder)), m_sessionId(isSessionId(sessionId) ? std::move(sessionId) : std::string()) {}

ZrFsSessionWatch::~ZrFsSessionWatch() {
  if (m_fd >= 0) ::close(m_fd);
}

// Returns whether the session has a seat. active is left alone when the file cannot be opened, and
// is false when no ACTIVE line is found.
bool ZrFsSessionWatch::readSession(bool& active) const {
  std::ifstream in(m_folder + "/" + m_sessionId);
  if (!in) return false;
  bool seated = false;
  active = false;
  std::string line;
  while (std::getline(in, line)) {
    if (sessionLineHas(line, kSessionActiveKey)) active = line.substr(std::strlen(kSessionActiveKey)) == "1";
    // "SEAT=seat0" has 10 characters against the key's 5 and counts as a seat; a bare "SEAT=" does
    // not.
    if (sessionLineHas(line, kSessionSeatKey)) seated = line.size() > std::strlen(kSessionSeatKey);
  }
  return seated;
}

bool ZrFsSessionWatch::open() {
  // A second call keeps the first watch and the state it has followed.
  if (m_fd >= 0) return true;
  if (m_sessionId.empty()) {
    ZR_LOG(sessionWatchLog(), ZR_LOG_INFO, L"No login session of this process: console changes are not watched");
    return false;
  }
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // The watch comes before the first read, so no change between is missed.
  if (fd < 0 || ::inotify_add_watch(fd, m_folder.c_str(), kSessionFolderMask) < 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ZR_LOG(sessionWatchLog(), ZR_LOG_INFO,
           L"Cannot watch the login sessions in " << zr::fromSystemPath(m_folder) << L" with error " << err << L": "
                                                  << zr::errnoText(err) << L": console changes are not watched");
    return false;
  }
  if (!readSession(m_active)) {
    ::close(fd);
    ZR_LOG(sessionWatchLog(), ZR_LOG_INFO,
           L"Login session " << zr::fromSystemPath(m_sessionId) << L" has no seat: console changes are not watched");
    return false;
  }
  // Stored only after the last check, so a failed open leaves m_fd negative and can be tried
  // again.
  m_fd = fd;
  ZR_LOG(sessionWatchLog(), ZR_LOG_INFO,
         L"Watching login session " << zr::fromSystemPath(m_sessionId) << (m_active ? L" (active)" : L" (inactive)"));
  return true;
}

ZrFsSessionWatch::Change ZrFsSessionWatch::check() {
  if (m_fd < 0) return Change::kNone;
  bool touched = false;
  std::vector<char> buffer(kSessionEventBytes);
  while (true) {
    const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // The descriptor does not block: an empty queue ends the loop with EAGAIN.
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      // Copied out, because an event's place in a byte buffer need not be aligned for the struct.
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const char* name = buffer.data() + at + sizeof event;
      // A full queue may have dropped the session's own change.
      if ((event.mask & IN_Q_OVERFLOW) != 0 || std::string(name, ::strnlen(name, event.len)) == m_sessionId) {
        touched = true;
      }
      // len counts the NUL padding after the name, which is why the name is measured with strnlen.
      // With a header of 16 bytes and a len of 16, the next event starts 32 bytes on.
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
  if (!touched) return Change::kNone;
  bool active = false;
  // A file gone or without a seat (the session closing) changes nothing.
  if (!readSession(active) || active == m_active) return Change::kNone;
  // Only the state at the end of a batch counts: a session that went inactive and active again
  // between two calls gives kNone.
  m_active = active;
  return active ? Change::kReconnected : Change::kDisconnected;
}

void ZrFsSessionWatch::handleChanges() {
  switch (check()) {
    case Change::kDisconnected:
      ZR_LOG(sessionWatchLog(), ZR_LOG_INFO, L"User session disconnect detected");
      ZrPlatformEventManager::instance()->postEvent(new ZrFsUserSessionDisconnectEvent());
      break;
    case Change::kReconnected:
      ZR_LOG(sessionWatchLog(), ZR_LOG_INFO, L"User session reconnect detected");
      ZrPlatformEventManager::instance()->postEvent(new ZrFsUserSessionReconnectEvent());
      break;
    case Change::kNone:
      break;
  }
}
