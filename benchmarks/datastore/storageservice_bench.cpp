// The storage-service client against the curl program, both talking https to
// the stand-in storage service (zrtest::StorageServiceStandIn) on 127.0.0.1
// with the stand-in's test CA trusted. Each row measures both sides in the
// same iteration, one after the other (which goes first alternates between
// iterations), against a stand-in of its own made before the clock starts:
//
// - BM_StorageServiceGet: a stored file of ZR_BENCH_STORAGE_BYTES bytes
//   (default 500 MB, 10^6 bytes) downloaded as the provider reads it: a read
//   transaction of ZrStorageServiceProvider, its URL handle copied
//   (ZrURLHandle::copy) into a plain file in the run's folder; against
//   `curl --cacert <ca> -o <file> <url>` into the same folder. The client's
//   file is written without a sync, as curl's is (the file URL device syncs
//   new files, which would time the disk instead). Unit: MB/s.
// - BM_StorageServicePut: the same bytes from a file in the run's folder
//   uploaded as the provider writes them: a new key from the provider, a
//   write transaction of that size and a URL copy from the file into its
//   handle; against `curl --cacert <ca> -T <file> <url>` to a second new
//   key. Both send no "Expect: 100-continue". Unit: MB/s.
// - BM_StorageServiceHead: ZR_BENCH_STORAGE_HEADS (default 5000) HEAD
//   requests on one stored file through the provider's exists(), with one
//   connector, so the connection is reused; against one curl process
//   asking the same number of HEADs from a --config file of URLs, so it
//   keeps its connection alive. Both connect to the pinned 127.0.0.1 (the
//   connector's connection map, curl's --resolve). Unit: requests/s.
//
// Real time is measured (curl runs in another process, the stand-in on
// threads of this one), each side starting after a sync, so no earlier
// writes are flushed while it runs; the stand-in answers both sides alike,
// so what it costs is in both figures. When the process ends the summary
// prints one line a row: the medians of both sides, the client's median
// over curl's and the goal (GET and PUT at least 0.9, HEAD at least 0.8),
// then "ok" or "MISS". Run all rows in one process with
// --benchmark_repetitions=4 or another even count (each side then goes
// first equally often) for medians; curl must be installed (/usr/bin/curl,
// or the first on PATH).
//
// Files go under ZR_BENCH_STORAGE_DIR (else TMPDIR, else /tmp), in a folder
// of their own that is removed at exit.
//
// Thread safety: the rows run on the benchmark's thread; the stand-in serves
// on threads of its own.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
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
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "buf/zrbuf.h"
#include "storageprovider/zrstorageserviceprovider.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "test_support/zrstorageservicestandin.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "url/zrcurllifecycle.h"
#include "url/zrurl.h"
#include "url/zrurldevice.h"
#include "url/zrurlhandle.h"
#include "util/zrclock.h"
#include "zrbenchsummary.h"

extern char** environ;

namespace storageservice_bench {
namespace {

constexpr int64_t kDefaultBytes = 500'000'000;
constexpr int kDefaultHeads = 5000;
constexpr double kBytesPerMB = 1e6;
constexpr double kTransferGoal = 0.9;
constexpr double kHeadGoal = 0.8;
// The block the source file is written in, and compared in.
constexpr size_t kFileBlock = size_t{1} << 20;
constexpr char kClass[] = "basic-file";
constexpr char kCurlPath[] = "/usr/bin/curl";
constexpr char kGetRow[] = "GET";
constexpr char kPutRow[] = "PUT";
constexpr char kHeadRow[] = "HEAD";
constexpr char kMBPerSecond[] = "MB/s";
constexpr char kRequestsPerSecond[] = "requests/s";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "storageservice_bench: %s (errno: %s)\n", what.c_str(), std::strerror(errno));
  std::abort();
}

int64_t envCount(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  const long long n = text ? std::atoll(text) : 0;
  return n > 0 ? n : fallback;
}

int64_t transferBytes() { return envCount("ZR_BENCH_STORAGE_BYTES", kDefaultBytes); }
int headCount() { return static_cast<int>(envCount("ZR_BENCH_STORAGE_HEADS", kDefaultHeads)); }

