// The scanner: its coalescing queue, what one folder's scan hands to the
// reconciliation and announces, the reconciliation requests run when the
// queue is empty, and a rescan after lost changes that finds every change.

#include "scan/zrfsscanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "audit/zrauditdump.h"
#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsfakediskprobe.h"
#include "engine/zrfsengineservices.h"
#include "engine/zrfsreconciliator.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformevents.h"
#include "fs/zrfilestat.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfscasepolicy.h"
#include "fspath/zrfslocalexclusionset.h"
#include "log/zrlog.h"
#include "mask/zrfsmask.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrobserved.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"
#include "watch/zrfsmonitoredvolume.h"
#include "watch/zrfswatchcontext.h"
#include "watch/zrfswatcher.h"

ZR_THREADED_SUITE(ZrFsScannerTest);

namespace zrfsscanner_test {
namespace {

using Lines = std::vector<std::wstring>;

// The engine as the scanner sees it. Every reconciliation call is a line
// with paths relative to the volume ("entry sync/a", "entry sync/sub/" for a
// folder, "entry sync/link@" for a symbolic link, "query", "disk <alias>");
// like the engine, it schedules the scan of each folder it is handed. It
// also keeps a small database (relative path -> size, -1 for a folder) and
// tells what a scan found changed against it.
class Engine : public ZrFsEngineServices, public ZrFsMask {
 public:
  void reconcileScannedEntry(const ZrFsFilePath& entry, const ZrFileStat& stat) {
    const std::wstring rel = entry.getRelativePath();
    const int64_t size = stat.isDirectory() ? -1 : stat.getFileSize();
    {
      ZrMutexLock lock(m_lock);
      const auto known = m_database.find(rel);
      if (known == m_database.end()) {
        m_changes.insert(L"add " + rel);
      } else if (known->second != size) {
        m_changes.insert(L"edit " + rel);
      }
      m_seen.insert(rel);
    }
    const std::wstring kind = stat.isSymbolicLink() ? L"@" : stat.isDirectory() ? L"/" : L"";
    record(L"entry " + rel + kind);
    if (clockStep.count() != 0) clock->advance(clockStep);
    observed.waitFor([&] { return !gated || gateOpen; });
    if (stat.isDirectory() && scanner != nullptr) scanner->scheduleScan(entry);
  }
  void record(const std::wstring& line) {
    observed.update([&] { m_lines.push_back(line); });
  }

  // ZrFsEngineServices.
  ZrFsStatus getExtendedFileInfo(const ZrFsFilePath&, ZrFsInfo&) override { return ZR_FS_OK; }
  std::unique_ptr<ZrFsInfo> getFsInfo(const ZrFsFilePath&) override { return nullptr; }
  bool canOpenEntry(const std::wstring& fullPath) override { return m_locked.count(fullPath) == 0; }
  void getNestedRoots(const ZrFsFilePath& path, std::vector<ZrFsFilePath>& roots) override {
    for (const ZrFsFilePath& root : m_nestedRoots) {
      if (path.isPathPrefixOf(root)) roots.push_back(root);
    }
  }

  // ZrFsMask: the folders excluded below the first scanned one.
  std::unique_ptr<ZrFsLocalExclusionSet> getLocalExclusionSet(const ZrFsFilePath& path) override {
    if (m_excluded.empty()) return nullptr;
    auto set = std::make_unique<ZrFsLocalExclusionSet>(path);
    for (const std::wstring& entry : m_excluded) set->insert(entry);
    return set;
  }
  bool excludePath(const ZrFsFilePath&) override { return false; }
  std::unordered_set<std::wstring> getQueuedEventPaths(const ZrFsFilePath&, const std::wstring& folderText) override {
    std::unordered_set<std::wstring> below;
    for (const std::wstring& path : m_queued) {
      if (path.compare(0, folderText.size() + 1, folderText + L"/") == 0) below.insert(path);
    }
    return below;
  }

