// File transfers on this machine's disk and over TLS on 127.0.0.1, and the
// baselines the file channel's uploads and downloads are measured against.
//
// - BM_TransferBaseline_BareTls: a file of ZR_BENCH_TRANSFER_BYTES bytes
//   (default 1 GiB) read from disk by one thread, sent over one bare
//   OpenSSL TLS 1.3 pair (zrbaretls.h, handshake done before the clock
//   starts) and written into a new file by another thread, which fsyncs it
//   at the end. The source is dropped from the page cache before every run,
//   so every run reads it from the disk. Unit: MB/s (10^6 bytes).
// - BM_TransferBaseline_Rsync: `rsync -a` of a tree of kTreeFiles files of
//   kTreeFileBytes each (kTreeFolders folders) into an empty folder. Unit:
//   files/s. Skipped, with a line saying so, when rsync is not installed.
//
// The frame for the measured rows: TransferFixture makes the source file
// and the tree once in a temporary folder; TransferTimer times a run;
// reportTransfer records a run's figure under a name, with the baseline it
// is compared to. Real time is measured (rsync runs in another process).
// Every row runs once per repetition; when the process ends the summary
// prints the median of each name, a measured one with its ratio to its
// baseline's median:
//   <name>: <value> <unit> against <baseline> = <ratio>
// A baseline is only there when its row ran in the same process: filter
// with a pattern both match (--benchmark_filter=Transfer), and use
// --benchmark_repetitions=3 or more for medians.
//
// Files go under ZR_BENCH_TRANSFER_DIR (else TMPDIR, else /tmp), in a
// folder of their own that is removed at exit.
//
// Thread safety: the rows run on the benchmark's thread; reportTransfer may
// be called from any thread.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "test_support/zrbaretls.h"
#include "util/zrclock.h"

extern char** environ;

namespace transfer_bench {
namespace {

constexpr int64_t kDefaultTransferBytes = int64_t{1} << 30;
// What one read from the source file and one write into the target take.
constexpr size_t kTransferBlock = size_t{1} << 20;
// The small-file tree: kTreeFolders folders of kTreeFiles / kTreeFolders files.
constexpr int kTreeFiles = 10'000;
constexpr int kTreeFolders = 100;
constexpr size_t kTreeFileBytes = 4096;
constexpr double kBytesPerMB = 1e6;

// The baselines' names, for the measured rows to name theirs.
constexpr char kBareTlsBaseline[] = "bare TLS file transfer";
constexpr char kRsyncBaseline[] = "rsync -a tree";
constexpr char kMBPerSecond[] = "MB/s";
constexpr char kFilesPerSecond[] = "files/s";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "transfer_bench: %s (errno: %s)\n", what.c_str(), std::strerror(errno));
  ERR_print_errors_fp(stderr);
  std::abort();
}

int64_t transferBytes() {
  const char* text = std::getenv("ZR_BENCH_TRANSFER_BYTES");
  const long long n = text ? std::atoll(text) : 0;
  return n > 0 ? n : kDefaultTransferBytes;
}

// Fills block with the next bytes of a xorshift stream: data no link or
// disk can compress.
void fillRandom(std::vector<char>& block, uint64_t& state) {
  for (char& c : block) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
}

void writeAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t put = ::write(fd, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) die("write " + path);
    data += put;
    n -= static_cast<size_t>(put);
  }
}

// Puts what the file system holds of the folder on the disk.
void syncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) die("syncfs " + dir);
  ::close(fd);
}

// Drops the file's pages from the page cache (they are clean: the file was
// synced when made), so that the next read of it comes from the disk.
void dropFromCache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fdatasync(fd) != 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) {
    die("drop from cache " + path);
  }
  ::close(fd);
}

// Files in the tree below dir, folders not counted.
int64_t countFiles(const std::string& dir) {
  int64_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) ++files;
  }
  return files;
}

// The benchmark's folder and its inputs, each made on first use and synced
// to the disk before any run starts; the folder is removed at exit.
class TransferFixture {
 public:
  static TransferFixture& get() {
    static TransferFixture fixture;
    return fixture;
  }
  ~TransferFixture() {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  TransferFixture(const TransferFixture&) = delete;
  TransferFixture& operator=(const TransferFixture&) = delete;

  // A file of transferBytes() bytes of random data.
  const std::string& sourceFile() {
    if (m_sourceFile.empty()) {
      const std::string path = m_dir + "/source.bin";
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) die("create " + path);
      std::vector<char> block(kTransferBlock);
      uint64_t state = 0x9E3779B97F4A7C15ull;
      for (int64_t left = m_bytes; left > 0;) {
        fillRandom(block, state);
        const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
        writeAll(fd, block.data(), n, path);
        left -= static_cast<int64_t>(n);
      }
      if (::fsync(fd) != 0) die("fsync " + path);
      ::close(fd);
      m_sourceFile = path;
    }
    return m_sourceFile;
  }
  int64_t sourceBytes() const { return m_bytes; }

