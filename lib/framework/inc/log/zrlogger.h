#pragma once
// ZrLogger: one named logger of the dotted category tree under the root "main".
//
// Settings a logger does not make for itself (level, time format, fixed
// format, which fields to print) are inherited from the nearest ancestor that
// makes them. The effective level is cached in each logger and refreshed by
// the log manager whenever any level changes, so the test a disabled
// statement costs is one relaxed load and a compare.
//
// Loggers are created only by ZrLogManager and live until process exit; the
// pointers kept by source files stay valid. Any thread may log. Dispatch
// takes each logger's recursive lock from the logger up to the root, so a
// line reaches each appender in one piece and in call order.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/zrlogappender.h"
#include "platform/zrmutex.h"

// Levels by rising verbosity.
constexpr int ZR_LOG_UNDEFINED = -1;
constexpr int ZR_LOG_NONE = 0;
constexpr int ZR_LOG_CRITICAL = 1;
constexpr int ZR_LOG_SEVERE = 2;
constexpr int ZR_LOG_WARNING = 3;
constexpr int ZR_LOG_NOTICE = 4;
constexpr int ZR_LOG_ERROR = 5;
constexpr int ZR_LOG_INFO = 6;
constexpr int ZR_LOG_DEBUG1 = 7;
constexpr int ZR_LOG_DEBUG2 = 8;
constexpr int ZR_LOG_DEBUG3 = 9;
constexpr int ZR_LOG_TRACE = 10;
constexpr int ZR_LOG_TRACE_TIMING = 11;

// The level's name ("error"); "undefined" for a number outside the table.
const wchar_t* zrLogLevelName(int level);
// The level of a name, or ZR_LOG_UNDEFINED when the name is not in the table.
int zrLogLevelFromName(std::wstring_view name);

class ZrLogManager;

class ZrLogger {
 public:
  // Tri-state settings.
  static constexpr int kFalse = 0;
  static constexpr int kTrue = 1;
  static constexpr int kUndefined = 2;
  // Time formats.
  static constexpr int kTimeUndefined = 0;
  static constexpr int kTimeNone = 1;
  static constexpr int kTimeFull = 2;
  static constexpr int kTimeMillis = 3;

  ZrLogger(const ZrLogger&) = delete;
  ZrLogger& operator=(const ZrLogger&) = delete;

  const std::wstring& getName() const { return m_name; }
  ZrLogger* getParent() const { return m_parent; }

  int getLevel() const { return m_level.load(std::memory_order_relaxed); }
  // Sets the own level (ZR_LOG_UNDEFINED to inherit) and refreshes the
  // effective levels of the whole tree.
  void setLevel(int level);

  int getEffectiveLevel() const { return m_effectiveLevel.load(std::memory_order_relaxed); }
  bool isEnabled(int level) const { return level <= m_effectiveLevel.load(std::memory_order_relaxed); }

  void setTimeFormat(int format);
  void setFixedFormat(int tri);
  void setIncludeName(int tri);
  void setIncludeLevel(int tri);
  void setIncludeThreadId(int tri);
  void setBucketId(int32_t id);
  int getTimeFormat() const;
  int getFixedFormat() const;
  int getIncludeName() const;
  int getIncludeLevel() const;
  int getIncludeThreadId() const;
  int32_t getBucketId() const;

  int getEffectiveTimeFormat() const;
  bool getEffectiveFixedFormat() const;
  bool getEffectiveIncludeName() const;
  bool getEffectiveIncludeLevel() const;

  // Attaches an appender; the logger owns it.
  void addAppender(std::unique_ptr<ZrLogAppender> appender);
  void removeAllAppenders();
  size_t appenderCount() const;
  // The appender at index (null past the end); valid until the logger's
  // appenders are next replaced.
  ZrLogAppender* getAppender(size_t index) const;
  // Back to the initial settings: no appenders, every setting undefined
  // (the root: level 5).
  void reset();

  // Formats one line at the statement's level and hands it to the appenders.
  // Callers test isEnabled first.
  void log(int level, std::wstring_view text);
  // Formats the line without writing it (used by tests and the benchmarks).
  void formatLine(int level, std::wstring_view text, std::wstring& out) const;

  ZrRecursiveMutex& lock() const ZR_RETURN_CAPABILITY(m_lock) { return m_lock; }

 private:
  friend class ZrLogManager;
  friend class ZrLogConfiguration;  // applies a configuration's settings
  ZrLogger(std::wstring name, ZrLogger* parent, int level);

  // Hands the line to the appenders here and above; a line logged from
  // inside an appender's write waits for dispatchDeferredLines.
  void dispatch(std::wstring_view line, bool hadAppender);
  // Dispatches the lines this thread logged inside appenders' writes, once
  // none is under way on it.
  static void dispatchDeferredLines();
  int computeEffectiveLevel() const;
  template <typename F>
  int inherited(F field, int undefinedValue, int fallback) const;

  std::vector<std::unique_ptr<ZrLogAppender>> m_appenders ZR_GUARDED_BY(m_lock);
  const std::wstring m_name;
  ZrLogger* const m_parent;
  std::atomic<int> m_level;
  // Recursive: dispatch holds it, and its ancestors' as it climbs, while the
  // appenders write, always a logger's before its parent's. A line an
  // appender logs while it writes (a line of another logger) waits until the
  // thread holds none of them.
  mutable ZrRecursiveMutex m_lock;
  std::atomic<int> m_timeFormat{kTimeUndefined};
  std::atomic<int> m_fixedFormat{kUndefined};
  std::atomic<int> m_includeName{kUndefined};
  std::atomic<int> m_includeLevel{kUndefined};
  std::atomic<int> m_includeThreadId{kUndefined};
  std::atomic<int32_t> m_bucketId{0};
  std::atomic<int> m_effectiveLevel{ZR_LOG_ERROR};
};
