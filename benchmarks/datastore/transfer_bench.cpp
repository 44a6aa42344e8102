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
// - BM_TransferBaseline_RsyncFsync: the same with `--fsync`, so that rsync
//   syncs each file it writes as the file channel's store does (rsync -a
//   alone leaves them in the page cache).
// - BM_TransferBaseline_Rdiff: `rdiff signature`, `rdiff delta` and `rdiff
//   patch`, each its own process, over the source file and its copy with
//   kEditBytes replaced in the middle (argument 0), and over a file of
//   kScatterBytes and its copy with a tenth of it replaced in kScatterEdits
//   places (argument 1; its rows' names say so). Both files are read from
//   the disk. Unit: seconds, with each step's seconds beside it. Skipped, with a line
//   saying so, when rdiff is not installed. The differential sync row
//   through the service (BM_TransferService_Delta) is measured against it.
//
// Through the service with the sync engine (ZR_BENCH_WITH_SERVICE, see the
// section "the sync engine through the service" below):
// - BM_TransferService_EngineUpload: in one run, the tree's files created
//   in a folder the laptop's sync engine watches, timed from the first
//   file's creation to the service holding every one of them, against
//   rsync -a --fsync of the same tree and against the service's own push of
//   those files (ratio_vs_rsync, ratio_vs_push); and files written one at a
//   time, from each file's close to its upload starting (latency_p50_ms,
//   latency_p99_ms). ZR_BENCH_QUICK=1 makes it a small run.
//
// The frame for the measured rows: TransferFixture makes the source file,
// its edited copy and the tree once in a temporary folder; TransferTimer times a run;
// reportTransfer records a run's figure under a name, with the baseline it
// is compared to. Real time is measured (rsync runs in another process).
// Every row runs once per repetition; when the process ends the summary
// prints the median of each name, a measured one with its ratio to its
// baseline's median:
//   <name>: <value> <unit> against <baseline> = <ratio>
// A row timed in steps also prints each step's median as "<name>: <step>".
// A baseline is only there when its row ran in the same process: filter
// with a pattern both match (--benchmark_filter=Transfer), and use
// --benchmark_repetitions=3 or more for medians.
//
// Files go under ZR_BENCH_TRANSFER_DIR (else TMPDIR, else /tmp), in a
// folder of their own that is removed at exit.
//
// To profile the timed part of the rows alone: make a fifo, run the
// benchmark under `perf record --control=fifo:<fifo> -D -1 ...` with
// ZR_BENCH_PERF_CONTROL=<fifo>, and every TransferTimer turns sampling on
// while it runs.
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
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filechannel/zrfilechannel.h"
#include "filechannel/zrfileuploadoutcomelistener.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrfilehash.h"
#include "filehash/zrmerkletreefilehash.h"
#include "filehash/zrmerkletreefilehasher.h"
#include "filehash/zrmerkletreesha1hashstrategy.h"
#include "localvolume/zrlocalvolume.h"
#include "login/zrauthtoken.h"
#include "platform/zrmutex.h"
#include "record/zrrecord.h"
#include "test_support/zrbaretls.h"
#include "test_support/zrfilechannelpair.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"
#include "volume/zrresourcemetrics.h"
#include "volume/zrvolume.h"
#ifdef ZR_BENCH_WITH_SERVICE
#include <ace/Event_Handler.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <cstddef>

#include "consolidator/zrfseventconsolidator.h"
#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsdiskprobe.h"
#include "disk/zrfsmounttable.h"
#include "engine/zrfsreconciliator.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformevents.h"
#include "filegroup/zrdiffsyncrequest.h"
#include "filegroup/zrfilekeysource.h"
#include "filehash/zrrsyncfile.h"
#include "folder/zrlocalpathvalidator.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "fspath/zrfslocalexclusionset.h"
#include "manager/zrfsmanager.h"
#include "manager/zrfsstarthost.h"
#include "protocol/zrconnection.h"
#include "protocol/zrmessagechannel.h"
#include "rootfolder/zrrootfolder.h"
#include "roots/zrfsrootsmanager.h"
#include "storageprovider/zrstoragemanager.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrchainedstoredfiles.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrwaituntil.h"
#include "upload/zrfssyncstorageprovider.h"
#include "watch/zrfswatcher.h"
#include "workspace/zrworkspace.h"
#include "zrbenchsummary.h"
#include "zrfileclient.h"
#include "zrfslinkobjecttypes.h"
#include "zrkingfisherobjecttypes.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"
#include "zrsyncmanagedcomputer.h"
#endif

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
// The bytes the delta rows' edit replaces in the middle of the source file.
constexpr size_t kEditBytes = 4096;
// The delta rows' second pair: a file of kScatterBytes whose next version
// has a tenth of it replaced, kScatterEdits runs of kScatterEditBytes, one
// at a random place in each kScatterBytes / kScatterEdits stretch.
constexpr int64_t kScatterBytes = int64_t{100} << 20;
constexpr int kScatterEdits = 1000;
constexpr size_t kScatterEditBytes = static_cast<size_t>(kScatterBytes / 10 / kScatterEdits);
constexpr double kBytesPerMB = 1e6;

// The baselines' names, for the measured rows to name theirs.
constexpr char kBareTlsBaseline[] = "bare TLS file transfer";
constexpr char kRsyncBaseline[] = "rsync -a tree";
constexpr char kRsyncFsyncBaseline[] = "rsync -a --fsync tree";
constexpr char kRdiffBaseline[] = "rdiff signature, delta and patch";
constexpr char kMBPerSecond[] = "MB/s";
constexpr char kSeconds[] = "s";
constexpr char kBytes[] = "bytes";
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
      m_sourceFile = m_dir + "/source.bin";
      writeRandomFile(m_sourceFile, m_bytes, 0x9E3779B97F4A7C15ull);
    }
    return m_sourceFile;
  }
  int64_t sourceBytes() const { return m_bytes; }

  // The source file with its middle kEditBytes replaced by other random
  // bytes: the next version of it, for the delta rows.
  const std::string& editedFile() {
    if (m_editedFile.empty()) {
      const std::string& source = sourceFile();
      const std::string path = m_dir + "/edited.bin";
      std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing);
      std::vector<char> edit(kEditBytes);
      uint64_t state = 0xA0761D6478BD642Full;
      fillRandom(edit, state);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) die("open " + path);
      const off_t at = static_cast<off_t>(std::max<int64_t>(m_bytes / 2 - static_cast<int64_t>(kEditBytes) / 2, 0));
      if (::pwrite(fd, edit.data(), edit.size(), at) != static_cast<ssize_t>(edit.size())) die("edit " + path);
      if (::fsync(fd) != 0) die("fsync " + path);
      ::close(fd);
      m_editedFile = path;
    }
    return m_editedFile;
  }

  // A file of kScatterBytes random bytes of its own, and its next version
  // with kScatterEdits runs replaced (see kScatterBytes).
  const std::string& scatterBasis() {
    if (m_scatterBasis.empty()) {
      m_scatterBasis = m_dir + "/scatter.bin";
      writeRandomFile(m_scatterBasis, kScatterBytes, 0x2545F4914F6CDD1Dull);
    }
    return m_scatterBasis;
  }
  const std::string& scatterEdited() {
    if (m_scatterEdited.empty()) {
      const std::string& basis = scatterBasis();
      const std::string path = m_dir + "/scatter-edited.bin";
      std::filesystem::copy_file(basis, path, std::filesystem::copy_options::overwrite_existing);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) die("open " + path);
      std::vector<char> edit(kScatterEditBytes);
      uint64_t state = 0x94D049BB133111EBull;
      const int64_t stretch = kScatterBytes / kScatterEdits;
      const auto room = static_cast<uint64_t>(stretch - static_cast<int64_t>(kScatterEditBytes));
      for (int i = 0; i < kScatterEdits; ++i) {
        fillRandom(edit, state);
        const auto at = static_cast<off_t>(i * stretch + static_cast<int64_t>(state % (room + 1)));
        if (::pwrite(fd, edit.data(), edit.size(), at) != static_cast<ssize_t>(edit.size())) die("edit " + path);
      }
      if (::fsync(fd) != 0) die("fsync " + path);
      ::close(fd);
      m_scatterEdited = path;
    }
    return m_scatterEdited;
  }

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

  // Writes bytes of the xorshift stream from seed into a new file, synced.
  static void writeRandomFile(const std::string& path, int64_t bytes, uint64_t seed) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("create " + path);
    std::vector<char> block(kTransferBlock);
    for (int64_t left = bytes; left > 0;) {
      fillRandom(block, seed);
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
      writeAll(fd, block.data(), n, path);
      left -= static_cast<int64_t>(n);
    }
    if (::fsync(fd) != 0) die("fsync " + path);
    ::close(fd);
  }

  std::string m_dir;
  std::string m_sourceFile;
  std::string m_editedFile;
  std::string m_scatterBasis;
  std::string m_scatterEdited;
  std::string m_sourceTree;
  const int64_t m_bytes;
};

// Times one run from its construction to stop(): real time, and the
// processor time of this process and of the children it waited for.
// With ZR_BENCH_PERF_CONTROL naming the control fifo of a `perf record
// --control=fifo:<fifo> -D -1` that runs the benchmark, the profiler samples
// only while a timer runs.
class TransferTimer {
 public:
  TransferTimer() : m_start(ZrClock::real().now()), m_cpuStart(cpuSeconds()) { tellProfiler("enable\n"); }
  void stop() {
    m_seconds = std::chrono::duration<double>(ZrClock::real().now() - m_start).count();
    m_cpu = cpuSeconds() - m_cpuStart;
    tellProfiler("disable\n");
  }
  // Both 0 until stop().
  double seconds() const { return m_seconds; }
  double cpuSecondsUsed() const { return m_cpu; }

