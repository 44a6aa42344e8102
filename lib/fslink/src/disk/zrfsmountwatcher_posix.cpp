/*
 * Runs a loop that sleeps in poll on the mount table, a stop signal and the login session, and
 * calls checkMountTable or the session's handleChanges when one of them wakes it. startWatching
 * opens the descriptors and posts the loop, stopWatching wakes it for its end, and closeWatch
 * releases what was opened. The descriptors are shared under m_lock, but the loop works on copies
 * of them, so closeWatch must come after the loop has returned. createUniqueId stands apart and
 * makes a random UUID as text.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "disk/zrfsdiskprobe.h"
#include "disk/zrfsmountwatcher.h"
#include "disk/zrfssessionwatch.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "task/zrclosuretask.h"
#include "task/zrtaskgroup.h"

namespace {

constexpr size_t kUuidBytes = 16;
// Version 4 (random) and the RFC 4122 variant.
constexpr uint8_t kVersionMask = 0x0F;
constexpr uint8_t kVersion4 = 0x40;
constexpr uint8_t kVariantMask = 0x3F;
constexpr uint8_t kVariantRfc4122 = 0x80;
constexpr size_t kVersionByte = 6;
constexpr size_t kVariantByte = 8;
constexpr size_t kUuidTextLength = 36;

ZrLogger* posixWatcherLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.mount_watcher");
  return s_log;
}

}  // namespace

void ZrFsMountWatcher::startWatching() {
  const int tableFd = m_probe.openMountTableWatch();
  if (tableFd < 0) return;
  const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(tableFd);
    ZR_LOG_LOC(
        posixWatcherLog(), ZR_LOG_ERROR,
        L"Failed creating the stop signal for mount monitoring with error " << err << L": " << zr::errnoText(err));
    return;
  }
  {
    ZrMutexLock lock(m_lock);
    m_tableFd = tableFd;
    m_stopFd = stopFd;
  }
  // Set before the loop is posted, since the loop reads m_session without the lock. The result of
  // open is not looked at: mounts are watched with or without a session.
  m_session = std::make_unique<ZrFsSessionWatch>();
  m_session->open();
  ZR_LOG(posixWatcherLog(), ZR_LOG_INFO, L"Watching the mount table for mount/unmount events");
  ZrClosureTask::post(m_watcherGroup.get(), [this] { watchLoop(); });
}

void ZrFsMountWatcher::stopWatching() {
  ZrMutexLock lock(m_lock);
  // Not started, or closed already: nothing to wake. The lock keeps closeWatch from closing the
  // descriptor between this test and the write.
  if (m_stopFd < 0) return;
  const uint64_t one = 1;
  // A full counter still wakes the loop.
  [[maybe_unused]] const ssize_t written = ::write(m_stopFd, &one, sizeof one);
}

void ZrFsMountWatcher::closeWatch() {
  ZrMutexLock lock(m_lock);
  if (m_tableFd >= 0) ::close(m_tableFd);
  if (m_stopFd >= 0) ::close(m_stopFd);
  // With -1 in both, a second closeWatch closes nothing twice and a late stopWatching returns at
  // once.
  m_tableFd = -1;
  m_stopFd = -1;
  m_session.reset();
}

void ZrFsMountWatcher::watchLoop() {
  int tableFd = -1;
  int stopFd = -1;
  {
    ZrMutexLock lock(m_lock);
    tableFd = m_tableFd;
    stopFd = m_stopFd;
  }
  // Changes between the enumeration's read and the opening of tableFd.
  checkMountTable();
  // -1 when no session is watched: poll skips it.
  const int sessionFd = m_session ? m_session->fd() : -1;
  for (;;) {
    std::array<pollfd, 3> fds{};
    fds[0] = {tableFd, POLLPRI, 0};
    fds[1] = {stopFd, POLLIN, 0};
    fds[2] = {sessionFd, POLLIN, 0};
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      const int err = errno;
      ZR_LOG_LOC(posixWatcherLog(), ZR_LOG_ERROR,
                 L"Unexpectedly stopped watching the mount table with error " << err << L": " << zr::errnoText(err));
      return;
    }
    // Tested before the others, so a stop wins over changes seen in the same wake. The counter is
    // not read, so the signal stays set.
    if (fds[1].revents != 0) return;
    // The kernel reports a changed mount table as POLLERR together with POLLPRI, so POLLERR is
    // news here and not a failure.
    if ((fds[0].revents & (POLLPRI | POLLERR)) != 0) checkMountTable();
    if ((fds[2].revents & POLLIN) != 0) m_session->handleChanges();
  }
}

bool ZrFsMountWatcher::createUniqueId(std::wstring& out) {
  std::array<uint8_t, kUuidBytes> bytes{};
  size_t got = 0;
  // getrandom may be interrupted or give fewer bytes than asked for, so the rest is asked for
  // again.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ZR_LOG_LOC(posixWatcherLog(), ZR_LOG_ERROR,
                 L"getrandom failed with error " << err << L": " << zr::errnoText(err));
      return false;
    }
    got += static_cast<size_t>(n);
  }
  // The mask keeps the random low bits and the OR sets the fixed ones: a version byte of 0xAB
  // becomes 0x0B, then 0x4B, and a variant byte of 0xFF becomes 0x3F, then 0xBF.
  bytes[kVersionByte] = static_cast<uint8_t>((bytes[kVersionByte] & kVersionMask) | kVersion4);
  bytes[kVariantByte] = static_cast<uint8_t>((bytes[kVariantByte] & kVariantMask) | kVariantRfc4122);
  // 32 hexadecimal digits and 4 dashes make 36 characters; the one more is for the NUL that
  // snprintf adds, which is not copied to out.
  char text[kUuidTextLength + 1];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  out.assign(text, text + kUuidTextLength);
  ZR_LOG(posixWatcherLog(), ZR_LOG_INFO, L"New unique id created: " << out);
  return true;
}
