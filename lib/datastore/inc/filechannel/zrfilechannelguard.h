#pragma once
// ZrFileChannelGuard: the liveness guard of a file channel, shared by the
// channel and every datastore response listener it has outstanding (see
// zrfilechannellistener.h): the channel's serial task group, a reader-writer
// lock and an open flag. The guard is open from the channel's construction
// until its shutdown; shutdown closes it under the write lock, so it waits
// for a callback that is handling its result (under the read lock), and a
// callback that starts later finds the guard closed and only frees itself.
// The guard keeps the task group alive for the listeners that deliver on it.
//
// Thread safety: any thread.

#include <memory>
#include <utility>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "task/zrtaskgroup.h"

class ZrFileChannelGuard {
 public:
  explicit ZrFileChannelGuard(ZrTaskGroupPtr tasks) : m_tasks(std::move(tasks)) {}
  ZrFileChannelGuard(const ZrFileChannelGuard&) = delete;
  ZrFileChannelGuard& operator=(const ZrFileChannelGuard&) = delete;

  // The channel's serial task group, on which its callbacks are delivered.
  ZrTaskGroup* getTaskGroup() const { return m_tasks.get(); }

  // Holds the read side for the life of the scope; isOpen tells whether the
  // channel is still up.
  class ZR_SCOPED_CAPABILITY ReadScope {
   public:
    // The flag is read once the read side is held (m_lock is built first).
    explicit ReadScope(ZrFileChannelGuard& guard) ZR_ACQUIRE_SHARED(guard.m_lock) ZR_NO_THREAD_SAFETY_ANALYSIS
        : m_lock(guard.m_lock),
          m_open(guard.m_open) {}
    ~ReadScope() ZR_RELEASE() = default;
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;
    bool isOpen() const { return m_open; }

   private:
    ZrReaderLock m_lock;
    const bool m_open;
  };

  // Clears the open flag under the write lock (waits for callbacks that
  // are handling their results). Idempotent.
  void close() ZR_EXCLUDES(m_lock) {
    ZrWriterLock lock(m_lock);
    m_open = false;
  }
  bool isOpen() ZR_EXCLUDES(m_lock) {
    ZrReaderLock lock(m_lock);
    return m_open;
  }

 private:
  const ZrTaskGroupPtr m_tasks;
  ZrSharedMutex m_lock;
  bool m_open ZR_GUARDED_BY(m_lock) = true;
};