 private:
  static void tellProfiler(const char* command) {
    const char* fifo = std::getenv("ZR_BENCH_PERF_CONTROL");
    if (fifo == nullptr || *fifo == '\0') return;
    const int fd = ::open(fifo, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t written = ::write(fd, command, std::strlen(command));
    (void)written;
    ::close(fd);
  }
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

// The end of each step of one run, after its start.
class StepTimes {
 public:
  StepTimes() { m_marks.push_back(ZrClock::real().now()); }
  void mark() { m_marks.push_back(ZrClock::real().now()); }
  // Step i's seconds (0 for a step not marked).
  double seconds(size_t i) const {
    return i + 1 < m_marks.size() ? std::chrono::duration<double>(m_marks[i + 1] - m_marks[i]).count() : 0;
  }

 private:
  std::vector<ZrClock::TimePoint> m_marks;
};

ZrBenchSummary& transferSummary() {
  static ZrBenchSummary s_summary("Transfers");
  return s_summary;
}

// Seconds with hundredths, byte counts whole, rates to a tenth.
int decimalsOf(const std::string& unit) {
  if (unit == kSeconds) return 2;
  if (unit == kBytes) return 0;
  return 1;
}

// Records one run's figure for the summary and shows it (and the run's
// processor time) in the row's counters. baseline: the name of the figure
// this one is compared to, empty for a baseline itself.
void reportTransfer(benchmark::State& state, const std::string& name, const std::string& unit, double value,
                    const TransferTimer& timer, const std::string& baseline = {}) {
  transferSummary().record(name, unit, value, baseline, decimalsOf(unit));
  state.counters[unit] = value;
  state.counters["cpu_s"] = timer.cpuSecondsUsed();
}

// Records each step's seconds for the summary, as "<row>: <step>", and
// shows them in the row's counters as s1, s2, ...
template <size_t N>
void reportSteps(benchmark::State& state, const std::string& row, const char* const (&names)[N],
                 const StepTimes& steps) {
  for (size_t i = 0; i < N; ++i) {
    transferSummary().record(row + ": " + names[i], kSeconds, steps.seconds(i), {}, decimalsOf(kSeconds));
    std::string counter = "s";
    counter += std::to_string(i + 1);
    state.counters[counter] = steps.seconds(i);
  }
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

// The program of that name on the PATH, empty when there is none.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string candidate = dirs.substr(at, end - at) + "/" + name;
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

// rsync -a of the tree into an empty folder; with fsync, rsync syncs every
// file it writes (as the file channel's store does), under its own name.
void rsyncTree(benchmark::State& state, bool fsync) {
  const char* name = fsync ? kRsyncFsyncBaseline : kRsyncBaseline;
  const std::string rsync = findProgram("rsync");
  if (rsync.empty()) {
    std::printf("%s: skipped, rsync is not installed (scripts/install-deps.sh installs it)\n", name);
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
    std::vector<std::string> args{rsync, "-a"};
    if (fsync) args.push_back("--fsync");
    args.push_back(source);
    args.push_back(target + "/");
    const bool copied = runProgram(args);
    timer.stop();

    state.PauseTiming();
    if (!copied || countFiles(target) != kTreeFiles) die("rsync -a into " + target);
    reportTransfer(state, name, kFilesPerSecond, kTreeFiles / timer.seconds(), timer);
    std::filesystem::remove_all(target);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTreeFiles);
}

void BM_TransferBaseline_Rsync(benchmark::State& state) { rsyncTree(state, false); }
void BM_TransferBaseline_RsyncFsync(benchmark::State& state) { rsyncTree(state, true); }

// True when both files hold the same bytes.
bool sameFiles(const std::string& a, const std::string& b) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(a, ec);
  if (ec || std::filesystem::file_size(b, ec) != size || ec) return false;
  const int fdA = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  const int fdB = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fdA < 0 || fdB < 0) die("open " + a + " or " + b);
  std::vector<char> blockA(kTransferBlock);
  std::vector<char> blockB(kTransferBlock);
  bool same = true;
  for (uintmax_t left = size; same && left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uintmax_t>(left, kTransferBlock));
    same = ::read(fdA, blockA.data(), n) == static_cast<ssize_t>(n) &&
           ::read(fdB, blockB.data(), n) == static_cast<ssize_t>(n) &&
           std::memcmp(blockA.data(), blockB.data(), n) == 0;
    left -= n;
  }
  ::close(fdA);
  ::close(fdB);
  return same;
}

constexpr const char* kRdiffSteps[] = {"signature", "delta", "patch"};

// The delta rows' pairs of files, by the row's argument: 0 the source file
// and its copy with kEditBytes replaced in the middle (rows named as they
// are), 1 the kScatterBytes file and its copy with a tenth replaced in
// kScatterEdits places (rows named with the suffix).
struct DeltaPair {
  std::string basis;
  std::string edited;
  std::string suffix;
};
constexpr int64_t kDeltaPairs = 2;

DeltaPair deltaPair(int64_t index) {
  TransferFixture& fixture = TransferFixture::get();
  if (index == 0) return {fixture.sourceFile(), fixture.editedFile(), ""};
  return {fixture.scatterBasis(), fixture.scatterEdited(),
          " (" + std::to_string(kScatterBytes >> 20) + " MiB, a tenth replaced in " + std::to_string(kScatterEdits) +
              " places)"};
}

// rdiff's three steps over the source file and its edited copy, each its
// own process as a shell script would run them: the signature of the
// source, the delta of the edit against it, the source patched with the
// delta. Both inputs come from the disk; rdiff syncs none of its outputs.
void BM_TransferBaseline_Rdiff(benchmark::State& state) {
  const std::string rdiff = findProgram("rdiff");
  if (rdiff.empty()) {
    std::printf("%s: skipped, rdiff is not installed (librsync's tools package has it)\n", kRdiffBaseline);
    std::fflush(stdout);
    state.SkipWithError("rdiff is not installed");
    return;
  }
  TransferFixture& fixture = TransferFixture::get();
  const DeltaPair pair = deltaPair(state.range(0));
  const std::string& basis = pair.basis;
  const std::string& edited = pair.edited;
  const std::string row = kRdiffBaseline + pair.suffix;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string signature = fixture.freshPath("rdiff.sig");
    const std::string delta = fixture.freshPath("rdiff.delta");
    const std::string patched = fixture.freshPath("rdiff.out");
    dropFromCache(basis);
    dropFromCache(edited);
    state.ResumeTiming();

    TransferTimer timer;
    StepTimes steps;
    bool done = runProgram({rdiff, "signature", basis, signature});
    steps.mark();
    done = done && runProgram({rdiff, "delta", signature, edited, delta});
    steps.mark();
    done = done && runProgram({rdiff, "patch", basis, delta, patched});
    steps.mark();
    timer.stop();

    state.PauseTiming();
    if (!done || !sameFiles(patched, edited)) die("rdiff signature, delta and patch of " + edited);
    state.counters["delta_bytes"] = static_cast<double>(std::filesystem::file_size(delta));
    reportTransfer(state, row, kSeconds, timer.seconds(), timer);
    reportSteps(state, row, kRdiffSteps, steps);
    for (const std::string& path : {signature, delta, patched}) std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(basis)));
}

BENCHMARK(BM_TransferBaseline_BareTls)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferBaseline_Rsync)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferBaseline_RsyncFsync)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferBaseline_Rdiff)
    ->DenseRange(0, kDeltaPairs - 1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ measured rows
//
// The file channel between its two ends over one TLS connection on
// 127.0.0.1 (FileChannelPair: the same connection, login and channel code
// as the service program; each end has its own volume and its own local
// store on this disk). Both ends' connections run on one reactor thread,
// so one thread reads, encrypts and sends the client's bytes and also
// receives, decrypts, hashes and writes them on the service's side, where
// two processes would each have a thread of their own: a measured row here
// is a floor for the two-process figure. Each row times the same work as its baseline: the
// source dropped from the page cache beforehand; the announced or expected
// Merkle root computed before the clock starts (the hashing stage ran
// earlier); the clock stops when the version is recorded, the received
// bytes hashed against that root and synced by the store.
//
// - BM_TransferFileChannel_Push: the client pushes the source file; the
//   service pulls it with "GetFile", hashes and stores it and marks the
//   version present; stopped at the client's upload outcome.
// - BM_TransferFileChannel_Download: the client downloads the version the
//   service holds; stopped at the cache manager's download outcome.
// - BM_TransferFileChannel_PushTree: kTreeFiles versions of kTreeFileBytes,
//   one group each, all pushed at once; stopped at the last outcome. The
//   store syncs each file and its folder before the version is marked
//   present, so on a disk where a sync takes about a millisecond this row is
//   bound by the syncs; it is reported against both rsync rows.

constexpr wchar_t kVersionKey[] = L"!41_1";
constexpr wchar_t kFileScheme[] = L"file://";
// Ample for every run of the process.
constexpr int64_t kBenchQuota = int64_t{1} << 50;
// How long a row waits for its transfers before it gives up.
constexpr auto kTransferBound = std::chrono::minutes(30);
constexpr char kPushRow[] = "file channel push";
constexpr char kDownloadRow[] = "file channel download";
constexpr char kPushTreeRow[] = "file channel tree push";
// The same figure against a copy that also syncs every file.
constexpr char kPushTreeSyncedRow[] = "file channel tree push (synced baseline)";

ZrAuthToken benchSuperToken() {
  ZrAuthToken token;
  token.setRoles(ZrAuthToken::kSuperUserRole);
  return token;
}

std::string narrowKeyPath(const std::wstring& key) {
  if (key.rfind(kFileScheme, 0) != 0) die("not a file key: " + zr::toNarrow(key));
  return zr::toNarrow(key.substr(std::char_traits<wchar_t>::length(kFileScheme)));
}

// Puts the file at target: a hard link when both are on one file system,
// else a synced copy.
void placeFile(const std::string& source, const std::string& target) {
  std::filesystem::create_directories(std::filesystem::path(target).parent_path());
  std::filesystem::remove(target);
  if (::link(source.c_str(), target.c_str()) == 0) return;
  std::filesystem::copy_file(source, target);
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) die("sync " + target);
  ::close(fd);
}

