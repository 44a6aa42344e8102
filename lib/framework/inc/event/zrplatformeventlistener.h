#pragma once
// ZrPlatformEventListener: the base of every component that receives platform
// events. A subclass says which events it wants in accepts (by the event's
// class) and processes them in handle.
//
// Each listener owns a serial task group on the task manager given to its
// constructor (the default pool when null): handle never runs on the
// poster's thread, never runs twice at the same time, and sees the events in
// the order they were posted. The listener receives events from
// startListening(), which every subclass calls as the last step of its
// constructor (a listener registered earlier could be asked accepts() by
// another thread's post while it is only half built), until it stops
// listening; events still queued then are dropped without being handled.
//
// Thread-safety: accepts is called on the poster's thread while the event
// manager's lock is held, so it must be quick and must not wait for the
// listener's own handlers. A subclass whose handle uses its own members
// calls stopListening() first in its destructor, so that no handler is
// running or starts while those members go away.

class ZrPlatformEvent;
class ZrTaskGroup;
class ZrTaskManager;

class ZrPlatformEventListener {
 public:
  explicit ZrPlatformEventListener(ZrTaskManager* manager = nullptr);
  // Stops listening when the subclass has not done so.
  virtual ~ZrPlatformEventListener();

  ZrPlatformEventListener(const ZrPlatformEventListener&) = delete;
  ZrPlatformEventListener& operator=(const ZrPlatformEventListener&) = delete;

  // Whether this listener wants the event; false unless overridden.
  virtual bool accepts(ZrPlatformEvent* event);
  // Processes one accepted event on the listener's task group. The event
  // stays valid for the call only.
  virtual void handle(ZrPlatformEvent* event) = 0;

  // The serial group the listener's events are handled on (null once the
  // listener has stopped listening).
  ZrTaskGroup* getTaskGroup() const { return m_taskGroup; }

 protected:
  // Registers with the event manager and starts handling events; once only.
  // The last step of a subclass's constructor.
  void startListening();
  // Unregisters from the event manager, then stops and deletes the task
  // group: a handler that is running is waited for, queued events are
  // dropped. Safe to call more than once; must not be called from handle.
  void stopListening();

 private:
  ZrTaskGroup* m_taskGroup = nullptr;
  bool m_ownsGroup = false;
  bool m_listening = false;
};