  // kTreeFolders folders "d00".."d99" holding kTreeFiles files of
  // kTreeFileBytes random bytes, each file's bytes its own.
  const std::string& sourceTree() {
    if (m_sourceTree.empty()) {
      const std::string root = m_dir + "/tree";
      std::vector<char> block(kTreeFileBytes);
      uint64_t state = 0xD1B54A32D192ED03ull;
      char name[32];
      for (int i = 0; i < kTreeFiles; ++i) {
        const int folder = i % kTreeFolders;
        std::snprintf(name, sizeof(name), "/d%02d", folder);
        const std::string dir = root + name;
        if (i < kTreeFolders) std::filesystem::create_directories(dir);
        std::snprintf(name, sizeof(name), "/f%04d.bin", i / kTreeFolders);
        const std::string path = dir + name;
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) die("create " + path);
        fillRandom(block, state);
        writeAll(fd, block.data(), block.size(), path);
        ::close(fd);
      }
      syncFolder(root);
      m_sourceTree = root;
    }
    return m_sourceTree;
  }

  // A path in the benchmark's folder that does not exist (removed if it did).
  std::string freshPath(const std::string& name) const {
    const std::string path = m_dir + "/" + name;
    std::filesystem::remove_all(path);
    return path;
  }

 private:
  TransferFixture() : m_bytes(transferBytes()) {
    const char* base = std::getenv("ZR_BENCH_TRANSFER_DIR");
    if (base == nullptr) base = std::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/zrbench-transfer-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp " + pattern);
    m_dir = pattern;
  }

  std::string m_dir;
  std::string m_sourceFile;
  std::string m_sourceTree;
  const int64_t m_bytes;
};

// Times one run from its construction to stop(): real time, and the
// processor time of this process and of the children it waited for.
class TransferTimer {
 public:
  TransferTimer() : m_start(ZrClock::real().now()), m_cpuStart(cpuSeconds()) {}
  void stop() {
    m_seconds = std::chrono::duration<double>(ZrClock::real().now() - m_start).count();
    m_cpu = cpuSeconds() - m_cpuStart;
  }
  // Both 0 until stop().
  double seconds() const { return m_seconds; }
  double cpuSecondsUsed() const { return m_cpu; }

 private:
  static double cpuSeconds() {
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
      struct rusage usage {};
      ::getrusage(who, &usage);
      total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
  }

  const ZrClock::TimePoint m_start;
  const double m_cpuStart;
  double m_seconds = 0;
  double m_cpu = 0;
};

// The figures of every run, by name, printed when the process ends: each
// name's median, and for a name with a baseline its ratio to the baseline's
// median. Names print in the order they were first reported.
class TransferSummary {
 public:
  static TransferSummary& get() {
    static TransferSummary summary;
    return summary;
  }
  ~TransferSummary() { print(); }
  TransferSummary(const TransferSummary&) = delete;
  TransferSummary& operator=(const TransferSummary&) = delete;

  void record(const std::string& name, const std::string& unit, double value, const std::string& baseline) {
    ZrMutexLock lock(m_mutex);
    auto [it, added] = m_rows.try_emplace(name, Row{unit, baseline, {}});
    if (added) m_order.push_back(name);
    it->second.values.push_back(value);
  }

 private:
  struct Row {
    std::string unit;
    std::string baseline;  // empty for a baseline
    std::vector<double> values;
  };
  TransferSummary() = default;

  static double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }

  void print() {
    ZrMutexLock lock(m_mutex);
    if (m_order.empty()) return;
    std::printf("\nTransfers (medians over the runs):\n");
    for (const std::string& name : m_order) {
      const Row& row = m_rows.at(name);
      const double value = median(row.values);
      if (row.baseline.empty()) {
        std::printf("%s: %.1f %s\n", name.c_str(), value, row.unit.c_str());
        continue;
      }
      const auto base = m_rows.find(row.baseline);
      if (base == m_rows.end() || base->second.unit != row.unit) {
        std::printf("%s: %.1f %s against %s = (baseline not run)\n", name.c_str(), value, row.unit.c_str(),
                    row.baseline.c_str());
        continue;
      }
      std::printf("%s: %.1f %s against %s = %.2f\n", name.c_str(), value, row.unit.c_str(), row.baseline.c_str(),
                  value / median(base->second.values));
    }
    std::fflush(stdout);
  }

  ZrMutex m_mutex;
  std::map<std::string, Row> m_rows ZR_GUARDED_BY(m_mutex);
  std::vector<std::string> m_order ZR_GUARDED_BY(m_mutex);
};

