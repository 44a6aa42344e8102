// The engine's reconciliation over a temporary folder mounted as the volume
// "VOL" with the synced root "sync", a real engine database and recording
// handlers: each scanned entry is classified (in sync, edited, renamed,
// hard link, replaced, new, unfinished work) and handed to the right
// handler; the records a pass did not reach are deleted only when their
// root is the folder recorded and their volume is mounted; a record marked
// for refresh is read again from the datastore and dispatched; the
// reconciliation change id survives the database being closed.

#include "reconcile/zrfsenginereconciliator.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chid/zrfsvolumefixture.h"
#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsfakediskprobe.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "engine/zrfscloudmoves.h"
#include "engine/zrfsscanscheduler.h"
#include "engine/zrfssyncretries.h"
#include "engine/zrfswatcherlistener.h"
#include "filegroup/zrfilegroup.h"
#include "fs/zrdirectoryreader.h"
#include "fs/zrfilestat.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfscasepolicy.h"
#include "fspath/zrfsfilepath.h"
#include "fsutil/zrfsfileutilities.h"
#include "query/zrfsremotechangehandler.h"
#include "reconcile/zrfsreconcilechid.h"
#include "rootmap/zrfsrootfoldermap.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "zrfslinkobjecttypes.h"

namespace zrfsenginereconciliator_test {
namespace {

const ZrDsId kRootId(L"/zr/12/root");
constexpr int64_t kSecondNanos = 1000000000;
constexpr int64_t kHalfSecondNanos = kSecondNanos / 2;

// The handlers' calls as "add NAME", "delete NAME", "move OLD>NEW" and
// "edit NAME"; a move also moves the record, and an edit saves it, as the
// engine does (a folder's taking what is on disk, its file id included).
class RecordingHandlers : public ZrFsWatcherListener {
 public:
  explicit RecordingHandlers(ZrFsDb& db) : m_db(db) {}
  void add(const ZrFsFilePath& dst, const ZrFsInfo&, const ZrFsInfo*) override {
    calls.push_back(L"add " + dst.getFileName());
  }
  void remove(const ZrFsFilePath& src, const ZrFsInfo*) override { calls.push_back(L"delete " + src.getFileName()); }
  void move(const ZrFsFilePath& src, const ZrFsFilePath& dst, const ZrFsInfo& info, const ZrFsInfo* record) override {
    calls.push_back(L"move " + src.getFileName() + L">" + dst.getFileName());
    if (record == nullptr) return;
    ZrFsInfo moved = *record;
    moved.setPath(dst);
    moved.setFsId(info.getFsId());
    (void)m_db.saveFileRecord(moved);
  }
  void edit(const ZrFsFilePath& dst, const ZrFsInfo& info, const ZrFsInfo* record) override {
    calls.push_back(L"edit " + dst.getFileName());
    if (record == nullptr) return;
    flags.push_back(record->getRecoFlags());
    ZrFsInfo edited = *record;
    if (info.getAttributes() != 0 && !info.isFile()) {
      constexpr uint32_t kStat = ZrFsInfo::kFieldFsPath | ZrFsInfo::kFieldFsId | ZrFsInfo::kFieldCreationTime |
                                 ZrFsInfo::kFieldLastWriteTime | ZrFsInfo::kFieldFileAttr | ZrFsInfo::kFieldFileSize;
      ZrFsInfo::copyFields(info, edited, kStat);
    }
    (void)m_db.saveFileRecord(edited);
  }
  void attributes(const ZrFsFilePath&, const ZrFsInfo&, const ZrFsAttributeSet&, const ZrFsInfo*) override {}

  std::vector<std::wstring> calls;
  std::vector<uint32_t> flags;

 private:
  ZrFsDb& m_db;
};

// The rest of the engine the reconciliation reaches, each call as a line.
class RecordingEngine : public ZrFsRemoteChangeHandler,
                        public ZrFsCloudMoves,
                        public ZrFsSyncRetries,
                        public ZrFsScanScheduler {
 public:
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object) override {
    calls.push_back(L"update " + object->getDsId().getPath());
  }
  void handleRemove(std::unique_ptr<ZrDatastoreObject> object) override {
    calls.push_back(L"remove " + object->getDsId().getPath());
  }
  int moveSingleFileToCache(const std::wstring&, const ZrFsFilePath&, const ZrFileGroup&) override { return kMoved; }
  int copySingleFileToCache(const std::wstring&, const ZrFsFilePath&, const ZrFileGroup&) override { return kMoved; }
  void execute(const ZrFsInfo& record) override { calls.push_back(L"cache " + record.getPath().getFileName()); }
  void retryUpdateById(const ZrDsId&) override {}
  void retryUpdate(const ZrFsInfo& record) override {
    calls.push_back(L"retry update " + record.getPath().getFileName());
  }
  void retryRemove(const ZrFsInfo& record) override {
    calls.push_back(L"retry remove " + record.getPath().getFileName());
  }
  bool isUpdateWaiting(const ZrDsId&) override { return false; }
  void scheduleScan(const ZrFsFilePath& path) override { calls.push_back(L"scan " + path.getFileName()); }
  void cancelScan(const ZrFsFilePath&) override {}

  std::vector<std::wstring> calls;
};

struct Fixture {
  Fixture() {
    zrRegisterFsLinkObjectTypes();
    // The refresh queries' callbacks run there.
    ZrThreadTaskManager::getDefault()->start();
    ZrFsCasePolicy::resetForTesting();
    disks.onMount(volumeDir.wpath(), L"VOL");
    makeDir("");
    ZrFsDb::Options options;
    options.reconcileChid = [this] { return chid; };
    db = std::make_unique<ZrFsDb>(ZrPath(dbDir.wpath()), nullptr, std::move(options));
    db->initialize();
    handlers = std::make_unique<RecordingHandlers>(*db);
    rootMap.insert(kRootId, path(""));
    saveRecord("", kRootId);

    context.db = db.get();
    context.handlers = handlers.get();
    context.dispatcher = &engine;
    context.addMergedFolder = [this](const ZrDsId& id) { engine.calls.push_back(L"merged " + id.getPath()); };
    context.cloudMover = &engine;
    context.retries = &engine;
    context.scanner = &engine;
    context.session = volume.session.get();
    context.roots = &rootMap;
    context.reconcileChid = [this] { return chid; };
    context.disks = &disks;
    reconciler = std::make_unique<ZrFsEngineReconciliator>(context);
  }
  ~Fixture() {
    reconciler.reset();
    db.reset();
    ZrFsCasePolicy::resetForTesting();
  }

