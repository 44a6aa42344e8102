/*
 * Passes a channel's relay tasks on for running in one of two ways: straight into the channel's
 * task group, or wrapped in a message block that goes to the fairness module under the channel's
 * key. Closing the fair scheduler puts close blocks to the same module and then makes it refuse
 * further tasks.
 */
#include "relayserver/zrvolumerelayscheduler.h"

#include <ace/Time_Value.h>

#include <utility>

#include "relayserver/zrvolumerelayfairnessmodule.h"
#include "relayserver/zrvolumerelaytaskmessageblock.h"
#include "task/zrtaskgroup.h"

ZrVolumeRelaySchedulerInterface::~ZrVolumeRelaySchedulerInterface() = default;

void ZrVolumeRelaySchedulerInterface::close() {}

void ZrVolumeRelayUnfairScheduler::schedule(std::unique_ptr<ZrVolumeRelayTask> task) {
  // A stopped group would keep the task waiting for a start that never
  // comes.
  if (!m_group.isStarted()) return;
  m_group.addTask(std::move(task));
}

ZrVolumeRelayFairScheduler::ZrVolumeRelayFairScheduler(const ZrRelayChannelKey& key, int32_t delayMicroseconds,
                                                       ZrVolumeRelayFairnessModule* module)
    : m_key(key), m_delayMicroseconds(delayMicroseconds), m_module(module) {}

ZrVolumeRelayFairnessModule& ZrVolumeRelayFairScheduler::module() const {
  return m_module != nullptr ? *m_module : *ZrVolumeRelayFairnessModule::instance();
}

void ZrVolumeRelayFairScheduler::schedule(std::unique_ptr<ZrVolumeRelayTask> task) {
  if (isClosed() || !task) return;
  if (m_delayMicroseconds != 0) {
    // Seconds and microseconds are split: a delay of 2500000 becomes 2 s and 500000 us.
    task->setDelay(ACE_Time_Value(m_delayMicroseconds / 1000000, m_delayMicroseconds % 1000000));
  }
  auto block = std::make_unique<ZrVolumeRelayTaskMessageBlock>(std::move(task));
  block->setChannelKey(m_key.first, m_key.second, &module());
  (void)module().put(std::move(block));
}

// Search tasks are filed under the search form of the key, so both keys have to be closed.
void ZrVolumeRelayFairScheduler::close() {
  (void)module().put(ZrVolumeRelayTaskMessageBlock::close(m_key));
  (void)module().put(ZrVolumeRelayTaskMessageBlock::close(m_key.searchKey()));
  m_closed.store(true, std::memory_order_release);
}
