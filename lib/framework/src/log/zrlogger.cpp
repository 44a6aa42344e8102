#include "log/zrlogger.h"

#include <sys/time.h>

#include <ctime>
#include <utility>
#include <vector>

#include "log/zrlogmanager.h"
#include "platform/zrmutex.h"
#include "platform/zrthread.h"

namespace {

struct LevelRow {
  int number;
  const wchar_t* name;
};

constexpr LevelRow kLevels[] = {
    {0, L"none"},   {1, L"critical"},      {2, L"severe"},     {3, L"warning"}, {4, L"notice"},
    {5, L"error"},  {6, L"info"},          {7, L"debug1"},     {8, L"debug2"},  {9, L"debug3"},
    {10, L"trace"}, {11, L"trace_timing"}, {-1, L"undefined"},
};

void appendPadded(std::wstring& out, std::wstring_view text, size_t width) {
  if (text.size() < width) out.append(width - text.size(), L' ');
  out.append(text);
}

// Appends value in decimal as printf's %<width>lld (pad ' ') or
// %0<width>lld (pad '0') writes it: the sign counts towards the width, and
// zeros go between the sign and the digits.
void appendDecimal(std::wstring& out, long long value, int width, wchar_t pad) {
  constexpr int kMaxDigits = 20;
  wchar_t digits[kMaxDigits];
  int n = 0;
  unsigned long long magnitude =
      value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  do {
    digits[kMaxDigits - 1 - n++] = static_cast<wchar_t>(L'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  const int length = n + (value < 0 ? 1 : 0);
  const size_t fill = width > length ? static_cast<size_t>(width - length) : 0;
  if (pad != L'0') out.append(fill, pad);
  if (value < 0) out.push_back(L'-');
  if (pad == L'0') out.append(fill, L'0');
  out.append(digits + kMaxDigits - n, static_cast<size_t>(n));
}

// Appends a two-digit (or wider) field with zeros in front, as %02d does.
void appendTwoDigits(std::wstring& out, int value) { appendDecimal(out, value, 2, L'0'); }

// The buffer of the line a thread is logging, kept between lines so that
// logging allocates nothing once it has grown. A line logged while another
// is being written on the same thread (an appender that logs), or after the
// buffer went with its thread's other objects, gets a buffer of its own.
thread_local bool t_lineBufferGone = false;

struct LineBuffer {
  ~LineBuffer() { t_lineBufferGone = true; }
  std::wstring text;
  bool inUse = false;
};

LineBuffer* threadLineBuffer() {
  if (t_lineBufferGone) return nullptr;
  thread_local LineBuffer buffer;
  return buffer.inUse ? nullptr : &buffer;
}

// How deep this thread is in appenders' writes, and the lines it logged
// meanwhile. A line logged from inside an appender (a failed rotation's
// error) would take the locks of its own logger and its ancestors while the
// writing logger's are held: with the appender on an ancestor of that
// logger, that is the reverse of the order every other thread takes them
// in. Such lines wait until the outermost line's locks are given back.
thread_local int t_appenderDepth = 0;
thread_local bool t_deferredGone = false;

struct DeferredLines {
  ~DeferredLines() { t_deferredGone = true; }
  std::vector<std::pair<ZrLogger*, std::wstring>> lines;
  bool draining = false;
};

// At most this many lines wait per outermost line; more are dropped (an
// appender that logs a line for every line it writes would never end).
constexpr size_t kMostDeferredLines = 64;

DeferredLines* threadDeferredLines() {
  if (t_deferredGone) return nullptr;
  thread_local DeferredLines deferred;
  return &deferred;
}

// Counts the thread in an appender's write while it lives.
class AppenderWrite {
 public:
  AppenderWrite() { ++t_appenderDepth; }
  ~AppenderWrite() { --t_appenderDepth; }
  AppenderWrite(const AppenderWrite&) = delete;
  AppenderWrite& operator=(const AppenderWrite&) = delete;
};

}  // namespace

const wchar_t* zrLogLevelName(int level) {
  for (const auto& row : kLevels) {
    if (row.number == level) return row.name;
  }
  return L"undefined";
}

int zrLogLevelFromName(std::wstring_view name) {
  for (const auto& row : kLevels) {
    if (name == row.name) return row.number;
  }
  return ZR_LOG_UNDEFINED;
}

ZrLogger::ZrLogger(std::wstring name, ZrLogger* parent, int level)
    : m_name(std::move(name)), m_parent(parent), m_level(level) {}

void ZrLogger::setLevel(int level) {
  m_level.store(level, std::memory_order_relaxed);
  ZrLogManager::instance()->refreshEffectiveLevels();
}

int ZrLogger::computeEffectiveLevel() const {
  for (const ZrLogger* l = this; l; l = l->m_parent) {
    int level = l->m_level.load(std::memory_order_relaxed);
    if (level != ZR_LOG_UNDEFINED) return level;
  }
  return ZR_LOG_ERROR;
}

template <typename F>
int ZrLogger::inherited(F field, int undefinedValue, int fallback) const {
  for (const ZrLogger* l = this; l; l = l->m_parent) {
    int v = (l->*field).load(std::memory_order_relaxed);
    if (v != undefinedValue) return v;
  }
  return fallback;
}

void ZrLogger::setTimeFormat(int format) { m_timeFormat.store(format); }
void ZrLogger::setFixedFormat(int tri) { m_fixedFormat.store(tri); }
void ZrLogger::setIncludeName(int tri) { m_includeName.store(tri); }
void ZrLogger::setIncludeLevel(int tri) { m_includeLevel.store(tri); }
void ZrLogger::setIncludeThreadId(int tri) { m_includeThreadId.store(tri); }
void ZrLogger::setBucketId(int32_t id) { m_bucketId.store(id); }
int ZrLogger::getTimeFormat() const { return m_timeFormat.load(); }
int ZrLogger::getFixedFormat() const { return m_fixedFormat.load(); }
int ZrLogger::getIncludeName() const { return m_includeName.load(); }
int ZrLogger::getIncludeLevel() const { return m_includeLevel.load(); }
int ZrLogger::getIncludeThreadId() const { return m_includeThreadId.load(); }
int32_t ZrLogger::getBucketId() const { return m_bucketId.load(); }

int ZrLogger::getEffectiveTimeFormat() const { return inherited(&ZrLogger::m_timeFormat, kTimeUndefined, kTimeFull); }
bool ZrLogger::getEffectiveFixedFormat() const {
  return inherited(&ZrLogger::m_fixedFormat, kUndefined, kFalse) == kTrue;
}
bool ZrLogger::getEffectiveIncludeName() const {
  return inherited(&ZrLogger::m_includeName, kUndefined, kTrue) == kTrue;
}
bool ZrLogger::getEffectiveIncludeLevel() const {
  return inherited(&ZrLogger::m_includeLevel, kUndefined, kTrue) == kTrue;
}

void ZrLogger::addAppender(std::unique_ptr<ZrLogAppender> appender) {
  ZrRecursiveMutexLock guard(m_lock);
  m_appenders.push_back(std::move(appender));
}

void ZrLogger::removeAllAppenders() {
  ZrRecursiveMutexLock guard(m_lock);
  m_appenders.clear();
}

size_t ZrLogger::appenderCount() const {
  ZrRecursiveMutexLock guard(m_lock);
  return m_appenders.size();
}

ZrLogAppender* ZrLogger::getAppender(size_t index) const {
  ZrRecursiveMutexLock guard(m_lock);
  return index < m_appenders.size() ? m_appenders[index].get() : nullptr;
}

void ZrLogger::reset() {
  {
    ZrRecursiveMutexLock guard(m_lock);
    m_appenders.clear();
    m_timeFormat = kTimeUndefined;
    m_fixedFormat = kUndefined;
    m_includeName = kUndefined;
    m_includeLevel = kUndefined;
    m_includeThreadId = kUndefined;
    m_bucketId = 0;
  }
  setLevel(m_parent ? ZR_LOG_UNDEFINED : ZR_LOG_ERROR);
}

void ZrLogger::formatLine(int level, std::wstring_view text, std::wstring& out) const {
  const bool fixed = getEffectiveFixedFormat();
  out.clear();

  switch (getEffectiveTimeFormat()) {
    case kTimeNone:
      break;
    case kTimeMillis: {
      struct timeval tv;
      gettimeofday(&tv, nullptr);
      long long ms = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
      out.push_back(L'[');
      appendDecimal(out, ms, fixed ? 20 : 0, L'0');
      out.append(L"] ");
      break;
    }
    default: {
      struct timeval tv;
      gettimeofday(&tv, nullptr);
      const time_t secs = tv.tv_sec;
      struct tm lt;
      localtime_r(&secs, &lt);
      const int usec = static_cast<int>(tv.tv_usec);
      out.push_back(L'[');
      appendTwoDigits(out, lt.tm_mon + 1);
      out.push_back(L'/');
      appendTwoDigits(out, lt.tm_mday);
      out.push_back(L'/');
      if (fixed) {
        // [MM/DD/YYYY@HH:MM:SS:mmm]
        appendDecimal(out, lt.tm_year + 1900, 4, L'0');
        out.push_back(L'@');
      } else {
        // The classic "%c" form of the original platform: MM/DD/YY HH:MM:SS,
        // then microseconds.
        appendTwoDigits(out, lt.tm_year % 100);
        out.push_back(L' ');
      }
      appendTwoDigits(out, lt.tm_hour);
      out.push_back(L':');
      appendTwoDigits(out, lt.tm_min);
      out.push_back(L':');
      appendTwoDigits(out, lt.tm_sec);
      out.push_back(L':');
      if (fixed) {
        appendDecimal(out, usec / 1000, 3, L'0');
      } else {
        appendDecimal(out, usec, 6, L'0');
      }
      out.append(L"] ");
      break;
    }
  }

  if (getEffectiveIncludeLevel()) {
    out.push_back(L'[');
    const wchar_t* name = zrLogLevelName(level);
    if (fixed) {
      appendPadded(out, name, 8);
    } else {
      out.append(name);
    }
    out.append(L"] ");
  }

  if (getEffectiveIncludeName()) {
    out.push_back(L'[');
    if (fixed) {
      if (m_name.size() > 30) {
        std::wstring shortName = m_name.substr(0, 7) + L"..." + m_name.substr(m_name.size() - 20);
        appendPadded(out, shortName, 30);
      } else {
        appendPadded(out, m_name, 30);
      }
    } else {
      out.append(m_name);
    }
    out.append(L"] ");
  }

  out.push_back(L'[');
  appendDecimal(out, static_cast<long long>(zr::currentThreadId()), fixed ? 5 : 0, L' ');
  out.append(L"] [");
  out.append(text);
  out.append(L"]\n");
}

void ZrLogger::log(int level, std::wstring_view text) {
  LineBuffer* buffer = threadLineBuffer();
  if (!buffer) {
    std::wstring line;
    formatLine(level, text, line);
    dispatch(line, false);
  } else {
    // Released however the dispatch ends.
    struct Claim {
      explicit Claim(LineBuffer& b) : buffer(b) { buffer.inUse = true; }
      ~Claim() { buffer.inUse = false; }
      LineBuffer& buffer;
    } claim(*buffer);
    formatLine(level, text, buffer->text);
    dispatch(buffer->text, false);
  }
  if (t_appenderDepth == 0) dispatchDeferredLines();
}

void ZrLogger::dispatchDeferredLines() {
  DeferredLines* deferred = threadDeferredLines();
  if (deferred == nullptr || deferred->lines.empty() || deferred->draining) return;
  deferred->draining = true;
  // Lines these log in turn are dispatched after them, up to the bound.
  size_t dispatched = 0;
  while (!deferred->lines.empty() && dispatched < kMostDeferredLines) {
    std::vector<std::pair<ZrLogger*, std::wstring>> lines = std::move(deferred->lines);
    deferred->lines.clear();
    for (const auto& [logger, line] : lines) {
      if (dispatched++ < kMostDeferredLines) logger->dispatch(line, false);
    }
  }
  deferred->lines.clear();
  deferred->draining = false;
}

void ZrLogger::dispatch(std::wstring_view line, bool hadAppender) {
  if (t_appenderDepth > 0) {
    DeferredLines* deferred = threadDeferredLines();
    if (deferred != nullptr && deferred->lines.size() < kMostDeferredLines) {
      deferred->lines.emplace_back(this, std::wstring(line));
    }
    return;
  }
  ZrRecursiveMutexLock guard(m_lock);
  {
    const AppenderWrite writing;
    for (auto& appender : m_appenders) appender->write(line);
  }
  hadAppender = hadAppender || !m_appenders.empty();
  if (m_parent) {
    m_parent->dispatch(line, hadAppender);
  } else if (!hadAppender) {
    const AppenderWrite writing;
    ZrLogManager::instance()->defaultAppender().write(line);
  }
}
