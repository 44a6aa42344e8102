/*
 * Keeps a process-wide listener for configuration and lifecycle events, with a running flag that
 * is read and changed under m_lock. start() only logs and leaves the flag alone, while stop()
 * clears it if it was set.
 */
#include "services/zrclienteventaggregator.h"

#include "log/zrlog.h"
#include "query/zrquerysession.h"
#include "services/zrservicesession.h"
#include "task/zrthreadtaskmanager.h"

ZrClientEventAggregator* ZrClientEventAggregator::instance() {
  static ZrClientEventAggregator* const s_aggregator = new ZrClientEventAggregator();  // kept to process exit
  return s_aggregator;
}

ZrClientEventAggregator::ZrClientEventAggregator()
    : ZrConfigListener(kComponentName, true),
      ZrLifecycleListener(kComponentName),
      m_log(zrGetLogger(L"datastore.client_event_aggregator")),
      m_session(ZrServiceSession::make(ZrThreadTaskManager::getDefault(), nullptr)) {}

ZrClientEventAggregator::~ZrClientEventAggregator() = default;

void ZrClientEventAggregator::start() {
  ZrMutexLock lock(m_lock);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"not starting aggregator");
}

void ZrClientEventAggregator::stop() {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"stopping");
  ZrMutexLock lock(m_lock);
  // Makes a repeated stop() harmless to m_runEnded, which is counted down only when the flag was
  // set.
  if (!m_running) return;
  m_running = false;
  m_runEnded.decrement();
}

bool ZrClientEventAggregator::isRunning() {
  ZrMutexLock lock(m_lock);
  return m_running;
}
