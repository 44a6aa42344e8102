#include "fs/zrstaletemporaries.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrwaituntil.h"

namespace zrstaletemporaries_test {
namespace {

using zrtest::TempDir;

// The id of a child process that has exited and been reaped.
int deadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child < 0) return -1;
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<int>(child);
}

// The state letter of /proc/<pid>/stat, or 0 when it cannot be read.
char stateOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// A child process, ended or with its first thread ended as asked, that
// stays unreaped (its id taken) until the object goes.
class UnreapedChild {
 public:
  enum class Ends { kWhole, kFirstThreadOnly };
  explicit UnreapedChild(Ends ends) {
    if (::pipe(m_hold) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(m_hold[1]);
      if (ends == Ends::kWhole) ::_exit(0);
      // A second thread runs on until the parent closes the pipe; the first
      // thread ends (the system call ends the thread alone, unwinding
      // nothing), so the child's own id shows "Z" while it lives.
      std::thread([fd = m_hold[0]] {
        char c;
        while (::read(fd, &c, 1) != 0) {
        }
        ::_exit(0);
      }).detach();
      ::syscall(SYS_exit, 0);
    }
    ::close(m_hold[0]);
  }
  ~UnreapedChild() {
    if (m_pid <= 0) return;
    ::close(m_hold[1]);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  UnreapedChild(const UnreapedChild&) = delete;
  UnreapedChild& operator=(const UnreapedChild&) = delete;
  int pid() const { return static_cast<int>(m_pid); }

 private:
  int m_hold[2] = {-1, -1};
  pid_t m_pid = -1;
};

enum class Kind { kFile, kFolder, kLink };

struct Entry {
  std::string path;  // below the swept folder
  Kind kind;
  bool removed;
};

std::string named(const std::string& folder, int pid, const std::string& rest) {
  std::string name = folder;
  name += ".zrtmp-";
  name += std::to_string(pid);
  name += rest;
  return name;
}

TEST(ZrStaleTemporariesTest, RemovesOnlyExactlyNamedFilesOfEndedWriters) {
  const int dead = deadPid();
  ASSERT_GT(dead, 0);
  ASSERT_TRUE(ZrStaleTemporaries::isGone(dead)) << "the reaped child's id was taken again";
  const int self = static_cast<int>(::getpid());
  ASSERT_FALSE(ZrStaleTemporaries::isGone(self));

  TempDir dir;
  TempDir elsewhere;
  // A temporary behind a link to another folder, which is not followed.
  zrtest::writeFile(elsewhere.path(named("", dead, "-1")), "x");

  const std::vector<Entry> entries = {
      // Both forms of an ended writer, also deep below the folder.
      {named("", dead, "-0"), Kind::kFile, true},
      {named("", dead, "-17-1a2b3c"), Kind::kFile, true},
      {named("Cache A/1/2/", dead, "-3"), Kind::kFile, true},
      // A live writer: this process.
      {named("", self, "-0"), Kind::kFile, false},
      {named("Cache A/", self, "-5-ff"), Kind::kFile, false},
      // Not the exact form.
      {named("", dead, ""), Kind::kFile, false},
      {named("", dead, "-"), Kind::kFile, false},
      {named("", dead, "-1-"), Kind::kFile, false},
      {named("", dead, "-1-ABC"), Kind::kFile, false},
      {named("", dead, "-1-ab-cd"), Kind::kFile, false},
      {named("", dead, "-1.bak"), Kind::kFile, false},
      {named("", dead, "-x1"), Kind::kFile, false},
      {named("", dead, "-123456789012345678901"), Kind::kFile, false},
      {named("x", dead, "-1"), Kind::kFile, false},
      {".zrtmp-0" + std::to_string(dead) + "-1", Kind::kFile, false},
      {".zrtmp-0-1", Kind::kFile, false},
      {".zrtmp--1-1", Kind::kFile, false},
      {".zrtmp-99999999999-1", Kind::kFile, false},
      {".ZRTMP-" + std::to_string(dead) + "-1", Kind::kFile, false},
      {"photo.!3_7", Kind::kFile, false},
      // A folder and a link of that name are no temporaries.
      {named("", dead, "-9"), Kind::kFolder, false},
      {named("", dead, "-8"), Kind::kLink, false},
      {"linked", Kind::kLink, false},
  };
  for (const Entry& e : entries) {
    const std::filesystem::path path = dir.path(e.path);
    std::filesystem::create_directories(path.parent_path());
    if (e.kind == Kind::kFile) zrtest::writeFile(path.string(), "partial");
    if (e.kind == Kind::kFolder) std::filesystem::create_directory(path);
    if (e.kind == Kind::kLink) {
      const std::string target = e.path == "linked" ? elsewhere.path() : dir.path(named("", dead, "-0"));
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << e.path;
    }
  }

  zrtest::LogCapture log(zrGetLogger(L"framework.fileop"), ZR_LOG_INFO);
  EXPECT_EQ(ZrStaleTemporaries::removeIn(dir.wpath()), 3u);

  size_t removed = 0;
  size_t kept = 0;
  for (const Entry& e : entries) {
    const bool there =
        std::filesystem::symlink_status(dir.path(e.path)).type() != std::filesystem::file_type::not_found;
    EXPECT_EQ(there, !e.removed) << e.path;
    (there ? kept : removed) += 1;
  }
  EXPECT_EQ(removed, 3u);
  EXPECT_EQ(kept, entries.size() - 3);
  EXPECT_TRUE(zrtest::exists(elsewhere.path(named("", dead, "-1"))));
  size_t removalLines = 0;
  for (const std::wstring& line : log.messages()) {
    if (line.find(L"Removed stale temporary") != std::wstring::npos) ++removalLines;
  }
  EXPECT_EQ(removalLines, 3u);

  // A second sweep finds nothing; a missing folder holds nothing.
  EXPECT_EQ(ZrStaleTemporaries::removeIn(dir.wpath()), 0u);
  EXPECT_EQ(ZrStaleTemporaries::removeIn(dir.wpath("missing")), 0u);
}

TEST(ZrStaleTemporariesTest, AZombieWriterIsGoneAndAWriterWithAThreadLeftIsNot) {
  UnreapedChild zombie(UnreapedChild::Ends::kWhole);
  UnreapedChild halfEnded(UnreapedChild::Ends::kFirstThreadOnly);
  ASSERT_GT(zombie.pid(), 0);
  ASSERT_GT(halfEnded.pid(), 0);
  ASSERT_TRUE(zrtest::waitUntil([&] { return stateOf(zombie.pid()) == 'Z'; }, zrtest::kWaitUntilBound));
  ASSERT_TRUE(zrtest::waitUntil([&] { return stateOf(halfEnded.pid()) == 'Z'; }, zrtest::kWaitUntilBound));
  EXPECT_TRUE(ZrStaleTemporaries::isGone(zombie.pid()));
  EXPECT_FALSE(ZrStaleTemporaries::isGone(halfEnded.pid()));

  TempDir dir;
  const std::string ofZombie = named("", zombie.pid(), "-1");
  const std::string ofLiving = named("", halfEnded.pid(), "-1-ab");
  zrtest::writeFile(dir.path(ofZombie), "partial");
  zrtest::writeFile(dir.path(ofLiving), "partial");
  EXPECT_EQ(ZrStaleTemporaries::removeIn(dir.wpath()), 1u);
  EXPECT_FALSE(zrtest::exists(dir.path(ofZombie)));
  EXPECT_TRUE(zrtest::exists(dir.path(ofLiving)));
}

TEST(ZrStaleTemporariesTest, PartialFilesGoOnlyWhenTheCallerSaysSo) {
  TempDir dir;
  const std::string self = named("", static_cast<int>(::getpid()), "-2");
  const std::vector<std::string> files = {"a/x.part", "a/x.part.1", "a/x", "y.part", self};
  for (const std::string& file : files) {
    std::filesystem::create_directories(std::filesystem::path(dir.path(file)).parent_path());
    zrtest::writeFile(dir.path(file), "partial");
  }
  // Without a test for partial files, none goes.
  EXPECT_EQ(ZrStaleTemporaries::removeIn(dir.wpath()), 0u);

  std::vector<std::string> asked;
  const auto partial = [&](const std::string& path, std::string_view name) {
    asked.push_back(path);
    return name.size() > 5 && name.substr(name.size() - 5) == ".part" && path != dir.path("y.part");
  };
  zrtest::LogCapture log(zrGetLogger(L"framework.fileop"), ZR_LOG_INFO);
  EXPECT_EQ(ZrStaleTemporaries::removeIn(dir.wpath(), partial), 1u);
  EXPECT_FALSE(zrtest::exists(dir.path("a/x.part")));
  for (const char* kept : {"a/x.part.1", "a/x", "y.part"}) EXPECT_TRUE(zrtest::exists(dir.path(kept))) << kept;
  // A temporary of a live writer is never the caller's to judge.
  EXPECT_TRUE(zrtest::exists(dir.path(self)));
  EXPECT_EQ(std::count(asked.begin(), asked.end(), dir.path(self)), 0);
  EXPECT_EQ(asked.size(), 4u);
  size_t removalLines = 0;
  for (const std::wstring& line : log.messages()) {
    if (line.find(L"Removed stale partial file") != std::wstring::npos) ++removalLines;
  }
  EXPECT_EQ(removalLines, 1u);
}

}  // namespace
}  // namespace zrstaletemporaries_test
