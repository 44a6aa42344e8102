#pragma once
// ZrHandleErrorTask: carries one failed file request to its
// ZrFileRefListener (ZrFileRefListener::postError): the object the file
// cache attached to the request and a copy of the message. When it runs it
// hands both to handleError; a task without an object does nothing,
// and a task deleted unrun deletes its object.
//
// Thread safety: built on the posting thread, run on a thread of the
// listener's task manager; one thread at a time.

#include <memory>
#include <string>

#include "task/zrtask.h"

class ZrFileRefListener;
class ZrObject;

class ZrHandleErrorTask final : public ZrTask {
 public:
  // No delay, on the task manager behind the listener's group.
  ZrHandleErrorTask(ZrFileRefListener& listener, std::unique_ptr<ZrObject> object, std::wstring message);
  ~ZrHandleErrorTask() override;

  void execute() override;

 private:
  ZrFileRefListener& m_listener;
  std::unique_ptr<ZrObject> m_object;
  const std::wstring m_message;
};
