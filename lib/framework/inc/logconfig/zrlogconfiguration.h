#pragma once
// ZrLogConfiguration: the configuration listener "ZrLogManager", which sets
// up the loggers from the "log_manager" element of a delivered
// configuration: the levels, formats and appenders of the root (from the
// element itself) and of the loggers named by its "logger" children,
// replacing every level and appender at once; the log then begins anew with
// the "LOGGING STARTS version ..." and time-zone lines. A configuration
// without the element changes nothing. An element is read and checked whole
// before anything changes, so a refused element (an invalid value, or a log
// file that a text from the service would place outside the log and data
// directories or reach through a symbolic link) leaves the logging as it
// was.
//
// Created during static initialisation, so it is a registered configuration
// listener before any configuration can be delivered; kept to process exit.
// Configuration runs on the delivering thread with the configuration
// manager's lock held; the elements are read before the log manager's lock
// is taken.

#include <string>
#include <vector>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "logfile/zrfileappender.h"

class ZrConfigElement;
class ZrLogger;

class ZrLogConfiguration : public ZrConfigListener, public ZrValidatorFactory {
 public:
  static ZrLogConfiguration* instance();

  // Apply the root's "log_manager" element (both do the same). Invalid
  // values throw ZrConfigElementException (logged at the throw site).
  void configure(ZrConfigElement* root) override;
  void reconfigure(ZrConfigElement* root) override;

 private:
  struct Plan;
  struct LoggerPlan;

  ZrLogConfiguration();
  ~ZrLogConfiguration() override = default;

  void readLogger(ZrConfigElement& element, LoggerPlan& plan);
  void checkServiceLogFiles(const Plan& plan);
  void apply(const Plan& plan);
  static void applyLogger(ZrLogger& logger, const LoggerPlan& plan, ZrFileAppender::FinalLink finalLink);
  static void writeStartLines(ZrLogger& root);

  // The folders that the last local configuration put log files in: with
  // the data directory, where a configuration from the service may put them.
  std::vector<std::string> m_localLogDirectories;
};
