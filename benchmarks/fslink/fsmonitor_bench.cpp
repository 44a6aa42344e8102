// The inotify directory monitor (ZrFsMonitorThread) against bare inotify
// loops doing the least the same job needs, in one run.
//
// Rows:
// - monitor_burst_100k / bare_burst_100k: events per second from the
//   kernel to the consumer for kBurstFiles files created in one folder, from
//   the first creation to the last event delivered. Ours delivers each as a
//   ZrFsEvent to a listener that counts it; the bare loop polls and reads
//   the descriptor and counts IN_CREATE records. Goal 0.5.
// - monitor_watch_100k / bare_watch_100k: folders watched per second for a
//   tree of kTreeFolders folders (start of the monitor; the bare walk adds
//   a watch, then lists the folder, keeping wd -> path in a hash map).
//   Goal 0.5.
// - monitor_watch_bytes / bare_watch_bytes: bytes of the watch table for
//   that tree, counted from the entries (ours: ZrInotify::tableBytes; bare:
//   the hash map's nodes, buckets and path strings). Goal at most 2.
//
// The tree needs kTreeFolders watches beyond those in use: the row is
// skipped when /proc/sys/fs/inotify/max_user_watches is lower.
//
//   taskset -c 4,5 zr_fslink_bench --benchmark_filter=Monitor --benchmark_repetitions=3

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fsevent/zrfsevent.h"
#include "fsevent/zrfseventlistener.h"
#include "fsmonitor/zrfsmonitorthread.h"
#include "fsmonitor/zrinotify.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "zrbenchclock.h"
#include "zrbenchrate.h"
#include "zrbenchsummary.h"
#include "zrbenchtree.h"

namespace fsmonitor_bench {
namespace {

constexpr int kBurstFiles = 100'000;
constexpr int kTreeTop = 100;
constexpr int kTreePerTop = 999;
constexpr int kTreeFolders = kTreeTop * (kTreePerTop + 1);
constexpr char kEventsPerSecond[] = "events/s";
constexpr char kFoldersPerSecond[] = "folders/s";
constexpr char kBytes[] = "bytes";
constexpr size_t kReadBytes = 1 << 18;

ZrBenchSummary& summary() {
  static ZrBenchSummary s_summary("inotify monitor against bare inotify loops");
  return s_summary;
}

using zrbench::createEmptyFiles;
using zrbench::createFolders;
using zrbench::recordRate;
using zrbench::secondsSince;
using zrbench::WallClock;

class Counter : public ZrFsEventListener, public ZrFsRescanListener {
 public:
  void handleFsEvent(ZrFsEvent* event) override {
    delete event;
    m_events.fetch_add(1, std::memory_order_release);
  }
  void requestRescan(const std::wstring&, ZrFsRescanReason) override { m_rescans.fetch_add(1); }
  int events() const { return m_events.load(std::memory_order_acquire); }
  int rescans() const { return m_rescans.load(); }

