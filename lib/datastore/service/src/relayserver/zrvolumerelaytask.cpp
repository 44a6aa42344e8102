/*
 * Ties a relay task to the fairness module: a message block carries the task there and stamps the
 * channel key on it, and when the task is done it reports back under that key. Blocks without a
 * task serve as signals, one that a task has finished, one that a key is to be closed.
 */
#include "relayserver/zrvolumerelaytask.h"

#include <utility>

#include "relayserver/zrvolumerelayfairnessmodule.h"
#include "relayserver/zrvolumerelaytaskmessageblock.h"
#include "relayserver/zrvolumeserverthreadpool.h"

ZrVolumeRelayTask::ZrVolumeRelayTask(int32_t bucket, bool search, ZrMessageChannelExistsStatusHolderPtr holder)
    : ZrVolumeRelayTask(bucket, search, ZrVolumeServerThreadPool::instance(), std::move(holder)) {}

ZrVolumeRelayTask::ZrVolumeRelayTask(int32_t bucket, bool search, ZrTaskManager* pool,
                                     ZrMessageChannelExistsStatusHolderPtr holder)
    : ZrTask(0, pool), m_bucket(fairBucket(bucket)), m_search(search), m_holder(std::move(holder)) {}

ZrVolumeRelayTask::~ZrVolumeRelayTask() { cancelForDestruction(); }

void ZrVolumeRelayTask::cancel() {
  m_cancelled.store(true, std::memory_order_release);
  ZrTask::cancel();
}

int ZrVolumeRelayTask::notifyFinished() {
  // A task that was never given a key did not pass through the fairness module, as under the
  // unfair scheduler, and has nothing to report.
  if (m_key.isNone()) return 0;
  ZrVolumeRelayFairnessModule* module = m_module != nullptr ? m_module : ZrVolumeRelayFairnessModule::instance();
  return module->put(ZrVolumeRelayTaskMessageBlock::finished(m_key));
}

void ZrVolumeRelayTask::setChannelKey(const ZrRelayChannelKey& key, ZrVolumeRelayFairnessModule* module) {
  m_key = key;
  m_module = module;
}

// ---- ZrVolumeRelayTaskMessageBlock ----

ZrVolumeRelayTaskMessageBlock::~ZrVolumeRelayTaskMessageBlock() = default;

std::unique_ptr<ZrVolumeRelayTaskMessageBlock> ZrVolumeRelayTaskMessageBlock::finished(const ZrRelayChannelKey& key) {
  std::unique_ptr<ZrVolumeRelayTaskMessageBlock> block(new ZrVolumeRelayTaskMessageBlock());
  block->m_finished = true;
  block->m_key = key;
  return block;
}

std::unique_ptr<ZrVolumeRelayTaskMessageBlock> ZrVolumeRelayTaskMessageBlock::close(const ZrRelayChannelKey& key) {
  std::unique_ptr<ZrVolumeRelayTaskMessageBlock> block(new ZrVolumeRelayTaskMessageBlock());
  block->m_close = true;
  block->m_key = key;
  return block;
}

void ZrVolumeRelayTaskMessageBlock::setChannelKey(uint32_t first, uint32_t second,
                                                  ZrVolumeRelayFairnessModule* module) {
  ZrRelayChannelKey key{first, second};
  // Done before the key is stored in both places: block and task must agree, or the finish would
  // be reported under another key than the one the task was queued under.
  if (m_task && m_task->isSearch()) key = key.searchKey();
  m_key = key;
  if (m_task) m_task->setChannelKey(key, module);
}
