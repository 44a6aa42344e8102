#pragma once
// ZrMessageChannelExistsStatusHolder: tells work that outlives one request
// of a server channel (pool tasks, answer callbacks, query notifications)
// whether the channel still exists, and keeps the channel from going away
// while such work uses it. The channel creates one holder, shares it with
// every piece of work it starts, and marks it gone when it closes.
//
// Work takes a Guard before it touches the channel and keeps it only for as
// long as it uses the channel: an empty guard means the channel is gone and
// must not be touched. Taking a guard never blocks. markGone makes every
// later guard empty, then waits for the guards taken before to be released,
// at most for the time limit it is given (measured on ZrClock), so a channel
// closes even when a piece of work is stuck while it holds a guard; a wait
// that reaches the limit is logged and reported as false.
//
// The holder also keeps a share of the channel's answer task group (the
// serial group its answer callbacks run on), so that work that finds the
// channel gone can stop that group (ZrDeleteTaskGroupTask of the relay
// server).
//
// Thread safety: every operation may be called from any thread. A thread
// must not call markGone while it holds a guard of the same holder (the
// wait would last until the time limit).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "task/zrtaskgroup.h"

class ZrMessageChannelExistsStatusHolder {
 public:
  // The default limit of markGone: long beside any use of a channel by a
  // guard holder (a send only queues), short enough that a stuck one does
  // not hold the closing thread for good.
  static constexpr std::chrono::milliseconds kDefaultGoneWait{30000};

  // A read guard: holds the channel while it exists (see above). Movable.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : m_holder(other.m_holder) { other.m_holder = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    // True while the guard holds an existing channel.
    explicit operator bool() const { return m_holder != nullptr; }
    // Lets the channel go early; the guard is empty afterwards.
    void release();

   private:
    friend class ZrMessageChannelExistsStatusHolder;
    explicit Guard(ZrMessageChannelExistsStatusHolder* holder) : m_holder(holder) {}
    ZrMessageChannelExistsStatusHolder* m_holder = nullptr;
  };

  // Exists; keeps a share of the group (may be null).
  explicit ZrMessageChannelExistsStatusHolder(ZrTaskGroupPtr taskGroup);
  ZrMessageChannelExistsStatusHolder(const ZrMessageChannelExistsStatusHolder&) = delete;
  ZrMessageChannelExistsStatusHolder& operator=(const ZrMessageChannelExistsStatusHolder&) = delete;
  ~ZrMessageChannelExistsStatusHolder();

  // A guard on the channel; empty once the channel is gone.
  Guard acquire() ZR_EXCLUDES(m_lock);
  // Marks the channel gone, then waits until every guard is released or
  // the limit has passed. True when no guard was left; false (logged at
  // error level with the number still held) when the limit was reached.
  // Again on a gone holder: waits the same way.
  bool markGone(std::chrono::milliseconds limit = kDefaultGoneWait) ZR_EXCLUDES(m_lock);
  bool exists() ZR_EXCLUDES(m_lock);
  // Guards held now.
  uint32_t guardCount() ZR_EXCLUDES(m_lock);

  const ZrTaskGroupPtr& getTaskGroup() const { return m_taskGroup; }

 private:
  void releaseGuard() ZR_EXCLUDES(m_lock);

  // Set at construction.
  const ZrTaskGroupPtr m_taskGroup;

  ZrMutex m_lock;
  bool m_exists ZR_GUARDED_BY(m_lock) = true;
  uint32_t m_guards ZR_GUARDED_BY(m_lock) = 0;
  // Wakes markGone: the last guard was released, or its limit's alarm rang.
  std::condition_variable m_released;
};

using ZrMessageChannelExistsStatusHolderPtr = std::shared_ptr<ZrMessageChannelExistsStatusHolder>;