void writeNewFile(const std::string& path, const std::vector<char>& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("create " + path);
  writeAll(fd, bytes.data(), bytes.size(), path);
  ::close(fd);
}

std::vector<char> readWholeFile(const std::string& path) {
  std::vector<char> bytes(static_cast<size_t>(std::filesystem::file_size(path)));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + path);
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t got = ::read(fd, bytes.data() + at, bytes.size() - at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) die("read " + path);
    at += static_cast<size_t>(got);
  }
  ::close(fd);
  return bytes;
}

std::unique_ptr<ZrFileHash> merkleOfBytes(const char* data, size_t size) {
  ZrMerkleTreeFileHasher hasher(std::make_unique<ZrMerkleTreeSHA1HashStrategy>());
  hasher.update(reinterpret_cast<const uint8_t*>(data), size);
  ZrHashBlock root = hasher.finish();
  return std::make_unique<ZrMerkleTreeFileHash>(root.bytes.get(), root.length);
}

std::unique_ptr<ZrFileHash> merkleOfFile(const std::string& path) {
  ZrMerkleTreeFileHasher hasher(std::make_unique<ZrMerkleTreeSHA1HashStrategy>());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + path);
  std::vector<char> block(kTransferBlock);
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) die("read " + path);
    if (got == 0) break;
    hasher.update(reinterpret_cast<const uint8_t*>(block.data()), static_cast<size_t>(got));
  }
  ::close(fd);
  ZrHashBlock root = hasher.finish();
  return std::make_unique<ZrMerkleTreeFileHash>(root.bytes.get(), root.length);
}

// The outcomes of uploads and downloads, counted as they come.
class TransferOutcomes : public ZrFileUploadOutcomeListener {
 public:
  TransferOutcomes() {
    m_previousOutcome = ZrFileCacheManager::instance()->setDownloadOutcomeObserver(
        [this](const ZrFileCacheManager::DownloadOutcome& outcome) {
          count(outcome.kind == ZrFileCacheManager::DownloadOutcome::Kind::kComplete);
        });
  }
  ~TransferOutcomes() override {
    ZrFileCacheManager::instance()->setDownloadOutcomeObserver(std::move(m_previousOutcome));
  }
  TransferOutcomes(const TransferOutcomes&) = delete;
  TransferOutcomes& operator=(const TransferOutcomes&) = delete;

  void uploadCompleted(const ZrDsId&, const std::wstring&, ZrFileChannel*) override { count(true); }
  void uploadFailed(const std::wstring&, const ZrDsId&, int32_t, ZrFileChannel*) override { count(false); }

  void reset() {
    ZrMutexLock lock(m_lock);
    m_completed = 0;
    m_failed = 0;
  }
  // Waits until count outcomes came; the number of those that failed, or
  // -1 when they did not all come in time.
  int64_t awaitOutcomes(int64_t count) {
    ZrMutexLock lock(m_lock);
    if (!m_changed.wait_for(lock.unique(), kTransferBound, [&] { return m_completed + m_failed >= count; })) return -1;
    return m_failed;
  }

 private:
  void count(bool completed) {
    ZrMutexLock lock(m_lock);
    ++(completed ? m_completed : m_failed);
    m_changed.notify_all();
  }

  ZrFileCacheManager::DownloadOutcomeObserver m_previousOutcome;
  ZrMutex m_lock;
  std::condition_variable m_changed;
  int64_t m_completed = 0;
  int64_t m_failed = 0;
};

// The two ends, connected over TLS, with the outcome counter set and an
// ample quota for the user; each row makes its own and ends it before the
// row returns (not at exit, when the singletons its threads use are going).
class ChannelRig {
 public:
  ChannelRig() {
    if (!pair.connect(true)) die("the file channel pair did not connect over TLS");
    pair.client().setUploadOutcomeListener(&outcomes);
    ZrResourceMetrics metrics;
    ZrDsId quotaPath;
    ZrDsIdManager::instance()->getQuotaDsId(quotaPath, zrtest::kPairUserId);
    metrics.setDsId(quotaPath);
    metrics.setQuota(kBenchQuota);
    if (pair.serviceVolume().saveRecord(benchSuperToken(), metrics.getRecord(), 0) != ZrVolume::OK) die("quota");
  }
  ~ChannelRig() { pair.client().setUploadOutcomeListener(nullptr); }
  ChannelRig(const ChannelRig&) = delete;
  ChannelRig& operator=(const ChannelRig&) = delete;

  // A group path no earlier run used.
  ZrDsId newGroupPath() {
    ZrDsId path;
    ZrDsIdManager::instance()->getUniqueDsId(path, zrtest::kPairUserId, kGroupFamily, ++m_groups);
    return path;
  }
  // Saves on the service the group at path with the one version, of size
  // bytes; stored: its bytes are at key and hashed as hash.
  void saveServiceGroup(const ZrDsId& path, int64_t bytes, const std::wstring& key = {},
                        const ZrFileHash* hash = nullptr) {
    saveGroup(pair.serviceVolume(), path, bytes, key, hash);
  }
  // The client's group as synced (no bytes yet), read back from its volume.
  std::unique_ptr<ZrFileGroup> clientGroup(const ZrDsId& path, int64_t bytes, const ZrFileHash& hash) {
    saveGroup(pair.clientVolume(), path, bytes, {}, &hash);
    std::unique_ptr<ZrRecord> record;
    if (pair.clientVolume().getRecord(benchSuperToken(), path, record) != ZrVolume::OK) die("client group");
    std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(std::move(record));
    if (dynamic_cast<ZrFileGroup*>(object.get()) == nullptr) die("client group kind");
    return std::unique_ptr<ZrFileGroup>(static_cast<ZrFileGroup*>(object.release()));
  }
  // The service's copy of the version at path.
  ZrFileInfo serviceVersion(const ZrDsId& path) { return versionIn(pair.serviceVolume(), path); }
  ZrFileInfo clientVersion(const ZrDsId& path) { return versionIn(pair.clientVolume(), path); }
  // Where the client's store keeps the version at path.
  std::wstring clientKey(const ZrDsId& path) {
    ZrFileGroup group;
    group.setDsId(path);
    group.getGlobalMap()[kVersionKey] = ZrFileInfo();
    std::wstring key;
    std::wstring storageClass;
    if (pair.clientStorage().createStorageKey(nullptr, group, kVersionKey, nullptr, key, storageClass) != 0) {
      die("client storage key");
    }
    return key;
  }
  // The version to push: its bytes at key, not yet on the service.
  static std::unique_ptr<ZrFileInfo> pushedVersion(const std::wstring& key, int64_t bytes) {
    auto info = std::make_unique<ZrFileInfo>();
    info->setTotalSize(bytes);
    info->setLocalSize(bytes);
    info->setStorageKey(key);
    return info;
  }

  // Outlives the pair, whose threads report to it.
  TransferOutcomes outcomes;
  zrtest::FileChannelPair pair;

 private:
  // The unique paths' family number, apart from any other user.
  static constexpr uint32_t kGroupFamily = 41;

  static void saveGroup(ZrLocalVolume& volume, const ZrDsId& path, int64_t bytes, const std::wstring& key,
                        const ZrFileHash* hash) {
    ZrFileGroup group;
    group.setDsId(path);
    ZrFileInfo version;
    version.setTotalSize(bytes);
    if (hash != nullptr) version.setFileHashEx(hash);
    if (!key.empty()) {
      version.setStorageKey(key);
      version.setLocalSize(bytes);
      version.setHaveLocalCopy(true);
    }
    group.getGlobalMap()[kVersionKey] = version;
    group.setLastKey(kVersionKey);
    if (volume.saveRecord(benchSuperToken(), group.getRecord(), 0) != ZrVolume::OK) die("save group");
  }
  static ZrFileInfo versionIn(ZrLocalVolume& volume, const ZrDsId& path) {
    std::unique_ptr<ZrRecord> record;
    if (volume.getRecord(benchSuperToken(), path, record) != ZrVolume::OK) die("read group");
    std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(std::move(record));
    auto* group = dynamic_cast<ZrFileGroup*>(object.get());
    ZrFileInfo* version = group != nullptr ? group->getFileInfoByKey(kVersionKey) : nullptr;
    if (version == nullptr) die("no version");
    return *version;
  }

  uint32_t m_groups = 0;
};

// The file's Merkle root, computed on first use (the files do not change).
// Called on the benchmark's thread only.
const ZrFileHash& merkleOfFileOnce(const std::string& path) {
  static std::map<std::string, std::unique_ptr<ZrFileHash>> known;
  std::unique_ptr<ZrFileHash>& hash = known[path];
  if (!hash) hash = merkleOfFile(path);
  return *hash;
}

