#include "logfile/zrlogbackupper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "log/zrlog.h"
#include "log/zrlogfiletestutil.h"
#include "logfile/zrfilebackupper.h"
#include "logfile/zrgzipper.h"
#include "test_support/zrcapturingappender.h"
#include "util/zrclock.h"
#include "util/zrsystemtext.h"
#include "util/zrtimeutil.h"

namespace zrlogbackupper_test {
namespace {

using zrtest::readFile;
using zrtest::TempDir;

constexpr int64_t kDay = 86400;
constexpr int64_t kSomeNoon = 1715000000;  // May 2024

std::string dateSuffix(int64_t t) {
  std::wstring w = zr::formatTime(t, false, L".%y-%m-%d");
  return std::string(w.begin(), w.end());
}

std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Sends what is written to a descriptor into a file while it lives.
class FdCapture {
 public:
  FdCapture(int fd, const std::string& file) : m_fd(fd), m_file(file) {
    std::fflush(nullptr);
    m_saved = ::dup(fd);
    int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(target, fd);
    ::close(target);
  }
  ~FdCapture() { restore(); }
  std::string text() {
    restore();
    return readFile(m_file);
  }

 private:
  void restore() {
    if (m_saved < 0) return;
    ::dup2(m_saved, m_fd);
    ::close(m_saved);
    m_saved = -1;
  }
  int m_fd;
  std::string m_file;
  int m_saved = -1;
};

TEST(ZrFileBackupperTest, StampedNamesTakeCountersAndAreCreatedAtOnce) {
  TempDir dir;
  const std::wstring base = dir.wfile("app.log.1");
  const std::wstring stamp = L".240506120000";
  // Two rotations within the same second.
  EXPECT_EQ(ZrFileBackupper::makeUniqueStampedName(base, stamp), base + stamp);
  EXPECT_EQ(ZrFileBackupper::makeUniqueStampedName(base, stamp), base + stamp + L"1");
  EXPECT_EQ(ZrFileBackupper::makeUniqueStampedName(base, stamp), base + stamp + L"2");
  EXPECT_EQ(dir.names(),
            (std::vector<std::string>{"app.log.1.240506120000", "app.log.1.2405061200001", "app.log.1.2405061200002"}));
  EXPECT_EQ(readFile(dir.file("app.log.1.240506120000")), "");
}

TEST(ZrFileBackupperTest, NumberedNamesGoBeforeTheLastExtension) {
  struct Case {
    const wchar_t* path;
    int index;
    const wchar_t* expected;
  } cases[] = {
      {L"/l/app.log.24-05-06.gz", 0, L"/l/app.log.24-05-06.gz"},
      {L"/l/app.log.24-05-06.gz", 2, L"/l/app.log.24-05-06.2.gz"},
      {L"/l/noext", 1, L"/l/noext.1"},
      {L"/l.d/noext", 3, L"/l.d/noext.3"},
  };
  for (const Case& c : cases) EXPECT_EQ(ZrFileBackupper::numberedName(c.path, c.index), c.expected) << c.path;
}

TEST(ZrFileBackupperTest, OldBackupsAreTheOldestDaysAndHighestIndicesOfThisLogOnly) {
  const std::vector<std::wstring> entries = {
      L"app.log.24-05-06.gz", L"app.log.24-05-04.gz", L"app.log.24-05-05.gz", L"app.log.24-05-06.2.gz",
      L"app.log.24-05-05.1.gz", L"app.log.24-05-06.1.gz",
      // never backups of app.log:
      L"app.log.24-0a-01.gz", L"app.log.2x-01-01.1.gz", L"other.log.24-01-01.gz", L"app.log2.24-01-01.gz", L"app.log",
      L"app.log.1", L"app.log.24-01-01.gz.tmp"};
  EXPECT_EQ(ZrFileBackupper::selectOldBackups(entries, L"app.log", 3),
            (std::vector<std::wstring>{L"app.log.24-05-04.gz", L"app.log.24-05-05.1.gz", L"app.log.24-05-05.gz"}));
  EXPECT_TRUE(ZrFileBackupper::selectOldBackups(entries, L"app.log", 6).empty());
}

class ZrFileBackupperRunTest : public ::testing::Test {
 protected:
  // Backs up a new source holding text, on the day of t, keeping count backups.
  bool backUp(const std::string& text, int64_t t, int count) {
    const std::string source = dir.file("app.log.1.stamp" + std::to_string(++m_serial));
    zrtest::writeFile(source, text);
    ZrFileBackupper backupper(widen(source), dir.wfile("app.log"), count);
    backupper.setReportThroughLogger(true);
    backupper.setBackupTime(t);
    bool ok = backupper.run();
    EXPECT_EQ(zrtest::exists(source), !ok);
    return ok;
  }
  std::string gunzip(const std::string& name) { return zrtest::gunzipWithTool(dir.file(name)).value_or("<bad>"); }

