// The watcher and its monitored volumes: the name test, the application
// data areas and the expected events that a volume applies before queuing,
// the routing of consolidated events into the engine, the volumes of the
// synced roots, and one run from the disk to the engine.

#include "watch/zrfswatcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "consolidator/zrfseventconsolidator.h"
#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsfakediskprobe.h"
#include "engine/zrfsengineservices.h"
#include "engine/zrfsscanscheduler.h"
#include "engine/zrfswatcherlistener.h"
#include "fs/zrfilestat.h"
#include "fsevent/zrfsevent.h"
#include "fsinfo/zrfsinfo.h"
#include "fsmonitor/zrfsmonitorthread.h"
#include "fspath/zrfscasepolicy.h"
#include "log/zrlog.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrobserved.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "util/zrclock.h"
#include "watch/zrfseventfilter.h"
#include "watch/zrfsexpectedevents.h"
#include "watch/zrfsmonitoredvolume.h"

ZR_THREADED_SUITE(ZrFsWatcherTest);

namespace zrfswatcher_test {
namespace {

using Lines = std::vector<std::wstring>;

// The engine as the watcher sees it: every call recorded as a line with
// paths relative to the volume ("add sync/a", "move sync/a sync/b +record"),
// file information read from the disk, records that the test sets.
class RecordingEngine : public ZrFsWatcherListener, public ZrFsEngineServices, public ZrFsScanScheduler {
 public:
  explicit RecordingEngine(std::wstring root) : m_root(std::move(root)) {}

  void add(const ZrFsFilePath& dst, const ZrFsInfo&, const ZrFsInfo* record) override {
    record_(L"add " + rel(dst), record);
  }
  void remove(const ZrFsFilePath& src, const ZrFsInfo* record) override { record_(L"delete " + rel(src), record); }
  void move(const ZrFsFilePath& src, const ZrFsFilePath& dst, const ZrFsInfo&, const ZrFsInfo* record) override {
    record_(L"move " + rel(src) + L" " + rel(dst), record);
  }
  void edit(const ZrFsFilePath& dst, const ZrFsInfo&, const ZrFsInfo* record) override {
    record_(L"edit " + rel(dst), record);
  }
  void attributes(const ZrFsFilePath& dst, const ZrFsInfo&, const ZrFsAttributeSet&, const ZrFsInfo* record) override {
    record_(L"attributes " + rel(dst), record);
  }

  ZrFsStatus getExtendedFileInfo(const ZrFsFilePath& path, ZrFsInfo& info) override {
    std::wstring full = path.getPath(m_disks);
    {
      ZrMutexLock lock(m_lock);
      if (m_status.count(full) != 0) return m_status[full];
    }
    ZrFileStat stat;
    if (ZrFileStat::stat(stat, full) != 0) return ZR_FS_NOT_FOUND;
    info.setPath(path);
    info.setAttributes(stat.isDirectory() ? ZrFsInfo::kAttributeDirectory : 0x80);
    info.setFsId(stat.getFileIndex());
    info.setFsDev(stat.getDevice());
    info.setCreationTimeOf(stat);
    return ZR_FS_OK;
  }
  std::unique_ptr<ZrFsInfo> getFsInfo(const ZrFsFilePath& path) override {
    ZrMutexLock lock(m_lock);
    const auto found = m_records.find(rel(path));
    if (found == m_records.end()) return nullptr;
    auto record = std::make_unique<ZrFsInfo>(found->second);
    record->setPath(path);
    return record;
  }
  bool canOpenEntry(const std::wstring&) override { return true; }
  void getNestedRoots(const ZrFsFilePath&, std::vector<ZrFsFilePath>&) override {}

  void scheduleScan(const ZrFsFilePath& path) override { record_(L"scan " + rel(path), nullptr); }
  void cancelScan(const ZrFsFilePath&) override {}

  void setDisks(ZrFsDiskManager* disks) { m_disks = disks; }
  // A record of the path; with an item's file information, one that names
  // that item.
  void setRecord(const std::wstring& relative, const ZrFsInfo& item = ZrFsInfo()) {
    ZrMutexLock lock(m_lock);
    m_records[relative] = item;
  }
  void setStatus(const std::wstring& full, ZrFsStatus status) {
    ZrMutexLock lock(m_lock);
    m_status[full] = status;
  }
  Lines take(size_t count) {
    EXPECT_TRUE(observed.waitFor([&] { return m_lines.size() >= count; })) << "calls: " << m_lines.size();
    Lines lines;
    observed.update([&] { lines.swap(m_lines); });
    return lines;
  }
  // Like take, calling advance at every look until the calls are in: an
  // event merged with a later one (a new file's data read apart from its
  // add) waits its delay again from the later one's time.
  Lines takeAdvancing(size_t count, const std::function<void()>& advance) {
    EXPECT_TRUE(zrtest::waitUntil([&] {
      size_t calls = 0;
      observed.update([&] { calls = m_lines.size(); });
      if (calls >= count) return true;
      advance();
      return false;
    }));
    return take(count);
  }

  zrtest::Observed observed;

 private:
  std::wstring rel(const ZrFsFilePath& path) { return path.getRelativePath(); }
  void record_(const std::wstring& line, const ZrFsInfo* record) {
    const std::wstring text = record != nullptr ? line + L" +record" : line;
    observed.update([&] { m_lines.push_back(text); });
  }