const ZrFileHash& sourceHash() { return merkleOfFileOnce(TransferFixture::get().sourceFile()); }

void BM_TransferFileChannel_Push(benchmark::State& state) {
  TransferFixture& fixture = TransferFixture::get();
  const std::string& source = fixture.sourceFile();
  const int64_t bytes = fixture.sourceBytes();
  const ZrFileHash& hash = sourceHash();
  ChannelRig rig;
  for (auto _ : state) {
    state.PauseTiming();
    const ZrDsId path = rig.newGroupPath();
    rig.saveServiceGroup(path, bytes);
    const std::wstring key = rig.clientKey(path);
    placeFile(source, narrowKeyPath(key));
    dropFromCache(source);
    rig.outcomes.reset();
    state.ResumeTiming();

    TransferTimer timer;
    rig.pair.client().initiateUpload(path, kVersionKey, ChannelRig::pushedVersion(key, bytes), hash.clone());
    const int64_t failed = rig.outcomes.awaitOutcomes(1);
    timer.stop();

    state.PauseTiming();
    const ZrFileInfo stored = rig.serviceVersion(path);
    if (failed != 0 || !stored.isPresentOnServer() || stored.getLocalSize() != bytes) die("push did not store");
    reportTransfer(state, kPushRow, kMBPerSecond, static_cast<double>(bytes) / kBytesPerMB / timer.seconds(), timer,
                   kBareTlsBaseline);
    std::filesystem::remove(narrowKeyPath(stored.getStorageKey()));
    std::filesystem::remove(narrowKeyPath(key));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_TransferFileChannel_Download(benchmark::State& state) {
  TransferFixture& fixture = TransferFixture::get();
  const std::string& source = fixture.sourceFile();
  const int64_t bytes = fixture.sourceBytes();
  const ZrFileHash& hash = sourceHash();
  ChannelRig rig;
  for (auto _ : state) {
    state.PauseTiming();
    const ZrDsId path = rig.newGroupPath();
    // The service serves a version from the key it derives for it.
    std::wstring held;
    std::wstring storageClass;
    if (rig.pair.serviceStorage().storageKeyOf(path, kVersionKey, held, storageClass) != 0) die("service key");
    placeFile(source, narrowKeyPath(held));
    rig.saveServiceGroup(path, bytes, held, &hash);
    std::unique_ptr<ZrFileGroup> group = rig.clientGroup(path, bytes, hash);
    dropFromCache(source);
    rig.outcomes.reset();
    state.ResumeTiming();

    TransferTimer timer;
    rig.pair.client().downloadFromServer(std::move(group), kVersionKey);
    const int64_t failed = rig.outcomes.awaitOutcomes(1);
    timer.stop();

    state.PauseTiming();
    const ZrFileInfo got = rig.clientVersion(path);
    if (failed != 0 || !got.hasLocalCopy() || got.getLocalSize() != bytes) die("download did not store");
    reportTransfer(state, kDownloadRow, kMBPerSecond, static_cast<double>(bytes) / kBytesPerMB / timer.seconds(), timer,
                   kBareTlsBaseline);
    std::filesystem::remove(narrowKeyPath(got.getStorageKey()));
    std::filesystem::remove(narrowKeyPath(held));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_TransferFileChannel_PushTree(benchmark::State& state) {
  TransferFixture& fixture = TransferFixture::get();
  const std::string root = fixture.sourceTree();
  ChannelRig rig;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  struct Push {
    ZrDsId path;
    std::wstring key;
    std::unique_ptr<ZrFileHash> hash;
  };
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Push> pushes;
    pushes.reserve(files.size());
    for (const std::string& file : files) {
      const std::vector<char> bytes = readWholeFile(file);
      Push push{rig.newGroupPath(), {}, merkleOfBytes(bytes.data(), bytes.size())};
      rig.saveServiceGroup(push.path, static_cast<int64_t>(bytes.size()));
      push.key = rig.clientKey(push.path);
      writeNewFile(narrowKeyPath(push.key), bytes);
      pushes.push_back(std::move(push));
    }
    syncFolder(zr::toNarrow(rig.pair.clientFolder()));
    rig.outcomes.reset();
    state.ResumeTiming();

    TransferTimer timer;
    for (Push& push : pushes) {
      rig.pair.client().initiateUpload(push.path, kVersionKey,
                                       ChannelRig::pushedVersion(push.key, static_cast<int64_t>(kTreeFileBytes)),
                                       std::move(push.hash));
    }
    const int64_t failed = rig.outcomes.awaitOutcomes(static_cast<int64_t>(pushes.size()));
    timer.stop();

    state.PauseTiming();
    if (failed != 0) die("tree push: " + std::to_string(failed) + " failed or missing");
    for (const Push& push : pushes) {
      const ZrFileInfo stored = rig.serviceVersion(push.path);
      if (!stored.isPresentOnServer()) die("tree push did not store");
      std::filesystem::remove(narrowKeyPath(stored.getStorageKey()));
      std::filesystem::remove(narrowKeyPath(push.key));
    }
    const double filesPerSecond = static_cast<double>(pushes.size()) / timer.seconds();
    reportTransfer(state, kPushTreeRow, kFilesPerSecond, filesPerSecond, timer, kRsyncBaseline);
    reportTransfer(state, kPushTreeSyncedRow, kFilesPerSecond, filesPerSecond, timer, kRsyncFsyncBaseline);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}

BENCHMARK(BM_TransferFileChannel_Push)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferFileChannel_Download)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferFileChannel_PushTree)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

#ifdef ZR_BENCH_WITH_SERVICE
// ------------------------------------------------------- through the service
//
// The same transfers with the service end in its own process: the real
// nimbulark-service started on 127.0.0.1 with its data in a folder of this
// benchmark, and the service tests' FileClient (a client volume, a store and
// a file channel over TLS of its own) in this process: "pusher" pushes,
// "puller" downloads. Versions are made, hashed and published before the
// clock starts.
//
// - BM_TransferService_Push: a version of transferBytes() bytes pushed;
//   timed to the upload outcome (the service has pulled, hashed, stored,
//   synced and recorded it).
// - BM_TransferService_Download: that version downloaded by the puller;
//   timed to the download outcome (hash-checked, synced, recorded).
// - BM_TransferService_PushTree: kTreeFiles versions of kTreeFileBytes, one
//   group each, pushed at once; timed to the last outcome.

constexpr char kServicePushRow[] = "service push";
constexpr char kServiceDownloadRow[] = "service download";
constexpr char kServicePushTreeRow[] = "service tree push";
constexpr char kServicePushTreeSyncedRow[] = "service tree push (synced baseline)";

// The service and its two clients, made by each row and ended before it
// returns.
class ServiceRig : public zrtest::ServiceClients {
 public:
  ServiceRig() {
    std::string error;
    if (!start(error)) die("the service did not start: " + error);
  }
  // The clients end before the outcomes they report to.
  ~ServiceRig() { stop(); }
  ServiceRig(const ServiceRig&) = delete;
  ServiceRig& operator=(const ServiceRig&) = delete;

  // Stores the version at the pusher and publishes its group; the group.
  std::unique_ptr<ZrFileGroup> storeAndPublish(const std::wstring& leaf, uint64_t seed, int64_t bytes) {
    std::unique_ptr<ZrFileGroup> group = pusher->storeVersion(leaf, seed, bytes);
    if (pusher->publish(*group) != ZrVolume::OK) die("publish " + zr::toNarrow(leaf));
    return group;
  }
  void push(const ZrFileGroup& group) {
    const ZrFileInfo& version = group.getGlobalMap().at(zrtest::kVersionKey);
    std::unique_ptr<ZrFileHash> hash;
    if (const auto* root = dynamic_cast<const ZrFileHash*>(version.getFileHashEx())) hash = root->clone();
    pusher->channel().initiateUpload(group.getDsId(), zrtest::kVersionKey, std::make_unique<ZrFileInfo>(version),
                                     std::move(hash));
  }

  zrtest::Downloads downloads;
};

void BM_TransferService_Push(benchmark::State& state) {
  const int64_t bytes = transferBytes();
  ServiceRig rig;
  size_t pushed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<ZrFileGroup> group = rig.storeAndPublish(L"large" + std::to_wstring(pushed), 1 + pushed, bytes);
    dropFromCache(zrtest::pathOfKey(group->getGlobalMap().at(zrtest::kVersionKey).getStorageKey()));
    state.ResumeTiming();

    TransferTimer timer;
    rig.push(*group);
    const bool came = rig.pusher->outcomes.waitFor(++pushed);
    timer.stop();

    state.PauseTiming();
    if (!came || rig.pusher->outcomes.completed() != pushed) die("service push did not complete");
    reportTransfer(state, kServicePushRow, kMBPerSecond, static_cast<double>(bytes) / kBytesPerMB / timer.seconds(),
                   timer, kBareTlsBaseline);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_TransferService_Download(benchmark::State& state) {
  const int64_t bytes = transferBytes();
  ServiceRig rig;
  size_t done = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<ZrFileGroup> sent = rig.storeAndPublish(L"large" + std::to_wstring(done), 1 + done, bytes);
    rig.push(*sent);
    if (!rig.pusher->outcomes.waitFor(done + 1) || rig.pusher->outcomes.completed() != done + 1) {
      die("service push before the download did not complete");
    }
    std::unique_ptr<ZrFileGroup> group = rig.puller->fetch(sent->getDsId());
    if (!group) die("fetch before the download");
    state.ResumeTiming();

    TransferTimer timer;
    rig.puller->channel().downloadFromServer(std::move(group), zrtest::kVersionKey);
    const bool came = rig.downloads.waitFor(++done);
    timer.stop();

    state.PauseTiming();
    if (!came || rig.downloads.completed() != done) die("service download did not complete");
    if (!zrtest::holdsBytes(zrtest::pathOfKey(rig.puller->storedKey(sent->getDsId())), 1 + (done - 1), bytes)) {
      die("service download: the bytes differ");
    }
    reportTransfer(state, kServiceDownloadRow, kMBPerSecond, static_cast<double>(bytes) / kBytesPerMB / timer.seconds(),
                   timer, kBareTlsBaseline);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_TransferService_PushTree(benchmark::State& state) {
  ServiceRig rig;
  size_t pushed = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<ZrFileGroup>> groups;
    groups.reserve(kTreeFiles);
    for (int i = 0; i < kTreeFiles; ++i) {
      groups.push_back(rig.storeAndPublish(L"tree" + std::to_wstring(run) + L"_" + std::to_wstring(i),
                                           1000 + static_cast<uint64_t>(i), static_cast<int64_t>(kTreeFileBytes)));
    }
    ++run;
    syncFolder(rig.home.path("pusher"));
    state.ResumeTiming();

    TransferTimer timer;
    for (const auto& group : groups) rig.push(*group);
    pushed += groups.size();
    const bool came = rig.pusher->outcomes.waitFor(pushed);
    timer.stop();

    state.PauseTiming();
    if (!came || rig.pusher->outcomes.completed() != pushed) die("service tree push did not complete");
    const double filesPerSecond = static_cast<double>(groups.size()) / timer.seconds();
    reportTransfer(state, kServicePushTreeRow, kFilesPerSecond, filesPerSecond, timer, kRsyncBaseline);
    reportTransfer(state, kServicePushTreeSyncedRow, kFilesPerSecond, filesPerSecond, timer, kRsyncFsyncBaseline);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTreeFiles);
}

// ------------------------------------------------- delta through the service
//
// BM_TransferService_Delta: a file and its edited copy (the same two pairs,
// by argument, as BM_TransferBaseline_Rdiff) through differential sync with
// the real service. The steps are driven here one by one, as the client's
// differential sync manager takes them (that manager follows its requests
// through a synced client volume, which FileClient does not run):
//  - before the clock: the source pushed whole as the group's first
//    version; the edit stored at the client with its Merkle root (the
//    hashing stage ran earlier); the service's copy of the first version
//    and the edit dropped from the page cache;
//  - timed: the edit's metadata and its request (state 1) saved on the
//    service; the service makes the signature of the first version (state
//    2); the client downloads it, makes the delta of the edit against it
//    and uploads the delta as the request's version "delta" (state 3); the
//    service patches the first version, checks the result's Merkle root
//    and stores it as the edit (state 4).
// Reported in seconds against the rdiff baseline, with each step's median
// beside it ("service delta sync: <step>"), and the bytes the client's
// socket sent while the delta went up (the kernel's count of acknowledged
// bytes on the file channel's connection: TLS records, message frames and
// anything else the connection carried meanwhile) against the delta file's
// size.

constexpr char kServiceDeltaRow[] = "service delta sync";
constexpr char kDeltaBytesRow[] = "delta bytes";
constexpr char kDeltaWireRow[] = "service delta upload, bytes sent on the wire";
constexpr wchar_t kServiceEditKey[] = L"!1_2";
// The timed steps of a delta sync, in order, each ended by a mark.
constexpr const char* kDeltaSteps[] = {
    "request saved",        "signature made by the service",
    "signature downloaded", "delta made",
    "delta uploaded",       "patched, checked and stored by the service",
};

// The kernel's struct tcp_info goes on past the C library's copy of it (the
// kernel only ever adds fields at its end); these are the next ones.
struct KernelTcpInfo {
  tcp_info known;
  uint64_t pacingRate;
  uint64_t maxPacingRate;
  uint64_t bytesAcked;
};
static_assert(offsetof(KernelTcpInfo, pacingRate) == sizeof(tcp_info), "the kernel's fields follow at once");

// The bytes sent on the socket that its peer has acknowledged; -1 when the
// kernel does not count them.
int64_t bytesAcked(int socket) {
  KernelTcpInfo info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || length < sizeof info) return -1;
  return static_cast<int64_t>(info.bytesAcked);
}

// The socket of the channel's connection; -1 without one.
int socketOf(ZrMessageChannel& channel) {
  ZrConnectionRef connection = channel.getConnection();
  const auto* handler = dynamic_cast<const ACE_Event_Handler*>(connection.get());
  return handler != nullptr ? static_cast<int>(handler->get_handle()) : -1;
}

// The version's fields as the service's copy keeps them: none of the
// client's storage.
ZrFileInfo sharedCopy(const ZrFileInfo& version) {
  ZrFileInfo copy = version;
  copy.setStorageKey(L"");
  copy.setStorageClass(L"");
  copy.setLocalSize(-1);
  copy.setHaveLocalCopy(false);
  return copy;
}

// The differential sync requests of ServiceRig's pusher, on the service.
class DeltaRig : public ServiceRig {
 public:
  zrtest::FileClient& client() { return *pusher; }

  // Links file into the client's store as the group's version key, with
  // its sizes, storage key and Merkle root.
  void storeFile(ZrFileGroup& group, const std::wstring& key, const std::string& file, const ZrFileHash& hash) {
    ZrFileInfo& version = group.getGlobalMap()[key];
    std::wstring storageKey;
    std::wstring storageClass;
    if (client().storage().createStorageKey(group, key, nullptr, storageKey, storageClass, nullptr) != 0) {
      die("client storage key");
    }
    placeFile(file, zrtest::pathOfKey(storageKey));
    setStored(version, storageKey, storageClass, hash);
  }
  // Marks the version as held at the client, at the storage key.
  static void setStored(ZrFileInfo& version, const std::wstring& storageKey, const std::wstring& storageClass,
                        const ZrFileHash& hash) {
    const auto bytes = static_cast<int64_t>(std::filesystem::file_size(zrtest::pathOfKey(storageKey)));
    version.setTotalSize(bytes);
    version.setLocalSize(bytes);
    version.setStorageKey(storageKey);
    version.setStorageClass(storageClass);
    version.setHaveLocalCopy(true);
    version.setFileHashEx(&hash);
  }
  // The service's object at the path, as its registered type; null when
  // there is none.
  template <class T>
  std::unique_ptr<T> serviceObject(const ZrDsId& path) {
    return client().serviceObject<T>(path);
  }
  void saveOnService(ZrDatastoreObject& object) {
    if (client().remote().remote().saveRecord(zrtest::tokenFor(client().userId), object.getRecord(), 0) !=
        ZrVolume::OK) {
      die("save on the service");
    }
  }
  int32_t awaitStateAfter(const ZrDsId& request, int32_t from) {
    return client().awaitDiffSyncStateAfter(request, from, zrtest::kTransferBound);
  }
  // The version's stored key in the client's own volume, "" without one.
  std::wstring localKey(const ZrDsId& path, const std::wstring& key) {
    std::unique_ptr<ZrRecord> record;
    if (client().remote().volume().getRecord(zrtest::tokenFor(client().userId), path, record) != ZrVolume::OK ||
        !record) {
      return L"";
    }
    std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(std::move(record));
    auto* group = dynamic_cast<ZrFileGroup*>(object.get());
    if (group == nullptr) return L"";
    const auto found = group->getGlobalMap().find(key);
    return found != group->getGlobalMap().end() && found->second.hasLocalCopy() ? found->second.getStorageKey() : L"";
  }
};

void BM_TransferService_Delta(benchmark::State& state) {
  const DeltaPair pair = deltaPair(state.range(0));
  const std::string& basis = pair.basis;
  const std::string& edited = pair.edited;
  const ZrFileHash& basisHash = merkleOfFileOnce(basis);
  const ZrFileHash& editHash = merkleOfFileOnce(edited);
  const std::string row = kServiceDeltaRow + pair.suffix;
  const std::string baseline = kRdiffBaseline + pair.suffix;
  const std::string deltaBytesRow = kDeltaBytesRow + pair.suffix;
  const std::string deltaWireRow = kDeltaWireRow + pair.suffix;
  DeltaRig rig;
  zrtest::FileClient& client = rig.client();
  const int socket = socketOf(client.channel());
  if (socket < 0) die("the file channel's socket");
  const bool ownConnection =
      client.channel().getConnection().get() != client.remote().remote().getChannel(0).getConnection().get();
  state.SetLabel(ownConnection ? "file channel on a connection of its own" : "file channel on a shared connection");
  size_t uploads = 0;
  size_t downloads = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++run;
    ZrFileGroup group;
    group.setDsId(
        zrtest::recordPath(client.userId, L"delta" + std::to_wstring(state.range(0)) + L"_" + std::to_wstring(run)));
    rig.storeFile(group, zrtest::kVersionKey, basis, basisHash);
    group.setLastKey(zrtest::kVersionKey);
    if (client.publish(group) != ZrVolume::OK) die("publish the delta row's group");
    rig.push(group);
    if (!client.outcomes.waitFor(++uploads) || client.outcomes.completed() != uploads) {
      die("the first version did not go up whole");
    }
    rig.storeFile(group, kServiceEditKey, edited, editHash);
    ZrFileInfo& edit = group.getGlobalMap()[kServiceEditKey];
    edit.setPreviousKey(zrtest::kVersionKey);
    std::unique_ptr<ZrFileGroup> onService = rig.serviceObject<ZrFileGroup>(group.getDsId());
    if (!onService) die("the service's group");
    const std::string storedBasis =
        zrtest::pathOfKey(onService->getGlobalMap().at(zrtest::kVersionKey).getStorageKey());
    onService->getGlobalMap()[kServiceEditKey] = sharedCopy(edit);
    onService->setLastKey(kServiceEditKey);
    const ZrDsId requestPath =
        zrtest::recordPath(client.userId, L"diffsync" + std::to_wstring(state.range(0)) + L"_" + std::to_wstring(run));
    ZrDiffSyncRequest request;
    request.setDsId(requestPath);
    request.setState(ZrDiffSyncRequest::kSignaturePending);
    request.setTarget(group.getDsId());
    request.setTargetKey(kServiceEditKey);
    dropFromCache(storedBasis);
    dropFromCache(edited);
    state.ResumeTiming();

    TransferTimer timer;
    StepTimes steps;
    rig.saveOnService(*onService);
    rig.saveOnService(request);
    steps.mark();
    if (rig.awaitStateAfter(requestPath, ZrDiffSyncRequest::kSignaturePending) != ZrDiffSyncRequest::kDeltaPending) {
      die("the service made no signature");
    }
    steps.mark();
    std::unique_ptr<ZrFileGroup> withSignature = client.fetch(requestPath);
    if (!withSignature) die("the request at the client");
    client.channel().downloadFromServer(std::move(withSignature), ZrDiffSyncRequest::kSignatureKey);
    if (!rig.downloads.waitFor(++downloads) || !rig.downloads.failed().empty()) die("the signature's download");
    const std::wstring signatureKey = rig.localKey(requestPath, ZrDiffSyncRequest::kSignatureKey);
    if (signatureKey.empty()) die("the signature is not stored at the client");
    steps.mark();
    ZrDiffSyncRequest local;
    local.setDsId(requestPath);
    local.getGlobalMap()[ZrDiffSyncRequest::kDeltaKey] = ZrFileInfo();
    std::wstring deltaKey;
    std::wstring deltaClass;
    if (client.storage().createStorageKey(local, ZrDiffSyncRequest::kDeltaKey, nullptr, deltaKey, deltaClass,
                                          nullptr) != 0) {
      die("the delta's storage key");
    }
    const std::string deltaPath = zrtest::pathOfKey(deltaKey);
    std::filesystem::create_directories(std::filesystem::path(deltaPath).parent_path());
    if (ZrRsyncFile::delta(zrtest::pathOfKey(signatureKey), zrtest::pathOfKey(edit.getStorageKey()), deltaPath) !=
        ZrRsyncFile::Status::kOk) {
      die("the delta");
    }
    steps.mark();
    const std::unique_ptr<ZrFileHash> deltaHash = merkleOfFile(deltaPath);
    ZrFileInfo& deltaVersion = local.getGlobalMap()[ZrDiffSyncRequest::kDeltaKey];
    DeltaRig::setStored(deltaVersion, deltaKey, deltaClass, *deltaHash);
    std::unique_ptr<ZrDiffSyncRequest> stored = rig.serviceObject<ZrDiffSyncRequest>(requestPath);
    if (!stored) die("the service's request");
    stored->getGlobalMap()[ZrDiffSyncRequest::kDeltaKey] = sharedCopy(deltaVersion);
    stored->setState(ZrDiffSyncRequest::kPatchPending);
    rig.saveOnService(*stored);
    const int64_t sentBefore = bytesAcked(socket);
    client.channel().initiateUpload(requestPath, ZrDiffSyncRequest::kDeltaKey,
                                    std::make_unique<ZrFileInfo>(deltaVersion), deltaHash->clone());
    if (!client.outcomes.waitFor(++uploads) || client.outcomes.completed() != uploads) die("the delta's upload");
    const int64_t sentAfter = bytesAcked(socket);
    steps.mark();
    if (rig.awaitStateAfter(requestPath, ZrDiffSyncRequest::kPatchPending) != ZrDiffSyncRequest::kComplete) {
      die("the service did not patch");
    }
    steps.mark();
    timer.stop();

    state.PauseTiming();
    std::unique_ptr<ZrFileGroup> patched = rig.serviceObject<ZrFileGroup>(group.getDsId());
    const ZrFileInfo* held = patched ? patched->getFileInfoByKey(kServiceEditKey) : nullptr;
    if (held == nullptr || !held->isPresentOnServer() || !sameFiles(zrtest::pathOfKey(held->getStorageKey()), edited)) {
      die("the service does not hold the edit");
    }
    reportTransfer(state, row, kSeconds, timer.seconds(), timer, baseline);
    reportSteps(state, row, kDeltaSteps, steps);
    const auto deltaBytes = static_cast<double>(std::filesystem::file_size(deltaPath));
    if (sentBefore < 0 || sentAfter < sentBefore) die("the kernel's byte count of the socket");
    const auto sent = static_cast<double>(sentAfter - sentBefore);
    transferSummary().record(deltaBytesRow, kBytes, deltaBytes, {}, decimalsOf(kBytes));
    transferSummary().record(deltaWireRow, kBytes, sent, deltaBytesRow, decimalsOf(kBytes));
    state.counters["delta_bytes"] = deltaBytes;
    state.counters["wire_bytes"] = sent;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(basis)));
}