  void lock(const std::wstring& fullPath) { m_locked.insert(fullPath); }
  // A change of fullPath waits in the watcher's queue.
  void queue(const std::wstring& fullPath) { m_queued.insert(fullPath); }
  void exclude(const std::wstring& relative) { m_excluded.push_back(relative); }
  void nestRoot(const ZrFsFilePath& root) { m_nestedRoots.push_back(root); }
  void know(const std::wstring& rel, int64_t size) {
    ZrMutexLock lock(m_lock);
    m_database[rel] = size;
  }
  // What the scans found changed: adds and edits as seen, deletes for the
  // records whose item no scan met.
  std::set<std::wstring> changes() {
    ZrMutexLock lock(m_lock);
    std::set<std::wstring> changes = m_changes;
    for (const auto& [rel, size] : m_database) {
      if (m_seen.count(rel) == 0) changes.insert(L"delete " + rel);
    }
    return changes;
  }
  // Waits for count lines and takes every line there is.
  Lines take(size_t count) {
    EXPECT_TRUE(observed.waitFor([&] { return m_lines.size() >= count; })) << "calls: " << m_lines.size();
    Lines lines;
    observed.update([&] { lines.swap(m_lines); });
    return lines;
  }
  // Makes each scanned entry wait until the gate opens.
  void closeGate() {
    observed.update([&] {
      gated = true;
      gateOpen = false;
    });
  }
  void openGate() {
    observed.update([&] { gateOpen = true; });
  }

  zrtest::Observed observed;
  ZrFsScanner* scanner = nullptr;
  ZrManualClock* clock = nullptr;
  std::chrono::milliseconds clockStep{0};

 private:
  bool gated = false;
  bool gateOpen = false;
  Lines m_lines;
  std::set<std::wstring> m_locked;
  std::set<std::wstring> m_queued;
  std::vector<std::wstring> m_excluded;
  std::vector<ZrFsFilePath> m_nestedRoots;
  ZrMutex m_lock;
  std::map<std::wstring, int64_t> m_database ZR_GUARDED_BY(m_lock);
  std::set<std::wstring> m_changes ZR_GUARDED_BY(m_lock);
  std::set<std::wstring> m_seen ZR_GUARDED_BY(m_lock);
};

// The scanner's own reconciliator: hands every call to the test's engine.
class Reconciliator : public ZrFsReconciliator {
 public:
  explicit Reconciliator(Engine& engine) : m_engine(engine) {}
  void reconcileScannedEntry(const ZrFsFilePath& entry, const ZrFileStat& stat) override {
    m_engine.reconcileScannedEntry(entry, stat);
  }
  void queryUnreconciledFiles() override { m_engine.record(L"query"); }
  void reconcileMountedDisk(const ZrFsFilePath& volumeRoot) override {
    m_engine.record(L"disk " + std::to_wstring(volumeRoot.getAlias()));
  }

 private:
  Engine& m_engine;
};

// The scanner's events in the order posted: "scan <name>" for "fs_scan",
// "start <rel>" and "end <rel>" for a folder's scan.
class ScanEvents : public ZrPlatformEventListener {
 public:
  explicit ScanEvents(std::wstring root) : m_prefix(std::move(root) + L"/") { startListening(); }
  ~ScanEvents() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override {
    return dynamic_cast<ZrFileSystemScanEvent*>(event) != nullptr ||
           dynamic_cast<ZrFolderScannedEvent*>(event) != nullptr;
  }
  void handle(ZrPlatformEvent* event) override {
    std::wstring line;
    if (auto* scan = dynamic_cast<ZrFileSystemScanEvent*>(event)) {
      line = L"scan " + scan->m_text;
    } else {
      auto* folder = static_cast<ZrFolderScannedEvent*>(event);
      std::wstring rel = folder->m_text;
      if (rel.compare(0, m_prefix.size(), m_prefix) == 0) rel.erase(0, m_prefix.size());
      line = (folder->m_value == 0 ? L"start " : L"end ") + rel;
    }
    observed.update([&] { m_lines.push_back(line); });
  }
  // The folder events alone, once count have come.
  Lines folders(size_t count) {
    Lines lines;
    EXPECT_TRUE(observed.waitFor([&] {
      lines.clear();
      for (const std::wstring& line : m_lines) {
        if (line.compare(0, 5, L"scan ") != 0) lines.push_back(line);
      }
      return lines.size() >= count;
    })) << "folder events: "
        << lines.size();
    return lines;
  }
  // The "fs_scan" texts, once count have come.
  Lines statuses(size_t count) {
    Lines lines;
    EXPECT_TRUE(observed.waitFor([&] {
      lines.clear();
      for (const std::wstring& line : m_lines) {
        if (line.compare(0, 5, L"scan ") == 0) lines.push_back(line.substr(5));
      }
      return lines.size() >= count;
    })) << "statuses: "
        << lines.size();
    return lines;
  }

