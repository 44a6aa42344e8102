#pragma once
// ZrBdbProcessLock: keeps one Berkeley DB environment directory in one
// process. It is an exclusive flock on a lock file inside the directory,
// taken without waiting; the kernel drops it when the holder closes it or
// dies, so a lock left by a crashed process is simply taken again. Two
// handles on the same file conflict even inside one process, so one folder
// reached through two different path texts is still used only once.
//
// Not thread-safe: its owner (ZrBdbEnv, under the environment manager's
// mutex) serialises every call.

#include <string>

class ZrBdbProcessLock {
 public:
  enum Outcome {
    ACQUIRED = 0,        // the lock is held by this object
    HELD_ELSEWHERE = 1,  // another holder has it
    FAILED = 2,          // the lock file could not be opened or locked; see error()
  };

  // The lock on the given lock file; nothing is opened yet.
  explicit ZrBdbProcessLock(std::string lockFilePath);
  // Releases the lock.
  ~ZrBdbProcessLock();
  ZrBdbProcessLock(const ZrBdbProcessLock&) = delete;
  ZrBdbProcessLock& operator=(const ZrBdbProcessLock&) = delete;

  // Creates the lock file when missing and tries to lock it without waiting.
  // ACQUIRED also when this object holds it already.
  Outcome tryAcquire();
  // Unlocks and closes the file; the file itself stays.
  void release();

  bool held() const { return m_fd >= 0; }
  // The errno of the last FAILED or HELD_ELSEWHERE outcome.
  int error() const { return m_error; }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  int m_fd = -1;
  int m_error = 0;
};