// ------------------------------------------- the sync engine through the service
//
// The laptop of ServiceRig's pusher: its replica synchronised with the
// service by a real sync manager (SyncManagedComputer), and its sync engine
// (ZrFsManager with every part wired) watching one root folder mapped for
// the laptop in a folder of the benchmark. A file created there becomes a
// datastore file whose version the sync manager uploads from the file
// itself ("fssync://" keys through the "FsSync" provider in the pusher's
// store). Reconciliation is not built yet, so the tree's folders are made
// and recorded before the clock starts; its files are created while it
// runs.
//
// BM_TransferService_EngineUpload measures in one run, over n files of
// kTreeFileBytes (n: ZR_BENCH_ENGINE_FILES when set, else kQuickEngineFiles
// when ZR_BENCH_QUICK is set to anything but "0", else kTreeFiles):
//  1. `rsync -a --fsync` of a tree of the n files in kTreeFolders folders
//     into an empty folder (skipped, and its ratio left out, without rsync);
//  2. the service's own push: the n files' groups stored at the pusher and
//     published before the clock starts, then all pushed at once by its
//     file channel, timed to the last outcome (the service has stored them);
//  3. the engine, with a service of its own: first kLatencyFiles files
//     (kQuickLatencyFiles quick) written one at a time into the watched
//     root, each after the previous one is stored on the service: from its
//     close to its upload starting (the first upload status the sync
//     manager's file channel posts for its group, stamped as it is posted),
//     to the engine having saved its version for upload (its record no
//     longer marked), and to the service storing it; then the n files
//     written into kTreeFolders folders of the root, timed from the first
//     file's creation until the service stores all of them (its "files"
//     folder holds n more stored files).
// Counters: the three rates in files/s, ratio_vs_rsync and ratio_vs_push
// (the engine's rate over each baseline's), latency_p50_ms and
// latency_p99_ms (close to upload start; the consolidation delay of the
// watcher is inside: a lone new file's creation, write and close come
// closer together than the first 500 ms and raise it one step, to 750 ms,
// delay_ms), handed_* and stored_* the same to the later points. A line with the figures and the
// goals (ratios of 0.3 and 0.7; the delay plus 200 ms) is printed.

