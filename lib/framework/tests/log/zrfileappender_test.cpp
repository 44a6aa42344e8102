#include "logfile/zrfileappender.h"

#include <ace/FILE_IO.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/zrlog.h"
#include "log/zrlogfiletestutil.h"
#include "test_support/zrthreadedsuite.h"
#include "util/zrsystemtext.h"

namespace zrfileappender_test {
namespace {

using zrtest::readFile;
using zrtest::TempDir;

ZR_THREADED_SUITE(ZrFileAppenderTest);

TEST(ZrFileAppenderTest, EachLineReachesTheFileAsUtf8BeforeWriteReturns) {
  TempDir dir;
  const std::string path = dir.file("app.log");
  zrtest::writeFile(path, "old\n");

  std::wstring longLine;
  std::string longBytes;
  for (int i = 0; i < 1000; ++i) {
    longLine += L"ab\u20AC";  // 3000 characters, 5000 bytes: several put areas and byte buffers
    longBytes += "ab\xE2\x82\xAC";
  }
  longLine += L"\n";
  longBytes += "\n";
  // Six bytes per character: the runs converted at once end on the flush
  // mark in every position.
  std::wstring wideLine;
  std::string wideBytes;
  for (int i = 0; i < 700; ++i) {
    wideLine += i % 3 == 0 ? L"\U0001F600" : i % 3 == 1 ? L"x" : L"\u00E9";
    wideBytes += i % 3 == 0 ? "\xF0\x9F\x98\x80" : i % 3 == 1 ? "x" : "\xC3\xA9";
  }
  wideLine += L"\n";
  wideBytes += "\n";
  struct Case {
    const char* label;
    std::wstring line;
    std::string bytes;
  } cases[] = {
      {"ascii", L"plain\n", "plain\n"},
      {"two-byte", L"caf\u00E9\n", "caf\xC3\xA9\n"},
      {"outside the BMP: one 4-byte sequence", L"\U0001F600\n", "\xF0\x9F\x98\x80\n"},
      {"3000 characters", longLine, longBytes},
      {"700 characters of one, two and four bytes", wideLine, wideBytes},
  };

  ZrFileAppender appender(dir.wfile("app.log"), 1 << 20, 0);
  // The count starts at the length of what the file held already.
  EXPECT_EQ(appender.sizeCount(), 4);
  std::string expected = "old\n";
  int64_t expectedCount = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    appender.write(c.line);
    expected += c.bytes;
    expectedCount += static_cast<int64_t>(c.line.size());
    EXPECT_EQ(readFile(path), expected);
    EXPECT_EQ(appender.sizeCount(), expectedCount);  // characters, not bytes
  }
  appender.flush();
}

TEST(ZrFileAppenderTest, RefusingAppenderNeverWritesThroughAFinalLink) {
  TempDir dir;
  zrtest::writeFile(dir.file("target.log"), "target\n");
  struct Case {
    const char* link;
    const char* target;
  } cases[] = {{"dangling.log", "missing.log"}, {"existing.log", "target.log"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    std::filesystem::create_symlink(dir.file(c.target), dir.file(c.link));
    ZrFileAppender appender(dir.wfile(c.link), 1 << 20, 0, ZrFileAppender::FinalLink::Refuse);
    appender.write(L"line\n");
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file(c.link)));
  }
  EXPECT_FALSE(zrtest::exists(dir.file("missing.log")));
  EXPECT_EQ(readFile(dir.file("target.log")), "target\n");

  // A plain file, new or not, is written as usual.
  for (int round = 0; round < 2; ++round) {
    ZrFileAppender appender(dir.wfile("plain.log"), 1 << 20, 0, ZrFileAppender::FinalLink::Refuse);
    appender.write(L"line\n");
  }
  EXPECT_EQ(readFile(dir.file("plain.log")), "line\nline\n");
}

