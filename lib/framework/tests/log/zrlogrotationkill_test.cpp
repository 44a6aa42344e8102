// A rotating log with backups killed at random moments: after the next start
// every line whose write had returned is still somewhere, in the live log or
// in a backup.
//
// The writer is this test binary itself, started again with a filter that
// runs only the child test below; it reports each line number on a pipe once
// the line's write has returned.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "log/zrlogfiletestutil.h"
#include "logfile/zrfileappender.h"
#include "text/zrunicode.h"

extern char** environ;

namespace zrlogrotationkill_test {
namespace {

using zrtest::readFile;
using zrtest::TempDir;

// "<log path>|<progress descriptor>|<first line number>" for the child.
constexpr char kChildEnv[] = "ZR_TEST_LOG_KILL_CHILD";
constexpr char kChildFilter[] = "--gtest_filter=ZrLogRotationKillTest.DISABLED_ChildWritesNumberedLines";

constexpr int64_t kRotationSize = 2000;  // characters: about 220 lines per file
constexpr int kNumBackups = 200;         // more than a trial's rotations: none is pruned
constexpr uint32_t kChildLineLimit = 1000000;
constexpr uint32_t kMaxLinesPerRun = 2000;
constexpr int kTrials = 10;
constexpr int kRunsPerTrial = 2;  // the second run starts up on what the first left
constexpr uint32_t kSeed = 20240506;
constexpr int kProgressTimeoutMillis = 20000;

// "L0000042\n": a marker, a fixed-width number and the end of the line.
constexpr size_t kNumberWidth = 7;

std::wstring numberedLine(uint32_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "L%07u\n", n);
  return zr::fromNarrow(text);
}

// Every number of a complete line in text.
void collectNumbers(const std::string& text, std::vector<bool>& seen) {
  for (size_t at = text.find('L'); at != std::string::npos; at = text.find('L', at + 1)) {
    if (at + 1 + kNumberWidth >= text.size() || text[at + 1 + kNumberWidth] != '\n') continue;
    uint32_t n = 0;
    bool digits = true;
    for (size_t i = at + 1; i <= at + kNumberWidth; ++i) {
      if (text[i] < '0' || text[i] > '9') digits = false;
      n = n * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    if (digits && n < seen.size()) seen[n] = true;
  }
}

// A writer process and the read end of its progress pipe.
class Writer {
 public:
  Writer(const std::string& log, uint32_t first) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    m_progress = fds[0];
    // Everything the child needs is prepared before the fork: between fork
    // and exec only async-signal-safe calls are made.
    const std::string childEnvEntry =
        std::string(kChildEnv) + "=" + log + "|" + std::to_string(fds[1]) + "|" + std::to_string(first);
    std::vector<std::string> env = {childEnvEntry};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, kChildEnv, sizeof kChildEnv - 1) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = kChildFilter;
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};

    m_pid = ::fork();
    if (m_pid == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
      ::fcntl(fds[1], F_SETFD, 0);  // the progress pipe survives the exec
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
  }
  ~Writer() {
    killAndWait();
    if (m_progress >= 0) ::close(m_progress);
  }

  bool started() const { return m_pid > 0 && m_progress >= 0; }

  // Waits until the child reports line last; false when it ended first or
  // went quiet for too long.
  bool waitFor(uint32_t last) {
    while (m_last < last) {
      if (!readProgress(kProgressTimeoutMillis)) return false;
    }
    return true;
  }

  // Kills the child and returns the last line it reported written.
  uint32_t killAndWait() {
    if (m_pid <= 0) return m_last;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    // The write end is closed now: read to the end.
    while (readProgress(kProgressTimeoutMillis)) {
    }
    return m_last;
  }

 private:
  bool readProgress(int timeoutMillis) {
    pollfd p{m_progress, POLLIN, 0};
    if (::poll(&p, 1, timeoutMillis) <= 0) return false;
    uint32_t buffer[1024];
    const ssize_t n = ::read(m_progress, buffer, sizeof buffer);
    if (n <= 0) return false;
    // Each report is one 4-byte write, so reads end on report boundaries.
    if (n >= static_cast<ssize_t>(sizeof(uint32_t))) m_last = buffer[n / sizeof(uint32_t) - 1];
    return true;
  }

  pid_t m_pid = -1;
  int m_progress = -1;
  uint32_t m_last = 0;
};

// Not run on its own: the body of the writer process.
TEST(ZrLogRotationKillTest, DISABLED_ChildWritesNumberedLines) {
  const char* writerArgs = std::getenv(kChildEnv);
  if (writerArgs == nullptr) GTEST_SKIP() << "runs only as the writer of the kill test";
  const std::string text = writerArgs;
  const size_t bar1 = text.find('|');
  const size_t bar2 = text.find('|', bar1 + 1);
  ASSERT_NE(bar2, std::string::npos);
  const std::string log = text.substr(0, bar1);
  const int progress = std::atoi(text.substr(bar1 + 1, bar2 - bar1 - 1).c_str());
  const uint32_t first = static_cast<uint32_t>(std::strtoul(text.substr(bar2 + 1).c_str(), nullptr, 10));

  ZrFileAppender appender(zr::fromNarrow(log), kRotationSize, kNumBackups);
  for (uint32_t n = first; n < first + kChildLineLimit; ++n) {
    appender.write(numberedLine(n));
    if (::write(progress, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) break;
  }
}

TEST(ZrLogRotationKillTest, LinesWrittenBeforeAKillSurviveTheNextStart) {
  std::mt19937 random(kSeed);
  std::uniform_int_distribution<uint32_t> linesBeforeKill(1, kMaxLinesPerRun);
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    TempDir dir;
    const std::string log = dir.file("app.log");
    uint32_t written = 0;  // lines 1 to written were reported written
    for (int run = 0; run < kRunsPerTrial; ++run) {
      Writer writer(log, written + 1);
      ASSERT_TRUE(writer.started());
      ASSERT_TRUE(writer.waitFor(written + linesBeforeKill(random))) << "the writer stopped early";
      written = writer.killAndWait();
    }

    // The next start, with its clean-up, and every backup it queues finished.
    { ZrFileAppender appender(zr::fromNarrow(log), kRotationSize, kNumBackups); }

    std::vector<bool> seen(written + 2, false);
    for (const std::string& name : dir.names()) {
      const std::string content = readFile(dir.file(name));
      if (name.ends_with(".gz")) {
        const auto text = zrtest::gunzipWithZlib(content);
        EXPECT_TRUE(text.has_value()) << "not a whole gzip stream: " << name;
        collectNumbers(text.value_or(""), seen);
      } else {
        // Only the live log is left uncompressed.
        EXPECT_EQ(name, "app.log");
        collectNumbers(content, seen);
      }
    }
    std::vector<uint32_t> missing;
    for (uint32_t n = 1; n <= written; ++n) {
      if (!seen[n]) missing.push_back(n);
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << written << " lines lost, the first is "
                                 << (missing.empty() ? 0 : missing.front());
  }
}

}  // namespace
}  // namespace zrlogrotationkill_test
