#include "logconfig/zrlogconfiguration.h"

#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "config/zrconfigelement.h"
#include "config/zrconfigelementexception.h"
#include "config/zrconfigmanager.h"
#include "constants/zrstartupconstants.h"
#include "log/zrlog.h"
#include "log/zrlogmanager.h"
#include "object/zrversion.h"
#include "platform/zrmutex.h"
#include "text/zrunicode.h"
#include "util/zrtimeutil.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kDefaultMaxSize = 10485760;
constexpr int32_t kDefaultNumBackups = 20;
constexpr uint32_t kMaxNumBackups = 200;

// Created during static initialisation, so the listener is registered
// before any configuration can be delivered.
ZrLogConfiguration* const s_logConfigurationAtStartUp = ZrLogConfiguration::instance();

ZrLogger* logConfigurationLog() {
  static ZrLogger* const logger = zrGetLogger(L"framework.log_manager");
  return logger;
}

[[noreturn]] void throwInvalid(const std::wstring& message) {
  ZR_THROW(logConfigurationLog(), ZrConfigElementException(message));
}

// "true" 1, "false" 0, "undefined" or absent 2 (inherit).
int readTriState(ZrConfigElement& element, const wchar_t* name) {
  const std::wstring text = element.getAttribute(name, false);
  if (text.empty() || text == L"undefined") return ZrLogger::kUndefined;
  if (text == L"true") return ZrLogger::kTrue;
  if (text == L"false") return ZrLogger::kFalse;
  throwInvalid(L"Invalid logger " + std::wstring(name) + L": " + text);
}

// The path as the file system resolves it: symbolic links of the part that
// exists followed, "." and ".." removed.
fs::path resolvedPath(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(path), ec);
  if (ec) return fs::path();
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

// Whether file lies strictly below folder (both resolved).
bool isBelow(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (const fs::path& part : folder) {
    if (part.empty()) continue;  // a trailing separator
    if (f == file.end() || *f != part) return false;
    ++f;
  }
  for (; f != file.end(); ++f) {
    if (!f->empty()) return true;
  }
  return false;
}

}  // namespace

// One appender of a logger element, as read.
struct ZrLogConfiguration::LoggerPlan {
  struct Appender {
    enum class Type { Stderr, Stdout, Debugger, File } type = Type::Stderr;
    std::wstring fileName;
    int64_t maxSize = kDefaultMaxSize;
    int numBackups = kDefaultNumBackups;
  };
  std::wstring name;
  int level = ZR_LOG_UNDEFINED;
  int timeFormat = ZrLogger::kTimeUndefined;
  int32_t bucketId = 0;
  int fixedFormat = ZrLogger::kUndefined;
  int includeLevel = ZrLogger::kUndefined;
  int includeThreadId = ZrLogger::kUndefined;
  int includeName = ZrLogger::kUndefined;
  std::vector<Appender> appenders;
};

// A whole "log_manager" element, as read.
struct ZrLogConfiguration::Plan {
  LoggerPlan root;
  std::vector<LoggerPlan> loggers;
  // Log files of a text from the service are never opened through a link.
  ZrFileAppender::FinalLink finalLink = ZrFileAppender::FinalLink::Follow;
};

ZrLogConfiguration::ZrLogConfiguration() : ZrConfigListener(L"ZrLogManager", true) {}

ZrLogConfiguration* ZrLogConfiguration::instance() {
  // Never destroyed: the configuration manager may deliver to it to the end.
  static ZrLogConfiguration* const configuration = new ZrLogConfiguration();
  return configuration;
}

void ZrLogConfiguration::reconfigure(ZrConfigElement* root) { configure(root); }

