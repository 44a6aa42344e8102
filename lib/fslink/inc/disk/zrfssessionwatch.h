#pragma once
// ZrFsSessionWatch: tells when this process's login session leaves the
// console of its seat (another user's session took it, or the screen was
// switched away) and when it has the console again, as systemd-logind
// records it: the file of the session in /run/systemd/sessions, rewritten
// by logind at every change, says "ACTIVE=1" while the session is its
// seat's active one and names the seat ("SEAT=seat0"). The session is
// $XDG_SESSION_ID, else the audit session of the process
// (/proc/self/sessionid).
//
// Each change is posted as a platform event: "ZrFsUserDisconnectEvent"
// when the session stops being active, "ZrFsUserReconnectEvent" when it is
// active again. A session without a seat (a remote login), a process in no
// session and a machine without logind post nothing.
//
// The mount watcher polls fd() on its watching thread beside the mount
// table and calls handleChanges when it is readable.
//
// Thread safety: one thread at a time (the mount watcher's). Logs through
// "fs.mount_watcher".

#include <string>

class ZrFsSessionWatch {
 public:
  static constexpr char kSessionsFolder[] = "/run/systemd/sessions";

  enum class Change { kNone, kDisconnected, kReconnected };

  // The session of this process in logind's folder.
  ZrFsSessionWatch();
  // The session named sessionId in folder (tests).
  ZrFsSessionWatch(std::string folder, std::string sessionId);
  ~ZrFsSessionWatch();
  ZrFsSessionWatch(const ZrFsSessionWatch&) = delete;
  ZrFsSessionWatch& operator=(const ZrFsSessionWatch&) = delete;

  // Starts watching the session's file; false (logged at info) when there
  // is no session on a seat to watch.
  bool open();
  // Readable when logind changed a session file; -1 before open or when
  // there is nothing to watch.
  int fd() const { return m_fd; }
  // Reads what changed since the last call, without posting.
  Change check();
  // check, then logs and posts the change's platform event.
  void handleChanges();

 private:
  // Reads the session's file: whether it exists with a seat, and whether
  // it is active.
  bool readSession(bool& active) const;

  const std::string m_folder;
  const std::string m_sessionId;
  int m_fd = -1;
  bool m_active = false;
};
