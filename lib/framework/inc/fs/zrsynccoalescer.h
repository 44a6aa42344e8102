#pragma once
// ZrSyncCoalescer: lets the callers that need the same thing flushed at the
// same time share one flush (a group commit). A caller of sync(key, flush)
// has made a change (renamed a file into a folder, say) that is durable once
// a flush of key that started after the change has finished. The first
// caller of an idle key runs its flush itself; callers that come while that
// flush runs wait, and when it ends one of them runs the next flush, which
// covers all of them. So at most one flush of a key runs at a time, a
// flush covers every caller that was waiting when it started, and sync
// returns only after a flush that started after the call began.
//
// Outcome: 0 or the errno value the flush returned. A caller gets the
// error of the flush that covered it, or of any later flush that ended
// before it woke: a failure is never hidden by a later success, and every
// caller a failed flush covered fails.
//
// Keys are independent: flushes of different keys run side by side. A
// key's state lives only while callers of it are inside sync.
//
// Thread safety: any thread. The flush runs without the coalescer's lock,
// on the thread of one of the callers it covers; it must not call sync of
// the same key.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/zrmutex.h"

class ZrSyncCoalescer {
 public:
  // Flushes the key's changes; 0 or the errno value.
  using Flush = std::function<int()>;

  ZrSyncCoalescer() = default;
  ZrSyncCoalescer(const ZrSyncCoalescer&) = delete;
  ZrSyncCoalescer& operator=(const ZrSyncCoalescer&) = delete;

  // Returns once a flush of key that started after this call has ended;
  // runs flush (this caller's) when it is the one to start it.
  int sync(const std::string& key, const Flush& flush);

  // Callers of key waiting for a flush that is not theirs to run yet (a
  // seam for tests that hold a flush and let others queue behind it).
  size_t waiting(const std::string& key) const;

 private:
  struct KeyState {
    uint64_t started = 0;   // flushes started so far
    uint64_t finished = 0;  // the last flush that ended
    bool running = false;
    uint64_t failedAt = 0;  // the last flush that failed (0: none)
    int failure = 0;        // its error
    size_t callers = 0;     // inside sync
    size_t waiting = 0;     // of them, blocked on changed
    // Waited on through a ZrUniqueLock over m_lock.
    std::condition_variable_any changed;
  };

  mutable ZrMutex m_lock;
  // Nodes stay put while callers hold references to them.
  std::map<std::string, KeyState> m_keys ZR_GUARDED_BY(m_lock);
};
