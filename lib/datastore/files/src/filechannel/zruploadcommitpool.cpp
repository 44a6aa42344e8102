/*
 * Runs upload commits on one thread pool shared by all callers, which the first post creates and
 * starts; pool and group are never deleted, so no static destructor stops them.
 */
#include "filechannel/zruploadcommitpool.h"

#include <utility>

#include "task/zrclosuretask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"

void ZrUploadCommitPool::post(std::function<void()> commit) { ZrClosureTask::post(&group(), std::move(commit)); }

ZrTaskGroup& ZrUploadCommitPool::group() {
  static ZrTaskGroup* const s_group = [] {
    auto* pool = new ZrThreadTaskManager(kName);
    pool->setNumThreads(kThreads);
    pool->start();
    auto* tasks = new ZrTaskGroup(pool, false);
    tasks->start();
    return tasks;
  }();
  return *s_group;
}