TEST(ZrFileOutputStreamTest, AFailedWriteDoesNotSilenceLaterWrites) {
  if (!zrtest::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  ACE_FILE_IO file;
  ZrFileOutputStream stream(&file);
  file.set_handle(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  stream << L"lost\n" << std::flush;  // no space: dropped
  EXPECT_TRUE(stream.good());
  file.close();
  file.set_handle(::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  stream << L"kept\n" << std::flush;
  file.close();
  EXPECT_EQ(readFile(dir.file("out")), "kept\n");
}

TEST(ZrFileAppenderTest, RotatesBeforeTheLineAfterTheOneThatReachedTheMaximum) {
  TempDir dir;
  const std::string log = dir.file("app.log");
  const std::string rotated = dir.file("app.log.1");
  {
    ZrFileAppender appender(dir.wfile("app.log"), 10, 0);
    EXPECT_FALSE(appender.hasBackupper());
    appender.write(L"0123456789");
    EXPECT_FALSE(zrtest::exists(rotated));
    appender.write(L"abc");
    EXPECT_EQ(readFile(rotated), "0123456789[Rotating log]");
    EXPECT_EQ(readFile(log), "[Log rotated]abc");
    // The next rotation replaces the ".1" file.
    appender.write(L"def");
    EXPECT_EQ(readFile(rotated), "[Log rotated]abc[Rotating log]");
    EXPECT_EQ(readFile(log), "[Log rotated]def");
  }
  // Without backups nothing else is made.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"app.log", "app.log.1"}));
}

TEST(ZrFileAppenderTest, MaximumOfZeroOrLessNeverRotates) {
  for (int64_t max : {0, -1}) {
    TempDir dir;
    {
      ZrFileAppender appender(dir.wfile("app.log"), max, 3);
      for (int i = 0; i < 50; ++i) appender.write(L"some line of text\n");
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{"app.log"}) << "max " << max;
  }
}

TEST(ZrFileAppenderTest, FailedRotationKeepsWritingAndRetriesAfterAnotherMaximum) {
  TempDir dir;
  const std::string log = dir.file("app.log");
  // A non-empty folder in the way of the ".1" name makes the rename fail.
  std::filesystem::create_directory(dir.file("app.log.1"));
  zrtest::writeFile(dir.file("app.log.1/keep"), "x");

  ZrFileAppender appender(dir.wfile("app.log"), 100, 0);
  const std::wstring hundred(100, L'x');
  appender.write(hundred);
  appender.write(L"a");
  EXPECT_EQ(readFile(log), std::string(100, 'x') + "[Rotating log][Log rotate failed]a");
  EXPECT_TRUE(zrtest::exists(dir.file("app.log.1/keep")));
  // 134 characters counted; the next attempt comes at 200.
  appender.write(L"b");
  EXPECT_EQ(readFile(log), std::string(100, 'x') + "[Rotating log][Log rotate failed]ab");

  std::filesystem::remove_all(dir.file("app.log.1"));
  appender.write(std::wstring(65, L'y'));  // 200 now
  EXPECT_FALSE(zrtest::exists(dir.file("app.log.1")));
  appender.write(L"c");
  EXPECT_EQ(readFile(dir.file("app.log.1")),
            std::string(100, 'x') + "[Rotating log][Log rotate failed]ab" + std::string(65, 'y') + "[Rotating log]");
  EXPECT_EQ(readFile(log), "[Log rotated]c");
}

// When the path no longer names the file written, the rotation's turn opens
// the path again: the previous ".1" and another writer's live file stay
// untouched, and the lines reach the file the path names.
TEST(ZrFileAppenderTest, RotationOpensThePathAfreshWhenItNoLongerNamesTheFileWritten) {
  struct Case {
    const char* label;
    std::function<void(TempDir&)> run;
    std::string rotatedAfter;  // the ".1" file at the end
    std::string logAfter;
  };
  const Case cases[] = {
      {"the log file was deleted while open",
       [](TempDir& dir) {
         zrtest::writeFile(dir.file("app.log.1"), "older");
         ZrFileAppender appender(dir.wfile("app.log"), 10, 0);
         appender.write(L"0123456789");
         std::filesystem::remove(dir.file("app.log"));
         appender.write(L"x");
       },
       "older", "x"},
      {"another appender on the same path rotated it",
       [](TempDir& dir) {
         ZrFileAppender first(dir.wfile("app.log"), 10, 0);
         ZrFileAppender second(dir.wfile("app.log"), 10, 0);
         first.write(L"AAAAAAAAAA");
         second.write(L"BBBBBBBBBB");
         first.write(L"a");   // rotates the shared file
         second.write(L"b");  // its own count is due too
       },
       "AAAAAAAAAABBBBBBBBBB[Rotating log]", "[Log rotated]ab"},
      {"the path could not be opened at first",
       [](TempDir& dir) {
         zrtest::writeFile(dir.file("app.log.1"), "older");
         zrtest::writeFile(dir.file("target.log"), "target\n");
         std::filesystem::create_symlink(dir.file("target.log"), dir.file("app.log"));
         ZrFileAppender appender(dir.wfile("app.log"), 10, 0, ZrFileAppender::FinalLink::Refuse);
         appender.write(L"0123456789");  // lost: the link is refused
         std::filesystem::remove(dir.file("app.log"));
         appender.write(L"x");
         EXPECT_EQ(readFile(dir.file("target.log")), "target\n");
       },
       "older", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    c.run(dir);
    EXPECT_EQ(readFile(dir.file("app.log.1")), c.rotatedAfter);
    EXPECT_EQ(readFile(dir.file("app.log")), c.logAfter);
  }
}

TEST(ZrFileAppenderTest, ErrorsLoggedByAFailedRotationGoIntoTheFileWithoutRotatingAgain) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("app.log.1"));
  zrtest::writeFile(dir.file("app.log.1/keep"), "x");
  // On an ancestor of the file operations' logger: the errors they log about
  // the failed delete and rename come back to this appender, after the line
  // whose write rotated (its locks given back first).
  ZrLogger* framework = zrGetLogger(L"framework");
  framework->addAppender(std::make_unique<ZrFileAppender>(dir.wfile("app.log"), 1000, 0));
  ZrLogger* log = zrGetLogger(L"framework.fileappender_test");
  log->log(ZR_LOG_ERROR, std::wstring(1000, L'x'));
  log->log(ZR_LOG_ERROR, L"after the rotation");
  framework->removeAllAppenders();

  const std::string text = readFile(dir.file("app.log"));
  auto count = [&text](const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[Rotating log]"), 1u) << text;
  EXPECT_EQ(count("[Log rotate failed]"), 1u) << text;
  EXPECT_EQ(count("unlink \""), 1u) << text;
  EXPECT_EQ(count("windowsMove src="), 1u) << text;
  EXPECT_LT(text.find("[Log rotate failed]"), text.find("after the rotation")) << text;
  EXPECT_LT(text.find("after the rotation"), text.find("unlink \"")) << text;
  EXPECT_TRUE(zrtest::exists(dir.file("app.log.1/keep")));
}

// The local date the backups of a run are named after; empty when the day
// changed while the test ran.
class DayGuard {
 public:
  DayGuard() : m_day(zr::formatNow(L".%y-%m-%d")) {}
  std::string day() const {
    if (zr::formatNow(L".%y-%m-%d") != m_day) return {};
    return std::string(m_day.begin(), m_day.end());
  }

 private:
  std::wstring m_day;
};

TEST(ZrFileAppenderTest, RotatedFilesBecomeDatedGzipBackupsPrunedToTheCount) {
  TempDir dir;
  DayGuard dayGuard;
  std::vector<std::string> segments;  // what each rotated file held, oldest first
  std::string current;
  {
    ZrFileAppender appender(dir.wfile("app.log"), 20, 3);
    EXPECT_TRUE(appender.hasBackupper());
    // Every line after the first reaches the maximum, so six lines give five
    // rotations, all within a second or two: the stamped names collide and
    // take counters, and all backups land on one day.
    for (int i = 1; i <= 6; ++i) {
      std::string line = "line " + std::to_string(i) + " of the log file.\n";
      if (i > 1) {
        segments.push_back(current + "[Rotating log]");
        current = "[Log rotated]";
      }
      appender.write(std::wstring(line.begin(), line.end()));
      current += line;
    }
    EXPECT_EQ(readFile(dir.file("app.log")), current);
  }  // destroying the appender finishes the queued backups
  const std::string day = dayGuard.day();
  if (day.empty()) GTEST_SKIP() << "the day changed during the test";

  const std::string base = "app.log" + day;
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"app.log", base + ".1.gz", base + ".2.gz", base + ".gz"}));
  // The newest backup has the plain name; within the day the oldest has the
  // highest index; the two oldest were pruned.
  EXPECT_EQ(zrtest::gunzipWithTool(dir.file(base + ".gz")), segments[4]);
  EXPECT_EQ(zrtest::gunzipWithTool(dir.file(base + ".1.gz")), segments[3]);
  EXPECT_EQ(zrtest::gunzipWithZlib(readFile(dir.file(base + ".2.gz"))), segments[2]);
}

