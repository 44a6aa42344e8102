// The local storage provider through the storage manager against plain file
// operations on the same disk, in the same run.
//
// Large file: storing a file of ZR_BENCH_STORAGE_BYTES bytes (default 1 GiB)
// under a new version key (a URL copy from the source file into the
// manager's write transaction, which syncs the file, renames it into place
// and syncs the folder) and reading it back through a read transaction,
// against `cp` of the same file followed by `sync` of the copy (an fsync of
// that file alone) and `cat` of the copy to /dev/null. Goal: at least 0.8 of the plain rate.
//
// Small versions: 10,000 versions of 4 KiB each stored through the manager
// (key creation, write transaction, commit), against a plain loop that
// creates, writes and fsyncs the same files. Goal: at least 0.5 of the plain
// rate, in versions per second.
//
// Real time is measured (the disk is the limit; cp runs in another process).
// Each plain row runs first and leaves its rate behind; the storage row shows
// its share as "vs_plain". Files go under ZR_BENCH_STORAGE_DIR (default a
// temporary folder below /tmp) and are removed after each row; the source
// file after the last large row, the folder after the last small row.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "buf/zrbuf.h"
#include "dsid/zrdsid.h"
#include "filegroup/zrfilegroup.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "text/zrunicode.h"
#include "url/zrurl.h"
#include "url/zrurlhandle.h"
#include "util/zrpath.h"
#include "zrbenchclock.h"

extern char** environ;

namespace storage_bench {
namespace {

constexpr int64_t kDefaultLargeBytes = int64_t{1} << 30;
constexpr int kSmallVersions = 10000;
constexpr size_t kSmallBytes = 4096;
constexpr size_t kWriteBlock = size_t{1} << 20;
// Small versions per group folder, as a user's folders hold them.
constexpr int kVersionsPerGroup = 100;

int64_t largeBytes() {
  const char* text = std::getenv("ZR_BENCH_STORAGE_BYTES");
  return text ? std::strtoll(text, nullptr, 10) : kDefaultLargeBytes;
}

// The benchmark's folder, created on first use.
const std::string& benchRoot() {
  static const std::string root = [] {
    const char* base = std::getenv("ZR_BENCH_STORAGE_DIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/zr-storage-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return root;
}

// The source of the large rows, written and synced once.
const std::string& sourceFile() {
  static const std::string path = [] {
    const std::string file = benchRoot() + "/source.bin";
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> block(kWriteBlock);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('A' + (i * 7 + i / 26) % 26);
    for (int64_t left = largeBytes(); left > 0;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
      if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
      left -= static_cast<int64_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    return file;
  }();
  return path;
}

// A manager of its own with one local provider whose file server is dir.
std::unique_ptr<ZrStorageManager> managerFor(const std::string& dir) {
  auto manager = std::make_unique<ZrStorageManager>();
  auto local = std::make_unique<ZrLocalStorageProvider>();
  local->addFileServer(ZrPath(zr::fromNarrow(dir)));
  manager->registerProvider(std::move(local));
  return manager;
}

bool runShell(const std::string& command) {
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double s_plainLargeRate = 0;
double s_plainSmallRate = 0;

using zrbench::secondsSince;

void BM_StorageLargeFile_CpSync(benchmark::State& state) {
  const std::string source = sourceFile();
  const std::string target = benchRoot() + "/plain.bin";
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!runShell("cp '" + source + "' '" + target + "' && sync '" + target + "' && cat '" + target +
                  "' > /dev/null")) {
      state.SkipWithError("cp failed");
    }
    seconds += secondsSince(start);
    std::filesystem::remove(target);
  }
  s_plainLargeRate = static_cast<double>(state.iterations()) / seconds;
  state.SetBytesProcessed(state.iterations() * largeBytes());
}

void BM_StorageLargeFile_Manager(benchmark::State& state) {
  const std::string source = sourceFile();
  const std::string dir = benchRoot() + "/large";
  auto manager = managerFor(dir);
  ZrFileGroup group;
  group.setDsId(ZrDsId(L"/zr/12/large"));
  const int64_t size = largeBytes();
  double seconds = 0;
  int64_t counter = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::wstring key;
    std::wstring storageClass;
    manager->createStorageKey(group, L"!1_" + std::to_wstring(++counter), nullptr, key, storageClass);
    {
      std::unique_ptr<ZrURLStorageTxn> write;
      manager->createWriteTxn(key, storageClass, 0, size, write);
      ZrURLHandle input(ZrURL(L"file://" + zr::fromNarrow(source)), 0, -1, false);
      if (!ZrURLHandle::copy(input, write->getHandle(), nullptr)) state.SkipWithError("store failed");
      write->commit();
    }
    {
      std::unique_ptr<ZrURLStorageTxn> read;
      manager->createReadTxn(key, 0, read);
      ZrBuf buf(static_cast<uint32_t>(kWriteBlock), true);
      int64_t total = 0;
      for (;;) {
        ZrBufPosition in(buf);
        const int64_t n = read->read(in, kWriteBlock);
        if (n <= 0) break;
        total += n;
        buf.clear();
      }
      if (total != size) state.SkipWithError("read back short");
    }
    seconds += secondsSince(start);
    manager->remove(key);
  }
  const double rate = static_cast<double>(state.iterations()) / seconds;
  if (s_plainLargeRate > 0) state.counters["vs_plain"] = rate / s_plainLargeRate;
  state.SetBytesProcessed(state.iterations() * size);
  std::filesystem::remove_all(dir);
  std::filesystem::remove(source);
}

void BM_StorageSmallVersions_PlainFsync(benchmark::State& state) {
  const std::string dir = benchRoot() + "/plain-small";
  const std::string block(kSmallBytes, 'v');
  double seconds = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    for (int g = 0; g < kSmallVersions / kVersionsPerGroup; ++g) {
      std::filesystem::create_directories(dir + "/zr/12/g" + std::to_string(g));
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSmallVersions; ++i) {
      const std::string path = dir + "/zr/12/g" + std::to_string(i / kVersionsPerGroup) + "/f.!1_" + std::to_string(i);
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()) || ::fsync(fd) != 0) {
        state.SkipWithError("plain write failed");
      }
      ::close(fd);
    }
    seconds += secondsSince(start);
  }
  s_plainSmallRate = static_cast<double>(state.iterations()) * kSmallVersions / seconds;
  state.counters["versions_per_s"] = s_plainSmallRate;
  std::filesystem::remove_all(dir);
}

