#pragma once
// ZrLogManager: the process-wide owner of every logger.
//
// Created on first use (normally by a static initialiser asking for a
// logger) and kept to process exit. Before any configuration every logger
// inherits level 5 from the root "main" and lines go to standard error. At
// exit the manager writes "LOGGING ENDS" through the root and closes every
// appender; the logger objects themselves stay valid, so late statements
// still have somewhere to go (standard error).
//
// The manager is the configuration listener "ZrLogManager": a "log_manager"
// element in a delivered configuration sets the levels, formats and
// appenders of the root (from the element itself) and of the loggers named
// by its "logger" children, replacing every level and appender at once, and
// the log begins anew with the "LOGGING STARTS version ..." and time-zone
// lines. A configuration without the element changes nothing. An element is
// read and checked whole before anything changes, so a refused element (an
// invalid value, or a log file that a text from the service would place
// outside the log and data directories or reach through a symbolic link)
// leaves the logging as it was.
//
// Lock order: the manager lock first, then logger locks from child to root.
// Configuration runs on the delivering thread with the configuration
// manager's lock held; the elements are read before the manager lock is
// taken.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "log/zrfileappender.h"
#include "log/zrlogger.h"

class ZrConfigElement;

class ZrLogManager : public ZrConfigListener, public ZrValidatorFactory {
 public:
  static ZrLogManager* instance();

  // The logger of a dotted category, created with its missing ancestors.
  ZrLogger* getLogger(const std::wstring& name);
  // The same while the manager lock is already held.
  ZrLogger* getLoggerUnlocked(const std::wstring& name);
  ZrLogger* getRootLogger() { return &m_root; }

  // Recomputes the cached effective level of every logger.
  void refreshEffectiveLevels();

  // Calls fn for every logger but the root, under the manager lock.
  void forEachLogger(const std::function<void(ZrLogger&)>& fn);

  std::recursive_mutex& lock() { return m_lock; }
  ZrLogAppender& defaultAppender() { return *m_defaultAppender; }

  // What process exit does: "LOGGING ENDS" through the root, then every
  // appender is closed. Safe to call more than once.
  void shutdown();

  // Apply the root's "log_manager" element (both do the same). Invalid
  // values throw ZrConfigElementException (logged at the throw site).
  void configure(ZrConfigElement* root) override;
  void reconfigure(ZrConfigElement* root) override;

 private:
  struct Plan;
  struct LoggerPlan;

  ZrLogManager();
  ~ZrLogManager() override = default;

  void readLogger(ZrConfigElement& element, LoggerPlan& plan);
  void checkServiceLogFiles(const Plan& plan);
  void apply(const Plan& plan);
  void applyLogger(ZrLogger& logger, const LoggerPlan& plan, ZrFileAppender::FinalLink finalLink);
  void writeStartLines();

  std::unordered_map<std::wstring, std::unique_ptr<ZrLogger>> m_loggers;
  ZrLogger m_root;
  std::unique_ptr<ZrLogAppender> m_defaultAppender;
  std::recursive_mutex m_lock;
  bool m_shutDown = false;
  // The folders that the last local configuration put log files in: with
  // the data directory, where a configuration from the service may put them.
  std::vector<std::string> m_localLogDirectories;
};

// The logger of a category: the form source files use once at start-up.
inline ZrLogger* zrGetLogger(const std::wstring& name) { return ZrLogManager::instance()->getLogger(name); }