  const std::wstring m_root;
  ZrFsDiskManager* m_disks = nullptr;
  ZrMutex m_lock;
  std::map<std::wstring, ZrFsInfo> m_records ZR_GUARDED_BY(m_lock);
  std::map<std::wstring, ZrFsStatus> m_status ZR_GUARDED_BY(m_lock);
  Lines m_lines;
};

class ZrFsWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZrThreadTaskManager::getDefault()->start();
    ZrFsCasePolicy::resetForTesting();
    m_disks.onMount(m_root, L"VOL");
    m_engine.setDisks(&m_disks);
    m_pool.setNumThreads(1);
    m_pool.start();
    ::mkdir(m_dir.path("sync").c_str(), 0700);
    m_context = ZrFsWatchContext{&m_engine, &m_engine, &m_engine, &m_pool, &m_disks};
    m_watcher = std::make_unique<ZrFsWatcher>(m_context);
    ASSERT_EQ(m_watcher->addSyncedFolder(path(L"sync"), {L"skip"}), ZR_FS_OK);
    m_volume = m_watcher->findVolume(path(L"sync"), false);
    ASSERT_TRUE(m_volume);
  }
  void TearDown() override {
    m_volume.reset();
    m_watcher.reset();
    m_pool.stop();
    ZrFsMonitoredVolume::setAppDataAreas(L"", L"");
    ZrFsCasePolicy::resetForTesting();
  }

