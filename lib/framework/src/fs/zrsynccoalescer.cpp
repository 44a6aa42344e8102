#include "fs/zrsynccoalescer.h"

#include <cerrno>

int ZrSyncCoalescer::sync(const std::string& key, const Flush& flush) {
  ZrUniqueLock<ZrMutex> lock(m_lock);
  KeyState& state = m_keys[key];
  ++state.callers;
  // A flush that is running may have started before this caller's change:
  // only the next one to start covers it.
  const uint64_t covering = state.started + 1;
  while (state.finished < covering) {
    if (state.running) {
      ++state.waiting;
      state.changed.wait(lock, [&] { return state.finished >= covering || !state.running; });
      --state.waiting;
      continue;
    }
    state.running = true;
    const uint64_t mine = ++state.started;
    int err = 0;
    lock.unlock();
    try {
      err = flush();
    } catch (...) {
      // A flush that throws has not flushed: its callers fail.
      err = EIO;
    }
    lock.lock();
    state.running = false;
    state.finished = mine;
    if (err != 0) {
      state.failedAt = mine;
      state.failure = err;
    }
    state.changed.notify_all();
  }
  const int result = state.failedAt >= covering ? state.failure : 0;
  if (--state.callers == 0) m_keys.erase(key);
  return result;
}

size_t ZrSyncCoalescer::waiting(const std::string& key) const {
  ZrMutexLock lock(m_lock);
  const auto found = m_keys.find(key);
  return found == m_keys.end() ? 0 : found->second.waiting;
}