void ZrLogConfiguration::configure(ZrConfigElement* root) {
  if (root == nullptr) return;
  ZrConfigElementPtr element = root->getChild(L"log_manager", false);
  if (!element) return;

  // Read and check everything first: a refused element changes nothing.
  Plan plan;
  readLogger(*element, plan.root);
  std::vector<ZrConfigElementPtr> children;
  element->getChildren(children, L"logger", false);
  for (const ZrConfigElementPtr& child : children) {
    LoggerPlan logger;
    logger.name = child->getAttribute(L"name", true);
    readLogger(*child, logger);
    plan.loggers.push_back(std::move(logger));
  }

  ZrRecursiveMutexLock guard(ZrLogManager::instance()->lock());
  if (ZrConfigManager::instance()->isDeliveringServiceText()) {
    checkServiceLogFiles(plan);
    plan.finalLink = ZrFileAppender::FinalLink::Refuse;
  } else {
    m_localLogDirectories.clear();
    auto remember = [this](const LoggerPlan& logger) {
      for (const LoggerPlan::Appender& a : logger.appenders) {
        if (a.type != LoggerPlan::Appender::Type::File) continue;
        const fs::path folder = resolvedPath(zr::toSystemPath(a.fileName)).parent_path();
        if (!folder.empty()) m_localLogDirectories.push_back(folder.string());
      }
    };
    remember(plan.root);
    for (const LoggerPlan& logger : plan.loggers) remember(logger);
  }
  apply(plan);
}

void ZrLogConfiguration::readLogger(ZrConfigElement& element, LoggerPlan& plan) {
  const std::wstring level = element.getAttribute(L"level", false);
  if (!level.empty() && level != L"undefined") {
    plan.level = zrLogLevelFromName(level);
    if (plan.level == ZR_LOG_UNDEFINED) throwInvalid(L"Invalid logger level: " + level);
  }

  const std::wstring timeFormat = element.getAttribute(L"time_format", false);
  if (timeFormat == L"none") {
    plan.timeFormat = ZrLogger::kTimeNone;
  } else if (timeFormat == L"full") {
    plan.timeFormat = ZrLogger::kTimeFull;
  } else if (timeFormat == L"millis") {
    plan.timeFormat = ZrLogger::kTimeMillis;
  } else if (!timeFormat.empty() && timeFormat != L"undefined") {
    throwInvalid(L"Invalid logger time_format: " + timeFormat);
  }

  plan.bucketId = element.getIntAttribute(L"bucketID", false, 0);
  plan.fixedFormat = readTriState(element, L"fixed_format");
  plan.includeLevel = readTriState(element, L"include_level");
  plan.includeThreadId = readTriState(element, L"include_thread_id");
  plan.includeName = readTriState(element, L"include_name");

  std::vector<ZrConfigElementPtr> appenders;
  element.getChildren(appenders, L"appender", false);
  for (const ZrConfigElementPtr& a : appenders) {
    using Type = LoggerPlan::Appender::Type;
    LoggerPlan::Appender appender;
    const std::wstring type = a->getAttribute(L"type", true);
    if (type == L"stderr") {
      appender.type = Type::Stderr;
    } else if (type == L"stdout") {
      appender.type = Type::Stdout;
    } else if (type == L"win32debug") {
      appender.type = Type::Debugger;
    } else if (type == L"file") {
      appender.type = Type::File;
      appender.fileName = a->getAttribute(L"file_name", true);
      // The first "%d" names the process, so that two processes keep apart.
      const size_t at = appender.fileName.find(L"%d");
      if (at != std::wstring::npos) appender.fileName.replace(at, 2, std::to_wstring(::getpid()));
      appender.maxSize = a->getIntAttribute(L"max_size", false, kDefaultMaxSize);
      const int32_t backups = a->getIntAttribute(L"num_backups", false, kDefaultNumBackups);
      // Taken as unsigned: negative counts are as large as they come.
      appender.numBackups = static_cast<uint32_t>(backups) > kMaxNumBackups ? static_cast<int>(kMaxNumBackups)
                                                                            : static_cast<int>(backups);
    } else {
      throwInvalid(L"Invalid appender type: " + type);
    }
    plan.appenders.push_back(std::move(appender));
  }
}