  ZrFsFilePath path(const std::wstring& rel) { return ZrFsFilePath(full(rel), &m_disks); }
  std::wstring full(const std::wstring& rel) const { return rel.empty() ? m_root : m_root + L"/" + rel; }
  // A raw event of the volume's monitor (paths relative to the volume).
  void raw(uint8_t flags, const std::wstring& src, const std::wstring& dst) {
    m_volume->handleFsEvent(new ZrFsEvent(flags, src, dst));
  }
  // What the volume queued, relative to the volume; the queue is emptied.
  Lines queued() {
    Lines lines;
    for (std::wstring line : m_volume->getConsolidator().queuedEvents()) {
      const std::wstring prefix = m_root + L"/";
      for (size_t at; (at = line.find(prefix)) != std::wstring::npos;) line.erase(at, prefix.size());
      lines.push_back(line);
    }
    return lines;
  }
  void makeFile(const std::string& rel) {
    const int fd = ::open(m_dir.path(rel).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }

  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_useClock{m_clock};
  zrtest::TempDir m_dir;
  const std::wstring m_root = m_dir.wpath();
  zrtest::FakeDiskProbe m_probe;
  ZrFsDiskManager m_disks{m_probe};
  RecordingEngine m_engine{m_root};
  ZrThreadTaskManager m_pool{L"fs"};
  ZrFsWatchContext m_context;
  std::unique_ptr<ZrFsWatcher> m_watcher;
  std::shared_ptr<ZrFsMonitoredVolume> m_volume;
};

constexpr uint8_t kAdd = ZrFsEvent::kAdd;
constexpr uint8_t kAddData = ZrFsEvent::kAdd | ZrFsEvent::kData;
constexpr uint8_t kEditData = ZrFsEvent::kEdit | ZrFsEvent::kData;
constexpr uint8_t kDelete = ZrFsEvent::kDelete;
constexpr uint8_t kMove = ZrFsEvent::kMove;

// Masked-out names, the data folder outside its areas and excluded folders
// never reach the queue; a move loses only the side that may not pass.
TEST_F(ZrFsWatcherTest, AVolumeQueuesOnlyWhatMayReachTheEngine) {
  ZrFsMonitoredVolume::setAppDataAreas(L"sync/app/mon", L"sync/app/cache");
  const struct {
    const char* name;
    bool appdata;
    uint8_t flags;
    const wchar_t* src;
    const wchar_t* dst;
    Lines queue;
  } cases[] = {
      {"a plain add", false, kAdd, L"", L"sync/a", {L"add \"sync/a\""}},
      {"a masked-out name", false, kAdd, L"", L"sync/thumbs.db", {}},
      {"a move from a masked-out name", false, kMove, L"sync/thumbs.db", L"sync/a", {L"add \"sync/a\""}},
      {"a move to a masked-out name", false, kMove, L"sync/a", L"sync/desktop.ini", {L"delete \"sync/a\""}},
      {"an excluded folder", false, kAdd, L"", L"sync/skip/x", {}},
      {"outside every root", false, kAdd, L"", L"other/x", {}},
      {"the data folder outside its areas", true, kAdd, L"", L"sync/app/x", {}},
      {"inside the first area", true, kAdd, L"", L"sync/app/mon/x", {L"add \"sync/app/mon/x\""}},
      {"inside the second area", true, kAdd, L"", L"sync/app/cache/x", {L"add \"sync/app/cache/x\""}},
      {"the areas play no part elsewhere", false, kAdd, L"", L"sync/app/x", {L"add \"sync/app/x\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_volume->setAppData(c.appdata);
    raw(c.flags, c.src, c.dst);
    EXPECT_EQ(queued(), c.queue);
    m_watcher->removeSyncedFolder(path(L"sync"));
    m_volume.reset();
    ASSERT_EQ(m_watcher->addSyncedFolder(path(L"sync"), {L"skip"}), ZR_FS_OK);
    m_volume = m_watcher->findVolume(path(L"sync"), false);
  }
}

// A scan asks which entries of a folder have changes still queued: the
// sources and destinations below it, not those of a name it prefixes.
TEST_F(ZrFsWatcherTest, TheQueueTellsWhichEntriesOfAFolderWait) {
  raw(kMove, L"sync/d/a", L"sync/d/b");
  raw(kAdd, L"", L"sync/d/sub/c");
  raw(kAdd, L"", L"sync/dx");
  raw(kDelete, L"sync/e", L"");
  EXPECT_EQ(m_watcher->getQueuedEventPaths(path(L"sync/d"), full(L"sync/d")),
            (std::unordered_set<std::wstring>{full(L"sync/d/a"), full(L"sync/d/b"), full(L"sync/d/sub/c")}));
  EXPECT_TRUE(m_watcher->getQueuedEventPaths(path(L"sync/none"), full(L"sync/none")).empty());
}

// A scan may hand a new file to the engine before the watcher's add of it
// is queued: a later move or delete of it then still reaches the engine,
// since the engine holds its record. Without one the add and the move or
// delete stay merged.
TEST_F(ZrFsWatcherTest, AMoveOrDeleteOfAFileTheEngineKnowsOutlivesItsQueuedAdd) {
  m_engine.setRecord(L"sync/scanned");
  raw(kAdd, L"", L"sync/scanned");
  raw(kMove, L"sync/scanned", L"sync/renamed");
  raw(kAdd, L"", L"sync/unknown");
  raw(kMove, L"sync/unknown", L"sync/unknown-renamed");
  EXPECT_EQ(queued(), (Lines{L"move \"sync/scanned\" \"sync/renamed\"", L"add \"sync/unknown-renamed\""}));
}

// A root renamed or deleted on disk stops the scans at its old place; its
// own event still reaches the engine whole, however much time the monitor
// took to hand it on.
TEST_F(ZrFsWatcherTest, ARootMovedOrDeletedOnDiskReachesTheEngine) {
  ::mkdir(m_dir.path("other").c_str(), 0700);
  ASSERT_EQ(m_watcher->addSyncedFolder(path(L"other"), {}), ZR_FS_OK);
  ASSERT_EQ(::rename(m_dir.path("sync").c_str(), m_dir.path("renamed").c_str()), 0);
  ASSERT_EQ(::rmdir(m_dir.path("other").c_str()), 0);
  for (ZrFsEvent* event : {new ZrFsEvent(kMove, L"sync", L"renamed"), new ZrFsEvent(kDelete, L"other", L"")}) {
    m_clock.advance(std::chrono::milliseconds(1));  // made before the volume takes it
    m_volume->handleFsEvent(event);
  }
  const Lines calls = m_engine.takeAdvancing(
      3, [&] { m_clock.advance(std::chrono::milliseconds(ZrFsEventConsolidator::kMaxThreshold + 1)); });
  EXPECT_EQ(calls, (Lines{L"move sync renamed", L"edit renamed", L"delete other"}));
}

// A folder moved away and back before the watcher read the move: the move
// finds nothing at its destination and is dropped, the records staying
// where the folder is again, and a change made in it meanwhile, queued
// under the name it had then, follows it back. A folder made anew at the
// old place (the record names another) leaves the change where it was.
TEST_F(ZrFsWatcherTest, AChangeInAFolderMovedAwayAndBackFollowsItBack) {
  for (const bool sameFolder : {true, false}) {
    SCOPED_TRACE(sameFolder ? "the folder back" : "another folder there");
    const std::wstring d = sameFolder ? L"sync/d" : L"sync/n";
    const std::wstring e = sameFolder ? L"sync/e" : L"sync/f";
    ::mkdir(m_dir.path(zr::toNarrow(d)).c_str(), 0700);
    makeFile(zr::toNarrow(d + L"/x"));
    ZrFsInfo folder;
    ASSERT_EQ(m_engine.getExtendedFileInfo(path(d), folder), ZR_FS_OK);
    if (!sameFolder) folder.setFsId(folder.getFsId() + 1000);
    m_engine.setRecord(d, folder);
    m_engine.setRecord(d + L"/x");
    for (ZrFsEvent* event : {new ZrFsEvent(kMove, d, e), new ZrFsEvent(kEditData, L"", e + L"/x"),
                             new ZrFsEvent(kMove, e, d), new ZrFsEvent(kAdd, L"", L"sync/last")}) {
      m_clock.advance(std::chrono::milliseconds(1));
      m_volume->handleFsEvent(event);
    }
    makeFile("sync/last");
    const size_t count = sameFolder ? 4 : 3;
    const Lines calls = m_engine.takeAdvancing(
        count, [&] { m_clock.advance(std::chrono::milliseconds(ZrFsEventConsolidator::kMaxThreshold + 1)); });
    // The move back comes from a name the engine has no record of: taken
    // for the folder's add, with the edit of what is recorded there.
    Lines expected{L"move " + e + L" " + d, L"edit " + d + L" +record", L"add sync/last"};
    if (sameFolder) expected.insert(expected.begin(), L"edit " + d + L"/x +record");
    EXPECT_EQ(calls, expected);
    ::unlink(m_dir.path("sync/last").c_str());
  }
}

// An excluded folder renamed stays excluded under its new name: neither its
// move nor what it holds reaches the engine.
TEST_F(ZrFsWatcherTest, AnExcludedFolderRenamedStaysOutOfTheEngine) {
  ::mkdir(m_dir.path("sync/skip2").c_str(), 0700);
  raw(kMove, L"sync/skip", L"sync/skip2");
  raw(kAdd, L"", L"sync/skip2/private.txt");
  raw(kAdd, L"", L"sync/seen");
  EXPECT_EQ(queued(), Lines{L"add \"sync/seen\""});
}

// The engine's announced changes are dropped once each; a withdrawal takes
// exactly its own entries; an entry that never matches expires on its own.
TEST_F(ZrFsWatcherTest, ExpectedEventsCancelTheEnginesOwnChanges) {
  ZrFsEventFilter& filter = *m_volume->getEventFilter();
  ZrFsWatcher& watcher = *m_watcher;

  expectFsAdd(watcher, path(L"sync/x"));
  raw(kAdd, L"", L"sync/x");
  raw(kAdd, L"", L"sync/x");  // the entry was used up
  EXPECT_EQ(queued(), Lines{L"add \"sync/x\""});
  EXPECT_EQ(filter.size(), 0u);

  expectFsMove(watcher, path(L"sync/p"), path(L"sync/q"));
  EXPECT_EQ(filter.size(), 2u);
  raw(kMove, L"sync/p", L"sync/q");
  EXPECT_EQ(queued(), Lines{L"add \"sync/x\""});

  // Expected data matches an edit or an add with data, not a bare add.
  const struct {
    uint8_t flags;
    bool dropped;
  } data[] = {{kEditData, true}, {kAddData, true}, {kAdd, false}};
  for (const auto& d : data) {
    const ZrFsExpectation expectation = expectFsDataChange(watcher, path(L"sync/d"));
    raw(d.flags, L"", L"sync/d");
    EXPECT_EQ(queued().size(), d.dropped ? 1u : 2u) << int(d.flags);
    withdrawExpectedFsEvent(expectation);
  }
  EXPECT_EQ(filter.size(), 0u);

  // Two announcements, the first withdrawn: the user's next change of its
  // path goes on, the second's is still cancelled.
  const ZrFsExpectation first = expectFsAdd(watcher, path(L"sync/f1"));
  expectFsAdd(watcher, path(L"sync/f2"));
  withdrawExpectedFsEvent(first);
  withdrawExpectedFsEvent(first);  // a second withdrawal takes nothing else
  EXPECT_EQ(filter.size(), 1u);
  raw(kAdd, L"", L"sync/f1");
  raw(kAdd, L"", L"sync/f2");
  EXPECT_EQ(queued().back(), L"add \"sync/f1\"");
  EXPECT_EQ(filter.size(), 0u);

  // A path on no watched volume is announced nowhere.
  EXPECT_EQ(expectFsAdd(watcher, ZrFsFilePath()).first.token, ZrFsEventFilter::kNoToken);

  // An entry whose event never comes goes after a minute, with no event
  // passing meanwhile.
  zrtest::LogCapture log(zrGetLogger(L"fs.event.filter"), ZR_LOG_ERROR);
  expectFsDelete(watcher, path(L"sync/gone"));
  m_clock.advance(ZrFsEventFilter::kExpiry + std::chrono::milliseconds(2));
  // The line is written after the entry leaves the list, outside the lock.
  EXPECT_TRUE(zrtest::waitUntil(
      [&] { return zrtest::anyLineContains(log.lines(), L"removing expired event delete \"0/sync/gone\""); }));
  EXPECT_EQ(filter.size(), 0u);
}

// The engine moves a folder on its own (another computer renamed it) while
// the user's changes inside it still wait in the queue: they follow the
// folder to its new name, where the engine's records went, instead of
// reaching the engine under names that are gone. A folder whose name only
// begins alike, and a move the engine did not announce, keep their paths.
TEST_F(ZrFsWatcherTest, ChangesQueuedInAFolderTheEngineMovesFollowIt) {
  raw(kAddData, L"", L"sync/b/new.txt");
  raw(kEditData, L"", L"sync/b/f0.txt");
  raw(kMove, L"sync/b/f1.txt", L"sync/b/r25.txt");
  raw(kMove, L"sync/g/n3.txt", L"sync/b/n3.txt");
  raw(kAdd, L"", L"sync/bx/y.txt");
  expectFsMove(*m_watcher, path(L"sync/b"), path(L"sync/h13"));
  raw(kMove, L"sync/b", L"sync/h13");
  EXPECT_EQ(queued(), (Lines{L"add|data \"sync/h13/new.txt\"", L"edit|data \"sync/h13/f0.txt\"",
                             L"move \"sync/h13/f1.txt\" \"sync/h13/r25.txt\"",
                             L"move \"sync/g/n3.txt\" \"sync/h13/n3.txt\"", L"add \"sync/bx/y.txt\""}));

  raw(kAdd, L"", L"sync/c/z.txt");
  raw(kMove, L"sync/c", L"sync/e");  // the user's own move
  const Lines queue = queued();
  EXPECT_EQ(Lines(queue.end() - 2, queue.end()), (Lines{L"add \"sync/c/z.txt\"", L"move \"sync/c\" \"sync/e\""}));
}

// The engine moves a folder on (another computer renamed it) and back (its
// own rename's echo) before the watcher reads either move. The changes
// follow each move as it is made, those read before a move was read too
// (made before it); once a move is read, what comes after was made after
// it. Left to follow the moves only as they are read, the queued changes
// would name the place between while the folder is back, and a delete
// handed out then would find no record and be dropped.
TEST_F(ZrFsWatcherTest, ChangesQueuedInAFolderTheEngineMovesAwayAndBackStayWithIt) {
  const auto engineMoves = [&](const std::wstring& from, const std::wstring& to) {
    expectFsMove(*m_watcher, path(from), path(to));
    m_watcher->followOwnMove(full(from), path(to));
  };
  raw(kDelete, L"sync/a/f2.txt", L"");
  engineMoves(L"sync/a", L"sync/b");
  EXPECT_EQ(queued(), Lines{L"delete \"sync/b/f2.txt\""});
  raw(kAddData, L"", L"sync/a/n1.txt");  // made before the move
  engineMoves(L"sync/b", L"sync/a");
  raw(kEditData, L"", L"sync/a/f0.txt");  // made before the first move
  EXPECT_EQ(queued(),
            (Lines{L"delete \"sync/a/f2.txt\"", L"add|data \"sync/a/n1.txt\"", L"edit|data \"sync/a/f0.txt\""}));
  raw(kMove, L"sync/a", L"sync/b");  // the folder is back at a by now
  EXPECT_EQ(queued(),
            (Lines{L"delete \"sync/a/f2.txt\"", L"add|data \"sync/a/n1.txt\"", L"edit|data \"sync/a/f0.txt\""}));
  raw(kEditData, L"", L"sync/b/f1.txt");  // made between the moves
  raw(kMove, L"sync/b", L"sync/a");
  raw(kAdd, L"", L"sync/b");  // made after both: a folder of its own
  EXPECT_EQ(queued(), (Lines{L"delete \"sync/a/f2.txt\"", L"add|data \"sync/a/n1.txt\"", L"edit|data \"sync/a/f0.txt\"",
                             L"edit|data \"sync/a/f1.txt\"", L"add \"sync/b\""}));

  // Read before the engine says it made it, the move has what was queued
  // follow it then, and what comes after it was made after it.
  raw(kAdd, L"", L"sync/e/old.txt");
  expectFsMove(*m_watcher, path(L"sync/e"), path(L"sync/f"));
  raw(kMove, L"sync/e", L"sync/f");
  m_watcher->followOwnMove(full(L"sync/e"), path(L"sync/f"));
  raw(kAdd, L"", L"sync/e");  // a new folder at the old name
  Lines queue = queued();
  ASSERT_GE(queue.size(), 2u);
  EXPECT_EQ(Lines(queue.end() - 2, queue.end()), (Lines{L"add \"sync/f/old.txt\"", L"add \"sync/e\""}));

  // A move whose event never comes is followed no longer after a while
  // (the events queued meanwhile go to the engine as the clock moves on).
  engineMoves(L"sync/c", L"sync/d");
  raw(kAdd, L"", L"sync/c/early.txt");
  EXPECT_EQ(queued().back(), L"add \"sync/d/early.txt\"");
  m_clock.advance(std::chrono::milliseconds(ZrFsEventConsolidator::kMaxFollowWait + 1));
  raw(kAdd, L"", L"sync/c/late.txt");
  queue = queued();
  ASSERT_FALSE(queue.empty());
  EXPECT_EQ(queue.back(), L"add \"sync/c/late.txt\"");
}

// The engine renames a file (another computer renamed it) that the user has
// just changed, or onto which the user has just moved another file: the
// queued change names the item itself, and follows it to its new name.
// Left at the old name it would find nothing there and be dropped, and the
// user's change would never be uploaded.
TEST_F(ZrFsWatcherTest, ChangesQueuedOfAnItemTheEngineMovesFollowIt) {
  raw(kEditData, L"", L"sync/doc.txt");
  raw(kMove, L"sync/tmp/n.txt", L"sync/note.txt");
  raw(kEditData, L"", L"sync/doc.txt.bak");
  expectFsMove(*m_watcher, path(L"sync/doc.txt"), path(L"sync/report.txt"));
  raw(kMove, L"sync/doc.txt", L"sync/report.txt");
  expectFsMove(*m_watcher, path(L"sync/note.txt"), path(L"sync/notes.txt"));
  raw(kMove, L"sync/note.txt", L"sync/notes.txt");
  EXPECT_EQ(queued(), (Lines{L"edit|data \"sync/report.txt\"", L"move \"sync/tmp/n.txt\" \"sync/notes.txt\"",
                             L"edit|data \"sync/doc.txt.bak\""}));
}

// A file put in place announces its arrival and more than one data change
// (its contents, then its time), which the kernel reports as one edit: that
// edit uses up every data announcement of its path, so the user's next edit
// of the file goes on; another path's announcement stays.
TEST_F(ZrFsWatcherTest, OneEditUsesUpEveryDataChangeAnnouncedForItsPath) {
  ZrFsWatcher& watcher = *m_watcher;
  expectFsAdd(watcher, path(L"sync/r"));
  expectFsDataChange(watcher, path(L"sync/r"));
  expectFsDataChange(watcher, path(L"sync/r"));
  expectFsDataChange(watcher, path(L"sync/other"));
  raw(kAdd, L"", L"sync/r");
  raw(kEditData, L"", L"sync/r");
  EXPECT_EQ(queued(), Lines{});
  raw(kEditData, L"", L"sync/r");
  EXPECT_EQ(queued(), Lines{L"edit|data \"sync/r\""});
  EXPECT_EQ(m_volume->getEventFilter()->size(), 1u);
}

// One consolidated event becomes the engine's calls.
TEST_F(ZrFsWatcherTest, RoutingIntoTheEngine) {
  ::mkdir(m_dir.path("sync/dir").c_str(), 0700);
  makeFile("sync/file");
  makeFile("sync/b");
  m_engine.setRecord(L"sync/a");
  m_engine.setRecord(L"sync/b");
  const struct {
    const char* name;
    uint8_t flags;
    const wchar_t* src;
    const wchar_t* dst;
    Lines calls;
  } cases[] = {
      {"a new file is an add, data or not", kAddData, L"", L"sync/file", {L"add sync/file"}},
      {"a new folder with data is an add and an edit", kAddData, L"", L"sync/dir", {L"add sync/dir", L"edit sync/dir"}},
      {"an edit without data is nothing",
       ZrFsEvent::kEdit | ZrFsEvent::kXattr,
       L"",
       L"sync/file",
       {L"attributes sync/file"}},
      {"a move is a move and an edit with the destination's record",
       kMove,
       L"sync/a",
       L"sync/b",
       {L"move sync/a sync/b +record", L"edit sync/b +record"}},
      {"a move from an unknown source onto a recorded name edits with that record",
       kMove,
       L"sync/unknown",
       L"sync/b",
       {L"move sync/unknown sync/b", L"edit sync/b +record"}},
      {"a delete", kDelete, L"sync/a", L"", {L"delete sync/a +record"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZrFsWatcher::handleFsEvent(ZrFsEvent(c.flags, c.src[0] ? full(c.src) : L"", c.dst[0] ? full(c.dst) : L""),
                               m_context);
    EXPECT_EQ(m_engine.take(c.calls.size()), c.calls);
  }

  // A move whose destination is gone by now: the source's record goes
  // when the source is gone too; a source still there (moved back) stays.
  ZrFsWatcher::handleFsEvent(ZrFsEvent(kMove, full(L"sync/a"), full(L"sync/gone")), m_context);
  EXPECT_EQ(m_engine.take(1), Lines{L"delete sync/a +record"});
  ZrFsWatcher::handleFsEvent(ZrFsEvent(kMove, full(L"sync/b"), full(L"sync/gone")), m_context);

  // Dropped before the engine: a vanished file (an error), an item the
  // engine does not handle (no error), a volume that is not mounted.
  zrtest::LogCapture log(zrGetLogger(L"fs.watcher"), ZR_LOG_DEBUG2);
  m_engine.setStatus(full(L"sync/excluded"), ZR_FS_EXCLUDED);
  ZrFsWatcher::handleFsEvent(ZrFsEvent(kAdd, L"", full(L"sync/vanished")), m_context);
  ZrFsWatcher::handleFsEvent(ZrFsEvent(kAdd, L"", full(L"sync/excluded")), m_context);
  const std::wstring other = m_dir.wpath("other");
  ::mkdir(m_dir.path("other").c_str(), 0700);
  m_disks.onMount(other, L"OTHER");
  m_disks.onUnmount(other);
  ZrFsWatcher::handleFsEvent(ZrFsEvent(kDelete, other + L"/x", L""), m_context);
  const Lines messages = log.messages();
  EXPECT_EQ(zrtest::countLinesContaining(messages, L"getExtendedFileInfo returned an status error"), 1u);
  EXPECT_TRUE(zrtest::anyLineContains(messages, L"sync/vanished\": NOT_FOUND"));
  EXPECT_TRUE(zrtest::anyLineContains(messages, L"sync/excluded\": EXCLUDED"));
  EXPECT_TRUE(zrtest::anyLineContains(messages, L"other/x\": . disk is unmounted"));
  m_engine.observed.update([] {});
  EXPECT_TRUE(m_engine.take(0).empty());
}

// A delete that comes after its name was taken again by the item the
// record names (a download swapped into place, its own events not matched
// in time) is an old one: it is dropped, or the item in place would be
// deleted. Another item there, or none, is deleted as before; so is a
// folder made anew at the name, which the file system gave the removed
// folder's file id (the birth time tells them apart): dropped, the delete
// would leave the old folder's files recorded, and on the other computers.
TEST_F(ZrFsWatcherTest, AnOldDeleteOfTheRecordedItemInPlaceIsDropped) {
  makeFile("sync/placed");
  makeFile("sync/replaced");
  ASSERT_EQ(::mkdir(m_dir.path("sync/anew").c_str(), 0700), 0);
  ZrFsInfo placed;
  ASSERT_EQ(m_engine.getExtendedFileInfo(path(L"sync/placed"), placed), ZR_FS_OK);
  ZrFsInfo other;
  ASSERT_EQ(m_engine.getExtendedFileInfo(path(L"sync/replaced"), other), ZR_FS_OK);
  ZrFsInfo removedFolder;
  ASSERT_EQ(m_engine.getExtendedFileInfo(path(L"sync/anew"), removedFolder), ZR_FS_OK);
  ASSERT_NE(removedFolder.getCreationTime(), 0) << "the file system keeps no birth times";
  removedFolder.setCreationNanos(removedFolder.getCreationNanos() == 0 ? 1 : 0);
  ZrFsInfo stub;
  stub.setFsId(ZrFsInfo::kStubFsId);
  m_engine.setRecord(L"sync/placed", placed);
  m_engine.setRecord(L"sync/replaced", placed);  // another item than the one there now
  m_engine.setRecord(L"sync/gone", placed);
  m_engine.setRecord(L"sync/stub", stub);
  m_engine.setRecord(L"sync/anew", removedFolder);
  makeFile("sync/stub");
  zrtest::LogCapture log(zrGetLogger(L"fs.watcher"), ZR_LOG_INFO);
  for (const wchar_t* name : {L"sync/placed", L"sync/replaced", L"sync/gone", L"sync/stub", L"sync/anew"}) {
    ZrFsWatcher::handleFsEvent(ZrFsEvent(kDelete, full(name), L""), m_context);
  }
  EXPECT_EQ(m_engine.take(4), (Lines{L"delete sync/replaced +record", L"delete sync/gone +record",
                                     L"delete sync/stub +record", L"delete sync/anew +record"}));
  EXPECT_EQ(zrtest::countLinesContaining(log.messages(), L"the recorded item is in place"), 1u);
}

// A link (or a pipe) that takes the name of a recorded file, renamed over it
// ("ln -sf") or made where it was deleted, brings no delete of its own: the
// event of the new item deletes the recorded file, and a move's source gone
// since as well. A file at the name, a folder's record, or no record, are
// left alone.
TEST_F(ZrFsWatcherTest, AnItemNeverSyncedAtARecordedFilesNameDeletesTheFile) {
  makeFile("sync/target");
  ZrFsInfo file;
  file.setAttributes(0x80);
  ZrFsInfo folder;
  folder.setAttributes(ZrFsInfo::kAttributeDirectory);
  // As the engine sees them: refused.
  for (const char* rel : {"sync/linked", "sync/moved", "sync/landed", "sync/unrecorded", "sync/folder"}) {
    ASSERT_EQ(::symlink(m_dir.path("sync/target").c_str(), m_dir.path(rel).c_str()), 0);
    m_engine.setStatus(m_dir.wpath(rel), ZR_FS_EXCLUDED);
  }
  ASSERT_EQ(::mkfifo(m_dir.path("sync/pipe").c_str(), 0644), 0);
  m_engine.setStatus(full(L"sync/pipe"), ZR_FS_EXCLUDED);
  // Refused for another reason than what stands there.
  makeFile("sync/plain");
  m_engine.setStatus(full(L"sync/plain"), ZR_FS_EXCLUDED);
  for (const wchar_t* name : {L"sync/linked", L"sync/moved", L"sync/pipe", L"sync/plain", L"sync/gone"}) {
    m_engine.setRecord(name, file);
  }
  m_engine.setRecord(L"sync/folder", folder);
  const struct {
    const char* name;
    uint8_t flags;
    const wchar_t* src;
    const wchar_t* dst;
    Lines calls;
  } cases[] = {
      {"a link added at the name", kAddData, L"", L"sync/linked", {L"delete sync/linked +record"}},
      {"a link moved over the file",
       kMove,
       L"sync/tmp",
       L"sync/moved",
       {L"delete sync/moved +record", L"delete sync/tmp"}},
      {"a file deleted and a link of its name added elsewhere",
       kMove,
       L"sync/gone",
       L"sync/landed",
       {L"delete sync/gone +record"}},
      {"a pipe edited at the name", kEditData, L"", L"sync/pipe", {L"delete sync/pipe +record"}},
      {"a link at a name without a record", kAdd, L"", L"sync/unrecorded", {}},
      {"a link at a folder's name", kAdd, L"", L"sync/folder", {}},
      {"a file refused", kAdd, L"", L"sync/plain", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZrFsWatcher::handleFsEvent(ZrFsEvent(c.flags, c.src[0] ? full(c.src) : L"", full(c.dst)), m_context);
    EXPECT_EQ(m_engine.take(c.calls.size()), c.calls);
  }
}

TEST_F(ZrFsWatcherTest, VolumesComeAndGoWithTheirRoots) {
  ::mkdir(m_dir.path("more").c_str(), 0700);
  EXPECT_EQ(m_watcher->addSyncedFolder(path(L"more"), {}), ZR_FS_OK);
  EXPECT_EQ(m_watcher->volumeCount(), 1u);
  EXPECT_EQ(m_watcher->removeSyncedFolder(path(L"sync")), ZR_FS_OK);
  EXPECT_EQ(m_watcher->volumeCount(), 1u);
  EXPECT_EQ(m_watcher->removeSyncedFolder(path(L"more")), ZR_FS_OK);
  EXPECT_EQ(m_watcher->volumeCount(), 0u);
  EXPECT_EQ(m_watcher->removeSyncedFolder(path(L"more")), ZR_FS_NOT_FOUND);
  EXPECT_EQ(m_watcher->addSyncedFolder(ZrFsFilePath(L"/no/volume/here", &m_disks), {}), ZR_FS_ERROR);
  EXPECT_FALSE(m_watcher->excludePath(path(L"sync/x")));
  EXPECT_EQ(m_watcher->getVolumeEventFilter(path(L"sync/x")), nullptr);
}

// A root inside another is watched by the outer root's monitor. When the
// outer root goes, or comes back, another monitor takes the inner root
// over; what the old one had read and not yet handed on (a delete waiting
// for its pair, a folded edit) went with it, so the inner root is scanned.
// A root that covers no other hands nothing over.
TEST_F(ZrFsWatcherTest, ARootTakenOverByAnotherMonitorIsRescanned) {
  ::mkdir(m_dir.path("sync/inner").c_str(), 0700);
  ::mkdir(m_dir.path("other").c_str(), 0700);
  ASSERT_EQ(m_watcher->addSyncedFolder(path(L"sync/inner"), {}), ZR_FS_OK);
  m_watcher->start();
  ASSERT_TRUE(m_volume->isMonitored());
  ASSERT_EQ(m_watcher->removeSyncedFolder(path(L"sync")), ZR_FS_OK);
  EXPECT_EQ(m_engine.take(1), Lines{L"scan sync/inner"});
  ASSERT_EQ(m_watcher->addSyncedFolder(path(L"sync"), {}), ZR_FS_OK);
  EXPECT_EQ(m_engine.take(1), Lines{L"scan sync/inner"});
  ASSERT_EQ(m_watcher->addSyncedFolder(path(L"other"), {}), ZR_FS_OK);
  ASSERT_EQ(m_watcher->removeSyncedFolder(path(L"other")), ZR_FS_OK);
  ASSERT_EQ(m_watcher->removeSyncedFolder(path(L"sync/inner")), ZR_FS_OK);
  EXPECT_TRUE(m_engine.take(0).empty());
  EXPECT_TRUE(m_volume->isMonitored());
}

// From the disk to the engine: the monitor, the volume, the consolidator
// and the routing together, on the project clock.
TEST_F(ZrFsWatcherTest, ChangesOnDiskReachTheEngineConsolidated) {
  zrtest::LogCapture log(zrGetLogger(L"fs.event.consolidator"), ZR_LOG_DEBUG2);
  zrtest::LogCapture reader(zrGetLogger(L"fs.watcher.volume"), ZR_LOG_DEBUG3);
  ::mkdir(m_dir.path("sync/folder").c_str(), 0700);
  makeFile("sync/folder/inside");
  m_watcher->start();
  ASSERT_TRUE(m_volume->isMonitored());
  // An event's lines are written together once it is queued, the queue's
  // own line last: counting those waits for all of them.
  const auto queuedCount = [&] { return zrtest::countLinesContaining(log.messages(), L"queue: "); };
  // Waits until the consolidator has taken n events, then lets them out.
  const auto deliver = [&](size_t n) {
    EXPECT_TRUE(zrtest::waitUntil([&] { return queuedCount() >= n; }));
    const Lines taken = log.messages();
    log.clear();
    m_clock.advance(std::chrono::milliseconds(ZrFsEventConsolidator::kMaxThreshold + 1));
    return taken;
  };
  const auto delivered = [&](size_t count) {
    return m_engine.takeAdvancing(
        count, [&] { m_clock.advance(std::chrono::milliseconds(ZrFsEventConsolidator::kMaxThreshold + 1)); });
  };

  makeFile("sync/a.txt");
  deliver(1);
  EXPECT_EQ(delivered(1), Lines{L"add sync/a.txt"});

  // Created and deleted within the consolidator's delay: the delete is no
  // half of a replace and is not held, so the two cancel and nothing of b
  // reaches the engine, then or after the monitor's pairing window.
  makeFile("sync/b.txt");
  ::unlink(m_dir.path("sync/b.txt").c_str());
  const Lines cancelled = deliver(2);
  EXPECT_TRUE(zrtest::anyLineContains(cancelled, L"Applying rule [Add X + Delete X = noop]"));
  m_clock.advance(ZrFsMonitorThread::kPairingWindow + std::chrono::milliseconds(1));
  makeFile("sync/c.txt");
  deliver(1);
  EXPECT_EQ(delivered(1), Lines{L"add sync/c.txt"});

  // An old file deleted and written again (a save through a new copy) is
  // one add with data, as the monitor pairs it.
  ::unlink(m_dir.path("sync/a.txt").c_str());
  makeFile("sync/a.txt");
  const Lines replaced = deliver(1);
  EXPECT_EQ(zrtest::countLinesContaining(replaced, L"unconsolidated event: add|data \"" + full(L"sync/a.txt")), 1u);
  EXPECT_EQ(delivered(1), Lines{L"add sync/a.txt"});

  // A folder moved is one move, not its files' deletes and adds.
  ASSERT_EQ(::rename(m_dir.path("sync/folder").c_str(), m_dir.path("sync/moved").c_str()), 0);
  deliver(1);
  EXPECT_EQ(delivered(2), (Lines{L"move sync/folder sync/moved", L"edit sync/moved"}));

  // A lone delete of an old file waits for the pairing window, then goes.
  reader.clear();
  ::unlink(m_dir.path("sync/moved/inside").c_str());
  EXPECT_TRUE(zrtest::waitUntil([&] {
    m_clock.advance(ZrFsMonitorThread::kPairingWindow + std::chrono::milliseconds(1));
    return queuedCount() >= 1;
  }));
  EXPECT_TRUE(zrtest::anyLineContains(reader.messages(), L"sending last delete \"moved/inside\""));
  m_clock.advance(std::chrono::milliseconds(ZrFsEventConsolidator::kMaxThreshold + 1));
  EXPECT_EQ(m_engine.take(1), Lines{L"delete sync/moved/inside"});
}

}  // namespace
}  // namespace zrfswatcher_test
