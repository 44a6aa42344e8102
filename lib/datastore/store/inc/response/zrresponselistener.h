#pragma once
// ZrResponseListener: the base of every consumer of asynchronous datastore
// results (record operations, query notifications, search results). Results
// reach it as tasks on its own task group, so its callbacks never run on the
// stack of the code that asked for them; the group is serial, so they run one
// at a time and in the order they were posted.
//
// A listener usually creates its group (a serial group owning its tasks) and
// then deletes it with itself; a listener may instead use a group it is given
// (ZrDatastoreResponseListener), which it never stops or deletes.
//
// Thread safety: shutdown, cancelPending and destruction belong to the
// listener's owner and must not be called from one of the listener's own
// callbacks (they wait for the group's tasks). The group locks itself.

class ZrTaskGroup;
class ZrTaskManager;

class ZrResponseListener {
 public:
  enum class StartMode { kStartNow, kStartLater };

  // A new serial group owning its tasks on the manager (the process's default
  // pool when null), started at once.
  explicit ZrResponseListener(ZrTaskManager* manager);
  // The same, started now or later by the owner (getTaskGroup()->start()).
  // A session-bound listener passes the session's callback task manager.
  ZrResponseListener(ZrTaskManager* manager, StartMode start);
  ZrResponseListener(const ZrResponseListener&) = delete;
  ZrResponseListener& operator=(const ZrResponseListener&) = delete;

  // For an owned group: when started, waits until every queued callback has
  // run, then stops the group. Nothing for a group the listener was given.
  virtual void shutdown();
  // Runs the body of ZrResponseListener::shutdown (never an override), then
  // deletes an owned group with the callbacks still queued on it.
  virtual ~ZrResponseListener();

  // For an owned group: stops it at once; queued callbacks that have not
  // started are deleted with what they carry and never run.
  void cancelPending();

  ZrTaskGroup* getTaskGroup() const { return m_taskGroup; }
  bool ownsTaskGroup() const { return m_ownsTaskGroup; }

 protected:
  // Uses the group without owning it.
  explicit ZrResponseListener(ZrTaskGroup* group);

 private:
  void shutdownOwnedGroup();

  ZrTaskGroup* m_taskGroup;
  bool m_ownsTaskGroup;
};
