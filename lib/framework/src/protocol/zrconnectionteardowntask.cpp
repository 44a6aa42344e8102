#include "protocol/zrconnectionteardowntask.h"

#include <memory>

#include "protocol/zrconnectionmanager.h"
#include "task/zrtaskgroup.h"

ZrConnectionTeardownTask::ZrConnectionTeardownTask(ZrConnectionManager* manager, ZrConnection* connection)
    : m_manager(manager), m_connection(connection) {}

void ZrConnectionTeardownTask::execute() {
  // The watch: a serial group on the deadlock pool, started only when
  // detection is on; stopping it cancels the time-out that has not run.
  ZrTaskGroup watch(m_manager->deadlockPool(), true);
  if (m_manager->isDeadlockDetectionEnabled()) watch.start();
  watch.addTask(std::make_unique<ZrConnectionTeardownTimeoutTask>(m_manager, m_manager->getTeardownTimeout()));
  m_connection->tearDown();
  watch.stop();
  m_connection.reset();
}

ZrConnectionTeardownTimeoutTask::ZrConnectionTeardownTimeoutTask(ZrConnectionManager* manager,
                                                                 const ACE_Time_Value& delay)
    : ZrTask(0, manager->deadlockPool(), delay), m_manager(manager) {}

void ZrConnectionTeardownTimeoutTask::execute() { m_manager->onTeardownDeadlock(); }
