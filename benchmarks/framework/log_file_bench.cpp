// An enabled log statement that ends in a log file, against fprintf and
// fflush writing the same line (time stamp, level, logger name, thread id,
// text) to a file of its own. Both files live in a temporary folder below
// TMPDIR (else /tmp) that is removed at the end. Run with
// --benchmark_repetitions for medians.

#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "log/zrlog.h"
#include "logfile/zrfileappender.h"
#include "text/zrunicode.h"

namespace log_file_bench {
namespace {

class LogFolder {
 public:
  LogFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/zrbench-log-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    m_dir = pattern;
  }
  ~LogFolder() {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  std::string file(const char* name) const { return m_dir + "/" + name; }

 private:
  std::string m_dir;
};

void BM_LogLineToFile_ZrLog(benchmark::State& state) {
  LogFolder folder;
  ZrLogger* logger = zrGetLogger(L"bench.file");
  logger->setLevel(ZR_LOG_INFO);
  logger->addAppender(std::make_unique<ZrFileAppender>(zr::fromNarrow(folder.file("zr.log")), 0, 0));
  int i = 0;
  for (auto _ : state) {
    ZR_LOG(logger, ZR_LOG_INFO, L"a message of ordinary length with a number " << i);
    ++i;
  }
  logger->reset();
}
BENCHMARK(BM_LogLineToFile_ZrLog);

void BM_LogLineToFile_Fprintf(benchmark::State& state) {
  LogFolder folder;
  FILE* file = std::fopen(folder.file("stdio.log").c_str(), "a");
  if (!file) std::abort();
  const unsigned tid = static_cast<unsigned>(::syscall(SYS_gettid));
  int i = 0;
  for (auto _ : state) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const time_t secs = tv.tv_sec;
    struct tm lt;
    localtime_r(&secs, &lt);
    std::fprintf(file,
                 "[%02d/%02d/%02d %02d:%02d:%02d:%06d] [info] [bench.file] [%u] [a message of ordinary length with a "
                 "number %d]\n",
                 lt.tm_mon + 1, lt.tm_mday, lt.tm_year % 100, lt.tm_hour, lt.tm_min, lt.tm_sec,
                 static_cast<int>(tv.tv_usec), tid, i);
    std::fflush(file);
    ++i;
  }
  std::fclose(file);
}
BENCHMARK(BM_LogLineToFile_Fprintf);

}  // namespace
}  // namespace log_file_bench
