#pragma once
// The interfaces through which the client's failure reporters meet their
// shared parts: the configurator that hands them their configuration, the
// saver that stores their reports, the summary reporter that batches
// failure descriptions, and the deleter that removes reports the service
// already has. The concrete classes are ZrClientFailureReporter,
// ZrClientFailureReporterConfigurator, ZrClientFailureReportSaver,
// ZrClientFailureSummaryReporter and ZrClientFailureReportDeleter.
//
// Sessions are shared: a saver or deleter started with a reporter's session
// keeps it open for as long as it uses it, whichever reporter goes first.
//
// Thread safety: every implementation serialises its own state; see each
// class.

#include <cstdint>
#include <memory>
#include <string>

#include "task/zrweakhandle.h"

class ZrClientFailureReportObject;
class ZrConfigElement;
class ZrDatastoreSession;
class ZrDsId;

// Receives the "client_failure_report" element of a configuration. Both
// calls are made with the element valid only for the time of the call.
class ZrClientFailureReporterConfigListener {
 public:
  virtual void configure(ZrConfigElement* element) = 0;
  virtual void reconfigure(ZrConfigElement* element) = 0;

 protected:
  virtual ~ZrClientFailureReporterConfigListener() = default;
};

// Told how the save of a report went; report is the object as saved (null
// when the save gave none back), status the volume's status (0 = OK). A
// saver calls saveDone only inside a scope of saveDoneHandle(), so a
// listener that calls stopSaveDone first thing in its destructor is not
// called, nor still running, once that returns; each class that adds
// members saveDone touches does so in its own destructor.
class ZrClientFailureReportSaverListener {
 public:
  virtual void saveDone(const ZrClientFailureReportObject* report, int32_t status, const std::wstring& description) = 0;
  ZrWeakHandle saveDoneHandle() const { return m_saveDoneAnchor.handle(); }

 protected:
  virtual ~ZrClientFailureReportSaverListener() = default;
  // Waits for a saveDone that is running; none starts afterwards.
  void stopSaveDone() { m_saveDoneAnchor.invalidate(); }

 private:
  ZrWeakAnchor m_saveDoneAnchor;
};

class ZrClientFailureReporterConfiguratorInterface {
 public:
  // Registers a listener (not owned) for the reporters' configuration.
  virtual void addListener(ZrClientFailureReporterConfigListener* listener) = 0;
  // Unregisters it; once this returns the listener is not called again.
  virtual void removeListener(ZrClientFailureReporterConfigListener* listener) = 0;
  // Starts watching for the service's configuration through the session;
  // only the first call counts.
  virtual void start(const std::shared_ptr<ZrDatastoreSession>& session) = 0;
  virtual ~ZrClientFailureReporterConfiguratorInterface() = default;
};

class ZrClientFailureReportSaverInterface {
 public:
  // Only the first call counts.
  virtual void start(const std::shared_ptr<ZrDatastoreSession>& session, const ZrDsId& workspaceId, int32_t userId) = 0;
  // Stores the report (the saver takes it) and tells the listener (not
  // owned) how it went, unless the listener has stopped its answers
  // (stopSaveDone) by then. Before start the report is dropped.
  virtual void saveObject(std::unique_ptr<ZrClientFailureReportObject> report,
                          ZrClientFailureReportSaverListener* listener, const std::wstring& description) = 0;
  virtual ~ZrClientFailureReportSaverInterface() = default;
};

class ZrClientFailureSummaryReporterInterface {
 public:
  // Counts one failure with the description at the time (milliseconds
  // since 1970-01-01 UTC; 0 means now).
  virtual void addFailure(const std::wstring& description, int64_t timeMillis) = 0;
  virtual ~ZrClientFailureSummaryReporterInterface() = default;
};

class ZrClientFailureReportDeleterInterface {
 public:
  // Only the first call counts.
  virtual void start(const std::shared_ptr<ZrDatastoreSession>& session, int32_t userId) = 0;
  virtual ~ZrClientFailureReportDeleterInterface() = default;
};

class ZrClientFailureReporterInterface {
 public:
  virtual void setConfigurator(ZrClientFailureReporterConfiguratorInterface* configurator) = 0;
  virtual void setSaver(std::shared_ptr<ZrClientFailureReportSaverInterface> saver) = 0;
  virtual void setDeleter(ZrClientFailureReportDeleterInterface* deleter) = 0;
  virtual void setSummaryReporter(std::shared_ptr<ZrClientFailureSummaryReporterInterface> summaryReporter) = 0;
  virtual ZrClientFailureReporterConfiguratorInterface* getConfigurator() = 0;
  virtual std::shared_ptr<ZrClientFailureReportSaverInterface> getSaver() = 0;
  virtual ZrClientFailureReportDeleterInterface* getDeleter() = 0;
  virtual std::shared_ptr<ZrClientFailureSummaryReporterInterface> getSummaryReporter() = 0;
  virtual ~ZrClientFailureReporterInterface() = default;
  // Called at the end of a reporter's start.
  virtual void onStart() = 0;
};
