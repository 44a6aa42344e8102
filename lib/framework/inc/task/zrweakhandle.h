#pragma once
// ZrWeakAnchor and ZrWeakHandle: how a callback that may outlive its owner
// checks that the owner is still there before it touches it.
//
// The owner holds a ZrWeakAnchor and invalidates it first thing in its
// shutdown or destructor. Callbacks (tasks, listeners, timers) hold copyable
// ZrWeakHandles taken from the anchor and do their work only inside a
// ZrWeakHandle::Scope that finds the anchor alive:
//
//   ZrWeakHandle::Scope scope(m_ownerHandle);
//   if (!scope) return;       // the owner has shut down: touch nothing
//   m_owner->onResult(...);   // the owner cannot shut down until the scope ends
//
// Invalidation waits for every scope that found the anchor alive, and a
// scope that starts later finds it dead, so an owner that has invalidated
// its anchor is reached by no callback any more. Handles keep only a small
// shared state alive, never the owner: they may outlive the anchor.
//
// Thread safety: any thread. Scopes of one anchor run side by side (they
// hold the read side of a reader/writer lock; invalidate takes the write
// side). So a thread inside a scope must not invalidate that anchor (it
// would wait for itself), and an owner must not invalidate while holding a
// lock that a callback takes inside a scope. isAlive takes no lock.

#include <atomic>
#include <memory>
#include <utility>

#include "platform/zrmutex.h"

class ZrWeakAnchor;

// The state an anchor shares with its handles.
struct ZrWeakAnchorState {
  ZrSharedMutex lock;
  // Cleared once, under the write side of lock; read under the read side by
  // scopes and without lock by isAlive.
  std::atomic<bool> alive{true};
};

class ZrWeakHandle {
 public:
  // Refers to no anchor: never alive.
  ZrWeakHandle() = default;

  // Holds the anchor's read side from construction to destruction when the
  // anchor was alive at construction; holds nothing otherwise.
  class Scope {
   public:
    explicit Scope(const ZrWeakHandle& handle);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // Whether the anchor is alive (and stays so until the scope ends).
    bool isAlive() const { return m_alive; }
    explicit operator bool() const { return m_alive; }

   private:
    // Kept so the state outlives a handle destroyed inside the scope.
    const std::shared_ptr<ZrWeakAnchorState> m_state;
    bool m_alive = false;
  };

  // Runs fn inside a scope when the anchor is alive; returns whether it ran.
  template <typename Fn>
  bool runIfAlive(Fn&& fn) const {
    Scope scope(*this);
    if (!scope) return false;
    fn();
    return true;
  }

  // A momentary answer: the anchor may be invalidated right after it.
  bool isAlive() const { return m_state && m_state->alive.load(); }

 private:
  friend class ZrWeakAnchor;
  explicit ZrWeakHandle(std::shared_ptr<ZrWeakAnchorState> state) : m_state(std::move(state)) {}

  std::shared_ptr<ZrWeakAnchorState> m_state;
};

class ZrWeakAnchor {
 public:
  ZrWeakAnchor();
  // Invalidates.
  ~ZrWeakAnchor();
  ZrWeakAnchor(const ZrWeakAnchor&) = delete;
  ZrWeakAnchor& operator=(const ZrWeakAnchor&) = delete;

  // A handle on this anchor.
  ZrWeakHandle handle() const { return ZrWeakHandle(m_state); }
  // Marks the anchor dead; waits for the scopes that found it alive. Later
  // calls do nothing.
  void invalidate();
  bool isAlive() const { return m_state->alive.load(); }

 private:
  const std::shared_ptr<ZrWeakAnchorState> m_state;
};