constexpr char kEngineTreeRow[] = "engine tree upload";
constexpr char kEngineTreeAgainstPushRow[] = "engine tree upload (push baseline)";
constexpr char kEngineStartedMedianRow[] = "engine close to upload start, median";
constexpr char kEngineStartedP99Row[] = "engine close to upload start, p99";
constexpr char kEngineHandedMedianRow[] = "engine close to upload handed, median";
constexpr char kEngineHandedP99Row[] = "engine close to upload handed, p99";
constexpr char kEngineStoredMedianRow[] = "engine close to stored on service, median";
constexpr char kEngineStoredP99Row[] = "engine close to stored on service, p99";
constexpr char kMilliseconds[] = "ms";
constexpr int kLatencyFiles = 100;
constexpr int kQuickEngineFiles = 500;
constexpr int kQuickLatencyFiles = 20;
constexpr std::chrono::seconds kEngineBound{1800};
// The goals the row's line prints beside its figures.
constexpr double kGoalAgainstRsync = 0.3;
constexpr double kGoalAgainstPush = 0.7;
constexpr double kLatencyAllowanceMs = 200;

bool quickEngineRow() {
  const char* quick = std::getenv("ZR_BENCH_QUICK");
  return quick != nullptr && *quick != '\0' && std::strcmp(quick, "0") != 0;
}

int engineTreeFiles() {
  const char* text = std::getenv("ZR_BENCH_ENGINE_FILES");
  const int n = text ? std::atoi(text) : 0;
  if (n > 0) return n;
  return quickEngineRow() ? kQuickEngineFiles : kTreeFiles;
}

int engineLatencyFiles() { return quickEngineRow() ? kQuickLatencyFiles : kLatencyFiles; }

// The file channels' upload status events, stamped on the poster's thread
// as they are posted: when each group's upload started (its first upload
// status) and which groups' bytes are all sent. Reads from any thread.
class UploadStarts : public ZrPlatformEventListener {
 public:
  UploadStarts() { startListening(); }
  ~UploadStarts() override { stopListening(); }
  UploadStarts(const UploadStarts&) = delete;
  UploadStarts& operator=(const UploadStarts&) = delete;