  zrtest::Observed observed;

 private:
  const std::wstring m_prefix;
  Lines m_lines;
};

class ZrFsScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZrThreadTaskManager::getDefault()->start();
    ZrFsCasePolicy::resetForTesting();
    m_disks.onMount(m_root, L"VOL");
    m_pool.setNumThreads(1);
    m_pool.start();
    m_engine.clock = &m_clock;
  }
  void TearDown() override {
    m_scanner.reset();
    m_pool.stop();
    ZrFsCasePolicy::resetForTesting();
  }

  ZrFsScanner& scanner() {
    if (!m_scanner) {
      m_scanner =
          std::make_unique<ZrFsScanner>(std::make_unique<Reconciliator>(m_engine), &m_engine, &m_pool, &m_disks);
      m_scanner->setMask(&m_engine);
      m_engine.scanner = m_scanner.get();
    }
    return *m_scanner;
  }
  ZrFsFilePath path(const std::wstring& rel) { return ZrFsFilePath(full(rel), &m_disks); }
  std::wstring full(const std::wstring& rel) const { return rel.empty() ? m_root : m_root + L"/" + rel; }
  std::wstring key(const std::wstring& rel) { return path(rel).getVirtualPath(&m_disks); }
  void makeFolder(const std::string& rel) { ASSERT_EQ(::mkdir(m_dir.path(rel).c_str(), 0700), 0) << rel; }
  void makeFile(const std::string& rel, const std::string& data = std::string()) {
    const int fd = ::open(m_dir.path(rel).c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << rel;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  // Waits until nothing is due and no scan is going.
  void waitIdle() {
    EXPECT_TRUE(m_engine.observed.waitUntil([&] { return !scanner().isScanning(); }));
  }

  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_useClock{m_clock};
  zrtest::TempDir m_dir;
  const std::wstring m_root = m_dir.wpath();
  zrtest::FakeDiskProbe m_probe;
  ZrFsDiskManager m_disks{m_probe};
  ZrThreadTaskManager m_pool{L"fs"};
  Engine m_engine;
  ScanEvents m_events{m_root};
  std::unique_ptr<ZrFsScanner> m_scanner;
};

// A due folder covers everything below it; scheduling an ancestor drops the
// due folders below it, whose listed entries are then skipped; cancelling
// takes a folder and everything due below it.
TEST_F(ZrFsScannerTest, TheQueueCoalescesAncestorsAndDescendants) {
  makeFolder("work");
  makeFolder("work/a");
  zrtest::LogCapture log(zrGetLogger(L"fs.scanner.queue"), ZR_LOG_DEBUG1);
  ZrFsScanner& s = scanner();

  s.scheduleScan(path(L"work"));
  s.scheduleScan(path(L"work/a"));
  s.scheduleScan(path(L"work"));
  const Lines discarded = log.messages();
  EXPECT_EQ(zrtest::countLinesContaining(discarded, L"pushed \"" + key(L"work") + L"\" (count: 1)"), 1u);
  EXPECT_EQ(zrtest::countLinesContaining(
                discarded, L"discarded \"" + key(L"work/a") + L"\" because of ancestor \"" + key(L"work") + L"\""),
            1u);
  EXPECT_EQ(zrtest::countLinesContaining(
                discarded, L"discarded \"" + key(L"work") + L"\" because of ancestor \"" + key(L"work") + L"\""),
            1u);

  s.cancelScan(path(L"work"));
  s.scheduleScan(path(L"work/a"));
  s.scheduleScan(path(L"work/b"));
  EXPECT_TRUE(s.isScanScheduled(path(L"work")));
  EXPECT_FALSE(s.isQueued(path(L"work")));
  EXPECT_FALSE(s.isScanScheduled(path(L"works")));
  EXPECT_FALSE(s.isScanScheduled(path(L"wor")));
  log.clear();
  s.cancelScan(path(L"other"));
  s.cancelScan(path(L"work"));
  EXPECT_EQ(log.messages(), (Lines{L"pruned \"" + key(L"other") + L"\" did not remove descendants",
                                   L"pruned \"" + key(L"work") + L"\" did remove descendants"}));
  EXPECT_FALSE(s.isScanScheduled(path(L"work")));

  // work/a is listed before work but is no longer due when it comes up.
  s.scheduleScan(path(L"work/a"));
  s.scheduleScan(path(L"work"));
  EXPECT_FALSE(s.isQueued(path(L"work/a")));
  EXPECT_TRUE(s.isQueued(path(L"work")));

  // The audit shows the due folders and every listed entry.
  const std::string file = m_dir.path("audit.xml");
  {
    ZrAuditDump dump;
    ASSERT_TRUE(dump.open(zr::fromSystemPath(file)));
    s.dump(dump);
  }
  const std::string text = zrtest::readFile(file);
  const std::string listed = zr::toSystemPath(path(L"work").getDisplayText());
  for (const std::string& expected : {std::string("running=\"0\""), std::string("<scanqueue count=\"6\""),
                                      "<dir path=\"" + zr::toSystemPath(key(L"work")) + "\" />",
                                      "<dir path=\"" + listed + "/a\" />", "<dir path=\"" + listed + "\" />"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }

  // work/a's listed entry is skipped: it is scanned once, when the
  // reconciliation of work schedules it again, as the engine does.
  s.start();
  EXPECT_EQ(m_events.folders(4), (Lines{L"start work", L"end work", L"start work/a", L"end work/a"}));
}

// The sequence numbers go round without ever using 0, the trie's "no
// value": a folder pushed right after the wrap is due and scanned.
TEST_F(ZrFsScannerTest, SequenceNumbersWrapPastZero) {
  makeFolder("late");
  ZrFsScanner& s = scanner();
  for (int i = 0; i < 65535; ++i) {
    s.scheduleScan(path(L"early"));
    s.cancelScan(path(L"early"));
  }
  zrtest::LogCapture log(zrGetLogger(L"fs.scanner.queue"), ZR_LOG_DEBUG1);
  s.scheduleScan(path(L"late"));
  EXPECT_TRUE(zrtest::anyLineContains(log.messages(), L"\" (count: 1)"));
  EXPECT_TRUE(s.isQueued(path(L"late")));
  s.start();
  EXPECT_EQ(m_events.folders(2), (Lines{L"start late", L"end late"}));
}

// One folder's entries: names masked out, excluded files and folders
// (the synced roots inside an excluded folder are scanned on their own) and
// entries that cannot be opened stay away from the reconciliation; a
// symbolic link is handed as itself and never listed through.
TEST_F(ZrFsScannerTest, AScanHandsOnWhatMaySync) {
  makeFolder("sync");
  makeFile("sync/a.txt", "abc");
  makeFile("sync/desktop.ini");
  makeFile("sync/mail.pst");
  makeFolder("sync/sub");
  makeFile("sync/sub/inner");
  makeFile("sync/nofile");
  makeFolder("sync/skip");
  makeFile("sync/skip/hidden");
  makeFolder("sync/skip/root");
  makeFile("sync/skip/root/x");
  makeFile("sync/locked");
  // Changes still queued in the watcher: those entries are left to them.
  makeFile("sync/queued");
  makeFile("sync/sub/queued");
  m_engine.queue(full(L"sync/queued"));
  m_engine.queue(full(L"sync/sub/queued"));
  ASSERT_EQ(::symlink("sub", m_dir.path("sync/link").c_str()), 0);
  m_engine.exclude(L"nofile");
  m_engine.exclude(L"skip");
  m_engine.nestRoot(path(L"sync/skip/root"));
  m_engine.lock(full(L"sync/locked"));
  zrtest::LogCapture masked(zrGetLogger(L"fs.watcher"), ZR_LOG_DEBUG2);
  zrtest::LogCapture scans(zrGetLogger(L"fs.scanner"), ZR_LOG_INFO);

  scanner().start();
  scanner().scheduleScan(path(L"sync"));
  Lines entries = m_engine.take(5);
  waitIdle();
  const Lines more = m_engine.take(0);
  entries.insert(entries.end(), more.begin(), more.end());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (Lines{L"entry sync/a.txt", L"entry sync/link@", L"entry sync/skip/root/x", L"entry sync/sub/",
                            L"entry sync/sub/inner"}));

  const Lines maskedLines = masked.messages();
  EXPECT_TRUE(
      zrtest::anyLineContains(maskedLines, L"excluding \"" + full(L"sync/desktop.ini") + L"\" excluded_filename"));
  EXPECT_TRUE(
      zrtest::anyLineContains(maskedLines, L"excluding \"" + full(L"sync/mail.pst") + L"\" excluded_extension"));
  EXPECT_TRUE(zrtest::anyLineContains(scans.messages(), L"excluding file \"" + full(L"sync/nofile") + L"\""));

  Lines folders = m_events.folders(6);
  ASSERT_EQ(folders.size(), 6u);
  EXPECT_EQ(folders[0], L"start sync");
  EXPECT_EQ(folders[1], L"end sync");
  std::sort(folders.begin() + 2, folders.end());
  EXPECT_EQ(Lines(folders.begin() + 2, folders.end()),
            (Lines{L"end sync/skip/root", L"end sync/sub", L"start sync/skip/root", L"start sync/sub"}));
}

// A stop ends the scan going on: the folder being scanned hands on no more
// of its entries, and what was queued does not run.
TEST_F(ZrFsScannerTest, AStopEndsTheScanGoingOn) {
  makeFolder("sync");
  makeFolder("later");
  for (const char* name : {"sync/a", "sync/b", "sync/c", "later/d"}) makeFile(name);
  m_engine.closeGate();
  scanner().start();
  scanner().scheduleScan(path(L"sync"));
  scanner().scheduleScan(path(L"later"));
  const Lines first = m_engine.take(1);
  scanner().stop();
  m_engine.openGate();
  waitIdle();
  EXPECT_EQ(first.size(), 1u);
  EXPECT_TRUE(m_engine.take(0).empty());
}

// "fs_scan" names the folder being scanned at most every 256 ms, and is
// empty once the scanner is idle; a folder gone before its turn is dropped
// without folder events.
TEST_F(ZrFsScannerTest, ProgressIsPostedAtMostEvery256Ms) {
  makeFolder("sync");
  makeFolder("sync/sub");
  makeFile("sync/sub/inner");
  makeFolder("gone");
  m_engine.clockStep = std::chrono::milliseconds(300);
  ZrFsScanner& s = scanner();
  s.scheduleScan(path(L"gone"));
  s.scheduleScan(path(L"sync"));
  ASSERT_EQ(::rmdir(m_dir.path("gone").c_str()), 0);
  m_clock.advance(std::chrono::milliseconds(ZrFsScanner::kStatusInterval));
  s.start();
  EXPECT_EQ(m_engine.take(2), (Lines{L"entry sync/sub/", L"entry sync/sub/inner"}));
  waitIdle();
  // Queued before the start (no folder yet); at the start 256 ms later;
  // not for "gone", "sync" and "sync/sub" as their scans begin (no time has
  // passed); while "sync" is scanned, once its entry took 300 ms; idle.
  EXPECT_EQ(m_events.statuses(4), (Lines{L"", L"", L"sync", L""}));
  EXPECT_EQ(m_events.folders(4), (Lines{L"start sync", L"end sync", L"start sync/sub", L"end sync/sub"}));
}

// A folder made a symbolic link between its scheduling and its turn is not
// listed through: what the link points at (here a folder outside the synced
// tree) would reach the engine as the folder's own entries.
TEST_F(ZrFsScannerTest, AFolderTurnedIntoALinkIsNotListedThrough) {
  makeFolder("outside");
  makeFile("outside/private.txt");
  makeFolder("sync");
  makeFolder("sync/d");
  makeFolder("sync/e");
  makeFile("sync/e/f");
  ZrFsScanner& s = scanner();
  s.scheduleScan(path(L"sync/d"));
  s.scheduleScan(path(L"sync/e"));
  ASSERT_EQ(::rmdir(m_dir.path("sync/d").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", m_dir.path("sync/d").c_str()), 0);
  s.start();
  Lines entries = m_engine.take(1);
  waitIdle();
  const Lines more = m_engine.take(0);
  entries.insert(entries.end(), more.begin(), more.end());
  EXPECT_EQ(entries, Lines{L"entry sync/e/f"});
  EXPECT_EQ(m_events.folders(2), (Lines{L"start sync/e", L"end sync/e"}));
}

// A folder excluded (or its root stopped) while its parent is scanned: the
// parent's scan took its exclusions before, so neither it nor its
// reconciliation may bring the folder in; only the synced roots inside it
// are scanned. Without that, the excluded folder's files are synced.
TEST_F(ZrFsScannerTest, AFolderCancelledDuringItsParentsScanStaysOut) {
  makeFolder("sync");
  makeFile("sync/a");
  makeFolder("sync/e");
  makeFile("sync/e/x");
  makeFolder("sync/e/root");
  makeFile("sync/e/root/r");
  m_engine.nestRoot(path(L"sync/e/root"));
  m_engine.closeGate();
  scanner().start();
  scanner().scheduleScan(path(L"sync"));
  // The first entry of "sync" (either of them) waits at the gate.
  Lines entries = m_engine.take(1);
  scanner().cancelScan(path(L"sync/e"));
  m_engine.openGate();
  waitIdle();
  const Lines more = m_engine.take(0);
  entries.insert(entries.end(), more.begin(), more.end());
  // "sync/e" itself was handed on when it came first, before the cancel.
  entries.erase(std::remove(entries.begin(), entries.end(), L"entry sync/e/"), entries.end());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (Lines{L"entry sync/a", L"entry sync/e/root/r"}));
}

// Requests wait until nothing is due; a query for unreconciled files
// supersedes the mounted disks queued with it; equal requests are one.
TEST_F(ZrFsScannerTest, ReconcileRequestsRunWhenTheQueueIsEmpty) {
  makeFolder("sync");
  makeFile("sync/a");
  ZrFsScanner& s = scanner();
  const ZrFsFilePath disk = path(L"");
  s.requestMountedDiskReconcile(disk);  // not running: refused
  s.requestUnreconciledQuery();
  s.requestUnreconciledQuery();
  s.start();
  EXPECT_EQ(m_engine.take(1), Lines{L"query"});

  // Queued while a scan holds the queue.
  const auto whileScanning = [&](const std::vector<int>& requests) {
    m_engine.closeGate();
    s.scheduleScan(path(L"sync"));
    EXPECT_EQ(m_engine.take(1), Lines{L"entry sync/a"});
    for (int request : requests) {
      if (request == 0) {
        s.requestUnreconciledQuery();
      } else {
        ZrFsFilePath other(request, L"");
        s.requestMountedDiskReconcile(other);
      }
    }
    m_engine.openGate();
  };
  whileScanning({2, 3, 0, 2});
  EXPECT_EQ(m_engine.take(1), Lines{L"query"});
  whileScanning({2, 3, 2});
  EXPECT_EQ(m_engine.take(2), (Lines{L"disk 2", L"disk 3"}));
  waitIdle();
  EXPECT_TRUE(m_engine.take(0).empty());
}

// Changes made while nothing watched (a full kernel queue, a monitor
// stopped): the monitor's rescan request of its root scans the tree, and
// the engine sees every add, edit and delete.
TEST_F(ZrFsScannerTest, ARescanAfterLostChangesFindsEveryChange) {
  makeFolder("sync");
  makeFile("sync/keep", "k");
  makeFile("sync/edited", "e");
  makeFile("sync/gone", "g");
  makeFolder("sync/dir");
  makeFile("sync/dir/inner", "i");
  for (const auto& [rel, size] : std::map<std::wstring, int64_t>{
           {L"sync/keep", 1}, {L"sync/edited", 1}, {L"sync/gone", 1}, {L"sync/dir", -1}, {L"sync/dir/inner", 1}}) {
    m_engine.know(rel, size);
  }
  scanner().start();
  ZrFsWatchContext context{nullptr, &m_engine, &scanner(), &m_pool, &m_disks};
  ZrFsWatcher watcher(context);
  ASSERT_EQ(watcher.addSyncedFolder(path(L"sync"), {}), ZR_FS_OK);
  scanner().setMask(&watcher);
  const std::shared_ptr<ZrFsMonitoredVolume> volume = watcher.findVolume(path(L"sync"), false);
  ASSERT_TRUE(volume);

  // While no monitor runs.
  makeFile("sync/edited", "edited");
  ASSERT_EQ(::unlink(m_dir.path("sync/gone").c_str()), 0);
  makeFile("sync/new", "n");
  makeFolder("sync/newdir");
  makeFile("sync/newdir/f", "f");
  ASSERT_EQ(::unlink(m_dir.path("sync/dir/inner").c_str()), 0);

  volume->requestRescan(path(L"sync"));
  m_engine.take(6);
  waitIdle();
  EXPECT_EQ(m_engine.changes(),
            (std::set<std::wstring>{L"add sync/new", L"add sync/newdir", L"add sync/newdir/f", L"edit sync/edited",
                                    L"delete sync/gone", L"delete sync/dir/inner"}));
  scanner().setMask(nullptr);
}

}  // namespace
}  // namespace zrfsscanner_test
