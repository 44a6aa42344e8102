#pragma once
// ZrHandleFileRefTask: carries one file reference to its ZrFileRefListener
// (postFileRef). When it runs it hands the reference to handleReference; a
// task deleted unrun (its group was stopped) deletes the reference, which
// gives its cache reference back once.
//
// Thread safety: built on the posting thread, run on a thread of the
// listener's task manager; one thread at a time.

#include <memory>

#include "task/zrtask.h"

class ZrFileRef;
class ZrFileRefListener;

class ZrHandleFileRefTask final : public ZrTask {
 public:
  // No delay, on the task manager behind the listener's group.
  ZrHandleFileRefTask(ZrFileRefListener& listener, std::unique_ptr<ZrFileRef> fileRef);
  ~ZrHandleFileRefTask() override;

  void execute() override;

 private:
  ZrFileRefListener& m_listener;
  std::unique_ptr<ZrFileRef> m_fileRef;
};
