#pragma once
// ZrSearchResultListenerBase: what the two search result listeners
// (ZrSearchResultListener for file and folder results, ZrSearchUserResult-
// Listener for user results) share. A volume produces the answer on one of
// its threads and hands it to postResult; the listener wraps it in a caller
// task on its own serial task group, and the task hands it to the
// consumer's handler only when the listener still exists then, holding it
// alive while the handler runs. A result for a listener that is gone is
// logged and deleted.
//
// A blocking search waits in waitResult on the pending countdown, which it
// set to 1 before it issued the request; invokeListener counts it down
// after the handler has run. With the notify-user flag cleared (after a
// search that failed to issue) results are deleted unhandled and the
// countdown is left alone.
//
// L is the listener class, which derives from std::enable_shared_from_this
// and is owned through a std::shared_ptr while results can arrive; R is the
// result class. The only instances are the two listener pairs.
//
// A listener made for a session has a serial group of its own, which it
// shares out of: the listener may go for good inside one of its caller
// tasks (the task held the last reference), and the group is deleted once
// it is empty, without waiting for it.
//
// Log lines go to "datastore.search.listener" (files and folders) or
// "datastore.search.user.listener" (users), at level debug3.
//
// Thread safety: postResult from any thread; the caller tasks of one
// listener run one at a time, in arrival order, on its group; waitResult
// blocks any thread but the group's.

#include <atomic>
#include <memory>

#include "response/zrresponselistener.h"
#include "task/zrcountdown.h"
#include "task/zrtaskgroup.h"

class ZrSearchResult;
class ZrSearchResultListener;
class ZrSearchUserResult;
class ZrSearchUserResultListener;
class ZrTaskManager;

template <class L, class R>
class ZrSearchResultListenerBase : public ZrResponseListener {
 public:
  ~ZrSearchResultListenerBase() override;

  // Queues a caller task with the result on the listener's group.
  void postResult(std::unique_ptr<R> result);
  // The caller task's delivery: the handler when the notify-user flag is
  // set (then the countdown goes down by one when above 0), else the result
  // is deleted.
  void invokeListener(std::unique_ptr<R> result);
  // Blocks until the pending countdown is 0; true.
  bool waitResult();

  ZrCountdown& getPending() { return m_pending; }
  bool getNotifyUser() const { return m_notifyUser.load(std::memory_order_acquire); }
  void setNotifyUser(bool notify) { m_notifyUser.store(notify, std::memory_order_release); }

 protected:
  // A serial group of its own on the manager (the default pool when null),
  // started at once.
  explicit ZrSearchResultListenerBase(ZrTaskManager* manager);
  // Caller tasks go to the group, which the listener neither stops nor
  // deletes.
  explicit ZrSearchResultListenerBase(ZrTaskGroup* group);

  // The consumer's handler (L's handleSearchResult).
  virtual void deliver(std::unique_ptr<R> result) = 0;

 private:
  explicit ZrSearchResultListenerBase(ZrTaskGroupPtr ownGroup);
  static ZrTaskGroupPtr makeOwnGroup(ZrTaskManager* manager);

  // The group made for the listener; empty for a group it was given.
  ZrTaskGroupPtr m_ownGroup;
  ZrCountdown m_pending{0};
  std::atomic<bool> m_notifyUser{true};
};

extern template class ZrSearchResultListenerBase<ZrSearchResultListener, ZrSearchResult>;
extern template class ZrSearchResultListenerBase<ZrSearchUserResultListener, ZrSearchUserResult>;
