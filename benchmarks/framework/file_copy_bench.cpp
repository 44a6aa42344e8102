// A file copy by ZrFileOp::copy (data copied, synced, renamed into place)
// against the system's tools doing the same: `cp` followed by `sync` of the
// copy, run as programs in the same run on the same source file.
//
// The file's size comes from ZR_BENCH_COPY_BYTES (default 64 MiB); the source
// and the copies live in a temporary folder below TMPDIR (else /tmp) that is
// removed at the end. Real time is measured: the tools run in other
// processes. Run with --benchmark_repetitions for medians.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/zrfileop.h"
#include "text/zrunicode.h"

extern char** environ;

namespace file_copy_bench {
namespace {

constexpr int64_t kDefaultCopyBytes = 64LL << 20;
constexpr size_t kFillBlock = 1 << 20;

int64_t copyBytes() {
  const char* text = std::getenv("ZR_BENCH_COPY_BYTES");
  const long long n = text ? std::atoll(text) : 0;
  return n > 0 ? n : kDefaultCopyBytes;
}

// A folder with a source file of the benchmark's size, made once and removed
// at exit.
class CopyFixture {
 public:
  static CopyFixture& get() {
    static CopyFixture fixture;
    return fixture;
  }
  ~CopyFixture() {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  const std::string& source() const { return m_source; }
  std::string target() const { return m_dir + "/copy"; }
  int64_t size() const { return m_size; }

 private:
  CopyFixture() : m_size(copyBytes()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/zrbench-copy-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    m_dir = pattern;
    m_source = m_dir + "/source";
    const int fd = ::open(m_source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::vector<char> block(kFillBlock);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int64_t done = 0; done < m_size;) {
      for (char& c : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
      const size_t n = static_cast<size_t>(std::min<int64_t>(m_size - done, static_cast<int64_t>(block.size())));
      if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
      done += static_cast<int64_t>(n);
    }
    // On the disk before any copy starts: no copy pays for the source's writing.
    ::fsync(fd);
    ::close(fd);
  }

  std::string m_dir;
  std::string m_source;
  int64_t m_size;
};

// Runs a program with its arguments and waits for it; aborts when it fails.
void run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) std::abort();
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void removeTarget(const CopyFixture& fixture) { ::unlink(fixture.target().c_str()); }

void BM_FileCopy_ZrFileOp(benchmark::State& state) {
  CopyFixture& fixture = CopyFixture::get();
  const std::wstring from = zr::fromNarrow(fixture.source());
  const std::wstring to = zr::fromNarrow(fixture.target());
  for (auto _ : state) {
    if (ZrFileOp::copy(from, to, true, false) != 0) state.SkipWithError("copy failed");
    state.PauseTiming();
    removeTarget(fixture);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * fixture.size());
}

void BM_FileCopy_CpThenSync(benchmark::State& state) {
  CopyFixture& fixture = CopyFixture::get();
  for (auto _ : state) {
    run({"cp", fixture.source(), fixture.target()});
    // Only the copy is synced, as ZrFileOp::copy syncs only its copy.
    run({"sync", fixture.target()});
    state.PauseTiming();
    removeTarget(fixture);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * fixture.size());
}

BENCHMARK(BM_FileCopy_ZrFileOp)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileCopy_CpThenSync)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace file_copy_bench