void BM_StorageSmallVersions_Manager(benchmark::State& state) {
  const std::string dir = benchRoot() + "/small";
  const std::string block(kSmallBytes, 'v');
  double seconds = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    auto manager = managerFor(dir);
    std::vector<ZrFileGroup> groups(kSmallVersions / kVersionsPerGroup);
    for (size_t g = 0; g < groups.size(); ++g) groups[g].setDsId(ZrDsId(L"/zr/12/g" + std::to_wstring(g)));
    std::filesystem::create_directories(dir + "/zr/12");
    ZrBuf buf(static_cast<uint32_t>(kSmallBytes), false);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSmallVersions; ++i) {
      std::wstring key;
      std::wstring storageClass;
      manager->createStorageKey(groups[static_cast<size_t>(i / kVersionsPerGroup)], L"!1_" + std::to_wstring(i),
                                nullptr, key, storageClass);
      std::unique_ptr<ZrURLStorageTxn> txn;
      manager->createWriteTxn(key, storageClass, 0, static_cast<int64_t>(kSmallBytes), txn);
      buf.clear();
      {
        ZrBufPosition in(buf);
        ZrBuf::writeBytes(in, block.data(), block.size());
      }
      ZrBufPosition from(buf);
      if (!txn->getHandle().write(from, static_cast<int64_t>(kSmallBytes))) state.SkipWithError("store failed");
      txn->commit();
    }
    seconds += secondsSince(start);
  }
  const double rate = static_cast<double>(state.iterations()) * kSmallVersions / seconds;
  state.counters["versions_per_s"] = rate;
  if (s_plainSmallRate > 0) state.counters["vs_plain"] = rate / s_plainSmallRate;
  std::filesystem::remove_all(benchRoot());
}

BENCHMARK(BM_StorageLargeFile_CpSync)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_StorageLargeFile_Manager)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_StorageSmallVersions_PlainFsync)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StorageSmallVersions_Manager)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace storage_bench