  std::wstring full(const std::string& relative) {
    return volumeDir.wpath(relative.empty() ? std::string("sync") : "sync/" + relative);
  }
  ZrFsFilePath path(const std::string& relative) { return ZrFsFilePath(full(relative), &disks); }
  void writeFile(const std::string& relative, const std::string& content) {
    std::ofstream(zr::toSystemPath(full(relative)), std::ios::binary) << content;
  }
  void makeDir(const std::string& relative) { std::filesystem::create_directories(zr::toSystemPath(full(relative))); }
  // The record of what is on disk at relative, linked to the id, saved
  // with the current change id.
  ZrFsInfo saveRecord(const std::string& relative, const ZrDsId& id, uint32_t flags = 0) {
    ZrFsInfo info;
    EXPECT_EQ(ZrFsFileUtilities::lstatFsPath(path(relative), info, &disks), 0) << relative;
    info.setDsId(id);
    info.setRecoFlags(flags);
    EXPECT_EQ(db->saveFileRecord(info), 0);
    return info;
  }
  std::unique_ptr<ZrFsInfo> record(const std::string& relative) {
    std::unique_ptr<ZrFsInfo> out;
    if (db->get(path(relative), out) != 0) return nullptr;
    return out;
  }
  // The entry as the scanner hands it over: its status from the listing
  // of its folder, with another inode number where one is given.
  void scan(const std::string& relative, int64_t fileIndex = -1) {
    const std::filesystem::path entry = zr::toSystemPath(full(relative));
    ZrDirectoryReader reader(zr::fromSystemPath(entry.parent_path().string()));
    ASSERT_EQ(reader.open(), 0);
    int error = 0;
    while (reader.next(error)) {
      if (zr::toSystemPath(reader.getName()) != entry.filename().string()) continue;
      ZrFileStat status = reader.getStatus();
      if (fileIndex >= 0) status.setFileIndex(fileIndex);
      reconciler->reconcileItem(path(relative), status);
      return;
    }
    ADD_FAILURE() << relative << " is not listed";
  }
  // The inode number of the item at relative.
  int64_t inodeOf(const std::string& relative) {
    struct stat st {};
    EXPECT_EQ(::lstat(zr::toSystemPath(full(relative)).c_str(), &st), 0) << relative;
    return static_cast<int64_t>(st.st_ino);
  }
  // Every call made, handlers first.
  std::vector<std::wstring> calls() const {
    std::vector<std::wstring> all = handlers->calls;
    all.insert(all.end(), engine.calls.begin(), engine.calls.end());
    return all;
  }