  // Stamps the event and takes none: handle has nothing to do.
  bool accepts(ZrPlatformEvent* event) override {
    const auto* status = dynamic_cast<const ZrFileTransferStatusEvent*>(event);
    if (status == nullptr || status->m_status != ZrFileTransferStatusEvent::kUploadProgress) return false;
    const ZrClock::TimePoint now = ZrClock::real().now();
    ZrMutexLock lock(m_lock);
    m_started.try_emplace(status->m_groupPath, now);
    if (status->m_bytesTransferred >= status->m_totalBytes) m_sent.insert(status->m_groupPath);
    return false;
  }
  void handle(ZrPlatformEvent*) override {}

  // When the group's upload started; false when it has not.
  bool startOf(const std::wstring& groupPath, ZrClock::TimePoint& started) {
    ZrMutexLock lock(m_lock);
    const auto found = m_started.find(groupPath);
    if (found == m_started.end()) return false;
    started = found->second;
    return true;
  }
  size_t sentCount() {
    ZrMutexLock lock(m_lock);
    return m_sent.size();
  }

 private:
  ZrMutex m_lock;
  std::map<std::wstring, ZrClock::TimePoint> m_started ZR_GUARDED_BY(m_lock);
  std::set<std::wstring> m_sent ZR_GUARDED_BY(m_lock);
};

// The laptop's one volume is the benchmark's folder, mounted by hand.
class EngineBenchProbe : public ZrFsDiskProbe {
 public:
  bool readMountTable(ZrFsMountTable&) override { return false; }
  bool readBlockDevice(uint32_t, uint32_t, ZrFsBlockDevice&) override { return false; }
  bool findFileSystemUuid(const ZrFsMountEntry&, std::wstring&) override { return false; }
  bool canReadVolume(const std::wstring&) override { return true; }
  int openMountTableWatch() override { return -1; }
};

class EngineBenchHost : public ZrFsStartHost {
 public:
  bool waitForInitialWipeCheck(std::chrono::milliseconds) override { return true; }
  bool isWiping() override { return false; }
  void manualStart() override {}
};

class EngineBenchReconciliation : public ZrFsReconciliator {
 public:
  void reconcileScannedEntry(const ZrFsFilePath&, const ZrFileStat&) override {}
  void queryUnreconciledFiles() override {}
  void reconcileMountedDisk(const ZrFsFilePath&) override {}
};

class EngineBenchKeys : public ZrFileKeySource {
 public:
  explicit EngineBenchKeys(uint32_t volumeId) : m_volumeId(volumeId) {}
  bool generateKeyArgs(const ZrDsId&, uint32_t& volumeId, uint64_t& counter) override {
    volumeId = m_volumeId;
    counter = m_next++;
    return true;
  }

 private:
  const uint32_t m_volumeId;
  std::atomic<uint64_t> m_next{1000};
};

// Stored files (not the temporaries) in the service's files folder.
int64_t serviceStoredFiles(const std::string& folder) {
  int64_t files = 0;
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return 0;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().filename().string().rfind(".zrtmp-", 0) != 0) ++files;
  }
  return files;
}

void writeTreeFile(const std::string& path, std::vector<char>& block, uint64_t& state) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("create " + path);
  fillRandom(block, state);
  writeAll(fd, block.data(), block.size(), path);
  ::close(fd);
}

class EngineRig : public ServiceRig {
 public:
  EngineRig() {
    zrRegisterKingfisherObjectTypes();
    zrRegisterFsLinkObjectTypes();
    const int32_t user = pusher->userId;
    ZrDsIdManager::instance()->setLoginBucketProvider([user] { return user; });
    ZrThreadTaskManager::getDefault()->start();
    m_keys = std::make_unique<EngineBenchKeys>(pusher->remote().volume().getVolumeId());
    ZrFileKeySource::install(m_keys.get());
    ZrStorageManager* store = &pusher->storage();
    ZrFileInfo::installStorageAccess(
        {[store](const std::wstring& key) { return store->openRead(key); }, ZrFileInfo::StorageAccess().localKey});
    m_laptop = std::make_unique<zrtest::SyncManagedComputer>(*pusher, nullptr);
    m_laptop->start();

    ZrWorkspace workspace;
    ZrDsId workspaceId;
    if (m_laptop->replica().reserveDsId(static_cast<uint32_t>(user), workspaceId) != ZrVolume::OK) die("workspace id");
    workspace.setDsId(workspaceId);
    workspace.setName(L"Laptop");
    workspace.setInitialSyncComplete(true);
    if (m_laptop->replica().saveObject(workspace) != ZrVolume::OK) die("save workspace");

    const std::string folder = home.path("laptop");
    std::filesystem::create_directories(folder + "/engine");
    std::filesystem::create_directories(folder + "/place");
    m_disks.onMount(zr::fromNarrow(folder), L"LAPTOP-DISK");
    if (!ZrLocalPathValidator::addConfiguredPlace(zr::fromNarrow(folder + "/place"))) die("configured place");
    ZrFsManager::Options options;
    options.dataDirectory = zr::fromNarrow(folder + "/engine");
    options.volume = &pusher->remote().volume();
    options.logins = &pusher->remote().loginManager();
    options.disks = &m_disks;
    options.host = &m_host;
    options.storage = store;
    options.reconciliator = &m_reconciliation;
    m_engine = std::make_unique<ZrFsManager>(options);
    if (!m_engine->initializeDatabase()) die("fslink.db");
    m_engine->setLocalWorkspaceId(workspaceId);
    auto provider = std::make_unique<ZrFsSyncStorageProvider>();
    provider->setSyncEngine(&m_engine->getLocalFileFinder());
    m_fsSync = provider.get();
    store->registerProvider(std::move(provider));
    m_engine->start();
    if (!m_engine->waitUntilReady(std::chrono::seconds(60))) die("the engine did not start");

    rootPath = folder + "/place/Documents";
    ZrRootFolder root;
    ZrDsId rootId;
    if (m_laptop->replica().reserveDsId(static_cast<uint32_t>(user), rootId) != ZrVolume::OK) die("root id");
    root.setDsId(rootId);
    root.setName(L"Documents");
    root.getMappings().addMapping(workspaceId, zr::fromNarrow(rootPath));
    if (m_laptop->replica().saveObject(root) != ZrVolume::OK) die("save root");
    // The root is watched once its folder is made and its temporary area
    // excluded; the volume alone is watched before that.
    const ZrFsFilePath watched(zr::fromNarrow(rootPath), &m_disks);
    const ZrFsFilePath tempArea(zr::fromNarrow(rootPath) + L"/" + ZrFsRootsManager::kTempDirectoryName, &m_disks);
    if (!zrtest::waitUntil(
            [&] {
              const std::unique_ptr<ZrFsLocalExclusionSet> excluded =
                  m_engine->getWatcher().getLocalExclusionSet(watched);
              return excluded != nullptr && excluded->isExcluded(tempArea);
            },
            kEngineBound)) {
      die("the root is not watched");
    }
  }
  ~EngineRig() {
    // The sync manager goes on reading files: the provider lets go of the
    // engine before it stops.
    m_fsSync->setSyncEngine(nullptr);
    m_engine->stop();
    m_engine.reset();
    m_laptop.reset();
    ZrFileInfo::installStorageAccess({});
    ZrFileKeySource::install(nullptr);
    ZrLocalPathValidator::clearConfiguredPlaces();
    ZrDsIdManager::instance()->setLoginBucketProvider({});
  }

  // The engine's record of the file at the full path, or null.
  std::unique_ptr<ZrFsInfo> record(const std::string& path) {
    std::unique_ptr<ZrFsInfo> out;
    if (m_engine->getDb().get(ZrFsFilePath(zr::fromNarrow(path), &m_disks), out) != 0) return nullptr;
    return out;
  }
  // Whether the engine saved the file's version for upload.
  bool handed(const std::string& path) {
    std::unique_ptr<ZrFsInfo> got = record(path);
    return got != nullptr && got->getRecoFlags() == 0 && !got->getFileKey().empty();
  }
  std::string serviceFiles() const { return service.dataFolder() + "/files"; }

  std::string rootPath;

 private:
  std::unique_ptr<EngineBenchKeys> m_keys;
  EngineBenchProbe m_probe;
  ZrFsDiskManager m_disks{m_probe};
  EngineBenchHost m_host;
  EngineBenchReconciliation m_reconciliation;
  std::unique_ptr<zrtest::SyncManagedComputer> m_laptop;
  std::unique_ptr<ZrFsManager> m_engine;
  // Owned by the pusher's storage manager.
  ZrFsSyncStorageProvider* m_fsSync = nullptr;
};

// The tree's folders "d00".."d99" below root, made.
std::vector<std::string> makeTreeFolders(const std::string& root) {
  std::vector<std::string> folders;
  char name[32];
  for (int f = 0; f < kTreeFolders; ++f) {
    std::snprintf(name, sizeof(name), "/d%02d", f);
    folders.push_back(root + name);
    std::filesystem::create_directories(folders.back());
  }
  return folders;
}

// Writes the tree's files, file i in folder i % kTreeFolders, as
// sourceTree() does.
void writeTreeFiles(const std::vector<std::string>& folders, int files, uint64_t seed) {
  std::vector<char> block(kTreeFileBytes);
  char name[32];
  for (int i = 0; i < files; ++i) {
    std::snprintf(name, sizeof(name), "/f%04d.bin", i / kTreeFolders);
    writeTreeFile(folders[static_cast<size_t>(i % kTreeFolders)] + name, block, seed);
  }
}

