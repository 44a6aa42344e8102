#pragma once
// ZrFileRefListener: the requester of a local copy of a file version from
// the file cache. When the copy is ready the cache hands over a reference on
// it (handleReference); when it cannot get one it hands over the object it
// attached to the request and says why (handleError). Both arrive as
// tasks on the listener's serial task group (postFileRef, postError), so the
// callbacks run one at a time, in posting order and never on the cache's
// stack. A callback owns what it is handed.
//
// Thread safety: postFileRef and postError may be called from any thread
// (the file cache's); the callbacks run on the listener's task group.
// shutdown and destruction belong to the owner (ZrResponseListener).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "response/zrresponselistener.h"

class ZrFileRef;
class ZrObject;
class ZrTaskManager;

class ZrFileRefListener : public ZrResponseListener {
 public:
  // A serial group of its own on the manager (the default pool when null),
  // started now or later (getTaskGroup()->start()).
  explicit ZrFileRefListener(ZrTaskManager* manager, StartMode start = StartMode::kStartNow)
      : ZrResponseListener(manager, start) {}

  // The requested version is available through the reference.
  virtual void handleReference(std::unique_ptr<ZrFileRef> fileRef) = 0;
  // The request failed; object is what the cache attached to it.
  virtual void handleError(std::unique_ptr<ZrObject> object, const wchar_t* message) = 0;

  // The kind of every task that carries a callback to the listener; the
  // file cache manager sets it from each request's priority.
  int32_t getCallbackKind() const { return m_callbackKind.load(std::memory_order_relaxed); }
  void setCallbackKind(int32_t kind) { m_callbackKind.store(kind, std::memory_order_relaxed); }

  // Queues handleError with the object and a copy of the message.
  // Without an object nothing is queued and the listener hears nothing.
  void postError(std::unique_ptr<ZrObject> object, const std::wstring& message);

 private:
  std::atomic<int32_t> m_callbackKind{0};
};

// Queues handleReference with the reference on the listener's group, without
// delay. A reference that cannot be queued, or whose task never runs (the
// group was stopped), is released with the task.
void postFileRef(std::unique_ptr<ZrFileRef> fileRef, ZrFileRefListener& listener);
