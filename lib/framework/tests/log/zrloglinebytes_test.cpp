// The exact bytes a log statement leaves in a log file, for every layout of
// the line. The expected bytes are built here with snprintf from the same
// fields; the time stamp must be the form of some moment between the clock
// readings taken around the statement.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "log/zrlog.h"
#include "logfile/zrfileappender.h"
#include "test_support/zrtempdir.h"

namespace zrloglinebytes_test {
namespace {

using zrtest::readFile;
using zrtest::TempDir;

constexpr int64_t kMicrosPerSecond = 1000000;

// Wall clock time since the epoch, the same scale that timeField turns into text.
int64_t nowMicros() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * kMicrosPerSecond + tv.tv_usec;
}

// The time field (with its trailing blank) for a moment in microseconds.
std::string timeField(int timeFormat, bool fixed, int64_t micros) {
  // The longest form, the full one that is not fixed, takes 27 characters, so nothing is cut.
  char buf[64];
  switch (timeFormat) {
    case ZrLogger::kTimeNone:
      return "";
    case ZrLogger::kTimeMillis:
      // 1500000 microseconds give "[1500] ", or the same number filled with zeros to 20 digits in
      // the fixed layout.
      std::snprintf(buf, sizeof buf, fixed ? "[%020lld] " : "[%lld] ", static_cast<long long>(micros / 1000));
      return buf;
    default: {
      const time_t secs = static_cast<time_t>(micros / kMicrosPerSecond);
      const int usec = static_cast<int>(micros % kMicrosPerSecond);
      struct tm lt;
      // Local time, so the expected text depends on the time zone of the process. The month counts
      // from 0 and the year from 1900, hence the corrections below.
      localtime_r(&secs, &lt);
      if (fixed) {
        // The fixed form has a four-digit year and milliseconds, the other a two-digit year and
        // microseconds: 123456 microseconds end in 123 here and in 123456 there.
        std::snprintf(buf, sizeof buf, "[%02d/%02d/%04d@%02d:%02d:%02d:%03d] ", lt.tm_mon + 1, lt.tm_mday,
                      lt.tm_year + 1900, lt.tm_hour, lt.tm_min, lt.tm_sec, usec / 1000);
      } else {
        std::snprintf(buf, sizeof buf, "[%02d/%02d/%02d %02d:%02d:%02d:%06d] ", lt.tm_mon + 1, lt.tm_mday,
                      lt.tm_year % 100, lt.tm_hour, lt.tm_min, lt.tm_sec, usec);
      }
      return buf;
    }
  }
}

// Whether the line starts with the time field of a moment in [from, to].
bool startsWithTimeBetween(const std::string& line, int timeFormat, bool fixed, int64_t from, int64_t to) {
  // The step is the finest unit the layout shows, and the start is rounded down to it. With from
  // 1234567 and to 1235100 the loop tries 1234000 and 1235000; without the rounding it would try
  // 1234567 alone and miss a line stamped in millisecond 1235.
  const int64_t step = timeFormat == ZrLogger::kTimeMillis || fixed ? 1000 : 1;
  for (int64_t t = from - from % step; t <= to; t += step) {
    const std::string field = timeField(timeFormat, fixed, t);
    // With kTimeNone the field is empty and matches any line.
    if (line.compare(0, field.size(), field) == 0) return true;
  }
  return false;
}

size_t timeFieldSize(int timeFormat, bool fixed, int64_t micros) { return timeField(timeFormat, fixed, micros).size(); }

// One layout and the line it must give. The time format and the three switches may be left
// undefined to test the logger's defaults; the time is kept out of rest because it alone is not
// known beforehand.
struct Case {
  const char* label;
  const wchar_t* logger;
  int timeFormat;
  int fixed;
  int includeLevel;
  int includeName;
  int level;
  // Everything after the time field.
  std::string rest;
};

TEST(ZrLogLineBytesTest, EveryLayoutWritesExactlyTheseBytes) {
  TempDir dir;
  const std::string tid = std::to_string(::syscall(SYS_gettid));
  char paddedTid[16];
  // Fills up to five characters with blanks on the left, so 412 becomes "  412"; a longer id is
  // not cut.
  std::snprintf(paddedTid, sizeof paddedTid, "%5s", tid.c_str());
  // The message: numbers, a two-byte character, one outside the BMP (one
  // 4-byte sequence) and narrow UTF-8 text.
  const std::string message = "read 42 bytes of caf\xC3\xA9 \xF0\x9F\x98\x80 -7 narr\xC3\xA9";

  // Each case has a logger name of its own, so settings cannot carry over from one to the next. In
  // the fixed layout the level takes 8 characters and the name 30: the 42 characters of the
  // shortened name become its first 7, three dots and its last 20.
  const Case cases[] = {
      {"default layout", L"pin.line", ZrLogger::kTimeUndefined, ZrLogger::kUndefined, ZrLogger::kUndefined,
       ZrLogger::kUndefined, ZR_LOG_ERROR, "[error] [pin.line] [" + tid + "] [" + message + "]\n"},
      {"fixed layout pads level, name and thread id", L"pin.fixed", ZrLogger::kTimeFull, ZrLogger::kTrue,
       ZrLogger::kTrue, ZrLogger::kTrue, ZR_LOG_INFO,
       "[    info] [                     pin.fixed] [" + std::string(paddedTid) + "] [" + message + "]\n"},
      {"fixed layout pads a name in characters, not bytes", L"pin.caf\u00e9", ZrLogger::kTimeNone, ZrLogger::kTrue,
       ZrLogger::kFalse, ZrLogger::kTrue, ZR_LOG_INFO,
       "[                      pin.caf\xC3\xA9] [" + std::string(paddedTid) + "] [" + message + "]\n"},
      {"fixed layout shortens a long name", L"pin.abcdefghijklmnopqrstuvwxyz.0123456789", ZrLogger::kTimeMillis,
       ZrLogger::kTrue, ZrLogger::kTrue, ZrLogger::kFalse, ZR_LOG_DEBUG3,
       "[  debug3] [" + std::string(paddedTid) + "] [" + message + "]\n"},
      {"long name in full when not fixed", L"pin.abcdefghijklmnopqrstuvwxyz.0123456789x", ZrLogger::kTimeMillis,
       ZrLogger::kFalse, ZrLogger::kFalse, ZrLogger::kTrue, ZR_LOG_TRACE_TIMING,
       "[pin.abcdefghijklmnopqrstuvwxyz.0123456789x] [" + tid + "] [" + message + "]\n"},
      {"shortened long name", L"pin.abcdefghijklmnopqrstuvwxyz.0123456789y", ZrLogger::kTimeNone, ZrLogger::kTrue,
       ZrLogger::kFalse, ZrLogger::kTrue, ZR_LOG_WARNING,
       "[pin.abc...stuvwxyz.0123456789y] [" + std::string(paddedTid) + "] [" + message + "]\n"},
      {"only thread id and text", L"pin.bare", ZrLogger::kTimeNone, ZrLogger::kFalse, ZrLogger::kFalse,
       ZrLogger::kFalse, ZR_LOG_CRITICAL, "[" + tid + "] [" + message + "]\n"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The case's position in the array gives each case its own file. This works because c is a
    // reference into the array and not a copy.
    const std::string path = dir.file(std::string("pin-") + std::to_string(&c - cases) + ".log");
    ZrLogger* logger = zrGetLogger(c.logger);
    logger->setLevel(ZR_LOG_TRACE_TIMING);
    // The default case leaves the time format untouched, while the three switches below are set
    // even to kUndefined.
    if (c.timeFormat != ZrLogger::kTimeUndefined) logger->setTimeFormat(c.timeFormat);
    logger->setFixedFormat(c.fixed);
    logger->setIncludeLevel(c.includeLevel);
    logger->setIncludeName(c.includeName);
    logger->addAppender(std::make_unique<ZrFileAppender>(zr::fromNarrow(path), 0, 0));

    // The two clock readings enclose the statement as tightly as possible, since each microsecond
    // between them is one more stamp that would be accepted.
    const int64_t before = nowMicros();
    ZR_LOG(logger, c.level,
           L"read " << 42 << L" bytes of caf\u00e9 \U0001F600 " << -7 << L" " << std::string("narr\xC3\xA9"));
    const int64_t after = nowMicros();
    logger->reset();

    const std::string bytes = readFile(path);
    const bool fixed = c.fixed == ZrLogger::kTrue;
    // A logger without a time format of its own is expected to write the full one, and one with an
    // undefined fixed switch the form that is not fixed.
    const int timeFormat = c.timeFormat == ZrLogger::kTimeUndefined ? ZrLogger::kTimeFull : c.timeFormat;
    EXPECT_TRUE(startsWithTimeBetween(bytes, timeFormat, fixed, before, after)) << bytes;
    const size_t timeSize = timeFieldSize(timeFormat, fixed, after);
    // Must stop the test, because substr throws when the start lies beyond the end of the string.
    ASSERT_GE(bytes.size(), timeSize);
    // Compares up to the end of the file, so a second line or a missing line end fails as well.
    EXPECT_EQ(bytes.substr(timeSize), c.rest);
  }
}

}  // namespace
}  // namespace zrloglinebytes_test