// The start of a timed side. Dirty pages are written out first, so that
// neither side pays for the disk writes of what ran before it.
ZrClock::TimePoint startSide() {
  ::sync();
  return ZrClock::real().now();
}

double secondsSince(ZrClock::TimePoint start) {
  return std::chrono::duration<double>(ZrClock::real().now() - start).count();
}

// The folder every file of the process goes in, and the source file of the
// transfers, written once.
class BenchFiles {
 public:
  static BenchFiles& get() {
    static BenchFiles files;
    return files;
  }
  std::string folder() const { return m_dir.path(); }
  const std::string& source() const { return m_source; }

 private:
  BenchFiles() : m_dir(baseFolder()), m_source(m_dir.path() + "/source.bin") {
    std::string block(kFileBlock, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
    std::ofstream out(m_source, std::ios::binary | std::ios::trunc);
    for (int64_t left = transferBytes(); left > 0; left -= static_cast<int64_t>(block.size())) {
      block[0] = static_cast<char>(left);  // no two blocks alike
      out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(left, block.size())));
    }
    if (!out.flush()) die("cannot write " + m_source);
  }
  static const char* baseFolder() {
    const char* dir = std::getenv("ZR_BENCH_STORAGE_DIR");
    return dir ? dir : nullptr;
  }

  zrtest::TempDir m_dir;
  std::string m_source;
};

// Whether two files hold the same bytes.
bool sameContents(const std::string& a, const std::string& b) {
  std::ifstream left(a, std::ios::binary);
  std::ifstream right(b, std::ios::binary);
  std::vector<char> x(kFileBlock);
  std::vector<char> y(kFileBlock);
  for (;;) {
    left.read(x.data(), static_cast<std::streamsize>(x.size()));
    right.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (left.gcount() != right.gcount() || std::memcmp(x.data(), y.data(), static_cast<size_t>(left.gcount())) != 0)
      return false;
    if (left.gcount() == 0) return true;
  }
}