 private:
  std::atomic<int> m_events{0};
  std::atomic<int> m_rescans{0};
};

// ---- Burst of creations ----

// Reads the descriptor until count creations were seen; false when the
// kernel's queue overflowed.
bool bareReadCreations(int fd, int count) {
  std::vector<char> buffer(kReadBytes);
  int seen = 0;
  while (seen < count) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 10'000) <= 0) return false;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) continue;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      if (event->mask & IN_Q_OVERFLOW) return false;
      if (event->mask & IN_CREATE) ++seen;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return true;
}

void BM_MonitorBurst(benchmark::State& state) {
  ZrThreadTaskManager::getDefault()->start();
  const bool bare = state.range(0) != 0;
  for (auto _ : state) {
    zrtest::TempDir dir;
    double seconds = 0;
    if (bare) {
      const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (fd < 0 || inotify_add_watch(fd, dir.path().c_str(), ZrInotify::kWatchMask) < 0) {
        return state.SkipWithError("inotify");
      }
      bool complete = false;
      const WallClock::time_point start = WallClock::now();
      std::thread reader([&] { complete = bareReadCreations(fd, kBurstFiles); });
      createEmptyFiles(dir.path(), kBurstFiles);
      reader.join();
      seconds = secondsSince(start);
      ::close(fd);
      if (!complete) return state.SkipWithError("bare loop lost events");
    } else {
      Counter counter;
      ZrFsMonitorThread monitor(&counter, &counter);
      if (monitor.start(dir.wpath()) != ZR_FS_OK) return state.SkipWithError("start");
      const WallClock::time_point start = WallClock::now();
      createEmptyFiles(dir.path(), kBurstFiles);
      while (counter.events() < kBurstFiles && counter.rescans() == 0) std::this_thread::yield();
      seconds = secondsSince(start);
      monitor.stop();
      if (counter.rescans() != 0) return state.SkipWithError("monitor lost events");
    }
    recordRate(state, summary(), bare ? "bare_burst_100k" : "monitor_burst_100k", bare ? "" : "bare_burst_100k",
               kEventsPerSecond, kBurstFiles, seconds);
  }
}
BENCHMARK(BM_MonitorBurst)
    ->ArgName("bare")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- Watching a tree ----

// The tree is made once per process (made again it would dominate the
// run) and removed when the process ends.
const std::string& tree() {
  static zrtest::TempDir s_dir;
  static const std::string s_path = [] {
    for (const std::string& top : createFolders(s_dir.path(), "top-", kTreeTop)) {
      createFolders(top, "folder-", kTreePerTop);
    }
    return s_dir.path();
  }();
  return s_path;
}

struct BareTable {
  std::unordered_map<int, std::string> paths;
  size_t bytes() const {
    constexpr size_t kNodeBytes = sizeof(void*) + sizeof(int) + sizeof(std::string) + sizeof(size_t);
    constexpr size_t kInline = 15;
    size_t total = paths.bucket_count() * sizeof(void*);
    for (const auto& [wd, path] : paths) total += kNodeBytes + (path.capacity() > kInline ? path.capacity() + 1 : 0);
    return total;
  }
};

// Watch, then list, as the monitor does; relative paths as the table.
bool bareWatchTree(int fd, const std::string& root, BareTable& table) {
  std::vector<std::string> pending{std::string()};
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    const std::string full = relative.empty() ? root : root + "/" + relative;
    const int wd = inotify_add_watch(fd, full.c_str(), ZrInotify::kWatchMask);
    if (wd < 0) return false;
    table.paths.emplace(wd, relative);
    DIR* dir = ::opendir(full.c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_type != DT_DIR || entry->d_name[0] == '.') continue;
      pending.push_back(relative.empty() ? std::string(entry->d_name) : relative + "/" + entry->d_name);
    }
    ::closedir(dir);
  }
  return true;
}

void BM_MonitorWatchTree(benchmark::State& state) {
  ZrThreadTaskManager::getDefault()->start();
  const bool bare = state.range(0) != 0;
  if (ZrInotify::maxUserWatches() < kTreeFolders + 1000) return state.SkipWithError("max_user_watches too low");
  const std::string& root = tree();
  for (auto _ : state) {
    double seconds = 0;
    size_t bytes = 0;
    size_t watches = 0;
    if (bare) {
      const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      BareTable table;
      const WallClock::time_point start = WallClock::now();
      const bool complete = bareWatchTree(fd, root, table);
      seconds = secondsSince(start);
      bytes = table.bytes();
      watches = table.paths.size();
      ::close(fd);
      if (!complete) return state.SkipWithError("bare walk ran out of watches");
    } else {
      Counter counter;
      ZrFsMonitorThread monitor(&counter, &counter);
      const WallClock::time_point start = WallClock::now();
      if (monitor.start(zr::fromSystemPath(root)) != ZR_FS_OK) return state.SkipWithError("start");
      seconds = secondsSince(start);
      bytes = monitor.watchTableBytes();
      watches = monitor.watchCount();
      monitor.stop();
      if (monitor.watchLimitReached()) return state.SkipWithError("monitor ran out of watches");
    }
    if (watches != size_t(kTreeFolders) + 1) return state.SkipWithError("watched the wrong number of folders");
    recordRate(state, summary(), bare ? "bare_watch_100k" : "monitor_watch_100k", bare ? "" : "bare_watch_100k",
               kFoldersPerSecond, static_cast<double>(watches), seconds);
    state.counters[kBytes] = static_cast<double>(bytes);
    summary().record(bare ? "bare_watch_bytes" : "monitor_watch_bytes", kBytes, static_cast<double>(bytes),
                     bare ? "" : "bare_watch_bytes", 0);
  }
}
BENCHMARK(BM_MonitorWatchTree)
    ->ArgName("bare")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fsmonitor_bench
