#pragma once
// ZrClientEventAggregator: the process-wide service that would gather the
// clients' events into aggregates. It never runs in the desktop client: it
// takes part in configuration and in the lifecycle under
// "ZrClientEventAggregator", start logs "not starting aggregator" and does
// nothing else, and stop (after its log line) only ends a run, of which
// there is none. It keeps a datastore session of its own that it never
// opens (none when no session maker is installed, see zrservicesession.h).
//
// Thread safety: any thread; one lock guards the running state.

#include <memory>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "lifecycle/zrlifecyclelistener.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "task/zrcountdown.h"

class ZrLogger;
class ZrQuerySession;

class ZrClientEventAggregator : public ZrConfigListener, public ZrValidatorFactory, public ZrLifecycleListener {
 public:
  // The name under which it takes part in configuration and lifecycle.
  static constexpr const wchar_t* kComponentName = L"ZrClientEventAggregator";

  // The process's aggregator, created (and registered for configuration)
  // on first use; never destroyed.
  static ZrClientEventAggregator* instance();

  ZrClientEventAggregator(const ZrClientEventAggregator&) = delete;
  ZrClientEventAggregator& operator=(const ZrClientEventAggregator&) = delete;

  void configure(ZrConfigElement* /*root*/) override {}
  void initialize() override {}
  void start() override ZR_EXCLUDES(m_lock);
  void stop() override ZR_EXCLUDES(m_lock);
  void cleanup() override {}

  bool isRunning() ZR_EXCLUDES(m_lock);

 private:
  ZrClientEventAggregator();
  ~ZrClientEventAggregator() override;

  ZrLogger* const m_log;
  const std::unique_ptr<ZrQuerySession> m_session;
  ZrMutex m_lock;  // guards m_running
  bool m_running ZR_GUARDED_BY(m_lock) = false;
  // Released when a run ends.
  ZrCountdown m_runEnded{1};
};