// Writes what it is given into a plain file, unsynced, as curl -o does.
class PlainFileDevice : public ZrURLDevice {
 public:
  PlainFileDevice(const ZrURL& url, std::string path) : ZrURLDevice(url), m_path(std::move(path)) {}
  ~PlainFileDevice() override {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool open(ZrURLMode) override {
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return m_fd >= 0;
  }
  void close(bool) override {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  int64_t read(ZrBufPosition&, int64_t) override { return -1; }
  int64_t write(ZrBufPosition& from, int64_t count) override {
    int64_t done = 0;
    while (done < count) {
      const size_t span = from.readableSpan(static_cast<size_t>(count - done));
      if (span == 0) break;
      const ssize_t n = ::write(m_fd, from.cursor(), span);
      if (n <= 0) return done > 0 ? done : -1;
      from.consume(static_cast<size_t>(n));
      done += n;
    }
    return done;
  }
  int64_t getSize() override { return -1; }
  void getSizeInfo(ZrURLStat& info) override { info = ZrURLStat(); }
  int64_t getLength() override { return -1; }
  int64_t getModificationTime() override { return 0; }
  bool stat(int64_t&, int64_t&) override { return false; }

 private:
  std::string m_path;
  int m_fd = -1;
};

// Runs curl with the arguments, its output to /dev/null; false unless it
// exits with 0.
bool runCurl(const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {"curl", "--silent", "--show-error", "--fail", "--noproxy", "*"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const char* program = ::access(kCurlPath, X_OK) == 0 ? kCurlPath : "curl";
  const int spawned = ::posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A stand-in service in a folder of its own, and a provider of one
// connector that trusts it; the HTTP URL device trusts it too while the rig
// lives.
class ServiceRig {
 public:
  explicit ServiceRig(const std::string& name)
      : m_folder(BenchFiles::get().folder() + "/" + name), m_service(m_folder + "/service", {kClass}) {
    // The service is on this machine: never through a proxy.
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);
    ZrCURLLifecycle::instance()->setPlainHttp(ZrPlainHttp::kRefused);
    ZrCURLLifecycle::instance()->setCaFile(m_service.caFile());
    ZrStorageServiceProvider::Settings settings;
    settings.classes.emplace(zr::fromNarrow(kClass), ZrURL(zr::fromNarrow(m_service.classURL(kClass))));
    settings.connectors = 1;
    settings.caFile = m_service.caFile();
    m_provider = std::make_unique<ZrStorageServiceProvider>(std::move(settings));
  }
  ~ServiceRig() {
    m_provider.reset();
    ZrCURLLifecycle::instance()->setCaFile("");
    std::error_code ec;
    std::filesystem::remove_all(m_folder, ec);
  }
  ServiceRig(const ServiceRig&) = delete;
  ServiceRig& operator=(const ServiceRig&) = delete;

  const std::string& folder() const { return m_folder; }
  const std::string& caFile() const { return m_service.caFile(); }
  ZrStorageServiceProvider& provider() { return *m_provider; }
  // The curl --resolve entry that pins the service's host to 127.0.0.1.
  std::string resolveEntry() const { return "localhost:" + std::to_string(m_service.port()) + ":127.0.0.1"; }

  // A new file in the service; its key.
  std::wstring newKey() {
    std::wstring key;
    if (m_provider->createStorageKey(key, zr::fromNarrow(kClass), L"", nullptr) != 0) die("createStorageKey");
    return key;
  }

  // Uploads the file at path to key as the provider writes; false when the
  // service did not take it.
  bool put(const std::wstring& key, const std::string& path, int64_t bytes) {
    std::unique_ptr<ZrURLStorageTxn> txn;
    if (m_provider->createWriteTxn(key, zr::fromNarrow(kClass), 0, bytes, txn) != 0 || !txn) return false;
    ZrURLHandle source(ZrURL(zr::fromNarrow("file://" + path)), 0, -1, true);
    const bool copied = ZrURLHandle::copy(source, txn->getHandle(), nullptr);
    txn->commit();
    return copied;
  }
  // Downloads key into a plain file at path as the provider reads.
  bool get(const std::wstring& key, const std::string& path) {
    std::unique_ptr<ZrURLStorageTxn> txn;
    if (m_provider->createReadTxn(key, 0, txn) != 0 || !txn) return false;
    const ZrURL target(zr::fromNarrow("file://" + path));
    ZrURLHandle destination(target, std::make_unique<PlainFileDevice>(target, path), true);
    const bool copied = ZrURLHandle::copy(txn->getHandle(), destination, nullptr);
    txn->commit();
    return copied;
  }
  size_t connections() const { return m_service.connectionCount(); }
  int64_t storedSize(const std::wstring& key) { return m_provider->pool().getConnector().getFileInfo(ZrURL(key)).size; }

 private:
  std::string m_folder;
  zrtest::StorageServiceStandIn m_service;
  std::unique_ptr<ZrStorageServiceProvider> m_provider;
};

ZrBenchSummary& storageSummary() {
  static ZrBenchSummary s_summary("Storage-service client against curl");
  return s_summary;
}

void report(benchmark::State& state, const std::string& row, const std::string& unit, double goal, double client,
            double curl) {
  char goalText[32];
  std::snprintf(goalText, sizeof goalText, "%.2f", goal);
  const std::string curlRow = row + " curl";
  storageSummary().record(curlRow, unit, curl, {});
  storageSummary().record(row + " client (goal >= " + goalText + ")", unit, client, curlRow);
  state.counters["client"] = client;
  state.counters["curl"] = curl;
  state.counters["ratio"] = client / curl;
}

// Times both sides of one iteration of a row, the client first in every
// other iteration.
template <class Client, class Curl>
void timeBothSides(benchmark::State& state, int& round, Client&& timeClient, Curl&& timeCurl) {
  state.ResumeTiming();
  if (round++ % 2 == 0) {
    timeClient();
    timeCurl();
  } else {
    timeCurl();
    timeClient();
  }
  state.PauseTiming();
}

void BM_StorageServiceGet(benchmark::State& state) {
  static int round = 0;
  const int64_t bytes = transferBytes();
  const std::string& source = BenchFiles::get().source();
  for (auto _ : state) {
    state.PauseTiming();
    ServiceRig rig("get");
    const std::wstring key = rig.newKey();
    if (!rig.put(key, source, bytes)) die("storing the file to download");
    const std::string url = zr::toNarrow(key);
    const std::string ours = rig.folder() + "/client.bin";
    const std::string theirs = rig.folder() + "/curl.bin";
    double clientSeconds = 0;
    double curlSeconds = 0;
    const auto timeClient = [&] {
      const ZrClock::TimePoint start = startSide();
      if (!rig.get(key, ours)) die("the client's download failed");
      clientSeconds = secondsSince(start);
    };
    const auto timeCurl = [&] {
      const ZrClock::TimePoint start = startSide();
      if (!runCurl({"--cacert", rig.caFile(), "-o", theirs, url})) die("curl's download failed");
      curlSeconds = secondsSince(start);
    };
    timeBothSides(state, round, timeClient, timeCurl);
    if (!sameContents(source, ours) || !sameContents(source, theirs)) die("a download differs from the source");
    const double mb = static_cast<double>(bytes) / kBytesPerMB;
    report(state, kGetRow, kMBPerSecond, kTransferGoal, mb / clientSeconds, mb / curlSeconds);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes * 2);
}

void BM_StorageServicePut(benchmark::State& state) {
  static int round = 0;
  const int64_t bytes = transferBytes();
  const std::string& source = BenchFiles::get().source();
  for (auto _ : state) {
    state.PauseTiming();
    ServiceRig rig("put");
    const std::wstring ours = rig.newKey();
    const std::wstring theirs = rig.newKey();
    double clientSeconds = 0;
    double curlSeconds = 0;
    const auto timeClient = [&] {
      const ZrClock::TimePoint start = startSide();
      if (!rig.put(ours, source, bytes)) die("the client's upload failed");
      clientSeconds = secondsSince(start);
    };
    const auto timeCurl = [&] {
      const ZrClock::TimePoint start = startSide();
      if (!runCurl({"--cacert", rig.caFile(), "-H", "Expect:", "-T", source, "-o", "/dev/null", zr::toNarrow(theirs)}))
        die("curl's upload failed");
      curlSeconds = secondsSince(start);
    };
    timeBothSides(state, round, timeClient, timeCurl);
    if (rig.storedSize(ours) != bytes || rig.storedSize(theirs) != bytes) die("an upload was not stored whole");
    const double mb = static_cast<double>(bytes) / kBytesPerMB;
    report(state, kPutRow, kMBPerSecond, kTransferGoal, mb / clientSeconds, mb / curlSeconds);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes * 2);
}

void BM_StorageServiceHead(benchmark::State& state) {
  static int round = 0;
  const int heads = headCount();
  for (auto _ : state) {
    state.PauseTiming();
    ServiceRig rig("head");
    const std::wstring key = rig.newKey();
    const std::string config = rig.folder() + "/heads.conf";
    {
      std::ofstream out(config);
      out << "head\ncacert = \"" << rig.caFile() << "\"\nresolve = \"" << rig.resolveEntry() << "\"\n";
      for (int i = 0; i < heads; ++i) out << "url = \"" << zr::toNarrow(key) << "\"\n";
      if (!out.flush()) die("cannot write " + config);
    }
    double clientSeconds = 0;
    double curlSeconds = 0;
    // New connections each side opened: 1 when it kept its connection.
    size_t clientConnections = 0;
    size_t curlConnections = 0;
    const auto timeClient = [&] {
      const size_t before = rig.connections();
      const ZrClock::TimePoint start = startSide();
      for (int i = 0; i < heads; ++i) {
        if (!rig.provider().exists(key)) die("the client's HEAD found no file");
      }
      clientSeconds = secondsSince(start);
      clientConnections = rig.connections() - before;
    };
    const auto timeCurl = [&] {
      const size_t before = rig.connections();
      const ZrClock::TimePoint start = startSide();
      if (!runCurl({"--config", config})) die("curl's HEADs failed");
      curlSeconds = secondsSince(start);
      curlConnections = rig.connections() - before;
    };
    timeBothSides(state, round, timeClient, timeCurl);
    report(state, kHeadRow, kRequestsPerSecond, kHeadGoal, heads / clientSeconds, heads / curlSeconds);
    state.counters["client_connections"] = static_cast<double>(clientConnections);
    state.counters["curl_connections"] = static_cast<double>(curlConnections);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * heads * 2);
}

BENCHMARK(BM_StorageServiceGet)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageServicePut)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageServiceHead)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace storageservice_bench
