#pragma once
// ZrFileChannelGuard: the liveness guard of a file channel, shared by the
// channel and every datastore response listener it has outstanding (see
// zrfilechannellistener.h): the channel's serial task group and the weak
// anchor of the channel (task/zrweakhandle.h). The anchor is alive from the
// channel's construction until its shutdown; shutdown invalidates it, which
// waits for a callback that is handling its result inside a scope of a
// handle, and a callback that starts later finds it dead and only frees
// itself. The guard keeps the task group alive for the listeners that
// deliver on it.
//
// Thread safety: any thread.

#include <memory>
#include <utility>

#include "task/zrtaskgroup.h"
#include "task/zrweakhandle.h"

class ZrFileChannelGuard {
 public:
  explicit ZrFileChannelGuard(ZrTaskGroupPtr tasks) : m_tasks(std::move(tasks)) {}
  ZrFileChannelGuard(const ZrFileChannelGuard&) = delete;
  ZrFileChannelGuard& operator=(const ZrFileChannelGuard&) = delete;

  // The channel's serial task group, on which its callbacks are delivered.
  ZrTaskGroup* getTaskGroup() const { return m_tasks.get(); }

  // A handle whose scopes find the channel up until close.
  ZrWeakHandle handle() const { return m_anchor.handle(); }

  // Invalidates the anchor (waits for callbacks that are handling their
  // results). Idempotent.
  void close() { m_anchor.invalidate(); }
  bool isOpen() const { return m_anchor.isAlive(); }

 private:
  const ZrTaskGroupPtr m_tasks;
  ZrWeakAnchor m_anchor;
};