  TempDir dir;
  int m_serial = 0;
};

TEST_F(ZrFileBackupperRunTest, BackupsOfOneDayShiftSoTheOldestHasTheHighestIndex) {
  const std::string base = "app.log" + dateSuffix(kSomeNoon);
  ASSERT_TRUE(backUp("one", kSomeNoon, 20));
  ASSERT_TRUE(backUp("two", kSomeNoon, 20));
  ASSERT_TRUE(backUp("three", kSomeNoon, 20));
  // Sources and temporary files are gone.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{base + ".1.gz", base + ".2.gz", base + ".gz"}));
  EXPECT_EQ(gunzip(base + ".gz"), "three");
  EXPECT_EQ(gunzip(base + ".1.gz"), "two");
  EXPECT_EQ(gunzip(base + ".2.gz"), "one");
}

TEST_F(ZrFileBackupperRunTest, PruningKeepsTheNewestDays) {
  const std::string day1 = "app.log" + dateSuffix(kSomeNoon - 2 * kDay) + ".gz";
  const std::string day2 = "app.log" + dateSuffix(kSomeNoon - kDay) + ".gz";
  const std::string day3 = "app.log" + dateSuffix(kSomeNoon) + ".gz";
  zrtest::writeFile(dir.file(day1), "day 1");
  zrtest::writeFile(dir.file(day2), "day 2");
  zrtest::writeFile(dir.file("app.log.24-0x-01.gz"), "not a backup");
  zrtest::writeFile(dir.file("other.log.20-01-01.gz"), "another log");
  ASSERT_TRUE(backUp("day 3", kSomeNoon, 2));
  std::vector<std::string> expected = {"app.log.24-0x-01.gz", day2, day3, "other.log.20-01-01.gz"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.names(), expected);
  EXPECT_EQ(gunzip(day3), "day 3");
}

TEST_F(ZrFileBackupperRunTest, BackupsAreTheOwnersAloneWhateverTheUmask) {
  auto mode = [this](const std::string& name) {
    struct stat st {};
    return ::stat(dir.file(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  zrtest::writeFile(dir.file("plain"), "private lines");
  const mode_t saved = ::umask(0);
  const bool backedUp = backUp("private lines", kSomeNoon, 5);
  const std::wstring stamped = ZrFileBackupper::makeUniqueStampedName(dir.wfile("app.log.1"), L".240506120000");
  const bool zipped =
      ZrGzipper::gzip(dir.wfile("plain"), L"", dir.wfile("plain.gz"), 9, ZrGzipper::Report::ThroughLogger);
  ::umask(saved);
  ASSERT_TRUE(backedUp);
  ASSERT_TRUE(zipped);
  EXPECT_EQ(stamped, dir.wfile("app.log.1.240506120000"));
  EXPECT_EQ(mode("app.log" + dateSuffix(kSomeNoon) + ".gz"), 0600u);
  EXPECT_EQ(mode("app.log.1.240506120000"), 0600u);
  EXPECT_EQ(mode("plain.gz"), 0600u);
}

TEST_F(ZrFileBackupperRunTest, VanishedSourceIsReportedAndNothingChanges) {
  const std::string existing = "app.log" + dateSuffix(kSomeNoon) + ".gz";
  zrtest::writeFile(dir.file(existing), "earlier");
  zrtest::LogCapture gz(zrGetLogger(L"framework.gzipper"), ZR_LOG_ERROR);
  zrtest::LogCapture fb(zrGetLogger(L"framework.file_backupper"), ZR_LOG_ERROR);

  const std::wstring source = dir.wfile("app.log.1.240506120000");
  ZrFileBackupper backupper(source, dir.wfile("app.log"), 5);
  backupper.setReportThroughLogger(true);
  backupper.setBackupTime(kSomeNoon);
  EXPECT_FALSE(backupper.run());

  ASSERT_EQ(gz.messages().size(), 1u);
  EXPECT_TRUE(gz.messages()[0].ends_with(L" Input file " + source + L" does not exist."));
  ASSERT_EQ(fb.messages().size(), 2u);
  EXPECT_TRUE(fb.messages()[0].starts_with(L"zrfilebackupper.cpp:"));
  EXPECT_TRUE(fb.messages()[0].ends_with(L" Failed to make a backup file (zip) of " + source));
  EXPECT_TRUE(fb.messages()[1].ends_with(L" Faied to make backup. The original file " + source + L" remains."));
  EXPECT_EQ(dir.names(), std::vector<std::string>{existing});
  EXPECT_EQ(readFile(dir.file(existing)), "earlier");
}

TEST(ZrLogBackupperTest, LogBackupsReportToTheConsoleErrorsOnOutputProgressOnError) {
  TempDir dir;
  TempDir captureDir;
  ZrLogger* backupLogger = zrGetLogger(L"framework.file_backupper");
  const int oldLevel = backupLogger->getLevel();
  backupLogger->setLevel(ZR_LOG_DEBUG1);
  const std::wstring source = dir.wfile("app.log.1.240506120000");
  std::string out;
  std::string err;
  {
    FdCapture captureOut(1, captureDir.file("out"));
    FdCapture captureErr(2, captureDir.file("err"));
    ZrLogBackupper::BackupExecutorTask(source, dir.wfile("app.log"), 5).run();
    out = captureOut.text();
    err = captureErr.text();
  }
  backupLogger->setLevel(oldLevel);

  const std::string src(source.begin(), source.end());
  EXPECT_NE(out.find("[error] [framework.gzipper] [zrgzipper.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("] [Input file " + src + " does not exist.]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[error] [framework.file_backupper] [zrfilebackupper.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("] [Faied to make backup. The original file " + src + " remains.]\n"), std::string::npos) << out;
  EXPECT_EQ(err.rfind("[debug1] [framework.file_backupper] [zrfilebackupper.cpp:", 0), 0u) << err;
  EXPECT_NE(err.find("] [Temporary file " + src + "."), std::string::npos) << err;
  // The temporary file was removed again.
  EXPECT_TRUE(dir.names().empty());
}

TEST(ZrLogBackupperTest, RotationNoticeMovesTheFileAsideAndBacksItUp) {
  TempDir dir;
  // The backup is named after the clock's day, on a clock that stands still.
  ZrManualClock clock(kSomeNoon * 1000);
  const ZrClock::ScopedOverride useClock(clock);
  const std::string day = dateSuffix(kSomeNoon);
  zrtest::writeFile(dir.file("app.log.1"), "rotated text");
  {
    ZrLogBackupper backupper(dir.wfile("app.log.1"), 5);
    backupper.notifyRotation();
    // Moved aside at once, on the caller's thread.
    EXPECT_FALSE(zrtest::exists(dir.file("app.log.1")));
  }
  const std::string backup = "app.log" + day + ".gz";
  EXPECT_EQ(dir.names(), std::vector<std::string>{backup});
  EXPECT_EQ(zrtest::gunzipWithTool(dir.file(backup)), "rotated text");
}

TEST(ZrLogBackupperTest, ZeroBackupsDoesNothing) {
  TempDir dir;
  zrtest::writeFile(dir.file("app.log.1"), "x");
  zrtest::writeFile(dir.file("app.log.1.240101120000"), "left over");
  {
    ZrLogBackupper backupper(dir.wfile("app.log.1"), 0);
    backupper.notifyRotation();
  }
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"app.log.1", "app.log.1.240101120000"}));
}

}  // namespace
}  // namespace zrlogbackupper_test