// Records one run's figure for the summary and shows it (and the run's
// processor time) in the row's counters. baseline: the name of the figure
// this one is compared to, empty for a baseline itself.
void reportTransfer(benchmark::State& state, const std::string& name, const std::string& unit, double value,
                    const TransferTimer& timer, const std::string& baseline = {}) {
  TransferSummary::get().record(name, unit, value, baseline);
  state.counters[unit] = value;
  state.counters["cpu_s"] = timer.cpuSecondsUsed();
}

// ------------------------------------------------------------ baselines

// Sends the file's bytes from client to server, one block read from the
// file per TLS write; the server writes what it reads into target and
// fsyncs it once all came.
void bareTlsFileTransfer(const zrtest::BareTlsPair& pair, const std::string& source, const std::string& target,
                         int64_t bytes) {
  std::thread sender([&] {
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open " + source);
    std::vector<char> block(kTransferBlock);
    for (int64_t left = bytes; left > 0;) {
      const ssize_t got = ::read(fd, block.data(), block.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) die("read " + source);
      if (!zrtest::tlsWriteAll(pair.client(), block.data(), static_cast<size_t>(got))) die("TLS write");
      left -= got;
    }
    ::close(fd);
  });
  const int fd = ::open(target.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("create " + target);
  std::vector<char> block(kTransferBlock);
  for (int64_t left = bytes; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    if (!zrtest::tlsReadExactly(pair.server(), block.data(), n)) die("TLS read");
    writeAll(fd, block.data(), n, target);
    left -= static_cast<int64_t>(n);
  }
  if (::fsync(fd) != 0) die("fsync " + target);
  ::close(fd);
  sender.join();
}

void BM_TransferBaseline_BareTls(benchmark::State& state) {
  TransferFixture& fixture = TransferFixture::get();
  const std::string& source = fixture.sourceFile();
  const int64_t bytes = fixture.sourceBytes();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = fixture.freshPath("bare-tls.bin");
    zrtest::BareTlsPair pair;
    state.SetLabel(pair.label());
    dropFromCache(source);
    state.ResumeTiming();

    TransferTimer timer;
    bareTlsFileTransfer(pair, source, target, bytes);
    timer.stop();

    state.PauseTiming();
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0 || info.st_size != bytes) die("short target " + target);
    reportTransfer(state, kBareTlsBaseline, kMBPerSecond, static_cast<double>(bytes) / kBytesPerMB / timer.seconds(),
                   timer);
    std::filesystem::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// The rsync on the PATH, empty when there is none.
std::string findRsync() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string candidate = dirs.substr(at, end - at) + "/rsync";
    if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

// Runs the program with its arguments and waits for it; true when it ended
// with status 0.
bool runProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_TransferBaseline_Rsync(benchmark::State& state) {
  const std::string rsync = findRsync();
  if (rsync.empty()) {
    std::printf("%s: skipped, rsync is not installed (scripts/install-deps.sh installs it)\n", kRsyncBaseline);
    std::fflush(stdout);
    state.SkipWithError("rsync is not installed");
    return;
  }
  TransferFixture& fixture = TransferFixture::get();
  const std::string source = fixture.sourceTree() + "/";
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = fixture.freshPath("rsync-tree");
    // The last run's writes and their removal reach the disk before this
    // run starts, not during it.
    syncFolder(source);
    state.ResumeTiming();

    TransferTimer timer;
    const bool copied = runProgram({rsync, "-a", source, target + "/"});
    timer.stop();

    state.PauseTiming();
    if (!copied || countFiles(target) != kTreeFiles) die("rsync -a into " + target);
    reportTransfer(state, kRsyncBaseline, kFilesPerSecond, kTreeFiles / timer.seconds(), timer);
    std::filesystem::remove_all(target);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTreeFiles);
}

BENCHMARK(BM_TransferBaseline_BareTls)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferBaseline_Rsync)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ measured rows
//
// A measured row times its transfer with a TransferTimer around the same
// work as its baseline (the source dropped from the cache beforehand, the
// target synced before stop()), checks the result outside the timer and
// reports against the baseline, e.g.
//   reportTransfer(state, "file channel upload", kMBPerSecond, mb / timer.seconds(), timer, kBareTlsBaseline);
//   reportTransfer(state, "file channel tree download", kFilesPerSecond, files / timer.seconds(), timer,
//                  kRsyncBaseline);

}  // namespace
}  // namespace transfer_bench
