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
// Logging stands below everything else in the framework: configuring the
// loggers from a "log_manager" element is the job of ZrLogConfiguration
// (logconfig/), which replaces their levels and appenders through
// replaceConfiguration.
//
// Lock order: the manager lock first, then logger locks from child to root.

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "log/zrlogger.h"
#include "platform/zrmutex.h"

class ZrLogManager {
 public:
  static ZrLogManager* instance();

  // The logger of a dotted category, created with its missing ancestors.
  ZrLogger* getLogger(const std::wstring& name);
  // The same while the manager lock is already held.
  ZrLogger* getLoggerUnlocked(const std::wstring& name) ZR_REQUIRES(m_lock);
  ZrLogger* getRootLogger() { return &m_root; }

  // Recomputes the cached effective level of every logger.
  void refreshEffectiveLevels();

  // Calls fn for every logger but the root, under the manager lock.
  void forEachLogger(const std::function<void(ZrLogger&)>& fn);

  ZrRecursiveMutex& lock() ZR_RETURN_CAPABILITY(m_lock) { return m_lock; }
  ZrLogAppender& defaultAppender() { return *m_defaultAppender; }

  // What process exit does: "LOGGING ENDS" through the root, then every
  // appender is closed. Safe to call more than once.
  void shutdown();

  // Under the manager lock: every logger loses its level and appenders (the
  // root goes back to level 5; formats stay until set anew), configureRoot
  // sets the root's, the effective levels are refreshed, configureLoggers
  // sets the other loggers' (what it logs before that goes through the
  // root's new settings alone), and the effective levels are refreshed
  // again.
  void replaceConfiguration(const std::function<void(ZrLogger& root)>& configureRoot,
                            const std::function<void()>& configureLoggers);

 private:
  ZrLogManager();
  ~ZrLogManager() = default;

  // Recursive: ZrLogConfiguration holds it around a whole configuration, and
  // its apply -> replaceConfiguration takes it again, which then calls
  // refreshEffectiveLevels, taking it a third time; a line logged under it
  // (shutdown's "LOGGING ENDS") reaches appenders that may ask for a logger
  // (getLogger) or set a level (ZrLogger::setLevel -> refreshEffectiveLevels).
  ZrRecursiveMutex m_lock;
  std::unordered_map<std::wstring, std::unique_ptr<ZrLogger>> m_loggers ZR_GUARDED_BY(m_lock);
  ZrLogger m_root;
  std::unique_ptr<ZrLogAppender> m_defaultAppender;
  bool m_shutDown ZR_GUARDED_BY(m_lock) = false;
};
