#pragma once
// ZrTrafficControlledQueryListener: the base of the consumers of a
// ZrTrafficControlledQuery. Subclasses override the callbacks of
// ZrQueryListener (usually the object forms of handleUpdate and
// handleRemove, and updatesComplete); they run one at a time, in change-id
// order, on the listener's own task group on the session's callback pool.
// A subclass that keeps a backlog of its own besides its task group
// reports it in pendingCount, so that the query stops delivering while the
// listener is behind, and calls pendingCountFell when it falls, so that a
// query waiting for it goes on at once (otherwise it looks again every
// 50 ms).
//
// The listener owns a private one-thread pool, named after its task group
// followed by "_ZrTrafficControlledQuery_internalQueryListenerThread", on
// which the query's mediator receives the working query's callbacks.
//
// Thread safety: construction and destruction belong to the owner, outside
// the listener's callbacks; destroy the query before its listener.

#include <cstddef>
#include <memory>

#include "query/zrquerylistener.h"

class ZrQuerySession;
class ZrThreadTaskManager;

namespace zrtcq_internal {
class QueryCallbackMediator;
}

class ZrTrafficControlledQueryListener : public ZrQueryListener {
 public:
  explicit ZrTrafficControlledQueryListener(ZrQuerySession* session);
  // Cancels the mediator, waits for the callbacks already posted to this
  // listener, stops the private pool, then deletes the mediator and the pool.
  ~ZrTrafficControlledQueryListener() override;

  // Backlog the subclass holds besides its task group; 0 by default. Called
  // from the query's threads.
  virtual size_t pendingCount();
  // The subclass's own backlog fell: a query waiting for the backlog looks
  // again. Any thread; no lock of the query is held while it runs.
  void pendingCountFell();

  zrtcq_internal::QueryCallbackMediator* getMediator() const { return m_mediator.get(); }

 private:
  std::unique_ptr<ZrThreadTaskManager> m_pool;
  std::unique_ptr<zrtcq_internal::QueryCallbackMediator> m_mediator;
};
