#pragma once
// ZrClientFailureReporterConfigurator: hands the failure reporters their
// configuration, the "client_failure_report" element, from two sources:
//  - the local configuration, as a configuration listener of its own
//    (the process's configurator joins the configuration manager);
//  - the service: once started with a session, a standing query
//    "failureReporterConfigurator open query" on the working DsId of the
//    service's public bucket watches ZrClientFailureReporterConfigObject
//    records, and each non-empty "config_xml" is parsed here and its
//    "client_failure_report" element given to the reporters (reconfigure).
//
// A text from the public bucket configures the reporters and nothing else:
// it is parsed on its own, never handed to the configuration manager, so
// whatever other elements it holds ("storage", "log_manager" ...) reach no
// other component and change no other setting. A text longer than the
// configuration manager's limit, or one that does not parse, is refused
// (logged) and changes nothing.
//
// Without a public bucket (id -1) the configurator does not start and the
// reporters keep their local configuration.
//
// Thread safety: every operation may be called from any thread. One
// mutex guards the listener set and the state; listeners are called with it
// held and must not call the configurator back (so removeListener returns only once a delivery to
// the listener is over), on the configuration loader's thread or the
// query listener's group on the session's callback pool.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "upload/zrclientfailurereporterinterfaces.h"

class ZrClientFailureStandingQuery;
class ZrConfigElement;
class ZrDatastoreSession;
class ZrLogger;
class ZrQuery;
class ZrRecord;

class ZrClientFailureReporterConfigurator : public ZrConfigListener,
                                            public ZrValidatorFactory,
                                            public ZrClientFailureReporterConfiguratorInterface {
 public:
  static constexpr wchar_t kComponentName[] = L"ZrClientFailureReporterConfigurator";
  static constexpr wchar_t kReportElement[] = L"client_failure_report";
  static constexpr wchar_t kQueryName[] = L"failureReporterConfigurator open query";

  static constexpr int32_t kNoPublicBucket = -1;

  struct Options {
    // The service's public bucket, -1 when none. Default: the source
    // installed with setDefaultPublicBucketSource.
    std::function<int32_t()> publicBucketId;
    // Join the configuration manager's listeners.
    bool registerForConfiguration = false;
  };

  // The process's configurator, created (and registered for configuration)
  // on first use; never destroyed.
  static ZrClientFailureReporterConfigurator* instance();

  // Where configurators without their own source read the public bucket
  // (the sync manager installs its own at start-up); until one is
  // installed: no public bucket. Called before the first configurator is
  // made.
  static void setDefaultPublicBucketSource(std::function<int32_t()> source);

  explicit ZrClientFailureReporterConfigurator(Options options);
  ZrClientFailureReporterConfigurator(const ZrClientFailureReporterConfigurator&) = delete;
  ZrClientFailureReporterConfigurator& operator=(const ZrClientFailureReporterConfigurator&) = delete;
  // Closes the query.
  ~ZrClientFailureReporterConfigurator() override;

  // The local configuration: the root's "client_failure_report" element to
  // every listener.
  void configure(ZrConfigElement* root) override ZR_EXCLUDES(m_lock);
  void reconfigure(ZrConfigElement* root) override ZR_EXCLUDES(m_lock);

  void addListener(ZrClientFailureReporterConfigListener* listener) override ZR_EXCLUDES(m_lock);
  void removeListener(ZrClientFailureReporterConfigListener* listener) override ZR_EXCLUDES(m_lock);
  void start(const std::shared_ptr<ZrDatastoreSession>& session) override ZR_EXCLUDES(m_lock);

  // A configuration text published by the service: its
  // "client_failure_report" element goes to the listeners (reconfigure),
  // nothing else anywhere. False when the text was refused.
  bool applyServiceConfiguration(const std::wstring& xmlText) ZR_EXCLUDES(m_lock);

  bool isStarted() ZR_EXCLUDES(m_lock);
  int32_t getPublicBucketId() ZR_EXCLUDES(m_lock);
  // How many times the query was opened (tests).
  size_t queryOpenCount();

 private:
  enum class Delivery { kConfigure, kReconfigure };

  void deliver(ZrConfigElement* root, Delivery delivery, const wchar_t* noRootText) ZR_EXCLUDES(m_lock);
  std::unique_ptr<ZrQuery> buildQuery(ZrDatastoreSession* session) ZR_EXCLUDES(m_lock);
  void handleRecord(std::unique_ptr<ZrRecord> record) ZR_EXCLUDES(m_lock);

  ZrLogger* const m_log;
  const std::function<int32_t()> m_publicBucketSource;
  ZrMutex m_lock;
  bool m_startCalled ZR_GUARDED_BY(m_lock) = false;
  bool m_started ZR_GUARDED_BY(m_lock) = false;
  int32_t m_publicBucketId ZR_GUARDED_BY(m_lock) = -1;
  std::set<ZrClientFailureReporterConfigListener*> m_listeners ZR_GUARDED_BY(m_lock);
  std::shared_ptr<ZrDatastoreSession> m_session ZR_GUARDED_BY(m_lock);
  const std::unique_ptr<ZrClientFailureStandingQuery> m_query;
};
