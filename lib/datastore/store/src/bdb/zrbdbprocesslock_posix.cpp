#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "bdb/zrbdbprocesslock.h"

namespace {

// Read and write for the owner and the group, like the environment's files.
constexpr mode_t kLockFileMode = 0660;

}  // namespace

ZrBdbProcessLock::ZrBdbProcessLock(std::string lockFilePath) : m_path(std::move(lockFilePath)) {}

ZrBdbProcessLock::~ZrBdbProcessLock() { release(); }

ZrBdbProcessLock::Outcome ZrBdbProcessLock::tryAcquire() {
  if (m_fd >= 0) return ACQUIRED;
  const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode);
  if (fd < 0) {
    m_error = errno;
    return FAILED;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    m_error = errno;
    ::close(fd);
    return m_error == EWOULDBLOCK ? HELD_ELSEWHERE : FAILED;
  }
  m_fd = fd;
  m_error = 0;
  return ACQUIRED;
}

void ZrBdbProcessLock::release() {
  if (m_fd < 0) return;
  // Closing the only descriptor of the open file drops the flock.
  ::close(m_fd);
  m_fd = -1;
}