// The value at fraction q of the sorted values (nearest rank).
double percentile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

double millisBetween(ZrClock::TimePoint from, ZrClock::TimePoint to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// rsync -a --fsync of a tree of the files into an empty folder, in files/s;
// 0 when rsync is not installed.
double engineRowRsyncRate(int files) {
  const std::string rsync = findProgram("rsync");
  if (rsync.empty()) {
    std::printf("%s: skipped, rsync is not installed (scripts/install-deps.sh installs it)\n", kRsyncFsyncBaseline);
    std::fflush(stdout);
    return 0;
  }
  TransferFixture& fixture = TransferFixture::get();
  const std::string source = fixture.freshPath("engine-row-tree");
  writeTreeFiles(makeTreeFolders(source), files, 0xD1B54A32D192ED03ull);
  syncFolder(source);
  const std::string target = fixture.freshPath("engine-row-rsync");
  TransferTimer timer;
  const bool copied = runProgram({rsync, "-a", "--fsync", source + "/", target + "/"});
  timer.stop();
  if (!copied || countFiles(target) != files) die("rsync -a --fsync into " + target);
  std::filesystem::remove_all(source);
  std::filesystem::remove_all(target);
  return files / timer.seconds();
}

// The service's own push of the files, as BM_TransferService_PushTree
// pushes its tree, in files/s.
double engineRowPushRate(int files) {
  ServiceRig rig;
  std::vector<std::unique_ptr<ZrFileGroup>> groups;
  groups.reserve(static_cast<size_t>(files));
  for (int i = 0; i < files; ++i) {
    groups.push_back(rig.storeAndPublish(L"engine_row_" + std::to_wstring(i), 1000 + static_cast<uint64_t>(i),
                                         static_cast<int64_t>(kTreeFileBytes)));
  }
  syncFolder(rig.home.path("pusher"));
  TransferTimer timer;
  for (const auto& group : groups) rig.push(*group);
  const bool came = rig.pusher->outcomes.waitFor(groups.size());
  timer.stop();
  if (!came || rig.pusher->outcomes.completed() != groups.size()) die("the engine row's push did not complete");
  return files / timer.seconds();
}

// Milliseconds from each file's close.
struct EngineLatencies {
  std::vector<double> started;
  std::vector<double> handed;
  std::vector<double> stored;
};

// Files written one at a time into the root, each once the previous one is
// stored on the service.
EngineLatencies measureEngineLatency(EngineRig& rig, UploadStarts& starts, int files) {
  EngineLatencies out;
  std::vector<char> block(kTreeFileBytes);
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  int64_t stored = serviceStoredFiles(rig.serviceFiles());
  for (int i = 0; i < files; ++i) {
    const std::string path = rig.rootPath + "/latency" + std::to_string(i) + ".bin";
    writeTreeFile(path, block, seed);
    const ZrClock::TimePoint closed = ZrClock::real().now();
    std::wstring groupPath;
    std::optional<ZrClock::TimePoint> started;
    std::optional<ZrClock::TimePoint> handed;
    const bool done = zrtest::waitUntil(
        [&] {
          if (!handed) {
            const std::unique_ptr<ZrFsInfo> got = rig.record(path);
            if (got != nullptr) groupPath = got->getDsId().getPath();
            if (got != nullptr && got->getRecoFlags() == 0 && !got->getFileKey().empty()) {
              handed = ZrClock::real().now();
            }
          }
          ZrClock::TimePoint at;
          if (!started && !groupPath.empty() && starts.startOf(groupPath, at)) started = at;
          return handed && started && serviceStoredFiles(rig.serviceFiles()) > stored;
        },
        kEngineBound);
    if (!done) die("no upload of " + path);
    const ZrClock::TimePoint storedAt = ZrClock::real().now();
    out.started.push_back(millisBetween(closed, *started));
    out.handed.push_back(millisBetween(closed, *handed));
    out.stored.push_back(millisBetween(closed, storedAt));
    ++stored;
  }
  return out;
}

// The tree's files written into folders of the root recorded beforehand;
// files/s from the first file's creation until the service stores them
// all.
double measureEngineTree(EngineRig& rig, UploadStarts& starts, int files) {
  // Folders straight below the watched root: a folder made inside one not
  // watched yet would be seen only by reconciliation.
  const std::vector<std::string> folders = makeTreeFolders(rig.rootPath);
  if (!zrtest::waitUntil(
          [&] {
            for (const std::string& folder : folders) {
              if (rig.record(folder) == nullptr) return false;
            }
            return true;
          },
          kEngineBound)) {
    die("the tree's folders were not recorded");
  }
  const int64_t before = serviceStoredFiles(rig.serviceFiles());
  const size_t sentBefore = starts.sentCount();
  TransferTimer timer;
  writeTreeFiles(folders, files, 0xD1B54A32D192ED03ull);
  // Counting the service's files walks a folder of thousands: only once
  // every file's bytes went.
  const bool stored =
      zrtest::waitUntil([&] { return starts.sentCount() >= sentBefore + static_cast<size_t>(files); }, kEngineBound) &&
      zrtest::waitUntil([&] { return serviceStoredFiles(rig.serviceFiles()) >= before + files; }, kEngineBound);
  timer.stop();
  if (!stored) die("the engine's tree did not reach the service");
  return files / timer.seconds();
}

constexpr char kEngineRowRsync[] = "rsync -a --fsync of the engine row's tree";
constexpr char kEngineRowPush[] = "service push of the engine row's files";

void BM_TransferService_EngineUpload(benchmark::State& state) {
  const int files = engineTreeFiles();
  const int latencyFiles = engineLatencyFiles();
  for (auto _ : state) {
    const double rsyncRate = engineRowRsyncRate(files);
    const double pushRate = engineRowPushRate(files);
    EngineLatencies latencies;
    double engineRate = 0;
    {
      EngineRig rig;
      // Made after the rig, so ended before its threads go.
      UploadStarts starts;
      latencies = measureEngineLatency(rig, starts, latencyFiles);
      engineRate = measureEngineTree(rig, starts, files);
    }
    ZrBenchSummary& summary = transferSummary();
    if (rsyncRate > 0) summary.record(kEngineRowRsync, kFilesPerSecond, rsyncRate, {});
    summary.record(kEngineRowPush, kFilesPerSecond, pushRate, {});
    summary.record(kEngineTreeRow, kFilesPerSecond, engineRate, rsyncRate > 0 ? kEngineRowRsync : "");
    summary.record(kEngineTreeAgainstPushRow, kFilesPerSecond, engineRate, kEngineRowPush);
    const double startedP50 = percentile(latencies.started, 0.5);
    const double startedP99 = percentile(latencies.started, 0.99);
    summary.record(kEngineStartedMedianRow, kMilliseconds, startedP50, {});
    summary.record(kEngineStartedP99Row, kMilliseconds, startedP99, {});
    summary.record(kEngineHandedMedianRow, kMilliseconds, percentile(latencies.handed, 0.5), {});
    summary.record(kEngineHandedP99Row, kMilliseconds, percentile(latencies.handed, 0.99), {});
    summary.record(kEngineStoredMedianRow, kMilliseconds, percentile(latencies.stored, 0.5), {});
    summary.record(kEngineStoredP99Row, kMilliseconds, percentile(latencies.stored, 0.99), {});

    state.counters["files_s"] = engineRate;
    state.counters["push_files_s"] = pushRate;
    state.counters["ratio_vs_push"] = engineRate / pushRate;
    if (rsyncRate > 0) {
      state.counters["rsync_files_s"] = rsyncRate;
      state.counters["ratio_vs_rsync"] = engineRate / rsyncRate;
    }
    state.counters["latency_p50_ms"] = startedP50;
    state.counters["latency_p99_ms"] = startedP99;
    state.counters["handed_p50_ms"] = percentile(latencies.handed, 0.5);
    state.counters["handed_p99_ms"] = percentile(latencies.handed, 0.99);
    state.counters["stored_p50_ms"] = percentile(latencies.stored, 0.5);
    state.counters["stored_p99_ms"] = percentile(latencies.stored, 0.99);
    const auto delay =
        static_cast<double>(ZrFsEventConsolidator::kMinThreshold + ZrFsEventConsolidator::kThresholdStep);
    state.counters["delay_ms"] = delay;

    std::string rsyncPart = "rsync not installed";
    if (rsyncRate > 0) {
      char text[128];
      std::snprintf(text, sizeof(text), "ratio_vs_rsync %.2f (goal >= %.1f)", engineRate / rsyncRate,
                    kGoalAgainstRsync);
      rsyncPart = text;
    }
    std::printf(
        "engine upload of %d files: %.1f files/s; %s; ratio_vs_push %.2f (goal >= %.1f); latency_p50_ms %.0f, "
        "latency_p99_ms %.0f over %d files (goal <= %.0f: the delay %.0f + %.0f)\n",
        files, engineRate, rsyncPart.c_str(), engineRate / pushRate, kGoalAgainstPush, startedP50, startedP99,
        latencyFiles, delay + kLatencyAllowanceMs, delay, kLatencyAllowanceMs);
    std::fflush(stdout);
  }
  state.SetItemsProcessed(state.iterations() * files);
}

BENCHMARK(BM_TransferService_Push)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferService_Download)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferService_PushTree)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferService_Delta)
    ->DenseRange(0, kDeltaPairs - 1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferService_EngineUpload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif  // ZR_BENCH_WITH_SERVICE

}  // namespace
}  // namespace transfer_bench