TEST(ZrFileAppenderTest, StartUpBacksUpRotatedFilesAnEarlierRunLeftUncompressed) {
  TempDir dir;
  DayGuard dayGuard;
  // Rotated files moved aside but not yet compressed, oldest first (the
  // counter after the seconds orders rotations within one second).
  zrtest::writeFile(dir.file("app.log.1.240101120000"), "first rotated\n");
  zrtest::writeFile(dir.file("app.log.1.2401011200001"), "second rotated\n");
  // The last rotation was cut short before its file was moved aside.
  zrtest::writeFile(dir.file("app.log.1"), "third rotated\n");
  // What a cut-short compression leaves: the start of a gzip stream in the
  // temporary file of a backup, or in a stamped name when the ".1" file
  // itself was being compressed; and a stamped name reserved but never used.
  const std::string halfGzip("\x1f\x8b\x08\0half", 8);
  zrtest::writeFile(dir.file("app.log.1.2401011200001.240101120002"), halfGzip);
  zrtest::writeFile(dir.file("app.log.1.240101120004"), halfGzip);
  zrtest::writeFile(dir.file("app.log.1.240101120003"), "");
  const std::vector<std::string> kept = {"app.log", "app.log.24-01-01.gz", "other.log.1.240101120000"};
  for (const auto& name : kept) zrtest::writeFile(dir.file(name), "keep");

  { ZrFileAppender appender(dir.wfile("app.log"), 1 << 20, 5); }
  const std::string day = dayGuard.day();
  if (day.empty()) GTEST_SKIP() << "the day changed during the test";

  const std::string base = "app.log" + day;
  std::vector<std::string> expected = kept;
  for (const std::string& name : {base + ".gz", base + ".1.gz", base + ".2.gz"}) expected.push_back(name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.names(), expected);
  EXPECT_EQ(zrtest::gunzipWithTool(dir.file(base + ".gz")), "third rotated\n");
  EXPECT_EQ(zrtest::gunzipWithTool(dir.file(base + ".1.gz")), "second rotated\n");
  EXPECT_EQ(zrtest::gunzipWithTool(dir.file(base + ".2.gz")), "first rotated\n");
  EXPECT_EQ(readFile(dir.file("app.log")), "keep");
}

}  // namespace
}  // namespace zrfileappender_test
