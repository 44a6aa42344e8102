#pragma once
// ZrMetricConnectionManager: the pull-style metrics port. When the
// configuration names a port ("metrics"/"port"), start listens on it; every
// peer that connects receives at once one line "path=value" per metric of
// every registered provider and is then disconnected (see
// ZrMetricConnectionHandler). It listens on 127.0.0.1 unless
// "metrics"/"address" names another numeric address. The manager owns an
// uptime provider, so "gauge:/uptime" counts from the manager's creation.
//
// A port that cannot be opened ends the process (logged first): a process
// asked to serve its metrics does not run without them.
//
// Thread safety: configure and the lifecycle phases are called from one
// thread at a time (the configuration load, the lifecycle thread); accepting
// and writing run on the reactor's threads. The getters may be called from
// any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "lifecycle/zrlifecyclelistener.h"
#include "platform/zrmutex.h"

class ACE_Reactor;
class ZrConfigElement;
class ZrUptimeMetricProvider;

class ZrMetricConnectionManager : public ZrLifecycleListener, public ZrConfigListener, public ZrValidatorFactory {
 public:
  // The ports a configuration may name; 0 (or no attribute) leaves the port
  // closed.
  static constexpr int32_t kMinPort = 1;
  static constexpr int32_t kMaxPort = 65535;
  // The exit code of a process whose port could not be opened.
  static constexpr int kOpenFailureExitCode = 1;

  // What a test may put in place of the process's resources.
  struct Options {
    // The reactor of the acceptor and its connections; null: the process
    // reactor (ACE_Reactor::instance()), taken at start.
    ACE_Reactor* reactor = nullptr;
    // Whether to join the configuration manager.
    bool registerForConfiguration = true;
    // What a failed open does after the error line; null: end the process
    // with kOpenFailureExitCode.
    std::function<void()> onOpenFailure;
  };

  // The process's manager, created on first use and kept to process exit.
  static ZrMetricConnectionManager* instance();

  explicit ZrMetricConnectionManager(const Options& options);
  // Closes the port when it is open.
  ~ZrMetricConnectionManager() override;

  ZrMetricConnectionManager(const ZrMetricConnectionManager&) = delete;
  ZrMetricConnectionManager& operator=(const ZrMetricConnectionManager&) = delete;

  // Reads "metrics"/"port" and "metrics"/"address" from the first
  // configuration that is taken; later ones change nothing. A port outside
  // 0..65535, a port that is no integer or an address that is not a numeric
  // IPv4 or IPv6 address is refused with ZrInvalidConfigException (or the
  // element's exception) and leaves the settings as they were.
  void configure(ZrConfigElement* root) override;

  void initialize() override;
  // Opens the port when one is configured (see the class comment).
  void start() override;
  // Closes the port when it is open.
  void stop() override;
  void cleanup() override;

  // The configured port (0 when none) and address.
  int32_t getPort() const;
  std::wstring getAddress() const;
  bool isListening() const;

 private:
  class Acceptor;

  ACE_Reactor* reactor() ZR_REQUIRES(m_lock);

  mutable ZrMutex m_lock;
  ACE_Reactor* m_reactor ZR_GUARDED_BY(m_lock);
  std::function<void()> m_onOpenFailure;
  int32_t m_port ZR_GUARDED_BY(m_lock) = 0;
  std::wstring m_address ZR_GUARDED_BY(m_lock);
  bool m_configured ZR_GUARDED_BY(m_lock) = false;
  bool m_listening ZR_GUARDED_BY(m_lock) = false;
  std::unique_ptr<Acceptor> m_acceptor;
  std::unique_ptr<ZrUptimeMetricProvider> m_uptime;
};