void ZrLogConfiguration::checkServiceLogFiles(const Plan& plan) {
  // A configuration from the service may write logs only where this machine
  // already keeps them: below the data directory, or in a folder the local
  // configuration put log files in.
  std::vector<fs::path> allowed;
  const std::wstring dataDirectory = ZrConfigManager::instance()->substituteProperties(L"${DataDirectory}");
  if (!dataDirectory.empty() && dataDirectory.find(L"${") == std::wstring::npos) {
    allowed.push_back(resolvedPath(zr::toSystemPath(dataDirectory)));
  }
  for (const std::string& folder : m_localLogDirectories) allowed.push_back(resolvedPath(folder));

  auto check = [&allowed](const LoggerPlan& logger) {
    for (const LoggerPlan::Appender& a : logger.appenders) {
      if (a.type != LoggerPlan::Appender::Type::File) continue;
      // A link as the file itself would be followed wherever it points, even
      // to a file not there yet. (The appender's open refuses one too, in
      // case it appears after this check.)
      std::error_code ec;
      if (fs::is_symlink(fs::symlink_status(fs::path(zr::toSystemPath(a.fileName)), ec))) {
        throwInvalid(L"Log file is a symbolic link: " + a.fileName);
      }
      const fs::path file = resolvedPath(zr::toSystemPath(a.fileName));
      bool ok = false;
      for (const fs::path& folder : allowed) {
        if (isBelow(file, folder)) ok = true;
      }
      if (!ok) throwInvalid(L"Log file outside the log and data directories: " + a.fileName);
    }
  };
  check(plan.root);
  for (const LoggerPlan& logger : plan.loggers) check(logger);
}

void ZrLogConfiguration::apply(const Plan& plan) {
  ZrLogManager* manager = ZrLogManager::instance();
  manager->replaceConfiguration([&plan](ZrLogger& root) { applyLogger(root, plan.root, plan.finalLink); },
                                [&plan, manager] {
                                  // replaceConfiguration calls this under the manager's lock.
                                  manager->lock().assertHeld();
                                  writeStartLines(*manager->getRootLogger());
                                  for (const LoggerPlan& loggerPlan : plan.loggers) {
                                    applyLogger(*manager->getLoggerUnlocked(loggerPlan.name), loggerPlan,
                                                plan.finalLink);
                                  }
                                });
}

void ZrLogConfiguration::applyLogger(ZrLogger& logger, const LoggerPlan& plan, ZrFileAppender::FinalLink finalLink) {
  ZrRecursiveMutexLock guard(logger.m_lock);
  logger.m_level.store(plan.level, std::memory_order_relaxed);
  logger.setTimeFormat(plan.timeFormat);
  logger.setBucketId(plan.bucketId);
  logger.setFixedFormat(plan.fixedFormat);
  logger.setIncludeLevel(plan.includeLevel);
  logger.setIncludeThreadId(plan.includeThreadId);
  logger.setIncludeName(plan.includeName);
  for (const LoggerPlan::Appender& a : plan.appenders) {
    using Type = LoggerPlan::Appender::Type;
    switch (a.type) {
      case Type::Stderr:
        logger.m_appenders.push_back(std::make_unique<ZrStreamAppender>(ZrStreamAppender::Standard::Error));
        break;
      case Type::Stdout:
        logger.m_appenders.push_back(std::make_unique<ZrStreamAppender>(ZrStreamAppender::Standard::Output));
        break;
      case Type::Debugger:
        logger.m_appenders.push_back(std::make_unique<ZrWin32DebugAppender>());
        break;
      case Type::File:
        logger.m_appenders.push_back(std::make_unique<ZrFileAppender>(a.fileName, a.maxSize, a.numBackups, finalLink));
        break;
    }
  }
}

void ZrLogConfiguration::writeStartLines(ZrLogger& root) {
  ZR_LOG_LOC(&root, ZR_LOG_CRITICAL, L"LOGGING STARTS version " << zr::clientVersion());

  // The standard-time offset from UTC, and whether daylight saving time is
  // in effect now.
  ::tzset();
  const double offsetHours = static_cast<double>(-::timezone) / 3600.0;  // no "-0" for UTC
  const time_t now = static_cast<time_t>(zr::currentTimeSeconds());
  struct tm local {};
  const bool dst = ::localtime_r(&now, &local) != nullptr && local.tm_isdst > 0;
  ZR_LOG_LOC(&root, ZR_LOG_CRITICAL,
             L"Timezone:" << (offsetHours >= 0 ? L"+" : L"") << offsetHours << L"hr DST:" << (dst ? 1 : 0));
}