  zrfstest::VolumeFixture volume;
  zrtest::TempDir volumeDir;
  zrtest::FakeDiskProbe probe;
  ZrFsDiskManager disks{probe};
  zrtest::TempDir dbDir;
  uint64_t chid = 1;
  std::unique_ptr<ZrFsDb> db;
  std::unique_ptr<RecordingHandlers> handlers;
  RecordingEngine engine;
  ZrFsRootFolderMap rootMap{&disks};
  ZrFsReconcileContext context;
  std::unique_ptr<ZrFsEngineReconciliator> reconciler;
};

using Calls = std::vector<std::wstring>;

// Each kind of scanned entry, set up in the run before (change id 1),
// reconciled in the next (change id 2).
TEST(ZrFsEngineReconciliatorTest, ScannedEntriesReachTheirHandlers) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> before;
    std::function<void(Fixture&)> meanwhile;
    std::string entry;
    Calls expected;
  };
  const ZrDsId a(L"/zr/12/a");
  const Case cases[] = {
      {"unchanged", [&](Fixture& f) { f.writeFile("a.txt", "abc"), f.saveRecord("a.txt", a); }, nullptr, "a.txt", {}},
      {"edited",
       [&](Fixture& f) { f.writeFile("a.txt", "abc"), f.saveRecord("a.txt", a); },
       [](Fixture& f) { f.writeFile("a.txt", "abcdef"); },
       "a.txt",
       {L"edit a.txt"}},
      {"renamed",
       [&](Fixture& f) { f.writeFile("old.txt", "abc"), f.saveRecord("old.txt", a); },
       [](Fixture& f) {
         std::filesystem::rename(zr::toSystemPath(f.full("old.txt")), zr::toSystemPath(f.full("new.txt")));
       },
       "new.txt",
       {L"move old.txt>new.txt"}},
      {"renamed and edited",
       [&](Fixture& f) { f.writeFile("old.txt", "abc"), f.saveRecord("old.txt", a); },
       [](Fixture& f) {
         std::filesystem::rename(zr::toSystemPath(f.full("old.txt")), zr::toSystemPath(f.full("new.txt")));
         f.writeFile("new.txt", "abcdef");
       },
       "new.txt",
       {L"move old.txt>new.txt", L"edit new.txt"}},
      {"renamed with an upload pending",
       [&](Fixture& f) { f.writeFile("old.txt", "abc"), f.saveRecord("old.txt", a, 0x40); },
       [](Fixture& f) {
         std::filesystem::rename(zr::toSystemPath(f.full("old.txt")), zr::toSystemPath(f.full("new.txt")));
       },
       "new.txt",
       {L"move old.txt>new.txt", L"edit new.txt"}},
      {"inode number given to a new file",
       [&](Fixture& f) {
         f.writeFile("old.txt", "abc");
         ZrFsInfo old = f.saveRecord("old.txt", a);
         // The record is of a file born at another time.
         old.setCreationTime(old.getCreationTime() - 100);
         ASSERT_EQ(f.db->saveFileRecord(old), 0);
       },
       [](Fixture& f) {
         std::filesystem::rename(zr::toSystemPath(f.full("old.txt")), zr::toSystemPath(f.full("new.txt")));
       },
       "new.txt",
       {L"add new.txt"}},
      {"hard link",
       [&](Fixture& f) { f.writeFile("a.txt", "abc"), f.saveRecord("a.txt", a); },
       [](Fixture& f) { ::link(zr::toSystemPath(f.full("a.txt")).c_str(), zr::toSystemPath(f.full("b.txt")).c_str()); },
       "b.txt",
       {L"add b.txt"}},
      {"file replaced by a folder",
       [&](Fixture& f) { f.writeFile("x", "abc"), f.saveRecord("x", a); },
       [](Fixture& f) {
         std::filesystem::remove(zr::toSystemPath(f.full("x")));
         f.makeDir("x");
       },
       "x",
       {L"delete x", L"add x", L"scan x"}},
      {"new file", nullptr, [](Fixture& f) { f.writeFile("n.txt", "abc"); }, "n.txt", {L"add n.txt"}},
      {"unchanged folder", [&](Fixture& f) { f.makeDir("d"), f.saveRecord("d", a); }, nullptr, "d", {L"scan d"}},
      {"never saved",
       [&](Fixture& f) { f.writeFile("a.txt", "abc"), f.saveRecord("a.txt", a, 0x1); },
       nullptr,
       "a.txt",
       {L"edit a.txt"}},
      {"children to merge",
       [&](Fixture& f) { f.makeDir("d"), f.saveRecord("d", a, 0x20); },
       nullptr,
       "d",
       {L"edit d", L"merged /zr/12/a", L"scan d"}},
      {"move to cache",
       [&](Fixture& f) { f.writeFile("a.txt", "abc"), f.saveRecord("a.txt", a, 0x8); },
       nullptr,
       "a.txt",
       {L"cache a.txt"}},
      {"retry update",
       [&](Fixture& f) { f.writeFile("a.txt", "abc"), f.saveRecord("a.txt", a, 0x4); },
       nullptr,
       "a.txt",
       {L"retry update a.txt"}},
      {"retry update with an upload pending",
       [&](Fixture& f) { f.writeFile("a.txt", "abc"), f.saveRecord("a.txt", a, 0x44); },
       nullptr,
       "a.txt",
       {L"edit a.txt", L"retry update a.txt"}},
      {"retry remove",
       [&](Fixture& f) { f.writeFile("a.txt", "abc"), f.saveRecord("a.txt", a, 0x2); },
       nullptr,
       "a.txt",
       {L"retry remove a.txt"}},
      {"pending upload",
       [&](Fixture& f) { f.writeFile("a.txt", "abc"), f.saveRecord("a.txt", a, 0x40); },
       nullptr,
       "a.txt",
       {L"edit a.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.before) c.before(f);
    f.chid = 2;
    // A later time and size tell an edit apart from the recorded state.
    if (c.meanwhile) c.meanwhile(f);
    f.scan(c.entry);
    EXPECT_EQ(f.calls(), c.expected);
  }
}

// The fault: a file removed while the engine was stopped and another made
// at once, which the file system gave the freed inode number, born within
// the same second, was taken for the first one renamed. The birth time's
// nanoseconds tell them apart: a deletion and an add, while a rename stays
// a move. A record of an earlier version (no nanoseconds) compares by the
// seconds as before: within one second the two are taken for one.
TEST(ZrFsEngineReconciliatorTest, AnInodeNumberGivenToANewFileIsNotARename) {
  struct Case {
    const char* name;
    bool renamed;
    bool earlierVersion;
    Calls expected;
  };
  const Case cases[] = {
      {"removed and another made at once", false, false, {L"add f.txt", L"delete d.txt"}},
      {"renamed", true, false, {L"move d.txt>f.txt"}},
      {"removed and another made at once, record of an earlier version", false, true, {L"move d.txt>f.txt"}},
      {"renamed, record of an earlier version", true, true, {L"move d.txt>f.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.writeFile("d.txt", "first d.txt");
    ZrFsInfo d = f.saveRecord("d.txt", ZrDsId(L"/zr/12/d"));
    if (c.renamed) {
      std::filesystem::rename(zr::toSystemPath(f.full("d.txt")), zr::toSystemPath(f.full("f.txt")));
    } else {
      // The new file is written with the old one's times, so that only
      // the birth time can tell them apart: the clock may tick between
      // the two writes.
      struct stat old {};
      ASSERT_EQ(::lstat(zr::toSystemPath(f.full("d.txt")).c_str(), &old), 0);
      std::filesystem::remove(zr::toSystemPath(f.full("d.txt")));
      f.writeFile("f.txt", "first f.txt");
      const struct timespec times[2] = {old.st_atim, old.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, zr::toSystemPath(f.full("f.txt")).c_str(), times, 0), 0);
    }
    // Where the file system did not give the number again, the listing
    // says it did.
    const int64_t reused = f.inodeOf("f.txt") == d.getFsId() ? -1 : d.getFsId();
    // The removed file was born in the second the new one was, half a
    // second apart.
    if (!c.renamed) {
      ZrFsInfo onDisk;
      ASSERT_EQ(ZrFsFileUtilities::lstatFsPath(f.path("f.txt"), onDisk, &f.disks), 0);
      d.setCreationTime(onDisk.getCreationTime());
      d.setCreationNanos((onDisk.getCreationNanos() + kHalfSecondNanos) % kSecondNanos);
    }
    if (c.earlierVersion) d.setCreationNanos(ZrFsInfo::kUnknownCreationNanos);
    ASSERT_EQ(f.db->saveFileRecord(d), 0);
    f.chid = 2;
    f.scan("f.txt", reused);
    f.reconciler->endOfFolder(f.path(""));
    f.reconciler->reconcileMissingFiles();
    EXPECT_EQ(f.handlers->calls, c.expected);
  }
}

// The fault: a folder removed while the engine was stopped and a file made
// at once, which the file system gave the freed inode number (or a file
// removed and a folder made), was taken for the recorded item renamed where
// the birth times could not tell them apart: a volume that keeps none, or
// a record of an earlier version (no nanoseconds) born in the same second.
// An item never changes its kind: the new one is added and the recorded one
// deleted. Listed and not opening, the new item is left alone, but the
// record it does not name is not kept for it.
TEST(ZrFsEngineReconciliatorTest, AnInodeNumberGivenToAnItemOfTheOtherKindIsNotARename) {
  // The record's birth time: none, or the new item's second without the
  // nanoseconds (a record of an earlier version).
  enum class Birth { kNone, kSameSecond };
  struct Case {
    const char* name;
    bool fileTakesFolders;
    Birth birth;
    bool opens;
    Calls expected;
  };
  const Case cases[] = {
      {"file given a folder's id, no birth times", true, Birth::kNone, true, {L"add f.txt", L"delete d"}},
      {"file given a folder's id, same second", true, Birth::kSameSecond, true, {L"add f.txt", L"delete d"}},
      {"folder given a file's id, no birth times", false, Birth::kNone, true, {L"add d", L"delete f.txt"}},
      {"folder given a file's id, same second", false, Birth::kSameSecond, true, {L"add d", L"delete f.txt"}},
      {"file given a folder's id, not opening", true, Birth::kNone, false, {L"delete d"}},
      {"folder given a file's id, not opening", false, Birth::kNone, false, {L"delete f.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string removed = c.fileTakesFolders ? "d" : "f.txt";
    const std::string made = c.fileTakesFolders ? "f.txt" : "d";
    if (c.fileTakesFolders) {
      f.makeDir("d");
    } else {
      f.writeFile("f.txt", "the removed file");
    }
    ZrFsInfo old = f.saveRecord(removed, ZrDsId(L"/zr/12/old"));
    std::filesystem::remove(zr::toSystemPath(f.full(removed)));
    if (c.fileTakesFolders) {
      f.writeFile("f.txt", "the new file");
    } else {
      f.makeDir("d");
    }
    ZrFsInfo onDisk;
    ASSERT_EQ(ZrFsFileUtilities::lstatFsPath(f.path(made), onDisk, &f.disks), 0);
    old.setCreationTime(c.birth == Birth::kNone ? 0 : onDisk.getCreationTime());
    old.setCreationNanos(ZrFsInfo::kUnknownCreationNanos);
    ASSERT_EQ(f.db->saveFileRecord(old), 0);
    f.chid = 2;
    // Where the file system did not give the number again, the listing
    // says it did.
    ZrDirectoryReader reader(f.full(""));
    ASSERT_EQ(reader.open(), 0);
    int error = 0;
    const std::function<bool()> canOpen = [&c] { return c.opens; };
    while (reader.next(error)) {
      if (zr::toSystemPath(reader.getName()) != made) continue;
      ZrFileStat status = reader.getStatus();
      status.setFileIndex(old.getFsId());
      f.reconciler->reconcileListedEntry(f.path(made), status, canOpen);
    }
    f.reconciler->endOfFolder(f.path(""));
    f.reconciler->reconcileMissingFiles();
    EXPECT_EQ(f.handlers->calls, c.expected);
  }
}

// The fault: a recorded item replaced while the engine was stopped by an
// item never synced (a link, a pipe) was left as it was: the listing skips
// the new item and the pass over the records not reached found something at
// the place, so the record (and the item on the service) stayed for good,
// and a folder's files were deleted from under it while the folder stayed.
// The recorded item is gone, as the watcher takes such a replacement.
TEST(ZrFsEngineReconciliatorTest, AnItemNeverSyncedAtARecordedPlaceIsTheRecordedItemGone) {
  struct Case {
    const char* name;
    bool folder;
    std::function<void(Fixture&)> replace;
    Calls expected;
  };
  const auto linkTo = [](const char* target) {
    return [target](Fixture& f) { ASSERT_EQ(::symlink(target, zr::toSystemPath(f.full("x")).c_str()), 0); };
  };
  const Case cases[] = {
      {"file replaced by a link", false, linkTo("t"), {L"delete x"}},
      {"file replaced by a pipe",
       false,
       [](Fixture& f) { ASSERT_EQ(::mkfifo(zr::toSystemPath(f.full("x")).c_str(), 0600), 0); },
       {L"delete x"}},
      // Moved out of the synced tree, a link left in its place.
      {"folder replaced by a link", true, linkTo("../elsewhere"), {L"delete x", L"delete in.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.writeFile("t", "target");
    f.saveRecord("t", ZrDsId(L"/zr/12/t"));
    std::filesystem::create_directories(zr::toSystemPath(f.volumeDir.wpath("elsewhere")));
    if (c.folder) {
      f.makeDir("x");
      f.writeFile("x/in.txt", "in the folder");
    } else {
      f.writeFile("x", "the file");
    }
    f.saveRecord("x", ZrDsId(L"/zr/12/x"));
    if (c.folder) f.saveRecord("x/in.txt", ZrDsId(L"/zr/12/in"));
    std::filesystem::remove_all(zr::toSystemPath(f.full("x")));
    ASSERT_NO_FATAL_FAILURE(c.replace(f));
    f.chid = 2;
    f.scan("t");
    f.scan("x");
    f.reconciler->endOfFolder(f.path(""));
    f.reconciler->reconcileMissingFiles();
    EXPECT_EQ(f.calls(), c.expected);
    EXPECT_NE(f.record("t"), nullptr);
  }
}

// The fault: a file renamed while the engine was stopped, and another
// recorded file moved onto its old name and edited there, were taken for an
// edit of the first at its old name (the other file's edit going into its
// object), a new file at its new name and the deletion of the other, when
// the listing reached the old name first. Both are moves, in either order;
// a file renamed over another that is gone stays an edit of it.
TEST(ZrFsEngineReconciliatorTest, AFileMovedOntoTheNameOfOneRenamedAwayIsAMove) {
  struct Case {
    const char* name;
    bool renamedAway;
    std::vector<std::string> listed;
    Calls expected;
  };
  const Case cases[] = {
      {"old name listed first", true, {"a.txt", "r.txt"}, {L"move a.txt>r.txt", L"move b.txt>a.txt", L"edit a.txt"}},
      {"new name listed first", true, {"r.txt", "a.txt"}, {L"move a.txt>r.txt", L"move b.txt>a.txt", L"edit a.txt"}},
      {"renamed over a file that is gone", false, {"a.txt"}, {L"edit a.txt", L"delete b.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.context.stableFileIds = [](int32_t) { return true; };
    // Each move found is told on, for the changes still queued of the item.
    Calls found;
    f.context.foundMove = [&found](const ZrFsFilePath& from, const ZrFsFilePath& to) {
      found.push_back(from.getFileName() + L">" + to.getFileName());
    };
    f.reconciler = std::make_unique<ZrFsEngineReconciliator>(f.context);
    f.writeFile("a.txt", "first a");
    f.writeFile("b.txt", "first b");
    f.saveRecord("a.txt", ZrDsId(L"/zr/12/a"));
    f.saveRecord("b.txt", ZrDsId(L"/zr/12/b"));
    f.chid = 2;
    const auto rename = [&f](const char* from, const char* to) {
      std::filesystem::rename(zr::toSystemPath(f.full(from)), zr::toSystemPath(f.full(to)));
    };
    if (c.renamedAway) {
      rename("a.txt", "r.txt");
    } else {
      std::filesystem::remove(zr::toSystemPath(f.full("a.txt")));
    }
    rename("b.txt", "a.txt");
    f.writeFile("a.txt", "b edited at a's name");
    for (const std::string& entry : c.listed) f.scan(entry);
    f.reconciler->endOfFolder(f.path(""));
    f.reconciler->reconcileMissingFiles();
    EXPECT_EQ(f.handlers->calls, c.expected);
    Calls moves;
    for (const std::wstring& call : c.expected) {
      if (call.rfind(L"move ", 0) == 0) moves.push_back(call.substr(5));
    }
    EXPECT_EQ(found, moves);
    if (c.renamedAway) {
      ASSERT_NE(f.record("a.txt"), nullptr);
      ASSERT_NE(f.record("r.txt"), nullptr);
      EXPECT_EQ(f.record("a.txt")->getDsId(), ZrDsId(L"/zr/12/b"));
      EXPECT_EQ(f.record("r.txt")->getDsId(), ZrDsId(L"/zr/12/a"));
    }
  }
}

// A record of an earlier version gains the birth time's nanoseconds when
// its pass stamps it, and keeps what it held.
TEST(ZrFsEngineReconciliatorTest, ARecordOfAnEarlierVersionGainsTheBirthNanosecondsAtItsStamp) {
  Fixture f;
  f.writeFile("a.txt", "abc");
  ZrFsInfo a = f.saveRecord("a.txt", ZrDsId(L"/zr/12/a"));
  ASSERT_NE(a.getCreationNanos(), ZrFsInfo::kUnknownCreationNanos);
  ZrFsInfo older = a;
  older.setCreationNanos(ZrFsInfo::kUnknownCreationNanos);
  ASSERT_EQ(f.db->saveFileRecord(older), 0);
  f.chid = 2;
  f.scan("a.txt");
  f.reconciler->flushStamps();
  EXPECT_TRUE(f.calls().empty());
  std::unique_ptr<ZrFsInfo> stamped = f.record("a.txt");
  ASSERT_NE(stamped, nullptr);
  EXPECT_EQ(stamped->getRecoChid(), 2u);
  EXPECT_EQ(stamped->getCreationNanos(), a.getCreationNanos());
  a.setRecoChid(2);
  EXPECT_EQ(ZrFsInfo::diff(*stamped, a, ZrFsInfo::kAllFields), 0u);
}

// A file in sync is stamped with the pass's change id (and a new file id
// taken) once the batch is written; one changed since it was read is not.
TEST(ZrFsEngineReconciliatorTest, InSyncRecordsAreStampedUnlessChangedMeanwhile) {
  Fixture f;
  f.writeFile("a.txt", "abc");
  f.writeFile("b.txt", "abc");
  f.saveRecord("a.txt", ZrDsId(L"/zr/12/a"));
  ZrFsInfo b = f.saveRecord("b.txt", ZrDsId(L"/zr/12/b"));
  f.chid = 2;
  f.scan("a.txt");
  f.scan("b.txt");
  EXPECT_TRUE(f.calls().empty());
  EXPECT_EQ(f.record("a.txt")->getRecoChid(), 1u);
  // A handler gave b another file id before the batch was written.
  b.setFsId(b.getFsId() + 1000);
  ASSERT_EQ(f.db->saveFileRecord(b), 0);
  f.chid = 3;
  f.reconciler->flushStamps();
  EXPECT_EQ(f.record("a.txt")->getRecoChid(), 3u);
  EXPECT_EQ(f.record("b.txt")->getRecoChid(), 2u);
  EXPECT_EQ(f.record("b.txt")->getFsId(), b.getFsId());
}

// The fault: a stamp still pending holds the file id on disk of an item in
// sync, which the look-up of the next entry by file id must see. Here the
// tree came back with its inode numbers swapped: a.txt's record holds the
// number new.txt has now, and new.txt has no record. Read before the stamp
// is written, a.txt would look moved to new.txt while it is still there.
TEST(ZrFsEngineReconciliatorTest, AFileIdStampedBeforeALookUpByFileIdIsSeenByIt) {
  Fixture f;
  f.writeFile("a.txt", "abc");
  f.writeFile("new.txt", "xyz");
  ZrFsInfo a = f.saveRecord("a.txt", ZrDsId(L"/zr/12/a"));
  ZrFsInfo onDisk;
  ASSERT_EQ(ZrFsFileUtilities::lstatFsPath(f.path("new.txt"), onDisk, &f.disks), 0);
  a.setFsId(onDisk.getFsId());
  // Without birth times the two are taken for one item.
  a.setCreationTime(0);
  ASSERT_EQ(f.db->saveFileRecord(a), 0);
  f.chid = 2;
  f.scan("a.txt");
  f.scan("new.txt");
  EXPECT_EQ(f.calls(), (Calls{L"add new.txt"}));
  f.reconciler->flushStamps();
  EXPECT_EQ(f.record("a.txt")->getRecoChid(), 2u);
  EXPECT_NE(f.record("a.txt")->getFsId(), onDisk.getFsId());
}

// The fault: files of one size written in the same second and swapped by
// name while the engine was stopped have, each at the other's name, the
// recorded write time, size and attributes: only their file ids tell.
// Where the volume keeps file ids, each is handed to the edit handler,
// which compares the contents; where it makes them up at each mount (FAT),
// a file id that differs proves nothing and each record takes the one on
// disk. So is a file removed and written anew at its name, which took the
// removed one's file id back: only its birth time tells. A file left alone
// is in sync either way.
TEST(ZrFsEngineReconciliatorTest, FilesOfTheRecordedSizeAndTimeSwappedByNameAreEditsWhereFileIdsLast) {
  struct Case {
    const char* name;
    bool stableFileIds;
    Calls expected;
  };
  const Case cases[] = {
      {"file ids last", true, {L"edit d.txt", L"edit a.txt", L"edit b.txt"}},
      {"file ids made up at each mount", false, {}},
  };
  constexpr time_t kWritten = 1700000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.context.stableFileIds = [&c](int32_t) { return c.stableFileIds; };
    f.reconciler = std::make_unique<ZrFsEngineReconciliator>(f.context);
    std::map<std::string, ZrFsInfo> recorded;
    for (const std::string name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
      f.writeFile(name, name + " file");
      const struct timespec times[2] = {{0, UTIME_OMIT}, {kWritten, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, zr::toSystemPath(f.full(name)).c_str(), times, 0), 0) << name;
      recorded[name] = f.saveRecord(name, ZrDsId(L"/zr/12/" + zr::fromNarrow(name.substr(0, 1))));
    }
    const std::string a = zr::toSystemPath(f.full("a.txt"));
    const std::string b = zr::toSystemPath(f.full("b.txt"));
    std::filesystem::rename(a, a + ".tmp");
    std::filesystem::rename(b, a);
    std::filesystem::rename(a + ".tmp", b);
    // d.txt's record names the file removed from its name, born a second
    // before the one written there since on its file id.
    ZrFsInfo removed = recorded["d.txt"];
    ASSERT_NE(removed.getCreationTime(), 0) << "the file system keeps no birth times";
    removed.setCreationTime(removed.getCreationTime() - 1);
    ASSERT_EQ(f.db->saveFileRecord(removed), 0);
    f.chid = 2;
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) f.scan(name);
    f.reconciler->endOfFolder(f.path(""));
    f.reconciler->flushStamps();
    EXPECT_EQ(f.calls(), c.expected);
    for (const std::string name : {"a.txt", "b.txt"}) {
      std::unique_ptr<ZrFsInfo> now = f.record(name);
      ASSERT_NE(now, nullptr) << name;
      // Handed on, the record is the handler's to change.
      EXPECT_EQ(now->getFsId(), c.stableFileIds ? recorded[name].getFsId() : f.inodeOf(name)) << name;
    }
    EXPECT_EQ(f.record("c.txt")->getRecoChid(), 2u);
  }
}

// The open check of a listed entry is asked for only where it changes
// what happens: an item recorded at its path and unchanged is reconciled
// without it (the records not reached would be treated alike), while a
// new or edited item that does not open is left alone.
TEST(ZrFsEngineReconciliatorTest, OnlyItemsNotInSyncAreCheckedForOpening) {
  struct Case {
    const char* name;
    bool opens;
    bool asked;
    Calls expected;
  };
  const Case cases[] = {
      {"same.txt", false, false, {}},
      {"edited.txt", false, true, {}},
      {"edited.txt", true, true, {L"edit edited.txt"}},
      {"new.txt", false, true, {}},
      {"new.txt", true, true, {L"add new.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.opens ? " opens" : " does not open"));
    Fixture f;
    f.writeFile("same.txt", "abc");
    f.writeFile("edited.txt", "abc");
    f.saveRecord("same.txt", ZrDsId(L"/zr/12/s"));
    ZrFsInfo edited = f.saveRecord("edited.txt", ZrDsId(L"/zr/12/e"));
    edited.setFileSize(edited.getFileSize() + 1);
    ASSERT_EQ(f.db->saveFileRecord(edited), 0);
    f.writeFile("new.txt", "abc");
    f.chid = 2;
    int asked = 0;
    const std::function<bool()> canOpen = [&] {
      ++asked;
      return c.opens;
    };
    const std::filesystem::path entry = zr::toSystemPath(f.full(c.name));
    ZrDirectoryReader reader(zr::fromSystemPath(entry.parent_path().string()));
    ASSERT_EQ(reader.open(), 0);
    int error = 0;
    while (reader.next(error)) {
      if (zr::toSystemPath(reader.getName()) == c.name)
        f.reconciler->reconcileListedEntry(f.path(c.name), reader.getStatus(), canOpen);
    }
    f.reconciler->flushStamps();
    EXPECT_EQ(asked, c.asked ? 1 : 0);
    EXPECT_EQ(f.calls(), c.expected);
    if (std::string(c.name) == "same.txt") {
      EXPECT_EQ(f.record("same.txt")->getRecoChid(), 2u);
    }
  }
}

// A pass killed before its stamps were written leaves those records at the
// change id of the pass before: the next pass reaches them again, deletes
// only the file really gone, and stamps the rest.
TEST(ZrFsEngineReconciliatorTest, APassKilledBeforeItsStampsDeletesNothingAtTheNextPass) {
  Fixture f;
  f.makeDir("docs");
  for (const char* name : {"docs/a.txt", "docs/b.txt", "docs/gone.txt", "c.txt"}) f.writeFile(name, "abc");
  f.saveRecord("docs", ZrDsId(L"/zr/12/d"));
  f.saveRecord("docs/a.txt", ZrDsId(L"/zr/12/a"));
  f.saveRecord("docs/b.txt", ZrDsId(L"/zr/12/b"));
  f.saveRecord("docs/gone.txt", ZrDsId(L"/zr/12/g"));
  f.saveRecord("c.txt", ZrDsId(L"/zr/12/c"));
  std::filesystem::remove(zr::toSystemPath(f.full("docs/gone.txt")));

  // Pass 2 lists everything there, then the client is killed: its stamps
  // are never written.
  f.chid = 2;
  for (const char* name : {"docs", "c.txt", "docs/a.txt", "docs/b.txt"}) f.scan(name);
  f.reconciler.reset();
  for (const char* name : {"docs", "docs/a.txt", "docs/b.txt", "c.txt"}) {
    EXPECT_EQ(f.record(name)->getRecoChid(), 1u) << name;
  }

  // Pass 3, the next start.
  f.chid = 3;
  f.reconciler = std::make_unique<ZrFsEngineReconciliator>(f.context);
  for (const char* name : {"docs", "c.txt"}) f.scan(name);
  f.reconciler->endOfFolder(f.path(""));
  for (const char* name : {"docs/a.txt", "docs/b.txt"}) f.scan(name);
  f.reconciler->endOfFolder(f.path("docs"));
  f.reconciler->reconcileMissingFiles();
  EXPECT_EQ(f.handlers->calls, (Calls{L"delete gone.txt"}));
  for (const char* name : {"", "docs", "docs/a.txt", "docs/b.txt", "c.txt"}) {
    ASSERT_NE(f.record(name), nullptr) << name;
    EXPECT_EQ(f.record(name)->getRecoChid(), 3u) << name;
  }
}

// The records of a folder are read once for its listing; a record a
// handler moved meanwhile is not taken from that read: here old.txt was
// renamed to new.txt and a new file made at old.txt, and the listing
// reaches new.txt first.
TEST(ZrFsEngineReconciliatorTest, ARecordWrittenDuringTheListingIsReadAgain) {
  Fixture f;
  f.writeFile("old.txt", "abc");
  f.writeFile("same.txt", "abc");
  f.saveRecord("old.txt", ZrDsId(L"/zr/12/a"));
  f.saveRecord("same.txt", ZrDsId(L"/zr/12/s"));
  std::filesystem::rename(zr::toSystemPath(f.full("old.txt")), zr::toSystemPath(f.full("new.txt")));
  f.writeFile("old.txt", "other");
  f.chid = 2;
  f.scan("new.txt");
  f.scan("old.txt");
  f.scan("same.txt");
  f.reconciler->endOfFolder(f.path(""));
  f.reconciler->flushStamps();
  EXPECT_EQ(f.calls(), (Calls{L"move old.txt>new.txt", L"add old.txt"}));
  EXPECT_EQ(f.record("same.txt")->getRecoChid(), 2u);
}

// Records the pass did not reach: a file gone from a root that is the
// folder recorded is deleted; one being downloaded, a folder not made yet
// and a file on a volume that is not mounted are kept; a folder that was
// moving to the cache resumes.
TEST(ZrFsEngineReconciliatorTest, UnreachedRecordsAreDeletedOnlyWhenReallyGone) {
  Fixture f;
  f.writeFile("gone.txt", "abc");
  f.writeFile("here.txt", "abc");
  f.saveRecord("gone.txt", ZrDsId(L"/zr/12/g"));
  f.saveRecord("here.txt", ZrDsId(L"/zr/12/h"));
  ZrFsInfo stub;
  stub.setPath(f.path("stub.txt"));
  stub.setDsId(ZrDsId(L"/zr/12/s"));
  stub.setFsId(ZrFsInfo::kStubFsId);
  stub.setAttributes(0x80);
  ASSERT_EQ(f.db->saveFileRecord(stub), 0);
  ZrFsInfo notMade = stub;
  notMade.setPath(f.path("later"));
  notMade.setDsId(ZrDsId(L"/zr/12/l"));
  notMade.setFsId(ZrFsInfo::kFolderNotCreatedFsId);
  notMade.setAttributes(ZrFsInfo::kAttributeDirectory);
  ASSERT_EQ(f.db->saveFileRecord(notMade), 0);
  f.makeDir("cached");
  f.saveRecord("cached", ZrDsId(L"/zr/12/c"), 0x8);
  std::filesystem::remove_all(zr::toSystemPath(f.full("cached")));
  std::filesystem::remove(zr::toSystemPath(f.full("gone.txt")));
  f.chid = 2;
  f.reconciler->reconcileMissingFiles();
  EXPECT_EQ(f.calls(), (Calls{L"delete gone.txt", L"cache cached"}));
  // Kept: the stub, the folder not made, the file still there (now
  // stamped) and the records the fake handlers left.
  EXPECT_NE(f.record("stub.txt"), nullptr);
  EXPECT_NE(f.record("later"), nullptr);
  EXPECT_EQ(f.record("here.txt")->getRecoChid(), 2u);

  // The volume goes: nothing more is deleted.
  Fixture g;
  g.writeFile("gone.txt", "abc");
  g.saveRecord("gone.txt", ZrDsId(L"/zr/12/g"));
  std::filesystem::remove(zr::toSystemPath(g.full("gone.txt")));
  g.disks.onUnmount(g.volumeDir.wpath());
  g.chid = 2;
  g.reconciler->reconcileMissingFiles();
  EXPECT_TRUE(g.calls().empty());
}

// The fault: a root whose folder is not the one recorded (made anew, or an
// empty mount point where a disk was), or that is gone, or not a synced
// root at all, holds its missing files; the same files under the recorded
// folder are deleted.
TEST(ZrFsEngineReconciliatorTest, MissingFilesAreKeptWhenTheRootIsNotTheFolderRecorded) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> meanwhile;
    Calls expected;
  };
  const Case cases[] = {
      {"same root folder", nullptr, {L"delete a.txt", L"delete b.txt"}},
      {"root folder made anew",
       [](Fixture& f) {
         // The new folder is made while the old one still stands (renamed
         // aside), so it cannot get the old one's inode number.
         const std::string old = zr::toSystemPath(f.full(""));
         std::filesystem::rename(old, old + ".old");
         f.makeDir("");
         std::filesystem::remove_all(old + ".old");
       },
       {}},
      {"root folder made anew in the old one's inode",
       [](Fixture& f) {
         std::filesystem::remove_all(zr::toSystemPath(f.full("")));
         f.makeDir("");
         // Where the file system did not give the number again, the record
         // says it did, and that the old folder was born in the same second:
         // only the birth time's nanoseconds tell the folders apart.
         std::unique_ptr<ZrFsInfo> root = f.record("");
         ZrFsInfo made;
         ASSERT_NE(root, nullptr);
         ASSERT_EQ(ZrFsFileUtilities::lstatFsPath(f.path(""), made, &f.disks), 0);
         root->setFsId(made.getFsId());
         root->setCreationTime(made.getCreationTime());
         root->setCreationNanos((made.getCreationNanos() + kHalfSecondNanos) % kSecondNanos);
         ASSERT_EQ(f.db->saveFileRecord(*root), 0);
       },
       {}},
      {"root folder gone", [](Fixture& f) { std::filesystem::remove_all(zr::toSystemPath(f.full(""))); }, {}},
      {"root no longer synced", [](Fixture& f) { f.rootMap.remove(kRootId); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.writeFile("a.txt", "abc");
    f.writeFile("b.txt", "abc");
    f.saveRecord("a.txt", ZrDsId(L"/zr/12/a"));
    f.saveRecord("b.txt", ZrDsId(L"/zr/12/b"));
    std::filesystem::remove(zr::toSystemPath(f.full("a.txt")));
    std::filesystem::remove(zr::toSystemPath(f.full("b.txt")));
    if (c.meanwhile) c.meanwhile(f);
    f.chid = 2;
    f.reconciler->reconcileMissingFiles();
    EXPECT_EQ(f.calls(), c.expected);
    // Kept records stay unreconciled for a later pass, and the root's
    // record keeps the folder it named, so the next pass keeps them too.
    if (c.expected.empty()) {
      ASSERT_NE(f.record("a.txt"), nullptr);
      EXPECT_EQ(f.record("a.txt")->getRecoChid(), 1u);
      f.chid = 3;
      f.reconciler->reconcileMissingFiles();
      EXPECT_EQ(f.calls(), c.expected);
    }
  }
}

// A folder "media" holding a.txt and sub/c.txt, each recorded.
void makeRecordedMedia(Fixture& f) {
  f.makeDir("media/sub");
  f.writeFile("media/a.txt", "abc");
  f.writeFile("media/sub/c.txt", "abc");
  f.saveRecord("media", ZrDsId(L"/zr/12/m"));
  f.saveRecord("media/sub", ZrDsId(L"/zr/12/s"));
  f.saveRecord("media/a.txt", ZrDsId(L"/zr/12/a"));
  f.saveRecord("media/sub/c.txt", ZrDsId(L"/zr/12/c"));
}

// The fault: a folder below the root that is not the folder recorded (the
// empty mount point of a file system not mounted) had its record take the
// new folder's file id, and the files missing from it, at any depth, were
// deleted. They are kept, and the folder's record keeps the folder it
// names, so the next pass keeps them too.
TEST(ZrFsEngineReconciliatorTest, MissingFilesAreKeptWhenTheirFolderIsNotTheFolderRecorded) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> meanwhile;
    Calls expected;
  };
  const Case cases[] = {
      {"same folder", nullptr, {L"delete sub", L"delete a.txt", L"delete c.txt", L"scan media"}},
      {"empty mount point",
       [](Fixture& f) {
         // As recorded while the other file system was mounted there: its
         // device, and the inode number of its root.
         std::unique_ptr<ZrFsInfo> media = f.record("media");
         ASSERT_NE(media, nullptr);
         media->setFsDev(media->getFsDev() + 77);
         media->setFsId(2);
         ASSERT_EQ(f.db->saveFileRecord(*media), 0);
       },
       {L"scan media"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    makeRecordedMedia(f);
    std::filesystem::remove(zr::toSystemPath(f.full("media/a.txt")));
    std::filesystem::remove_all(zr::toSystemPath(f.full("media/sub")));
    if (c.meanwhile) c.meanwhile(f);
    const int64_t recorded = f.record("media")->getFsId();
    f.chid = 2;
    f.scan("media");
    f.reconciler->endOfFolder(f.path(""));
    f.reconciler->reconcileMissingFiles();
    EXPECT_EQ(f.calls(), c.expected);
    if (c.expected.size() == 1) {
      EXPECT_EQ(f.record("media")->getFsId(), recorded);
      ASSERT_NE(f.record("media/sub/c.txt"), nullptr);
      EXPECT_EQ(f.record("media/a.txt")->getRecoChid(), 1u);
      f.chid = 3;
      f.reconciler->reconcileMissingFiles();
      EXPECT_EQ(f.calls(), c.expected);
    }
  }
}

// The fault: a folder made anew while the engine was stopped kept the old
// folder's file id for good, and the records of the items missing from it;
// the engine then took it for replaced, and each change of the folder from
// elsewhere (a rename, a move) waited for ever for the replacement's
// events. Holding every item recorded in it (moved into it), it takes the
// new file id; lacking one, it was deleted with it: the folder is deleted
// and the new one added. A root, or a folder recorded on another device
// (an empty mount point), keeps its record and the missing item. A folder
// whose record carries the retry mark of an update or a removal that came
// after the engine started again (waiting for the replacement to be handed
// on) is settled the same way: it once kept the old file id for good, and
// the update or the removal waited for ever. So is one whose items were
// still being fetched: its edit once took the new folder's file id, and
// the items missing from it were deleted, an empty mount point's too.
// What those marks call for is done all the same.
TEST(ZrFsEngineReconciliatorTest, AFolderMadeAnewTakesItsFileIdOrCountsAsDeletedAndAdded) {
  enum class Want { kTakesFileId, kDeletedAndAdded, kKept };
  enum class Gone { kNone, kOne, kAll };
  struct Case {
    const char* name;
    Gone gone;
    std::function<void(Fixture&)> before;
    Want want;
    // What the record's marks or the change on disk call for: the
    // handlers' calls before the folder is settled (at each pass, as the
    // marks stay), and the engine's.
    Calls marked = {};
    const wchar_t* engineCall = nullptr;
    bool onlyOnce = false;
  };
  const auto marking = [](uint32_t flags, int64_t otherDevice = 0) {
    return [flags, otherDevice](Fixture& f) {
      std::unique_ptr<ZrFsInfo> media = f.record("media");
      ASSERT_NE(media, nullptr);
      media->setRecoFlags(media->getRecoFlags() | flags);
      media->setFsDev(media->getFsDev() + otherDevice);
      ASSERT_EQ(f.db->saveFileRecord(*media), 0);
    };
  };
  const auto updateWaiting = marking(ZrFsInfo::kRetryUpdate);
  const auto removeWaiting = marking(ZrFsInfo::kRetryRemove);
  const auto fetching = marking(ZrFsInfo::kReconcileChildren);
  const Case cases[] = {
      {"every item moved in", Gone::kNone, nullptr, Want::kTakesFileId},
      {"one item gone", Gone::kOne, nullptr, Want::kDeletedAndAdded},
      {"deleted with its items and made again", Gone::kAll, nullptr, Want::kDeletedAndAdded},
      {"every item moved in, an update of the folder waiting", Gone::kNone, updateWaiting, Want::kTakesFileId},
      {"deleted with its items and made again, an update of the folder waiting", Gone::kAll, updateWaiting,
       Want::kDeletedAndAdded},
      {"every item moved in, a removal of the folder waiting",
       Gone::kNone,
       removeWaiting,
       Want::kTakesFileId,
       {},
       L"retry remove media"},
      {"deleted with its items and made again, a removal of the folder waiting",
       Gone::kAll,
       removeWaiting,
       Want::kDeletedAndAdded,
       {},
       L"retry remove media"},
      {"every item moved in, its items being fetched",
       Gone::kNone,
       fetching,
       Want::kTakesFileId,
       {L"edit media"},
       L"merged /zr/12/m"},
      {"deleted with its items and made again, its items being fetched",
       Gone::kAll,
       fetching,
       Want::kDeletedAndAdded,
       {L"edit media"},
       L"merged /zr/12/m"},
      {"one item gone, the folder recorded on another device, its items being fetched",
       Gone::kOne,
       marking(ZrFsInfo::kReconcileChildren, 77),
       Want::kKept,
       {L"edit media"},
       L"merged /zr/12/m"},
      // An empty mount point made read-only, so that nothing is written
      // into it while its file system is not mounted.
      {"one item gone, the folder recorded on another device, read-only on disk",
       Gone::kOne,
       [marking](Fixture& f) {
         marking(0, 77)(f);
         std::filesystem::permissions(zr::toSystemPath(f.full("media")), std::filesystem::perms::owner_write,
                                      std::filesystem::perm_options::remove);
       },
       Want::kKept,
       {L"edit media"},
       nullptr,
       true},
      {"one item gone from a root", Gone::kOne,
       [](Fixture& f) { f.rootMap.insert(ZrDsId(L"/zr/12/m"), f.path("media")); }, Want::kKept},
      {"one item gone, the folder recorded on another device", Gone::kOne,
       [](Fixture& f) {
         std::unique_ptr<ZrFsInfo> media = f.record("media");
         ASSERT_NE(media, nullptr);
         media->setFsDev(media->getFsDev() + 77);
         ASSERT_EQ(f.db->saveFileRecord(*media), 0);
       },
       Want::kKept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    makeRecordedMedia(f);
    const int64_t recorded = f.record("media")->getFsId();
    const std::string old = zr::toSystemPath(f.full("media"));
    // Writable again for the clean-up, whatever a case made of it.
    struct Writable {
      std::string dir;
      ~Writable() {
        std::error_code ignored;
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
      }
    } writable{old};
    if (c.gone == Gone::kAll) {
      // Out of the way first, so the new folder cannot take its inode.
      std::filesystem::rename(old, old + ".old");
      f.makeDir("media");
      std::filesystem::remove_all(old + ".old");
    } else {
      // What an archiver or a sync tool does: a new folder, the items moved
      // into it, the old one removed, the new one renamed into its place.
      f.makeDir("media.new");
      std::filesystem::rename(old + "/a.txt", zr::toSystemPath(f.full("media.new/a.txt")));
      std::filesystem::rename(old + "/sub", zr::toSystemPath(f.full("media.new/sub")));
      std::filesystem::remove(old);
      std::filesystem::rename(zr::toSystemPath(f.full("media.new")), old);
      if (c.gone == Gone::kOne) std::filesystem::remove(zr::toSystemPath(f.full("media/sub/c.txt")));
    }
    if (c.before) c.before(f);
    const int64_t madeAnew = f.inodeOf("media");
    ASSERT_NE(madeAnew, recorded);

    const auto pass = [&](uint64_t chid) {
      f.handlers->calls.clear();
      f.engine.calls.clear();
      f.chid = chid;
      f.scan("media");
      f.reconciler->endOfFolder(f.path(""));
      // What is on disk, as the scanner lists it.
      const auto scanIfThere = [&](const char* item) {
        if (std::filesystem::exists(zr::toSystemPath(f.full(item)))) f.scan(item);
      };
      scanIfThere("media/a.txt");
      scanIfThere("media/sub");
      f.reconciler->endOfFolder(f.path("media"));
      scanIfThere("media/sub/c.txt");
      f.reconciler->endOfFolder(f.path("media/sub"));
      f.reconciler->reconcileMissingFiles();
      return f.handlers->calls;
    };
    const Calls first = pass(2);
    if (c.engineCall != nullptr) {
      EXPECT_NE(std::find(f.engine.calls.begin(), f.engine.calls.end(), c.engineCall), f.engine.calls.end());
    }
    if (c.want == Want::kDeletedAndAdded) {
      // The delete of the folder takes the items below it along.
      Calls settled = c.marked;
      settled.insert(settled.end(), {L"delete media", L"add media"});
      EXPECT_EQ(first, settled);
      continue;
    }
    EXPECT_EQ(first, c.marked);
    const int64_t kept = c.want == Want::kTakesFileId ? madeAnew : recorded;
    EXPECT_EQ(f.record("media")->getFsId(), kept);
    ASSERT_NE(f.record("media/sub/c.txt"), nullptr);
    // The next pass finds the folder as recorded, or keeps its missing
    // item again.
    EXPECT_EQ(pass(3), c.onlyOnce ? Calls{} : c.marked);
    EXPECT_NE(f.record("media/sub/c.txt"), nullptr);
    EXPECT_EQ(f.record("media")->getFsId(), kept);
  }
}

// The fault: an item renamed while the engine was stopped whose new name
// does not open was dropped before its look-up by file id, and the record
// of its old name was taken for deleted (with the items below a folder).
// The item is still left alone, but that record counts as reached. One
// deleted between the listing and the attempt to open it is gone, not
// unopened: its old record is taken for deleted.
TEST(ZrFsEngineReconciliatorTest, ARenamedItemThatDoesNotOpenKeepsItsRecord) {
  struct Case {
    const char* name;
    bool folder;
    bool opens;
    Calls expected;
    bool deletedMeanwhile = false;
  };
  const Case cases[] = {
      {"file", false, false, {}},
      {"file that opens", false, true, {L"move old>new"}},
      {"folder", true, false, {}},
      {"file deleted after the listing", false, false, {L"delete old"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.folder) {
      f.makeDir("old");
      f.writeFile("old/x.txt", "abc");
      f.saveRecord("old", ZrDsId(L"/zr/12/o"));
      f.saveRecord("old/x.txt", ZrDsId(L"/zr/12/x"));
    } else {
      f.writeFile("old", "abc");
      f.saveRecord("old", ZrDsId(L"/zr/12/o"));
    }
    std::filesystem::rename(zr::toSystemPath(f.full("old")), zr::toSystemPath(f.full("new")));
    f.chid = 2;
    const std::function<bool()> canOpen = [&] {
      if (c.deletedMeanwhile) std::filesystem::remove(zr::toSystemPath(f.full("new")));
      return c.opens;
    };
    ZrDirectoryReader reader(f.full(""));
    ASSERT_EQ(reader.open(), 0);
    int error = 0;
    while (reader.next(error)) {
      if (reader.getName() == L"new") {
        f.reconciler->reconcileListedEntry(f.path("new"), reader.getStatus(), canOpen);
      }
    }
    f.reconciler->endOfFolder(f.path(""));
    f.reconciler->reconcileMissingFiles();
    EXPECT_EQ(f.calls(), c.expected);
    if (!c.opens && !c.deletedMeanwhile) {
      ASSERT_NE(f.record("old"), nullptr);
      EXPECT_EQ(f.record("old")->getRecoChid(), 2u);
      if (c.folder) {
        EXPECT_NE(f.record("old/x.txt"), nullptr);
      }
    }
  }
}

// After a remount, the volume's records not reached since the raise are
// looked at: the missing one is deleted, the present one left alone.
TEST(ZrFsEngineReconciliatorTest, RemountedDiskDeletesOnlyWhatIsGone) {
  Fixture f;
  f.writeFile("gone.txt", "abc");
  f.writeFile("here.txt", "abc");
  f.saveRecord("gone.txt", ZrDsId(L"/zr/12/g"));
  f.saveRecord("here.txt", ZrDsId(L"/zr/12/h"));
  std::filesystem::remove(zr::toSystemPath(f.full("gone.txt")));
  f.chid = 2;
  f.reconciler->reconcileMountedDisk(ZrFsFilePath(f.volumeDir.wpath(), &f.disks));
  EXPECT_EQ(f.calls(), (Calls{L"delete gone.txt"}));
}

// The file a.txt on disk and its group /zr/12/f1 in the datastore, its
// record marked with the refresh flags.
void markForRefresh(Fixture& f, uint32_t flags) {
  ZrFileGroup group;
  group.setDsId(ZrDsId(L"/zr/12/f1"));
  group.setName(L"a.txt");
  f.volume.save(group);
  f.writeFile("a.txt", "abc");
  f.saveRecord("a.txt", group.getDsId(), flags);
}

// A record marked for refresh is read again from the datastore with the
// query "reconcile_" + id and dispatched as an update (a removed object as
// a removal); the refresh marks are cleared afterwards.
TEST(ZrFsEngineReconciliatorTest, RecordsMarkedForRefreshAreReadAgainFromTheDatastore) {
  Fixture f;
  markForRefresh(f, ZrFsInfo::kRefreshFromDatastore);
  f.chid = 2;
  f.scan("a.txt");
  EXPECT_EQ(f.calls(), (Calls{L"update /zr/12/f1"}));
  EXPECT_EQ(f.record("a.txt")->getRecoFlags() & 0x180, 0u);

  Fixture g;
  ZrFileGroup removed;
  removed.setDsId(ZrDsId(L"/zr/12/f2"));
  removed.setName(L"b.txt");
  g.volume.save(removed);
  ASSERT_EQ(g.volume.session->removeRecord(removed.getDsId()), 0);
  g.writeFile("b.txt", "abc");
  g.saveRecord("b.txt", removed.getDsId(), ZrFsInfo::kRefreshInProgress);
  g.chid = 2;
  g.reconciler->reconcileMissingFiles();
  EXPECT_EQ(g.calls(), (Calls{L"remove /zr/12/f2"}));
}

// A refresh whose query fails dispatches nothing and keeps the record
// marked, to be tried again at the next reconciliation: the change the mark
// stands for is not delivered again by the service.
TEST(ZrFsEngineReconciliatorTest, AFailedRefreshKeepsTheRecordMarked) {
  Fixture f;
  markForRefresh(f, ZrFsInfo::kRefreshInProgress);
  // A session that reaches no volume: the service cannot be asked.
  ZrDatastoreSession offline(nullptr, &f.volume.pool, ZrDsId(L"/zr/12"));
  offline.open(zrlocalvolumetest::superUser());
  ZrFsReconcileContext online = f.context;
  f.context.session = &offline;
  f.reconciler = std::make_unique<ZrFsEngineReconciliator>(f.context);
  f.chid = 2;
  f.scan("a.txt");
  EXPECT_TRUE(f.calls().empty());
  EXPECT_EQ(f.record("a.txt")->getRecoFlags() & 0x180, uint32_t(ZrFsInfo::kRefreshFromDatastore));

  f.reconciler = std::make_unique<ZrFsEngineReconciliator>(online);
  f.chid = 3;
  f.scan("a.txt");
  EXPECT_EQ(f.calls(), (Calls{L"update /zr/12/f1"}));
  EXPECT_EQ(f.record("a.txt")->getRecoFlags() & 0x180, 0u);
}

// The reconciliation change id is kept in the database across a close.
TEST(ZrFsEngineReconciliatorTest, ChangeIdSurvivesTheDatabase) {
  zrRegisterFsLinkObjectTypes();
  zrtest::TempDir dir;
  {
    ZrFsDb db(ZrPath(dir.wpath()), nullptr);
    ASSERT_TRUE(db.initialize());
    ZrFsReconcileChid chid;
    EXPECT_FALSE(chid.loadFromFsdb(db));
    chid.setChid(0x100000002ULL);
    ASSERT_TRUE(chid.saveToFsdb(db));
  }
  ZrFsDb db(ZrPath(dir.wpath()), nullptr);
  ASSERT_TRUE(db.initialize());
  ZrFsReconcileChid chid;
  ASSERT_TRUE(chid.loadFromFsdb(db));
  EXPECT_EQ(chid.getChid(), 0x100000002ULL);
}

}  // namespace
}  // namespace zrfsenginereconciliator_test

ZR_THREADED_SUITE(ZrFsEngineReconciliatorTest);
