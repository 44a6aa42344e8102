#pragma once
// ZrLogRequestManager: the process-wide service that would serve requests
// for clients' logs. The desktop client receives none, so the manager only
// takes part in configuration and in the lifecycle under
// "ZrLogRequestManager", and every phase does nothing. It keeps a datastore
// session of its own, opened at construction with the internal token of
// agent "datastoreLogRequestManager" (none when no session maker is
// installed, see zrservicesession.h).
//
// Thread safety: instance() creates the manager once; the manager changes
// nothing after construction, so any thread may call it.

#include <memory>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "lifecycle/zrlifecyclelistener.h"

class ZrQuerySession;

class ZrLogRequestManager : public ZrConfigListener, public ZrValidatorFactory, public ZrLifecycleListener {
 public:
  // The name under which it takes part in configuration and lifecycle.
  static constexpr const wchar_t* kComponentName = L"ZrLogRequestManager";
  static constexpr const wchar_t* kAgentName = L"datastoreLogRequestManager";

  // The process's manager, created (and registered for configuration) on
  // first use; never destroyed.
  static ZrLogRequestManager* instance();

  ZrLogRequestManager(const ZrLogRequestManager&) = delete;
  ZrLogRequestManager& operator=(const ZrLogRequestManager&) = delete;

  void configure(ZrConfigElement* /*root*/) override {}
  void initialize() override {}
  void start() override {}
  void stop() override {}
  void cleanup() override {}

  // The manager's session; null without a session maker.
  ZrQuerySession* session() const { return m_session.get(); }

 private:
  ZrLogRequestManager();
  ~ZrLogRequestManager() override;

  const std::unique_ptr<ZrQuerySession> m_session;
};
