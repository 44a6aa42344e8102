// The engine's handlers over a client volume in memory and a temporary
// folder as the synced root: a new local file is saved with a reserved id
// and queued for upload, a rename in one folder renames the object and a
// move reparents it; a remote file becomes a download, a remote rename a
// move on disk, and names from records that are no local names ("..",
// separators) or places reached through a symbolic link never reach the
// disk. Two files at one name: the object whose id sorts first keeps it;
// a local file not saved yet keeps its name from a remote file of other
// contents, which takes a conflict name. A conflict copy whose bytes the
// file beside it holds is removed rather than fetched.
// A file renamed over a recorded file is an edit of that file, and one
// moved away from the name of a file still coming down is not that file; a
// remote folder leaves a file that holds its name alone. An edit still waiting
// for its upload follows its file's rename, made here or remotely, into
// the upload queue, and a file whose object left the synced folders on
// the other computer while it was edited here stays as a new file. A file
// moved into a shared folder of another bucket is a new object there; a
// folder replaced by a file of its name, or a file by a folder (also one
// an unfinished release put in place; a folder at the name of a file not
// in place yet takes a conflict name), is the deletion of the recorded
// item and the add of a new one, and a remote
// rename of a folder replaced so here leaves the new item where it is, as
// does a remote removal (out of the recycle bin) or a remote change of a
// file's attributes or case. A folder removed elsewhere takes the records
// below it along, but not the files in it holding edits not uploaded yet.
// On a volume that matches names without regard to case a remote change of
// case renames the item on disk and the datastore's attributes are
// applied; two folders at one path are merged, an item whose name is taken
// in the joined folder coming in under a conflict name, and a stub or an
// item not taken in yet coming along (a folder the join cannot empty is
// taken in as a new folder); a shared folder
// mapped on its own that now lies in a synced folder is unmapped; a folder
// moved where this computer syncs nothing leaves through the cloud mover,
// unless the user replaced it here, whose new item stays, and without the
// files in it holding edits not uploaded yet; an item moved
// into a folder that cannot be made here yet, or whose update is still to
// come, waits for it, as does an update into a folder whose record names
// a file now (renamed here, the watcher's news still to come); a place
// reached through a link is refused for good. A newer version meeting an
// edit the service refused keeps the edit beside as a new file. A
// graveyard file the cache has no room for is tried again two seconds
// apart (manual clock), however often the group comes back meanwhile.

#include "sync/zrfssyncengine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache/zrfilecachename.h"
#include "cloudmove/zrfscloudmover.h"
#include "cloudmove/zrfscloudmoverjobs.h"
#include "consolidator/zrfseventconsolidator.h"
#include "download/zrfssyncretrymanager.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "engine/zrfscloudmoves.h"
#include "engine/zrfscontentadoption.h"
#include "engine/zrfsdownloadscheduler.h"
#include "engine/zrfsretryengine.h"
#include "engine/zrfsscanscheduler.h"
#include "engine/zrfssyncretries.h"
#include "engine/zrfsuploadrequests.h"
#include "engine/zruimessagepublisher.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfscommonfile.h"
#include "folder/zrfolder.h"
#include "folder/zrfoldermembership.h"
#include "fs/zrfileop.h"
#include "fs/zrfilestat.h"
#include "fsevent/zrfsevent.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfscasepolicy.h"
#include "fsutil/zrfsfileutilities.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "reconcile/zrfsenginereconciliator.h"
#include "reconcile/zrfsreconcilecontext.h"
#include "recycle/zrfstesttrash.h"
#include "rootmap/zrfsrootfoldermap.h"
#include "stoppoint/zrstoppoint.h"
#include "stoppoint/zrstoppointmanager.h"
#include "sync/zrfsenginefacade.h"
#include "sync/zrfssynccontext.h"
#include "sync/zrfssyncenginefixture.h"
#include "sync/zrfssyncutil.h"
#include "tempdir/zrfstemporarydirectories.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"
#include "watch/zrfsmonitoredvolume.h"
#include "watch/zrfswatcher.h"
#include "workspace/zrworkspace.h"

namespace zrfssyncengine_test {
namespace {

// Called on the engine's thread, which is the test's own but where a real
// watcher hands events on from its pool: the test then reads what was
// asked through uploadsAsked (the lock orders the reads after the writes).
class RecordingUploads : public ZrFsUploadRequests {
 public:
  void enqueue(const ZrFsInfo& record, const ZrFsFilePath& path) override {
    {
      ZrMutexLock lock(m_lock);
      queued.push_back(path.getFileName());
      flags.push_back(record.getRecoFlags());
      ids.push_back(record.getDsId().getPath());
    }
    if (whileQueuing) whileQueuing(record);
  }
  bool remove(const ZrDsId& id) override {
    ZrMutexLock lock(m_lock);
    removed.push_back(id.getPath());
    return false;
  }
  size_t uploadsAsked() {
    ZrMutexLock lock(m_lock);
    return ids.size();
  }
  bool isRefused(const ZrDsId& id, const std::wstring& key) override {
    return std::find(refused.begin(), refused.end(), id.getPath() + L":" + key) != refused.end();
  }
  // "id:key" of the versions the service refused for good.
  std::vector<std::wstring> refused;
  std::vector<std::wstring> queued;
  std::vector<uint32_t> flags;
  std::vector<std::wstring> ids;
  std::vector<std::wstring> removed;
  // What else happens as an upload is asked for (a look at the stored
  // record before the queue saves it).
  std::function<void(const ZrFsInfo&)> whileQueuing;

 private:
  ZrMutex m_lock;
};

// Content adoption that takes the files named in copies for copies of any
// version and records the downloads it simulates.
class NamedCopies : public ZrFsContentAdoption {
 public:
  bool isLocalCopyOf(const ZrFsFilePath& path, const ZrFileGroup&, const std::wstring&) override {
    return std::find(copies.begin(), copies.end(), path.getFileName()) != copies.end();
  }
  bool simulateDownload(const ZrFsInfo& record, const ZrFileGroup&, const std::wstring&) override {
    simulated.push_back(record.getPath().getFileName());
    return true;
  }
  void importFromPath(const ZrFileGroup&, const std::wstring&, const ZrFsFilePath&) override {}
  void addDownloadStub(const ZrFsFilePath&, const ZrDsId&, const std::wstring&, bool) override {}
  void addFolderStub(const ZrFsFilePath&, const ZrDsId&) override {}
  std::vector<std::wstring> copies;
  std::vector<std::wstring> simulated;
};

class RecordingDownloads : public ZrFsDownloadScheduler {
 public:
  int scheduleDownload(const ZrFileGroup& group, const std::wstring& key) override {
    scheduled.push_back(group.getDsId().getPath() + L"/" + key);
    if (whileScheduling) whileScheduling();
    return kRequested;
  }
  bool hasLocalCopy(const ZrFileGroup&, const std::wstring&, bool& needsRelease) override {
    needsRelease = cached;
    return cached;
  }
  bool getPendingDownload(const ZrDsId&, std::wstring& key) override {
    if (pending) key = pendingKey;
    return pending;
  }
  int cancelDownload(const ZrDsId& id, bool) override {
    cancelled.push_back(id.getPath());
    return 1;
  }
  bool recheckOncePlaced(const ZrDsId& id) override {
    if (placing) rechecks.push_back(id.getPath());
    return placing;
  }
  bool recheckOnceEnded(const ZrDsId& id) override {
    if (pending && !endsBeforeRecheck) endRechecks.push_back(id.getPath());
    return pending && !endsBeforeRecheck;
  }
  std::vector<std::wstring> scheduled;
  std::vector<std::wstring> cancelled;
  std::vector<std::wstring> rechecks;
  // The downloads asked to hand their file back once they end.
  std::vector<std::wstring> endRechecks;
  bool pending = false;
  // The pending download ends between the question whether it is pending
  // and the ask to look again once it ends.
  bool endsBeforeRecheck = false;
  std::wstring pendingKey;
  // The file cache holds every version, to be released from it.
  bool cached = false;
  // The pending download is putting its version in place.
  bool placing = false;
  // What else happens while a download is scheduled (a release ending).
  std::function<void()> whileScheduling;
};

class NestedSharePublisher : public ZrUiMessagePublisher {
 public:
  void showLockedFileUploadMessage(const std::wstring&) override {}
  void showLockedFileDownloadMessage(const std::wstring&) override {}
  void showMissingRootMessage(const std::wstring&) override {}
  void showFolderChangedBucketMessage(const std::wstring&, const std::wstring&) override {}
  void showDaemonErrorMessage() override {}
  void showIntallationErrorMessage() override {}
  void showSharedFolderMovedMessage(const std::wstring&) override {}
  void showSharedFolderNestedMessage(const std::wstring& id, const std::wstring&) override { nested.push_back(id); }
  void showSharedFolderNoLongerSyncedMessage(const std::wstring&) override {}
  void showSharedFolderRenamedMessage(const std::wstring&) override {}
  void showVolumeIdConflictMessage(const std::wstring&, const std::wstring&) override {}
  void hideLockedFileMessage(const std::wstring&) override {}
  std::vector<std::wstring> nested;
};

// The names of the folders the engine asks to be scanned.
class RecordingScans : public ZrFsScanScheduler {
 public:
  void scheduleScan(const ZrFsFilePath& path) override { scanned.push_back(path.getFileName()); }
  void cancelScan(const ZrFsFilePath&) override {}
  std::vector<std::wstring> scanned;
};

// The names of the entries of a folder on disk.
std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class ZrFsSyncEngineTest : public ::testing::Test {
 protected:
  ZrFsSyncEngineTest() {
    m_root = m_fixture.saveFolder(L"root", L"sync", ZrDsId());
    m_docs = m_fixture.saveFolder(L"docs", L"Docs", m_root->getDsId());
    m_fixture.makeDir("Docs");
    m_fixture.saveRecord("", m_root->getDsId());
    m_fixture.saveRecord("Docs", m_docs->getDsId());
    m_roots.roots.push_back({m_root->getDsId(), m_fixture.path("")});
    m_context = m_fixture.engineContext(m_util);
    m_context.uploads = &m_uploads;
    m_context.downloads = &m_downloads;
    m_context.roots = &m_roots;
    m_context.publisher = &m_publisher;
    m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  }
  // A folder of that name saved under Docs, made on disk and recorded.
  std::unique_ptr<ZrFolder> recordedFolder(const std::wstring& leaf, const std::string& name) {
    auto folder = m_fixture.saveFolder(leaf, zr::fromNarrow(name), m_docs->getDsId());
    m_fixture.makeDir("Docs/" + name);
    m_fixture.saveRecord("Docs/" + name, folder->getDsId());
    return folder;
  }
  ZrFsInfo stat(const std::string& relative) {
    ZrFsInfo info;
    EXPECT_EQ(ZrFsFileUtilities::lstatFsPath(m_fixture.path(relative), info, &m_fixture.disks), 0);
    return info;
  }
  // A synced file Docs/<name>.txt, then an edit made here: heard (the
  // record holds it, its upload pending) or not yet (the file changed
  // after its record).
  std::unique_ptr<ZrFileGroup> syncedFileEditedHere(const char* name, bool editHeard, bool editUnheard) {
    const std::string relative = std::string("Docs/") + name + ".txt";
    const std::wstring leaf = zr::fromNarrow(name);
    m_fixture.writeFile(relative, "old");
    auto group = m_fixture.saveFile(leaf, leaf + L".txt", m_docs->getDsId(), L"!7_1", 3);
    if (editHeard) m_fixture.writeFile(relative, "the edit made here");
    ZrFsInfo stored = m_fixture.saveRecord(relative, group->getDsId(), L"!7_1");
    if (editHeard) stored.setRecoFlags(ZrFsInfo::kUploadPending);
    EXPECT_EQ(m_fixture.db.saveFileRecord(stored), 0);
    if (editUnheard) m_fixture.writeFile(relative, "the edit made here");
    return group;
  }
  // Docs/<name>_a.txt and Docs/<name>_b.txt, ten bytes each, written in
  // one second, each with its group and record.
  struct SameSizeAndTime {
    std::string a;
    std::string b;
    ZrFsFilePath atA;
    std::unique_ptr<ZrFileGroup> groupA;
    std::unique_ptr<ZrFileGroup> groupB;
    ZrFsInfo recordA;
    ZrFsInfo recordB;
  };
  static constexpr time_t kSameSecond = 1700000000;
  SameSizeAndTime twoFilesOfOneSizeAndTime(const char* name) {
    SameSizeAndTime files;
    files.a = std::string("Docs/") + name + "_a.txt";
    files.b = std::string("Docs/") + name + "_b.txt";
    for (const std::string& file : {files.a, files.b}) {
      m_fixture.writeFile(file, file == files.a ? "alpha file" : "bravo file");
      const struct timespec times[2] = {{0, UTIME_OMIT}, {kSameSecond, 500}};
      EXPECT_EQ(::utimensat(AT_FDCWD, zr::toSystemPath(m_fixture.full(file)).c_str(), times, 0), 0);
    }
    files.atA = m_fixture.path(files.a);
    files.groupA = m_fixture.saveFile(zr::fromNarrow(std::string(name) + "_a"), files.atA.getFileName(),
                                      m_docs->getDsId(), L"!7_1", 10, kSameSecond);
    files.groupB = m_fixture.saveFile(zr::fromNarrow(std::string(name) + "_b"), m_fixture.path(files.b).getFileName(),
                                      m_docs->getDsId(), L"!7_1", 10, kSameSecond);
    files.recordA = m_fixture.saveRecord(files.a, files.groupA->getDsId(), L"!7_1");
    files.recordB = m_fixture.saveRecord(files.b, files.groupB->getDsId(), L"!7_1");
    return files;
  }

  // Docs/Shared (id zjoin) and Docs/Old (id ajoin), each with its record:
  // Old joins Shared once it is renamed there elsewhere.
  void foldersToJoin(std::unique_ptr<ZrFolder>& there, std::unique_ptr<ZrFolder>& incoming) {
    m_fixture.makeDir("Docs/Shared");
    there = m_fixture.saveFolder(L"zjoin", L"Shared", m_docs->getDsId());
    m_fixture.saveRecord("Docs/Shared", there->getDsId());
    m_fixture.makeDir("Docs/Old");
    incoming = m_fixture.saveFolder(L"ajoin", L"Old", m_docs->getDsId());
    m_fixture.saveRecord("Docs/Old", incoming->getDsId());
  }

  // The edit stayed at its place and goes up as a new file; the group's
  // upload is withdrawn.
  void expectKeptAsNewFile(const std::string& relative, const ZrFileGroup& group) {
    ASSERT_TRUE(m_fixture.exists(relative));
    std::ifstream in(zr::toSystemPath(m_fixture.full(relative)));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the edit made here");
    const auto record = m_fixture.record(relative);
    ASSERT_NE(record, nullptr);
    EXPECT_NE(record->getDsId(), group.getDsId());
    EXPECT_NE(record->getRecoFlags() & ZrFsInfo::kFirstSavePending, 0u);
    EXPECT_EQ(m_uploads.ids, std::vector<std::wstring>{record->getDsId().getPath()});
    EXPECT_EQ(m_uploads.removed, std::vector<std::wstring>{group.getDsId().getPath()});
  }

  // The path of the datastore parent of the object id ("" when none).
  std::wstring parentOf(const ZrDsId& id) {
    std::unique_ptr<ZrDatastoreObject> object = m_fixture.volume.read(id);
    ZrDsId parent;
    if (object != nullptr) ZrFsSyncUtil::getParentDsId(*object, parent);
    return parent.getPath();
  }
  // Docs/<name>, about to be deleted elsewhere, holding a synced file, a
  // heard edit (pending.txt: the record holds it, its upload pending),
  // inner/ with an unheard edit (the file changed after its record),
  // other/ with only a synced file, and made.txt and fresh/new.txt, which
  // the engine has no record of; synced files of the versions given.
  struct FolderWithEdits {
    std::string top;
    std::unique_ptr<ZrFolder> folder, inner, other;
    std::unique_ptr<ZrFileGroup> synced, otherFile, pending, unheard;
  };
  FolderWithEdits folderWithEditsMadeHere(const std::string& name, const std::wstring& syncedKey,
                                          const std::wstring& otherKey) {
    FolderWithEdits made;
    made.top = "Docs/" + name;
    const std::string& top = made.top;
    const std::wstring leaf = zr::fromNarrow(name);
    made.folder = m_fixture.saveFolder(leaf, leaf, m_docs->getDsId());
    m_fixture.makeDir(top + "/inner");
    m_fixture.makeDir(top + "/other");
    m_fixture.saveRecord(top, made.folder->getDsId());
    made.inner = m_fixture.saveFolder(leaf + L"_inner", L"inner", made.folder->getDsId());
    m_fixture.saveRecord(top + "/inner", made.inner->getDsId());
    made.other = m_fixture.saveFolder(leaf + L"_other", L"other", made.folder->getDsId());
    m_fixture.saveRecord(top + "/other", made.other->getDsId());
    made.synced = m_fixture.saveSyncedFile(top + "/synced.txt", "synced", leaf + L"_synced", L"synced.txt",
                                           made.folder->getDsId(), syncedKey);
    made.otherFile =
        m_fixture.saveSyncedFile(top + "/other/b.txt", "b", leaf + L"_b", L"b.txt", made.other->getDsId(), otherKey);
    m_fixture.writeFile(top + "/pending.txt", "old");
    made.pending = m_fixture.saveFile(leaf + L"_pending", L"pending.txt", made.folder->getDsId(), L"!7_1", 3);
    m_fixture.writeFile(top + "/pending.txt", "the edit made here");
    ZrFsInfo heard = m_fixture.saveRecord(top + "/pending.txt", made.pending->getDsId(), L"!7_1");
    heard.setRecoFlags(ZrFsInfo::kUploadPending);
    EXPECT_EQ(m_fixture.db.saveFileRecord(heard), 0);
    m_fixture.writeFile(top + "/inner/unheard.txt", "old");
    made.unheard = m_fixture.saveFile(leaf + L"_unheard", L"unheard.txt", made.inner->getDsId(), L"!7_1", 3);
    m_fixture.saveRecord(top + "/inner/unheard.txt", made.unheard->getDsId(), L"!7_1");
    m_fixture.writeFile(top + "/inner/unheard.txt", "the edit made here");
    m_fixture.writeFile(top + "/made.txt", "made here");
    m_fixture.makeDir(top + "/fresh");
    m_fixture.writeFile(top + "/fresh/new.txt", "made here");
    return made;
  }
  // The folder and inner/ stay as new folders; the two edits stay in place
  // and go up as new files, once each, their groups' uploads withdrawn; so
  // do the items of no record, fresh/ as a new folder.
  void expectEditsKeptIn(const FolderWithEdits& made) {
    const std::unique_ptr<ZrFsInfo> kept = m_fixture.record(made.top);
    const std::unique_ptr<ZrFsInfo> keptInner = m_fixture.record(made.top + "/inner");
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(keptInner, nullptr);
    EXPECT_NE(kept->getDsId(), made.folder->getDsId());
    EXPECT_NE(keptInner->getDsId(), made.inner->getDsId());
    EXPECT_EQ(parentOf(kept->getDsId()), m_docs->getDsId().getPath());
    EXPECT_EQ(parentOf(keptInner->getDsId()), kept->getDsId().getPath());
    for (const auto& [relative, group] :
         {std::pair<std::string, const ZrFileGroup*>{made.top + "/pending.txt", made.pending.get()},
          {made.top + "/inner/unheard.txt", made.unheard.get()}}) {
      SCOPED_TRACE(relative);
      EXPECT_EQ(zrtest::readFile(zr::toSystemPath(m_fixture.full(relative))), "the edit made here");
      const std::unique_ptr<ZrFsInfo> record = m_fixture.record(relative);
      ASSERT_NE(record, nullptr);
      EXPECT_NE(record->getDsId(), group->getDsId());
      EXPECT_NE(record->getRecoFlags() & ZrFsInfo::kFirstSavePending, 0u);
      // Its upload is the last one asked for it, and the group's is withdrawn.
      EXPECT_EQ(std::count(m_uploads.ids.begin(), m_uploads.ids.end(), record->getDsId().getPath()), 1);
      EXPECT_EQ(std::count(m_uploads.removed.begin(), m_uploads.removed.end(), record->getDsId().getPath()), 0);
      EXPECT_EQ(std::count(m_uploads.removed.begin(), m_uploads.removed.end(), group->getDsId().getPath()), 1);
    }
    const std::unique_ptr<ZrFsInfo> fresh = m_fixture.record(made.top + "/fresh");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(parentOf(fresh->getDsId()), kept->getDsId().getPath());
    for (const std::string& relative : {made.top + "/made.txt", made.top + "/fresh/new.txt"}) {
      SCOPED_TRACE(relative);
      EXPECT_EQ(zrtest::readFile(zr::toSystemPath(m_fixture.full(relative))), "made here");
      const std::unique_ptr<ZrFsInfo> record = m_fixture.record(relative);
      ASSERT_NE(record, nullptr);
      EXPECT_NE(record->getRecoFlags() & ZrFsInfo::kFirstSavePending, 0u);
      EXPECT_EQ(std::count(m_uploads.ids.begin(), m_uploads.ids.end(), record->getDsId().getPath()), 1);
    }
    for (const std::string& gone : {made.top + "/synced.txt", made.top + "/other", made.top + "/other/b.txt"}) {
      EXPECT_EQ(m_fixture.record(gone), nullptr) << gone;
    }
  }
  // A file cache stand-in: each file moves into cacheDir under its key,
  // which cached notes.
  static decltype(ZrFsCloudMoverContext::moveToCache) moveIntoCache(const std::string& cacheDir,
                                                                    std::vector<std::wstring>& cached) {
    return [cacheDir, &cached](const std::wstring& key, ZrFileGroup&, const std::wstring&, const ZrPath& source) {
      cached.push_back(key);
      return ZrFileOp::move(source.getPath(), zr::fromSystemPath(cacheDir + "/" + zr::toSystemPath(key)), false, false);
    };
  }
  // Puts a new engine over a cloud mover into the file cache stand-in
  // above, in a folder of its own; returns that folder.
  std::string useCloudMoverIntoCache(std::vector<std::wstring>& cached) {
    const std::string cacheDir = m_fixture.volumeDir.path("cache");
    std::filesystem::create_directories(cacheDir);
    useCloudMover(moveIntoCache(cacheDir, cached));
    return cacheDir;
  }
  // A trash of the test's own, under the volume's folder.
  struct OwnTrash {
    explicit OwnTrash(zrfstest::SyncEngineFixture& fixture) : home(fixture.volumeDir.path("xdg")), guard(home) {}
    // Whether the item at path (below the trash's files) is there; with
    // none, whether anything is.
    bool holds(const std::string& path = "") const {
      return std::filesystem::exists(home + "/Trash/files" + (path.empty() ? "" : "/" + path));
    }
    const std::string home;
    const zrtest::ScopedTrashHome guard;
  };
  // Puts a new engine over a cloud mover whose temporary folders are
  // under the synced root; moveToCache stands in for the file cache.
  void useCloudMover(decltype(ZrFsCloudMoverContext::moveToCache) moveToCache) {
    m_rootMap = std::make_unique<ZrFsRootFolderMap>(&m_fixture.disks);
    m_rootMap->insert(m_root->getDsId(), m_fixture.path(""));
    m_temps = std::make_unique<ZrFsTemporaryDirectories>(m_rootMap.get(), L"", L"", &m_fixture.disks);
    ZrFsCloudMoverContext moverContext;
    moverContext.db = &m_fixture.db;
    moverContext.session = m_fixture.volume.session.get();
    moverContext.temps = m_temps.get();
    moverContext.disks = &m_fixture.disks;
    moverContext.moveToCache = std::move(moveToCache);
    m_mover = std::make_unique<ZrFsCloudMoverJobs>(std::move(moverContext));
    m_context.cloudMover = m_mover.get();
    m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  }

  zrfstest::SyncEngineFixture m_fixture;
  ZrFsSyncUtil m_util{*m_fixture.query, m_fixture.makers};
  zrfstest::FakeRootChanges m_roots;
  NestedSharePublisher m_publisher;
  RecordingUploads m_uploads;
  RecordingDownloads m_downloads;
  std::unique_ptr<ZrFolder> m_root;
  std::unique_ptr<ZrFolder> m_docs;
  std::unique_ptr<ZrFsRootFolderMap> m_rootMap;
  std::unique_ptr<ZrFsTemporaryDirectories> m_temps;
  std::unique_ptr<ZrFsCloudMoverJobs> m_mover;
  ZrFsSyncContext m_context;
  std::unique_ptr<ZrFsSyncEngine> m_engine;
};

// The file cache's answers to the engine's moves of single files into it:
// it refuses them (no space) while refuse is set. Every attempt saves the
// group in the datastore, as the cache does, so the live query hands the
// group back: each attempt leaves one such report due.
class RefusingCache : public ZrFsCloudMoves {
 public:
  int moveSingleFileToCache(const std::wstring&, const ZrFsFilePath&, const ZrFileGroup&) override {
    ZrMutexLock lock(m_lock);
    m_attempts.push_back(ZrClock::current().now());
    ++m_reportsDue;
    return m_refuse ? kRetry : kMoved;
  }
  int copySingleFileToCache(const std::wstring& key, const ZrFsFilePath&, const ZrFileGroup& group) override {
    bool refused = false;
    {
      ZrMutexLock lock(m_lock);
      ++m_copies;
      refused = m_refuseCopies;
    }
    if (refused) return kRetry;
    if (saveTaken) saveTaken(key, group);
    return kMoved;
  }
  void execute(const ZrFsInfo& record) override {
    ZrMutexLock lock(m_lock);
    m_folders.push_back(record.getDsId().getPath());
  }
  // Saves the group as the cache does once it has taken a copy of its
  // version key; set before the engine runs.
  std::function<void(const std::wstring& key, const ZrFileGroup& group)> saveTaken;

  void setRefuse(bool refuse) {
    ZrMutexLock lock(m_lock);
    m_refuse = refuse;
  }
  // Copies are refused (busy) while set; taken otherwise.
  void setRefuseCopies(bool refuse) {
    ZrMutexLock lock(m_lock);
    m_refuseCopies = refuse;
  }
  int copies() {
    ZrMutexLock lock(m_lock);
    return m_copies;
  }
  std::vector<ZrClock::TimePoint> attempts() {
    ZrMutexLock lock(m_lock);
    return m_attempts;
  }
  bool takeReport() {
    ZrMutexLock lock(m_lock);
    if (m_reportsDue == 0) return false;
    --m_reportsDue;
    return true;
  }
  // The ids of the folders handed over to leave the synced folders.
  std::vector<std::wstring> folders() {
    ZrMutexLock lock(m_lock);
    return m_folders;
  }

 private:
  ZrMutex m_lock;
  std::vector<std::wstring> m_folders ZR_GUARDED_BY(m_lock);
  bool m_refuse ZR_GUARDED_BY(m_lock) = true;
  bool m_refuseCopies ZR_GUARDED_BY(m_lock) = false;
  int m_copies ZR_GUARDED_BY(m_lock) = 0;
  int m_reportsDue ZR_GUARDED_BY(m_lock) = 0;
  std::vector<ZrClock::TimePoint> m_attempts ZR_GUARDED_BY(m_lock);
};

// The folders handed to the cloud mover, as their records were given, the
// names of the files it is asked to take into the cache (answered
// moveStatus), and the versions and names of the files it is asked to copy
// there (answered copyStatus).
class RecordingFolderMoves : public ZrFsCloudMoves {
 public:
  int moveSingleFileToCache(const std::wstring&, const ZrFsFilePath& path, const ZrFileGroup&) override {
    files.push_back(path.getFileName());
    return moveStatus;
  }
  int copySingleFileToCache(const std::wstring& key, const ZrFsFilePath& path, const ZrFileGroup&) override {
    copies.push_back(key + L" " + path.getFileName());
    return copyStatus;
  }
  void execute(const ZrFsInfo& record) override { folders.push_back(record); }
  std::vector<ZrFsInfo> folders;
  std::vector<std::wstring> files;
  std::vector<std::wstring> copies;
  int moveStatus = kMoved;
  int copyStatus = kMoved;
};

// The engine and the sync retry manager wired as the engine manager wires
// them: the engine hands its retries to the manager, whose rounds replay
// them through the engine.
class EngineRetries : public ZrFsSyncRetries, public ZrFsRetryEngine {
 public:
  void retryUpdateById(const ZrDsId& id) override { manager->retryUpdateLater(id); }
  void retryUpdate(const ZrFsInfo& record) override {
    ZrFsInfo copy = record;
    manager->retryUpdateLater(copy);
  }
  void retryRemove(const ZrFsInfo& record) override {
    ZrFsInfo copy = record;
    manager->retryRemoveLater(copy);
  }
  bool isUpdateWaiting(const ZrDsId& id) override {
    return manager->hasRetry(ZrFsSyncRetryManager::RetryInfo::kUpdate, id);
  }
  void handleDsUpdate(std::unique_ptr<ZrDatastoreObject> object) override { engine->handleDsUpdate(std::move(object)); }
  void removeLocalItem(ZrFsInfo& record) override { engine->removeLocalItem(record); }

  ZrFsSyncRetryManager* manager = nullptr;
  ZrFsSyncEngine* engine = nullptr;
};

// The engine with a cloud mover over the refusing cache and the real retry
// manager, on a manual clock.
class ZrFsSyncEngineRetryTest : public ZrFsSyncEngineTest {
 protected:
  // More reports than any attempt leaves are never handed back.
  static constexpr int kReportBound = 50;

  ZrFsSyncEngineRetryTest() {
    m_retryManager = std::make_unique<ZrFsSyncRetryManager>(&m_fixture.volume.pool, m_fixture.db,
                                                            *m_fixture.volume.session, m_wiring);
    m_wiring.manager = m_retryManager.get();
    m_context.retries = &m_wiring;
    m_context.cloudMover = &m_cache;
    m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
    m_wiring.engine = m_engine.get();
  }
  // The live query's part: the group as it stands, then its reports that
  // the attempts' saves bring back.
  void report(const ZrDsId& id) {
    m_engine->handleUpdate(m_fixture.volume.read(id));
    handBackSaves(id);
  }
  // One round of retries: the clock moves past the delay and the round
  // ends; then the reports its attempts brought back.
  void runRetries(const ZrDsId& id) {
    const uint64_t before = m_retryManager->roundsCompleted();
    m_clock.advance(ZrFsSyncRetryManager::kRetryDelay);
    ASSERT_TRUE(zrtest::waitUntil([&] { return m_retryManager->roundsCompleted() > before; }));
    handBackSaves(id);
  }
  // The group again after each save of an attempt; the bound stops a loop
  // that never ends.
  void handBackSaves(const ZrDsId& id) {
    for (int i = 0; i < kReportBound && m_cache.takeReport(); ++i) m_engine->handleUpdate(m_fixture.volume.read(id));
  }

  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_useClock{m_clock};
  RefusingCache m_cache;
  EngineRetries m_wiring;
  std::unique_ptr<ZrFsSyncRetryManager> m_retryManager;
};

// The ids of the updates handed over to be tried again.
class RecordingRetries : public ZrFsSyncRetries {
 public:
  void retryUpdateById(const ZrDsId& id) override { updates.push_back(id.getPath()); }
  void retryUpdate(const ZrFsInfo& record) override { updates.push_back(record.getDsId().getPath()); }
  void retryRemove(const ZrFsInfo&) override {}
  bool isUpdateWaiting(const ZrDsId&) override { return false; }
  std::vector<std::wstring> updates;
};

// A real watcher over the synced root (the fixture's, unless given),
// handing the events a test queues to the engine once a hand-driven clock
// passes its delay (no monitor runs). Made before the engine, whose context
// it joins with retries that record; at its end the engine, which holds
// both, goes first.
class QueuedEvents {
 public:
  QueuedEvents(zrfstest::SyncEngineFixture& fixture, ZrFsSyncContext& context, std::unique_ptr<ZrFsSyncEngine>& engine,
               const ZrFsFilePath& root = ZrFsFilePath())
      : m_root(root.isEmpty() ? fixture.path("") : root),
        m_engine(engine),
        handlers(context),
        watcher(ZrFsWatchContext{&handlers, &handlers, nullptr, &fixture.volume.pool, &fixture.disks}) {
    EXPECT_EQ(watcher.addSyncedFolder(m_root, {}), ZR_FS_OK);
    context.watcher = &watcher;
    context.retries = &retries;
  }
  ~QueuedEvents() {
    watcher.removeSyncedFolder(m_root);
    handlers.setEngine(nullptr);
    m_engine.reset();
  }
  QueuedEvents(const QueuedEvents&) = delete;
  QueuedEvents& operator=(const QueuedEvents&) = delete;

 private:
  const ZrFsFilePath m_root;
  std::unique_ptr<ZrFsSyncEngine>& m_engine;
  ZrManualClock m_clock;
  const ZrClock::ScopedOverride m_useClock{m_clock};

 public:
  ZrManualClock& clock = m_clock;
  ZrFsEngineFacade handlers;
  ZrFsWatcher watcher;
  RecordingRetries retries;
};

// A volume that matches names without regard to case, as FAT does: its
// paths are keyed and stat'ed upper-cased, so the test's folders on its
// case-sensitive file system are named so ("SYNC", "DOCS").
class ZrFsSyncEngineCaseTest : public ::testing::Test {
 protected:
  ZrFsSyncEngineCaseTest() {
    const int32_t alias = m_fixture.path("").getAlias();
    ZrFsCasePolicy::resetForTesting();
    ZrFsCasePolicy::record(alias, true);
    std::filesystem::create_directories(m_fixture.volumeDir.path("SYNC/DOCS"));
    auto root = m_fixture.saveFolder(L"root", L"SYNC", ZrDsId());
    m_docs = m_fixture.saveFolder(L"docs", L"DOCS", root->getDsId());
    save("SYNC", root->getDsId());
    save("SYNC/DOCS", m_docs->getDsId());
    m_roots.roots.push_back({root->getDsId(), path("SYNC")});
    m_context = m_fixture.engineContext(m_util);
    m_context.downloads = &m_downloads;
    m_context.retries = &m_retries;
    m_context.roots = &m_roots;
    m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  }
  ZrFsFilePath path(const std::string& relative) {
    return ZrFsFilePath(m_fixture.volumeDir.wpath(relative), &m_fixture.disks);
  }
  void save(const std::string& relative, const ZrDsId& id, const std::wstring& key = L"") {
    ZrFsInfo info;
    ASSERT_EQ(ZrFsFileUtilities::lstatFsPath(path(relative), info, &m_fixture.disks), 0) << relative;
    info.setDsId(id);
    info.setFileKey(key);
    ASSERT_EQ(m_fixture.db.saveFileRecord(info), 0);
  }
  std::vector<std::string> docs() { return entriesOf(m_fixture.volumeDir.path("SYNC/DOCS")); }

  zrfstest::SyncEngineFixture m_fixture;
  ZrFsSyncUtil m_util{*m_fixture.query, m_fixture.makers};
  zrfstest::FakeRootChanges m_roots;
  RecordingDownloads m_downloads;
  RecordingRetries m_retries;
  ZrFsSyncContext m_context;
  std::unique_ptr<ZrFolder> m_docs;
  std::unique_ptr<ZrFsSyncEngine> m_engine;
};

ZR_THREADED_SUITE(ZrFsSyncEngineTest);
ZR_THREADED_SUITE(ZrFsSyncEngineCaseTest);
ZR_THREADED_SUITE(ZrFsSyncEngineRetryTest);

TEST_F(ZrFsSyncEngineTest, ANewLocalFileIsQueuedAndRenamesAndMovesReachItsObject) {
  m_fixture.writeFile("Docs/a.txt", "hello");
  m_engine->handleAdd(m_fixture.path("Docs/a.txt"), stat("Docs/a.txt"), nullptr);
  ASSERT_EQ(m_uploads.queued, std::vector<std::wstring>{L"a.txt"});
  EXPECT_NE(m_uploads.flags[0] & ZrFsInfo::kFirstSavePending, 0u);
  auto record = m_fixture.record("Docs/a.txt");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->getDsId().getBucketId(), zrfstest::kUserBucket);

  // The upload path saved the object; the rename and the move follow it.
  auto group = m_fixture.saveFile(record->getDsId().getPath(), L"a.txt", m_docs->getDsId());
  record->setRecoFlags(0);
  ASSERT_EQ(m_fixture.db.saveFileRecord(*record), 0);
  std::filesystem::rename(zr::toSystemPath(m_fixture.full("Docs/a.txt")),
                          zr::toSystemPath(m_fixture.full("Docs/b.txt")));
  m_engine->handleMove(m_fixture.path("Docs/a.txt"), m_fixture.path("Docs/b.txt"), stat("Docs/b.txt"), record.get());
  EXPECT_EQ(m_fixture.readAs<ZrFileGroup>(group->getDsId())->getName(), L"b.txt");
  ASSERT_NE(m_fixture.record("Docs/b.txt"), nullptr);

  std::filesystem::rename(zr::toSystemPath(m_fixture.full("Docs/b.txt")), zr::toSystemPath(m_fixture.full("b.txt")));
  m_engine->handleMove(m_fixture.path("Docs/b.txt"), m_fixture.path("b.txt"), stat("b.txt"),
                       m_fixture.record("Docs/b.txt").get());
  ZrDsId parent;
  ASSERT_TRUE(ZrFsSyncUtil::getParentDsId(*m_fixture.readAs<ZrFileGroup>(group->getDsId()), parent));
  EXPECT_EQ(parent, m_root->getDsId());
}

// A folder renamed on another computer is moved on disk and scanned at its
// new name: what the engine had still to scan at the old one (a file it
// has not heard of yet) is found there.
TEST_F(ZrFsSyncEngineTest, AFolderRenamedElsewhereIsScannedAtItsNewName) {
  RecordingScans scans;
  m_context.scanner = &scans;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  m_fixture.writeFile("Docs/unheard.txt", "made just now");
  m_fixture.saveFolder(L"docs", L"Papers", m_root->getDsId());

  m_engine->handleUpdate(m_fixture.volume.read(m_docs->getDsId()));
  EXPECT_TRUE(m_fixture.exists("Papers/unheard.txt"));
  ASSERT_NE(m_fixture.record("Papers"), nullptr);
  EXPECT_EQ(scans.scanned, std::vector<std::wstring>{L"Papers"});
}

// A folder the user renamed onto a free name and then deleted, its move
// still queued when another computer's rename of a second folder to that
// name was put in place here: the move replaced nothing. The second folder
// and what it holds stay recorded and synced; the deleted folder's record
// and those below it go, its object to the deleted items. A folder renamed
// onto an empty recorded one does replace it.
TEST_F(ZrFsSyncEngineTest, AQueuedMoveOntoANameARemoteRenameTookSinceReplacesNothing) {
  const struct {
    const char* name;
    bool remoteRenameFirst;
  } cases[] = {{"stale", true}, {"replacing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring leaf = zr::fromNarrow(c.name);
    const std::string moving = std::string("Docs/") + c.name + "_moving";
    const std::string target = std::string("Docs/") + c.name + "_target";
    auto movingFolder = m_fixture.saveFolder(leaf + L"_moving", leaf + L"_moving", m_docs->getDsId());
    auto below = m_fixture.saveFolder(leaf + L"_below", L"d", movingFolder->getDsId());
    m_fixture.makeDir(moving + "/d");
    m_fixture.saveRecord(moving, movingFolder->getDsId());
    m_fixture.saveRecord(moving + "/d", below->getDsId());
    std::unique_ptr<ZrFolder> otherFolder;
    std::unique_ptr<ZrFileGroup> file;
    if (c.remoteRenameFirst) {
      const std::string other = std::string("Docs/") + c.name + "_other";
      otherFolder = m_fixture.saveFolder(leaf + L"_other", leaf + L"_other", m_docs->getDsId());
      m_fixture.makeDir(other);
      m_fixture.saveRecord(other, otherFolder->getDsId());
      file =
          m_fixture.saveSyncedFile(other + "/x.txt", "kept", leaf + L"_x", L"x.txt", otherFolder->getDsId(), L"!7_1");
      std::filesystem::rename(zr::toSystemPath(m_fixture.full(moving)), zr::toSystemPath(m_fixture.full(target)));
      std::filesystem::remove_all(zr::toSystemPath(m_fixture.full(target)));
      m_fixture.saveFolder(leaf + L"_other", leaf + L"_target", m_docs->getDsId());
      m_engine->handleUpdate(m_fixture.volume.read(otherFolder->getDsId()));
      ASSERT_NE(m_fixture.record(target + "/x.txt"), nullptr);
    } else {
      // An empty recorded folder at the name, which the rename replaces.
      otherFolder = m_fixture.saveFolder(leaf + L"_other", leaf + L"_target", m_docs->getDsId());
      m_fixture.makeDir(target);
      m_fixture.saveRecord(target, otherFolder->getDsId());
      std::filesystem::rename(zr::toSystemPath(m_fixture.full(moving)), zr::toSystemPath(m_fixture.full(target)));
    }

    m_engine->handleMove(m_fixture.path(moving), m_fixture.path(target), stat(target), m_fixture.record(moving).get());
    const auto atTarget = m_fixture.record(target);
    ASSERT_NE(atTarget, nullptr);
    EXPECT_EQ(m_fixture.record(moving), nullptr);
    EXPECT_EQ(m_fixture.record(moving + "/d"), nullptr);
    // The folder kept at the name stays in Docs; the other leaves it.
    const ZrDsId kept = c.remoteRenameFirst ? otherFolder->getDsId() : movingFolder->getDsId();
    const ZrDsId gone = c.remoteRenameFirst ? movingFolder->getDsId() : otherFolder->getDsId();
    EXPECT_EQ(atTarget->getDsId(), kept);
    ZrDsId parent;
    ASSERT_TRUE(ZrFsSyncUtil::getParentDsId(*m_fixture.readAs<ZrFolder>(kept), parent));
    EXPECT_EQ(parent, m_docs->getDsId());
    ASSERT_TRUE(ZrFsSyncUtil::getParentDsId(*m_fixture.readAs<ZrFolder>(gone), parent));
    EXPECT_NE(parent, m_docs->getDsId());
    if (c.remoteRenameFirst) {
      EXPECT_NE(m_fixture.record(target + "/x.txt"), nullptr);
      ASSERT_TRUE(ZrFsSyncUtil::getParentDsId(*m_fixture.readAs<ZrFileGroup>(file->getDsId()), parent));
      EXPECT_EQ(parent, otherFolder->getDsId());
    } else {
      EXPECT_NE(m_fixture.record(target + "/d"), nullptr);
    }
  }
}

// The watcher's queue merges a creation with the rename that follows it
// into one add at the new name, while a scan may have recorded the file at
// its first name: that add is the file's move, not a second file, and any
// edit after the rename goes up with it.
TEST_F(ZrFsSyncEngineTest, AnAddOfARecordedFileAtANewNameIsItsMove) {
  m_fixture.writeFile("Docs/a.txt", "hello");
  m_engine->handleAdd(m_fixture.path("Docs/a.txt"), stat("Docs/a.txt"), nullptr);
  auto record = m_fixture.record("Docs/a.txt");
  ASSERT_NE(record, nullptr);
  auto group = m_fixture.saveFile(record->getDsId().getPath(), L"a.txt", m_docs->getDsId());
  record->setRecoFlags(0);
  ASSERT_EQ(m_fixture.db.saveFileRecord(*record), 0);
  const size_t queued = m_uploads.queued.size();

  std::filesystem::rename(zr::toSystemPath(m_fixture.full("Docs/a.txt")),
                          zr::toSystemPath(m_fixture.full("Docs/b.txt")));
  m_engine->handleAdd(m_fixture.path("Docs/b.txt"), stat("Docs/b.txt"), nullptr);
  EXPECT_EQ(m_fixture.record("Docs/a.txt"), nullptr);
  auto moved = m_fixture.record("Docs/b.txt");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->getDsId(), record->getDsId());
  EXPECT_EQ(m_fixture.readAs<ZrFileGroup>(group->getDsId())->getName(), L"b.txt");
  EXPECT_EQ(m_uploads.queued.size(), queued) << "no second object is made";

  // Renamed and then edited, merged into one add: the edit goes up too.
  std::filesystem::rename(zr::toSystemPath(m_fixture.full("Docs/b.txt")),
                          zr::toSystemPath(m_fixture.full("Docs/d.txt")));
  m_fixture.writeFile("Docs/d.txt", "hello, edited after the rename");
  m_engine->handleAdd(m_fixture.path("Docs/d.txt"), stat("Docs/d.txt"), nullptr);
  ASSERT_NE(m_fixture.record("Docs/d.txt"), nullptr);
  EXPECT_EQ(m_fixture.record("Docs/d.txt")->getDsId(), record->getDsId());
  ASSERT_EQ(m_uploads.queued.size(), queued + 1) << "the edit is not queued for upload";
  EXPECT_EQ(m_uploads.queued.back(), L"d.txt");

  // A hard link leaves the first name in place: the add is a file of its own.
  std::filesystem::create_hard_link(zr::toSystemPath(m_fixture.full("Docs/d.txt")),
                                    zr::toSystemPath(m_fixture.full("Docs/c.txt")));
  m_engine->handleAdd(m_fixture.path("Docs/c.txt"), stat("Docs/c.txt"), nullptr);
  ASSERT_NE(m_fixture.record("Docs/d.txt"), nullptr);
  EXPECT_EQ(m_fixture.record("Docs/d.txt")->getDsId(), record->getDsId());
}

// The fault: the file system gives a removed file's inode number to the
// next one made, within the same second: an add of that file at another
// name is a file of its own, told apart by the birth time's nanoseconds,
// not the removed one moved.
TEST_F(ZrFsSyncEngineTest, AnAddOfANewFileInARemovedOnesInodeIsNotItsMove) {
  m_fixture.writeFile("Docs/x.txt", "first");
  m_engine->handleAdd(m_fixture.path("Docs/x.txt"), stat("Docs/x.txt"), nullptr);
  std::unique_ptr<ZrFsInfo> removed = m_fixture.record("Docs/x.txt");
  ASSERT_NE(removed, nullptr);
  std::filesystem::remove(zr::toSystemPath(m_fixture.full("Docs/x.txt")));
  m_fixture.writeFile("Docs/y.txt", "second");
  // Where the file system did not give the number again, the event says it
  // did; the removed file was born in the same second, half a second apart.
  ZrFsInfo made = stat("Docs/y.txt");
  made.setFsId(removed->getFsId());
  constexpr int64_t kSecondNanos = 1000000000;
  removed->setCreationTime(made.getCreationTime());
  removed->setCreationNanos((made.getCreationNanos() + kSecondNanos / 2) % kSecondNanos);
  ASSERT_EQ(m_fixture.db.saveFileRecord(*removed), 0);

  m_engine->handleAdd(m_fixture.path("Docs/y.txt"), made, nullptr);
  EXPECT_NE(m_fixture.record("Docs/x.txt"), nullptr) << "the removed file's record was moved";
  std::unique_ptr<ZrFsInfo> added = m_fixture.record("Docs/y.txt");
  ASSERT_NE(added, nullptr);
  EXPECT_NE(added->getDsId(), removed->getDsId());
}

// A file made and renamed before the engine heard of either, while a
// download put another computer's file at the first name: the queued move
// finds that file's record at its old name. The downloaded file stays
// where it is, its object with it; the moved file is a new one.
TEST_F(ZrFsSyncEngineTest, AMoveFromANameADownloadTookSinceIsANewFile) {
  m_fixture.writeFile("Docs/n.txt", "made here");
  std::filesystem::rename(zr::toSystemPath(m_fixture.full("Docs/n.txt")),
                          zr::toSystemPath(m_fixture.full("Docs/m.txt")));
  m_fixture.writeFile("Docs/n.txt", "downloaded");
  auto theirs = m_fixture.saveFile(L"theirs", L"n.txt", m_docs->getDsId(), L"!7_5");
  m_fixture.saveRecord("Docs/n.txt", theirs->getDsId(), L"!7_5");
  const size_t queued = m_uploads.queued.size();

  m_engine->handleMove(m_fixture.path("Docs/n.txt"), m_fixture.path("Docs/m.txt"), stat("Docs/m.txt"),
                       m_fixture.record("Docs/n.txt").get());
  std::unique_ptr<ZrFsInfo> kept = m_fixture.record("Docs/n.txt");
  ASSERT_NE(kept, nullptr) << "the downloaded file lost its record";
  EXPECT_EQ(kept->getDsId(), theirs->getDsId());
  EXPECT_EQ(kept->getFsId(), stat("Docs/n.txt").getFsId());
  EXPECT_EQ(m_fixture.readAs<ZrFileGroup>(theirs->getDsId())->getName(), L"n.txt");
  std::unique_ptr<ZrFsInfo> made = m_fixture.record("Docs/m.txt");
  ASSERT_NE(made, nullptr);
  EXPECT_NE(made->getDsId(), theirs->getDsId());
  ASSERT_EQ(m_uploads.queued.size(), queued + 1);
  EXPECT_EQ(m_uploads.queued.back(), L"m.txt");
}

// A folder made and renamed (or its parent renamed) before the watcher
// looked at its add: the add was dropped, and the move of a file into it
// that follows finds no record of its new parent. The folders are taken in
// then, and the file's record and object go there with it; left at the old
// name, the record would wait for ever for an event of the file leaving.
// A destination gone from disk again makes no folder.
TEST_F(ZrFsSyncEngineTest, AFileMovedIntoFoldersWhoseAddsWereDroppedTakesThemIn) {
  const auto parentOf = [&](const ZrDatastoreObject& object) {
    ZrDsId parent;
    EXPECT_TRUE(ZrFsSyncUtil::getParentDsId(object, parent));
    return parent;
  };
  m_fixture.writeFile("Docs/a.txt", "hello");
  auto group = m_fixture.saveFile(L"a", L"a.txt", m_docs->getDsId(), L"!7_1");
  m_fixture.saveRecord("Docs/a.txt", group->getDsId(), L"!7_1");
  m_fixture.makeDir("Docs/new/deeper");
  std::filesystem::rename(zr::toSystemPath(m_fixture.full("Docs/a.txt")),
                          zr::toSystemPath(m_fixture.full("Docs/new/deeper/a.txt")));

  m_engine->handleMove(m_fixture.path("Docs/a.txt"), m_fixture.path("Docs/new/deeper/a.txt"),
                       stat("Docs/new/deeper/a.txt"), m_fixture.record("Docs/a.txt").get());
  EXPECT_EQ(m_fixture.record("Docs/a.txt"), nullptr) << "the record stayed where the file was";
  const auto moved = m_fixture.record("Docs/new/deeper/a.txt");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->getDsId(), group->getDsId());
  const auto folder = m_fixture.record("Docs/new");
  const auto deeper = m_fixture.record("Docs/new/deeper");
  ASSERT_NE(folder, nullptr);
  ASSERT_NE(deeper, nullptr);
  EXPECT_EQ(parentOf(*m_fixture.readAs<ZrFolder>(folder->getDsId())), m_docs->getDsId());
  EXPECT_EQ(parentOf(*m_fixture.readAs<ZrFolder>(deeper->getDsId())), folder->getDsId());
  EXPECT_EQ(parentOf(*m_fixture.readAs<ZrFileGroup>(group->getDsId())), deeper->getDsId());

  // Moved on again before the move is handled: nothing to take in.
  m_fixture.makeDir("Docs/gone");
  std::filesystem::rename(zr::toSystemPath(m_fixture.full("Docs/new/deeper/a.txt")),
                          zr::toSystemPath(m_fixture.full("Docs/gone/a.txt")));
  const ZrFsInfo there = stat("Docs/gone/a.txt");
  std::filesystem::rename(zr::toSystemPath(m_fixture.full("Docs/gone")),
                          zr::toSystemPath(m_fixture.full("Docs/later")));
  m_engine->handleMove(m_fixture.path("Docs/new/deeper/a.txt"), m_fixture.path("Docs/gone/a.txt"), there, moved.get());
  EXPECT_EQ(m_fixture.record("Docs/gone"), nullptr);
  ASSERT_NE(m_fixture.record("Docs/new/deeper/a.txt"), nullptr);
  EXPECT_EQ(parentOf(*m_fixture.readAs<ZrFileGroup>(group->getDsId())), deeper->getDsId());
}

// An editor's save that writes a temporary file and renames it over the
// old one: the watcher reports the move alone, no removal of the file
// replaced. The replaced file keeps its object and its name, and its new
// contents go up as its edit; the temporary file's object goes, whether it
// was saved already or still waits for its first save (its upload is
// dropped). Where the name held only a download's stub, nothing was
// replaced: the moved file holds the name.
TEST_F(ZrFsSyncEngineTest, AFileRenamedOverARecordedFileIsAnEditOfIt) {
  struct Case {
    const char* name;
    bool saved;
    bool replacedOnDisk;  // false: the name held only a download's stub
  };
  const Case cases[] = {{"saved", true, true}, {"unsaved", false, true}, {"stub", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kept = std::string("Docs/") + c.name + ".txt";
    const std::string temporary = std::string("Docs/") + c.name + ".tmp";
    const std::wstring keptName = zr::fromNarrow(std::string(c.name) + ".txt");
    auto replaced =
        m_fixture.saveFile(zr::fromNarrow(std::string("old_") + c.name), keptName, m_docs->getDsId(), L"!7_1", 12);
    if (c.replacedOnDisk) {
      m_fixture.writeFile(kept, "old contents");
      m_fixture.saveRecord(kept, replaced->getDsId(), L"!7_1");
    } else {
      ZrFsInfo stub;
      stub.setPath(m_fixture.path(kept));
      stub.setFsId(ZrFsInfo::kStubFsId);
      stub.setDsId(replaced->getDsId());
      stub.setFileKey(L"!7_1");
      ASSERT_EQ(m_fixture.db.saveFileRecord(stub), 0);
    }
    m_fixture.writeFile(temporary, "new contents!");
    if (c.saved) {
      auto group = m_fixture.saveFile(zr::fromNarrow(std::string("new_") + c.name),
                                      zr::fromNarrow(std::string(c.name) + ".tmp"), m_docs->getDsId(), L"!7_2", 13);
      m_fixture.saveRecord(temporary, group->getDsId(), L"!7_2");
    } else {
      m_engine->handleAdd(m_fixture.path(temporary), stat(temporary), nullptr);
    }
    std::unique_ptr<ZrFsInfo> moving = m_fixture.record(temporary);
    ASSERT_NE(moving, nullptr);
    ASSERT_EQ(moving->getRecoFlags() & ZrFsInfo::kFirstSavePending, c.saved ? 0u : ZrFsInfo::kFirstSavePending);

    m_uploads.queued.clear();
    m_uploads.ids.clear();
    m_uploads.removed.clear();
    std::filesystem::rename(zr::toSystemPath(m_fixture.full(temporary)), zr::toSystemPath(m_fixture.full(kept)));
    m_engine->handleMove(m_fixture.path(temporary), m_fixture.path(kept), stat(kept), moving.get());
    const ZrDsId holder = c.replacedOnDisk ? replaced->getDsId() : moving->getDsId();
    const ZrDsId gone = c.replacedOnDisk ? moving->getDsId() : replaced->getDsId();
    std::unique_ptr<ZrFsInfo> atName = m_fixture.record(kept);
    ASSERT_NE(atName, nullptr);
    EXPECT_EQ(atName->getDsId(), holder);
    EXPECT_EQ(atName->getFsId(), stat(kept).getFsId());
    std::unique_ptr<ZrFsInfo> other;
    EXPECT_TRUE(m_fixture.db.getByDsId(gone, other) != 0 || other == nullptr);
    EXPECT_EQ(m_fixture.record(temporary), nullptr);
    if (c.replacedOnDisk) {
      EXPECT_EQ(m_uploads.ids, std::vector<std::wstring>{holder.getPath()}) << "the new contents go up";
      EXPECT_EQ(m_uploads.removed, std::vector<std::wstring>{gone.getPath()});
    }

    std::vector<std::wstring> holders;
    for (const ZrDsId& id : {replaced->getDsId(), moving->getDsId()}) {
      auto group = m_fixture.readAs<ZrFileGroup>(id);
      ZrDsId parent;
      if (group != nullptr && !group->isDeleted() && group->getName() == keptName &&
          ZrFsSyncUtil::getParentDsId(*group, parent) && parent == m_docs->getDsId()) {
        holders.push_back(id.getPath());
      }
    }
    // A stub's object had no file on disk to lose: it is not deleted.
    std::vector<std::wstring> expected{holder.getPath()};
    if (!c.replacedOnDisk) expected.insert(expected.begin(), replaced->getDsId().getPath());
    EXPECT_EQ(holders, expected);
    if (c.saved && c.replacedOnDisk) {
      auto temporaryGroup = m_fixture.readAs<ZrFileGroup>(moving->getDsId());
      ZrDsId parent;
      EXPECT_FALSE(temporaryGroup != nullptr && ZrFsSyncUtil::getParentDsId(*temporaryGroup, parent) &&
                   parent == m_docs->getDsId())
          << "the temporary file's object stays in the folder";
    }
  }
}

// A recorded file renamed over another whose move reached the engine as
// an edit of the name (the watcher took its move out of a folder made just
// before for an item of that folder's): it is the rename over it, the
// replaced file's item taking the new contents and the moved file's going,
// its record too. Where a file stands at the moved one's place again, or
// the file at the name is another one of that file id, the edit is an
// edit and the other record stays.
TEST_F(ZrFsSyncEngineTest, AnEditOfAFileRecordedElsewhereWhoseOldPlaceIsEmptyIsItsRenameOver) {
  struct Case {
    const char* name;
    bool madeAgain;   // a new file at the moved one's old place
    bool otherBirth;  // the moved file's record born at another time
    bool taken;
  };
  const Case cases[] = {{"renamed over", false, false, true},
                        {"a file made at the old place", true, false, false},
                        {"another file of that id", false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::string(c.madeAgain ? "again" : c.otherBirth ? "birth" : "over");
    const std::string moved = "Docs/" + tag + "_m.txt";
    const std::string kept = "Docs/" + tag + "_k.txt";
    auto movedGroup = m_fixture.saveSyncedFile(moved, "moved file", zr::fromNarrow(tag + "_m"),
                                               zr::fromNarrow(tag + "_m.txt"), m_docs->getDsId(), L"!7_1");
    auto keptGroup = m_fixture.saveSyncedFile(kept, "kept", zr::fromNarrow(tag + "_k"), zr::fromNarrow(tag + "_k.txt"),
                                              m_docs->getDsId(), L"!7_1");
    if (c.otherBirth) {
      std::unique_ptr<ZrFsInfo> record = m_fixture.record(moved);
      ASSERT_NE(record, nullptr);
      record->setCreationTime(record->getCreationTime() - 100);
      ASSERT_EQ(m_fixture.db.saveFileRecord(*record), 0);
    }
    std::filesystem::rename(zr::toSystemPath(m_fixture.full(moved)), zr::toSystemPath(m_fixture.full(kept)));
    if (c.madeAgain) m_fixture.writeFile(moved, "made again");
    m_uploads.ids.clear();
    std::unique_ptr<ZrFsInfo> atKept = m_fixture.record(kept);
    ASSERT_NE(atKept, nullptr);
    m_engine->handleEdit(m_fixture.path(kept), stat(kept), atKept.get());

    atKept = m_fixture.record(kept);
    ASSERT_NE(atKept, nullptr);
    EXPECT_EQ(atKept->getDsId(), keptGroup->getDsId());
    EXPECT_EQ(m_uploads.ids, std::vector<std::wstring>{keptGroup->getDsId().getPath()}) << "the new contents go up";
    std::unique_ptr<ZrFsInfo> left;
    const bool recorded = m_fixture.db.getByDsId(movedGroup->getDsId(), left) == 0 && left != nullptr;
    EXPECT_EQ(recorded, !c.taken);
    auto group = m_fixture.readAs<ZrFileGroup>(movedGroup->getDsId());
    ZrDsId parent;
    const bool inFolder = group != nullptr && !group->isDeleted() && ZrFsSyncUtil::getParentDsId(*group, parent) &&
                          parent == m_docs->getDsId();
    EXPECT_EQ(inFolder, !c.taken);
  }
}

// Two files renamed onto one name one after the other (a to c, then b to
// c over it) reach the engine as two moves, each with the file found at c
// when it is handled: the second file's. The second move is then a rename
// over the first file, an edit of its item: that item names the file at c
// and its contents go up, the second file's item is removed. Also when the
// two files hold the same size and write time, which alone prove nothing.
TEST_F(ZrFsSyncEngineTest, TwoFilesRenamedOntoOneNameLeaveItTheSecondsContents) {
  struct Case {
    const char* name;
    bool sameSizeAndTime;
  };
  const Case cases[] = {{"sizes differ", false}, {"same size and time", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = std::string("Docs/") + (c.sameSizeAndTime ? "same" : "other");
    const std::string first = prefix + "_a.txt";
    const std::string second = prefix + "_b.txt";
    const std::string target = prefix + "_c.txt";
    m_fixture.writeFile(first, c.sameSizeAndTime ? "first file" : "the first file");
    m_fixture.writeFile(second, "other file");
    if (c.sameSizeAndTime) {
      const auto when = std::filesystem::last_write_time(zr::toSystemPath(m_fixture.full(first)));
      std::filesystem::last_write_time(zr::toSystemPath(m_fixture.full(second)), when);
    }
    auto firstGroup = m_fixture.saveFile(zr::fromNarrow(first.substr(5, first.size() - 9)),
                                         zr::fromNarrow(first.substr(5)), m_docs->getDsId(), L"!7_1");
    auto secondGroup = m_fixture.saveFile(zr::fromNarrow(second.substr(5, second.size() - 9)),
                                          zr::fromNarrow(second.substr(5)), m_docs->getDsId(), L"!7_1");
    const ZrFsInfo firstRecord = m_fixture.saveRecord(first, firstGroup->getDsId(), L"!7_1");
    const ZrFsInfo secondRecord = m_fixture.saveRecord(second, secondGroup->getDsId(), L"!7_1");
    std::filesystem::rename(zr::toSystemPath(m_fixture.full(first)), zr::toSystemPath(m_fixture.full(target)));
    std::filesystem::rename(zr::toSystemPath(m_fixture.full(second)), zr::toSystemPath(m_fixture.full(target)));
    m_uploads.ids.clear();
    m_uploads.queued.clear();
    // As the watcher hands them on: each move, then an edit of what is
    // recorded at c.
    for (const ZrFsInfo* moved : {&firstRecord, &secondRecord}) {
      const std::string from = moved == &firstRecord ? first : second;
      m_engine->handleMove(m_fixture.path(from), m_fixture.path(target), stat(target), moved);
      std::unique_ptr<ZrFsInfo> atTarget = m_fixture.record(target);
      ASSERT_NE(atTarget, nullptr);
      m_engine->handleEdit(m_fixture.path(target), stat(target), atTarget.get());
    }

    EXPECT_EQ(zrtest::readFile(zr::toSystemPath(m_fixture.full(target))), "other file");
    std::unique_ptr<ZrFsInfo> atTarget = m_fixture.record(target);
    ASSERT_NE(atTarget, nullptr);
    EXPECT_EQ(atTarget->getDsId(), firstGroup->getDsId());
    EXPECT_EQ(atTarget->getFsId(), stat(target).getFsId());
    EXPECT_EQ(m_fixture.record(first), nullptr);
    EXPECT_EQ(m_fixture.record(second), nullptr);
    ASSERT_FALSE(m_uploads.ids.empty()) << "the second file's contents go up";
    EXPECT_EQ(m_uploads.ids.back(), firstGroup->getDsId().getPath());
    EXPECT_EQ(m_uploads.queued.back(), zr::fromNarrow(target.substr(5)));
    ZrDsId parent;
    auto removed = m_fixture.readAs<ZrFileGroup>(secondGroup->getDsId());
    EXPECT_FALSE(removed != nullptr && ZrFsSyncUtil::getParentDsId(*removed, parent) && parent == m_docs->getDsId());
  }
}

// An edit of a file whose download is pending cancels the download and
// goes up; while the download is putting its version in place, past
// cancelling, the file differs from its record because of that release:
// nothing goes up, and the file is looked at again once the version is in
// place (against the record the release saves). A change of the file's
// attributes alone (made read-only) leaves its contents as they were: it
// is saved to the group, and the download of the newer version stays and
// nothing goes up (taken for an edit, the older contents would go up and
// the newer version come back as a conflict copy).
TEST_F(ZrFsSyncEngineTest, AnEditDuringAPendingDownloadCancelsItUnlessItsVersionIsBeingPutInPlace) {
  using Texts = std::vector<std::wstring>;
  struct Case {
    const char* name;   // also the file's name and its object's leaf
    bool madeReadOnly;  // else its contents are rewritten
    bool placing;
  };
  const Case cases[] = {
      {"edited", false, false},
      {"edited_placing", false, true},
      {"made_read_only", true, false},
      {"made_read_only_placing", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_uploads.queued.clear();
    m_downloads.cancelled.clear();
    m_downloads.rechecks.clear();
    const std::string relative = std::string("Docs/") + c.name + ".txt";
    const std::wstring leaf = zr::fromNarrow(c.name);
    m_fixture.writeFile(relative, "old");
    auto group = m_fixture.saveFile(leaf, leaf + L".txt", m_docs->getDsId(), L"!7_1", 3);
    const ZrFsInfo record = m_fixture.saveRecord(relative, group->getDsId(), L"!7_1");
    if (c.madeReadOnly) {
      std::filesystem::permissions(zr::toSystemPath(m_fixture.full(relative)), std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::remove);
    } else {
      m_fixture.writeFile(relative, "the bytes of a longer version");
    }
    m_downloads.pending = true;
    m_downloads.pendingKey = L"!7_2";
    m_downloads.placing = c.placing;
    m_engine->handleEdit(m_fixture.path(relative), stat(relative), &record);
    const Texts id{group->getDsId().getPath()};
    const bool goesUp = !c.placing && !c.madeReadOnly;
    EXPECT_EQ(m_uploads.queued, goesUp ? Texts{leaf + L".txt"} : Texts{});
    EXPECT_EQ(m_downloads.cancelled, goesUp ? id : Texts{});
    EXPECT_EQ(m_downloads.rechecks, c.placing ? id : Texts{});
    const auto saved = m_fixture.readAs<ZrFileGroup>(group->getDsId());
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ((saved->getAttributeWord() & ZrFsFileUtilities::kAttributeReadOnly) != 0, c.madeReadOnly && !c.placing);
  }
}

// A delete of a file that reaches the engine late (the old file's leaving
// when an earlier version was swapped into place) while the next version
// is being swapped in, past the watcher's own check, the record still
// naming the file before the swap: the new file stands at the name and the
// item is not deleted; the file is looked at again once the version is in
// place. With nothing at the name, or no version being put in place, the
// delete is the user's.
TEST_F(ZrFsSyncEngineTest, ALateDeleteOfAFileBeingReplacedByADownloadDeletesNothing) {
  struct Case {
    const char* name;  // also the file's name and its object's leaf
    bool placing;
    bool fileAtName;
    bool deleted;
  };
  const Case cases[] = {
      {"swapped_in_while_placed", true, true, false},
      {"gone_while_placed", true, false, true},
      {"replaced_none_placed", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_downloads.rechecks.clear();
    const std::string relative = std::string("Docs/") + c.name + ".txt";
    const std::wstring leaf = zr::fromNarrow(c.name);
    m_fixture.writeFile(relative, "old");
    auto group = m_fixture.saveFile(leaf, leaf + L".txt", m_docs->getDsId(), L"!7_1", 3);
    const ZrFsInfo record = m_fixture.saveRecord(relative, group->getDsId(), L"!7_1");
    // The next version takes the name by a rename: another file there.
    m_fixture.writeFile("Docs/incoming", "the next version");
    std::filesystem::rename(zr::toSystemPath(m_fixture.full("Docs/incoming")),
                            zr::toSystemPath(m_fixture.full(relative)));
    if (!c.fileAtName) std::filesystem::remove(zr::toSystemPath(m_fixture.full(relative)));
    m_downloads.pending = true;
    m_downloads.pendingKey = L"!7_2";
    m_downloads.placing = c.placing;

    m_engine->handleDelete(m_fixture.path(relative), &record);
    ZrDsId parent;
    ASSERT_TRUE(ZrFsSyncUtil::getParentDsId(*m_fixture.readAs<ZrFileGroup>(group->getDsId()), parent));
    EXPECT_EQ(parent != m_docs->getDsId(), c.deleted);
    EXPECT_EQ(m_fixture.record(relative) == nullptr, c.deleted);
    EXPECT_EQ(m_fixture.exists(relative), c.fileAtName);
    EXPECT_EQ(m_downloads.rechecks,
              c.deleted ? std::vector<std::wstring>{} : std::vector<std::wstring>{group->getDsId().getPath()});
  }
}

// A file moved in by a download whose release stopped before it saved the
// record (the record still the stub, marked as in place: the folder was
// renamed under the release) is not the user's edit: nothing goes up and
// no download is cancelled. The pending download finishes the release,
// and (whether a release runs now or its bytes are still to come, as when
// the update was retried after the release failed) hands the file back
// once it ends, so that an edit is not lost when it ends without a
// release. With none pending (also one ended meanwhile), the file's update
// is retried, which asks for one.
TEST_F(ZrFsSyncEngineRetryTest, AFilePutInPlaceByAnUnfinishedReleaseIsNotTakenForAnEdit) {
  using Texts = std::vector<std::wstring>;
  struct Case {
    const char* what;
    const wchar_t* leaf;
    bool pending;
    bool placing;
    bool endsBeforeRecheck;
  };
  const Case cases[] = {
      {"its release running", L"a", true, true, false},
      {"its download waiting for its bytes", L"b", true, false, false},
      {"its download ended meanwhile", L"c", true, false, true},
      {"no download pending", L"d", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_uploads.queued.clear();
    m_downloads.cancelled.clear();
    m_downloads.endRechecks.clear();
    m_fixture.writeFile("Docs/a.txt", "the downloaded bytes");
    auto group = m_fixture.saveFile(c.leaf, L"a.txt", m_docs->getDsId(), L"!7_1", 20);
    const ZrFsInfo stub = m_fixture.saveStub("Docs/a.txt", group->getDsId(), L"!7_1", ZrFsInfo::kAtFinalDestination);
    m_downloads.pending = c.pending;
    m_downloads.placing = c.placing;
    m_downloads.endsBeforeRecheck = c.endsBeforeRecheck;
    m_downloads.pendingKey = L"!7_1";
    m_engine->handleEdit(m_fixture.path("Docs/a.txt"), stat("Docs/a.txt"), &stub);
    const bool leftToDownload = c.pending && !c.endsBeforeRecheck;
    EXPECT_EQ(m_uploads.queued, Texts{});
    EXPECT_EQ(m_downloads.cancelled, Texts{});
    EXPECT_EQ(m_downloads.endRechecks, leftToDownload ? Texts{group->getDsId().getPath()} : Texts{});
    EXPECT_EQ(m_retryManager->hasRetry(ZrFsSyncRetryManager::RetryInfo::kUpdate, group->getDsId()), !leftToDownload);
  }
}

// Renamed by the user before the release saved its record, the file stays
// the release's: its stub follows it, still the stub of the version put in
// place, and the file's look at its new name sends nothing up (taken for
// the record of the file, the stub would make its bytes an edit of the
// version and send them up as a newer one).
TEST_F(ZrFsSyncEngineRetryTest, AFilePutInPlaceByAnUnfinishedReleaseAndRenamedStaysTheReleases) {
  m_fixture.writeFile("Docs/a.txt", "the downloaded bytes");
  auto group = m_fixture.saveFile(L"a", L"a.txt", m_docs->getDsId(), L"!7_1", 20);
  const ZrFsInfo stub = m_fixture.saveStub("Docs/a.txt", group->getDsId(), L"!7_1", ZrFsInfo::kAtFinalDestination);
  std::filesystem::rename(zr::toSystemPath(m_fixture.full("Docs/a.txt")),
                          zr::toSystemPath(m_fixture.full("Docs/b.txt")));
  m_engine->handleMove(m_fixture.path("Docs/a.txt"), m_fixture.path("Docs/b.txt"), stat("Docs/b.txt"), &stub);

  EXPECT_EQ(m_fixture.record("Docs/a.txt"), nullptr);
  std::unique_ptr<ZrFsInfo> moved = m_fixture.record("Docs/b.txt");
  ASSERT_NE(moved, nullptr);
  EXPECT_TRUE(moved->isStub());
  EXPECT_NE(moved->getRecoFlags() & ZrFsInfo::kAtFinalDestination, 0u);
  EXPECT_EQ(moved->getFileKey(), L"!7_1");
  EXPECT_EQ(m_fixture.readAs<ZrFileGroup>(group->getDsId())->getName(), L"b.txt");
  m_engine->handleEdit(m_fixture.path("Docs/b.txt"), stat("Docs/b.txt"), moved.get());
  EXPECT_EQ(m_uploads.queued, std::vector<std::wstring>{});
  EXPECT_TRUE(m_retryManager->hasRetry(ZrFsSyncRetryManager::RetryInfo::kUpdate, group->getDsId()));
}

// A new file the engine has not taken in yet, renamed or moved away from a
// name where a remote file of that name is still coming down (its stub not
// in place): the moved file is not the stub's, which never reached the
// disk. The stub stays at the name for its download and its object keeps
// its name and folder; the moved file goes up as a new one. Taken for the
// stub's file, the remote object was renamed after the user's file, whose
// bytes never went up, and the download landed at the old name beside it.
TEST_F(ZrFsSyncEngineTest, AFileMovedAwayFromTheNameOfAFileStillComingDownIsNotThatFile) {
  auto elsewhere = m_fixture.saveFolder(L"elsewhere", L"Elsewhere", m_docs->getDsId());
  m_engine->handleUpdate(m_fixture.volume.read(elsewhere->getDsId()));
  ASSERT_TRUE(m_fixture.exists("Docs/Elsewhere"));
  struct Case {
    const char* name;  // also the remote file's name and its object's leaf
    const char* to;
  };
  const Case cases[] = {{"renamed", "Docs/renamed_mine.txt"}, {"moved", "Docs/Elsewhere/moved.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string relative = std::string("Docs/") + c.name + ".txt";
    const std::wstring leaf = zr::fromNarrow(c.name);
    auto group = m_fixture.saveFile(leaf, leaf + L".txt", m_docs->getDsId(), L"!7_1", 20);
    const ZrFsInfo stub = m_fixture.saveStub(relative, group->getDsId(), L"!7_1");
    m_fixture.writeFile(c.to, "the user's own bytes");
    m_uploads.queued.clear();
    m_uploads.ids.clear();

    m_engine->handleMove(m_fixture.path(relative), m_fixture.path(c.to), stat(c.to), &stub);

    std::unique_ptr<ZrFsInfo> atName = m_fixture.record(relative);
    ASSERT_NE(atName, nullptr);
    EXPECT_EQ(atName->getDsId(), group->getDsId());
    EXPECT_TRUE(atName->isStub());
    EXPECT_EQ(atName->getFileKey(), L"!7_1");
    auto remote = m_fixture.readAs<ZrFileGroup>(group->getDsId());
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->getName(), leaf + L".txt");
    ZrDsId parent;
    ASSERT_TRUE(ZrFsSyncUtil::getParentDsId(*remote, parent));
    EXPECT_EQ(parent, m_docs->getDsId());
    std::unique_ptr<ZrFsInfo> moved = m_fixture.record(c.to);
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved->getDsId(), group->getDsId());
    EXPECT_EQ(moved->getFsId(), stat(c.to).getFsId());
    EXPECT_EQ(m_uploads.ids, std::vector<std::wstring>{moved->getDsId().getPath()}) << "the user's file goes up";
  }
}

// The user deletes the file an unfinished release put in place (the stub
// marked as in place, its record not saved yet), or replaces it by a
// folder: the delete is the user's, and the object goes to the deleted
// items. A stub whose file is not there yet, or whose placed file still
// stands at the name (the delete of an item that was there before),
// deletes nothing.
TEST_F(ZrFsSyncEngineTest, ADeleteOfAFilePutInPlaceByAnUnfinishedReleaseIsTheUsers) {
  struct Case {
    const char* name;  // also the file's name and its object's leaf
    bool placed;       // the stub is marked as in place
    bool fileAtName;
    bool deleted;
    bool folderAtName = false;
  };
  const Case cases[] = {
      {"placed_then_deleted", true, false, true},
      {"placed_still_there", true, true, false},
      {"not_downloaded_yet", false, false, false},
      {"placed_then_replaced_by_a_folder", true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string relative = std::string("Docs/") + c.name + ".txt";
    const std::wstring leaf = zr::fromNarrow(c.name);
    if (c.fileAtName) m_fixture.writeFile(relative, "the downloaded bytes");
    if (c.folderAtName) m_fixture.makeDir(relative);
    auto group = m_fixture.saveFile(leaf, leaf + L".txt", m_docs->getDsId(), L"!7_1", 20);
    const ZrFsInfo stub =
        m_fixture.saveStub(relative, group->getDsId(), L"!7_1", c.placed ? ZrFsInfo::kAtFinalDestination : 0);

    m_engine->handleDelete(m_fixture.path(relative), &stub);
    ZrDsId parent;
    ASSERT_TRUE(ZrFsSyncUtil::getParentDsId(*m_fixture.readAs<ZrFileGroup>(group->getDsId()), parent));
    EXPECT_EQ(parent != m_docs->getDsId(), c.deleted);
    EXPECT_EQ(m_fixture.record(relative) == nullptr, c.deleted);
    EXPECT_EQ(m_fixture.exists(relative), c.fileAtName || c.folderAtName);
  }
}

// A file renamed on the service while its download's stub waits: a stub a
// release has put its version in place for takes that file to the new
// name (left behind, nothing named it and it stayed beside the renamed
// file for good); a stub with nothing in place, or whose file is gone
// since, only moves.
TEST_F(ZrFsSyncEngineTest, AFileRenamedOnTheServiceTakesTheFileItsReleasePutInPlace) {
  struct Case {
    const char* name;  // also the object's leaf
    bool placed;       // the stub is marked as in place
    bool fileAtName;
  };
  const Case cases[] = {
      {"placed", true, true},
      {"placed_then_gone", true, false},
      {"not_downloaded_yet", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = std::string("Docs/") + c.name + ".txt";
    const std::string to = std::string("Docs/") + c.name + "-renamed.txt";
    const std::wstring leaf = zr::fromNarrow(c.name);
    if (c.fileAtName) m_fixture.writeFile(from, "the downloaded bytes");
    auto group = m_fixture.saveFile(leaf, leaf + L".txt", m_docs->getDsId(), L"!7_1", 20);
    m_fixture.saveStub(from, group->getDsId(), L"!7_1", c.placed ? ZrFsInfo::kAtFinalDestination : 0);
    group = m_fixture.saveFile(leaf, leaf + L"-renamed.txt", m_docs->getDsId(), L"!7_1", 20);

    m_engine->handleUpdate(m_fixture.volume.read(group->getDsId()));

    EXPECT_EQ(m_fixture.record(from), nullptr);
    const std::unique_ptr<ZrFsInfo> moved = m_fixture.record(to);
    ASSERT_NE(moved, nullptr);
    EXPECT_TRUE(moved->isStub());
    EXPECT_EQ(moved->getFileKey(), L"!7_1");
    EXPECT_FALSE(m_fixture.exists(from));
    EXPECT_EQ(m_fixture.exists(to), c.fileAtName);
  }
}

// A newer version of a file whose stub's download is being released: the
// stub moves on to the newer key, unless the release ends while the newer
// download is scheduled. The record the release then saves (of the file it
// put in place, holding the older version) stays as it is; turned back into
// the stub of the newer version, it named no file, and the newer version's
// release took the file in place for a change made here and was dropped,
// on every try.
TEST_F(ZrFsSyncEngineTest, ANewerVersionOfAFileBeingReleasedKeepsTheRecordTheReleaseSaves) {
  for (const bool releaseEnds : {false, true}) {
    SCOPED_TRACE(releaseEnds ? "the release ends meanwhile" : "the release goes on");
    const std::string relative = releaseEnds ? "Docs/ends.txt" : "Docs/goes.txt";
    auto group = m_fixture.saveFile(releaseEnds ? L"ends" : L"goes", zr::fromNarrow(relative.substr(5)),
                                    m_docs->getDsId(), L"!7_1", 20);
    m_fixture.saveStub(relative, group->getDsId(), L"!7_1");
    group = m_fixture.saveFile(releaseEnds ? L"ends" : L"goes", zr::fromNarrow(relative.substr(5)), m_docs->getDsId(),
                               L"!7_2", 30);
    m_downloads.whileScheduling = [&] {
      if (!releaseEnds) return;
      m_fixture.writeFile(relative, "the first version's bytes");
      m_fixture.saveRecord(relative, group->getDsId(), L"!7_1");
    };
    m_engine->handleUpdate(m_fixture.volume.read(group->getDsId()));
    m_downloads.whileScheduling = nullptr;

    EXPECT_EQ(m_downloads.scheduled.back(), group->getDsId().getPath() + L"/!7_2");
    const std::unique_ptr<ZrFsInfo> after = m_fixture.record(relative);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->isStub(), !releaseEnds);
    EXPECT_EQ(after->getFileKey(), releaseEnds ? L"!7_1" : L"!7_2");
    if (releaseEnds) {
      ZrFsInfo onDisk;
      ASSERT_EQ(ZrFsFileUtilities::lstatFsPath(m_fixture.path(relative), onDisk, &m_fixture.disks), 0);
      EXPECT_EQ(after->getFsId(), onDisk.getFsId());
      EXPECT_EQ(after->getFileSize(), onDisk.getFileSize());
    }
  }
}

// The same when the release ends between the engine's read of the stub and
// its save: after the stub was read again (its file not in place then), or
// while the engine makes the stub, marked as in place, the record of its
// file (read from the file before the release set the version's time). The
// record the release saves stays; overwritten, it named no file, or named
// the file with a time other than the one the release set, and the file
// went up as a change made here. A database whose every save first runs
// what the test hands it (before the save takes its lock) ends the release
// there, once.
TEST_F(ZrFsSyncEngineTest, ANewerVersionOfAFileBeingReleasedKeepsTheRecordTheReleaseSavesBeforeTheEnginesSave) {
  constexpr int64_t kFirstTime = 1000;
  const std::string firstBytes = "the first version's bytes";
  std::function<void()> beforeSave;
  ZrFsDb::Options options;
  options.reconcileChid = [&beforeSave] {
    if (beforeSave) {
      const std::function<void()> once = std::move(beforeSave);
      beforeSave = nullptr;
      once();
    }
    return uint64_t{0};
  };
  zrtest::TempDir dbDir;
  ZrFsDb db(ZrPath(dbDir.wpath()), nullptr, options);
  ASSERT_TRUE(db.initialize());
  const auto saveOnDisk = [&](const std::string& relative, const ZrDsId& id, const std::wstring& key) {
    ZrFsInfo info = stat(relative);
    info.setDsId(id);
    info.setFileKey(key);
    EXPECT_EQ(db.saveFileRecord(info), 0);
  };
  saveOnDisk("", m_root->getDsId(), L"");
  saveOnDisk("Docs", m_docs->getDsId(), L"");
  m_context.db = &db;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);

  for (const bool placed : {false, true}) {
    SCOPED_TRACE(placed ? "the stub's file in place" : "the stub read again");
    const std::string relative = placed ? "Docs/placed.txt" : "Docs/reread.txt";
    const std::wstring leaf = placed ? L"placed" : L"reread";
    auto group = m_fixture.saveFile(leaf, leaf + L".txt", m_docs->getDsId(), L"!7_1",
                                    static_cast<int64_t>(firstBytes.size()), kFirstTime);
    ZrFileInfo second = *group->getFileInfoByKey(L"!7_1");
    second.setTotalSize(30);
    group->getGlobalMap()[L"!7_2"] = second;
    group->setLastKey(L"!7_2");
    m_fixture.volume.save(*group);
    ZrFsInfo stub;
    stub.setPath(m_fixture.path(relative));
    stub.setDsId(group->getDsId());
    stub.setFileKey(L"!7_1");
    stub.setFsId(ZrFsInfo::kStubFsId);
    stub.setAttributes(ZrFsFileUtilities::kAttributeNormal);
    stub.setRecoFlags(placed ? ZrFsInfo::kAtFinalDestination : 0);
    ASSERT_EQ(db.saveFileRecord(stub), 0);
    const auto releaseEnds = [&] {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {kFirstTime, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, zr::toSystemPath(m_fixture.full(relative)).c_str(), times, 0), 0);
      saveOnDisk(relative, group->getDsId(), L"!7_1");
    };
    if (placed) {
      m_fixture.writeFile(relative, firstBytes);
      beforeSave = releaseEnds;
    } else {
      m_downloads.whileScheduling = [&] {
        m_fixture.writeFile(relative, firstBytes);
        beforeSave = releaseEnds;
      };
    }
    m_engine->handleUpdate(m_fixture.volume.read(group->getDsId()));
    m_downloads.whileScheduling = nullptr;

    EXPECT_FALSE(beforeSave);
    EXPECT_EQ(m_downloads.scheduled.back(), group->getDsId().getPath() + L"/!7_2");
    std::unique_ptr<ZrFsInfo> after;
    ASSERT_EQ(db.get(m_fixture.path(relative), after), 0);
    EXPECT_FALSE(after->isStub());
    EXPECT_EQ(after->getFileKey(), L"!7_1");
    const ZrFsInfo onDisk = stat(relative);
    EXPECT_EQ(ZrFsInfo::diff(*after, onDisk, ZrFsSyncEngine::kStatFields), 0u);
    EXPECT_EQ(after->getLastWriteTime(), onDisk.getLastWriteTime());
  }
}

// A folder the user makes at the name of a file still coming down (its
// record the download's stub, the download pending or not). Put in place
// by its release already, the file was there for the user to see: the
// folder replaces it, as a folder replaces any file (the download is
// cancelled, the file's object goes to the deleted items and the folder is
// a new object of its own). Not in place yet, the file was never seen here:
// the folder keeps apart from it at a conflict name and the file still
// lands at the name. Taken for an edit of the stub, the file's group was
// recorded as the folder, and files put in the folder went into the group.
// The watcher hands the add's record on to the edit that follows it.
TEST_F(ZrFsSyncEngineTest, AFolderMadeAtTheNameOfAFileStillComingDownReplacesItIfInPlaceElseKeepsApart) {
  struct Case {
    const char* name;  // also the file's name and its object's leaf
    bool placed;       // the stub is marked as in place
    bool pending;      // its download is pending
  };
  const Case cases[] = {
      {"placed_pending", true, true},
      {"placed_download_ended", true, false},
      {"not_placed_pending", false, true},
      {"not_placed_download_ended", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string relative = std::string("Docs/") + c.name + ".txt";
    const std::wstring leaf = zr::fromNarrow(c.name);
    auto group = m_fixture.saveFile(leaf, leaf + L".txt", m_docs->getDsId(), L"!7_1", 20);
    const ZrFsInfo stub =
        m_fixture.saveStub(relative, group->getDsId(), L"!7_1", c.placed ? ZrFsInfo::kAtFinalDestination : 0);
    m_fixture.makeDir(relative);
    m_downloads.pending = c.pending;
    m_downloads.pendingKey = L"!7_1";
    m_downloads.cancelled.clear();

    m_engine->handleAdd(m_fixture.path(relative), stat(relative), &stub);
    ZrFsInfo atName;  // nothing once the folder went to its conflict name
    (void)ZrFsFileUtilities::lstatFsPath(m_fixture.path(relative), atName, &m_fixture.disks);
    m_engine->handleEdit(m_fixture.path(relative), atName, &stub);

    const bool cancelled = std::find(m_downloads.cancelled.begin(), m_downloads.cancelled.end(),
                                     group->getDsId().getPath()) != m_downloads.cancelled.end();
    const auto record = m_fixture.record(relative);
    ZrDsId parent;
    EXPECT_TRUE(ZrFsSyncUtil::getParentDsId(*m_fixture.readAs<ZrFileGroup>(group->getDsId()), parent));
    if (record == nullptr) {
      ADD_FAILURE() << "nothing recorded at the name";
      continue;
    }
    if (!c.placed) {
      EXPECT_TRUE(record->isFile() && record->isStub()) << "the folder is recorded as the file";
      EXPECT_EQ(record->getDsId(), group->getDsId());
      EXPECT_EQ(parent, m_docs->getDsId()) << "the file went to the deleted items";
      EXPECT_EQ(m_fixture.readAs<ZrFileGroup>(group->getDsId())->getName(), leaf + L".txt");
      EXPECT_FALSE(cancelled) << "the download is cancelled";
      EXPECT_FALSE(m_fixture.exists(relative)) << "the folder is still at the file's name";
      std::vector<std::string> aside;
      for (const std::string& entry : entriesOf(zr::toNarrow(m_fixture.full("Docs")))) {
        if (entry.rfind(c.name, 0) == 0 &&
            std::filesystem::is_directory(zr::toSystemPath(m_fixture.full("Docs/" + entry)))) {
          aside.push_back(entry);
        }
      }
      EXPECT_EQ(aside.size(), 1u) << "the folder is not at a conflict name";
      continue;
    }
    EXPECT_FALSE(record->isFile());
    EXPECT_NE(record->getDsId(), group->getDsId()) << "the folder is recorded as the file";
    auto folder = m_fixture.readAs<ZrFolder>(record->getDsId());
    ZrDsId folderParent;
    EXPECT_TRUE(folder != nullptr && ZrFsSyncUtil::getParentDsId(*folder, folderParent) &&
                folderParent == m_docs->getDsId())
        << "the folder has no object of its own";
    EXPECT_NE(parent, m_docs->getDsId()) << "the file stays in the folder";
    EXPECT_TRUE(cancelled) << "the download goes on";
    EXPECT_TRUE(m_fixture.exists(relative));
  }
}

// A newer version arrives before the release of the one in place saved its
// record: the file becomes the record of the version in place, so that the
// newer one replaces it as it would any file (the stub moved on to the
// newer key would have the old bytes taken for it, and sent up as its
// edit). A file of another size than the version was written since: it is
// recorded as the version, and goes up as the edit it is.
TEST_F(ZrFsSyncEngineTest, ANewerVersionOfAFilePutInPlaceByAnUnfinishedReleaseReplacesIt) {
  struct Case {
    const char* name;
    const char* contents;
    bool edited;
  };
  const Case cases[] = {
      {"as released", "the downloaded bytes", false},
      {"written since", "written after the release", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring leaf = L"placed" + std::to_wstring(++n);
    const std::string file = "Docs/placed" + std::to_string(n) + ".txt";
    m_fixture.writeFile(file, c.contents);
    auto group = m_fixture.saveFile(leaf, leaf + L".txt", m_docs->getDsId(), L"!7_1", 20);
    const ZrFsInfo stub = m_fixture.saveStub(file, group->getDsId(), L"!7_1", ZrFsInfo::kAtFinalDestination);
    ZrFileInfo newer(zrfstest::kThisWorkspace);
    newer.setTotalSize(30);
    newer.setLastModified(2000);
    newer.setPresentOnServer(true);
    group->getGlobalMap()[L"!7_2"] = newer;
    group->setLastKey(L"!7_2");
    m_fixture.volume.save(*group);
    m_downloads.scheduled.clear();
    m_uploads.queued.clear();
    m_engine->handleUpdate(m_fixture.volume.read(group->getDsId()));

    std::unique_ptr<ZrFsInfo> record = m_fixture.record(file);
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(record->isStub());
    EXPECT_EQ(record->getFsId(), stat(file).getFsId());
    EXPECT_EQ(record->getFileKey(), L"!7_1");
    EXPECT_EQ(record->getRecoFlags() & ZrFsInfo::kAtFinalDestination, 0u);
    EXPECT_EQ(m_downloads.scheduled, std::vector<std::wstring>{L"/zr/12/" + leaf + L"/!7_2"});
    m_engine->handleEdit(m_fixture.path(file), stat(file), record.get());
    EXPECT_EQ(m_uploads.queued.size(), c.edited ? 1u : 0u);
  }
}

// Record times are whole seconds: a rewrite of the same size within the
// second of the file's last upload still goes up, while an event that brings
// nothing new (a late one of the writes already taken, or of another
// computer's version put in place since) does not.
TEST_F(ZrFsSyncEngineTest, ARewriteOfTheSameSizeWithinTheSecondOfItsUploadGoesUp) {
  constexpr time_t kSecond = 1700000000;
  const auto writeAt = [&](const std::string& content, long nanos) {
    m_fixture.writeFile("Docs/a.txt", content);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {kSecond, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, zr::toSystemPath(m_fixture.full("Docs/a.txt")).c_str(), times, 0), 0);
  };
  ASSERT_NO_FATAL_FAILURE(writeAt("hello", 100));
  m_engine->handleAdd(m_fixture.path("Docs/a.txt"), stat("Docs/a.txt"), nullptr);
  ASSERT_EQ(m_uploads.queued.size(), 1u);
  auto record = m_fixture.record("Docs/a.txt");
  ASSERT_NE(record, nullptr);
  m_fixture.saveFile(record->getDsId().getPath(), L"a.txt", m_docs->getDsId(), L"!7_1", 5, kSecond);
  record->setRecoFlags(0);
  ASSERT_EQ(m_fixture.db.saveFileRecord(*record), 0);

  m_engine->handleEdit(m_fixture.path("Docs/a.txt"), stat("Docs/a.txt"), record.get());
  EXPECT_EQ(m_uploads.queued.size(), 1u) << "an event with nothing new";

  ASSERT_NO_FATAL_FAILURE(writeAt("HELLO", 900));
  ASSERT_EQ(ZrFsInfo::diff(stat("Docs/a.txt"), *record, ZrFsSyncEngine::kContentFields), 0u);
  m_engine->handleEdit(m_fixture.path("Docs/a.txt"), stat("Docs/a.txt"), record.get());
  EXPECT_EQ(m_uploads.queued.size(), 2u) << "the rewrite within the second";

  // Another computer's version of that second put in place since, its time
  // set to the whole second and its record saved: a late event of it is no
  // rewrite.
  ASSERT_NO_FATAL_FAILURE(writeAt("hallo", 0));
  m_fixture.saveFile(record->getDsId().getPath(), L"a.txt", m_docs->getDsId(), L"!8_2", 5, kSecond,
                     ZrDsId(L"/zr/12/8"));
  ZrFsInfo placed = m_fixture.saveRecord("Docs/a.txt", record->getDsId(), L"!8_2");
  m_engine->handleEdit(m_fixture.path("Docs/a.txt"), stat("Docs/a.txt"), &placed);
  EXPECT_EQ(m_uploads.queued.size(), 2u) << "the version put in place";
}

// The times releases leave (of the file put in place, or none where a
// release kept a user's edit over its version) are for later releases
// alone: the edit check keeps to the upload's, and a rewrite of the same
// size within the second of that upload still goes up. A release reads
// the newer of the two; handing the file up again makes the upload's so.
TEST_F(ZrFsSyncEngineTest, TheTimesReleasesLeaveHideNoRewriteWithinTheSecondOfTheUpload) {
  constexpr time_t kSecond = 1700000000;
  constexpr int64_t kNanos = 1000000000;
  const auto writeAt = [&](const std::string& content, long nanos) {
    m_fixture.writeFile("Docs/a.txt", content);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {kSecond, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, zr::toSystemPath(m_fixture.full("Docs/a.txt")).c_str(), times, 0), 0);
  };
  ZrFsEngineFacade handlers(m_context);
  handlers.setEngine(m_engine.get());
  ASSERT_NO_FATAL_FAILURE(writeAt("hello", 100));
  m_engine->handleAdd(m_fixture.path("Docs/a.txt"), stat("Docs/a.txt"), nullptr);
  ASSERT_EQ(m_uploads.queued.size(), 1u);
  auto record = m_fixture.record("Docs/a.txt");
  ASSERT_NE(record, nullptr);
  const ZrDsId id = record->getDsId();
  m_fixture.saveFile(id.getPath(), L"a.txt", m_docs->getDsId(), L"!7_1", 5, kSecond);
  record->setRecoFlags(0);
  ASSERT_EQ(m_fixture.db.saveFileRecord(*record), 0);

  // A release of the file's own version put it in place and kept the
  // user's rewrite made meanwhile, its record the version's: the same size
  // and second as the rewrite.
  ASSERT_NO_FATAL_FAILURE(writeAt("HELLO", 900));
  handlers.rememberReleasedWriteTime(id, ZrFileStat());
  int64_t nanos = 0;
  EXPECT_TRUE(handlers.getSyncedWriteTime(id, nanos));
  EXPECT_EQ(nanos, kSecond * kNanos + 100) << "the upload's, the release's gone";
  ASSERT_EQ(ZrFsInfo::diff(stat("Docs/a.txt"), *record, ZrFsSyncEngine::kContentFields), 0u);
  m_engine->handleEdit(m_fixture.path("Docs/a.txt"), stat("Docs/a.txt"), record.get());
  EXPECT_EQ(m_uploads.queued.size(), 2u) << "the rewrite within the second";

  // A release's time, newer than the upload's, is the one read back, until
  // the file is handed up again.
  ASSERT_NO_FATAL_FAILURE(writeAt("hallo", 0));
  ZrFileStat placed;
  ASSERT_EQ(ZrFsFileUtilities::statFsPath(m_fixture.path("Docs/a.txt"), placed, &m_fixture.disks), 0);
  handlers.rememberReleasedWriteTime(id, placed);
  ASSERT_TRUE(handlers.getSyncedWriteTime(id, nanos));
  EXPECT_EQ(nanos, kSecond * kNanos);
  ASSERT_NO_FATAL_FAILURE(writeAt("HALLO", 300));
  m_engine->handleEdit(m_fixture.path("Docs/a.txt"), stat("Docs/a.txt"), record.get());
  EXPECT_EQ(m_uploads.queued.size(), 3u) << "the rewrite of the placed file";
  ASSERT_TRUE(handlers.getSyncedWriteTime(id, nanos));
  EXPECT_EQ(nanos, kSecond * kNanos + 300);
}

// A release puts a version in place, sets its time and then saves its
// record, while the engine may have read the file's status or its record
// in between (the start-up pass lists the folder, an event of the file
// comes). Either one read early makes the placed file look edited; the
// file as it is now matches its record as it is now, and nothing goes up
// (going up, the placed bytes would become a version of their own, based
// on the one replaced, and a conflict copy of the file). A file written
// after its record was saved still goes up.
TEST_F(ZrFsSyncEngineTest, AFilePutInPlaceByAReleaseThatSavedItsRecordMeanwhileDoesNotGoUp) {
  // What was read early: the status of the placed file before its time
  // was set, the record before the release saved it, or both the old
  // file's status and the record the release had just marked as in place.
  enum class Early { kStatus, kRecord, kOldFileAndPlacedRecord };
  struct Case {
    const char* name;
    Early early;
    bool writtenAfterRecord;
    bool goesUp;
  };
  const Case cases[] = {
      {"status_before_time_set", Early::kStatus, false, false},
      {"record_before_saved", Early::kRecord, false, false},
      {"old_file_and_placed_record", Early::kOldFileAndPlacedRecord, false, false},
      {"written_after_record", Early::kRecord, true, true},
  };
  constexpr time_t kSecond = 1700000000;
  const std::string placed = "the version put in place";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = std::string("Docs/") + c.name + ".txt";
    const std::wstring leaf = zr::fromNarrow(c.name);
    const std::string full = zr::toSystemPath(m_fixture.full(file));
    m_fixture.writeFile(file, "old");
    auto group = m_fixture.saveFile(leaf, leaf + L".txt", m_docs->getDsId(), L"!7_1", 3);
    ZrFsInfo before = m_fixture.saveRecord(file, group->getDsId(), L"!7_1");
    const ZrFsInfo oldFile = stat(file);
    // The release moves the version in over the old file, marks the record
    // as in place (with the placed file's id) and sets the file's time.
    m_fixture.writeFile(file + ".new", placed);
    std::filesystem::rename(full + ".new", full);
    const ZrFsInfo untimed = stat(file);
    ZrFsInfo marked = before;
    marked.setFsId(untimed.getFsId());
    marked.setRecoFlags(ZrFsInfo::kAtFinalDestination);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {kSecond, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, full.c_str(), times, 0), 0);
    const ZrFsInfo saved = m_fixture.saveRecord(file, group->getDsId(), L"!7_2");
    if (c.writtenAfterRecord) m_fixture.writeFile(file, "written after the record was saved");
    m_uploads.queued.clear();

    ZrFsInfo status = stat(file);
    ZrFsInfo handed = saved;
    switch (c.early) {
      case Early::kStatus:
        status = untimed;
        break;
      case Early::kRecord:
        handed = before;
        break;
      case Early::kOldFileAndPlacedRecord:
        status = oldFile;
        handed = marked;
        break;
    }
    m_engine->handleEdit(m_fixture.path(file), status, &handed);

    EXPECT_EQ(m_uploads.queued.size(), c.goesUp ? 1u : 0u);
    if (!c.goesUp) {
      std::unique_ptr<ZrFsInfo> record = m_fixture.record(file);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->getFileKey(), L"!7_2");
      EXPECT_EQ(ZrFsInfo::diff(*record, saved, ZrFsSyncEngine::kStatFields), 0u);
    }
  }
}

// A folder removed and a file made at its name (or the other way round)
// reaches the engine as one add or edit of the name, carrying the record of
// the item that went: the recorded item is deleted and the new one added.
// Taken for an edit of the recorded object, a folder would take a file's
// attributes and keep its children, and the file would never go up, or a
// file group would be recorded as the folder that new files are put in.
TEST_F(ZrFsSyncEngineTest, AnItemOfTheOtherKindAtARecordedNameIsTheRecordedOnesRemovalAndANewItem) {
  struct Case {
    const char* name;
    bool wasFolder;
    bool asAdd;  // false: reported as an edit
  };
  const Case cases[] = {
      {"folder_to_file_add", true, true}, {"folder_to_file_edit", true, false}, {"file_to_folder_edit", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("Docs/") + c.name;
    const std::wstring leaf = zr::fromNarrow(c.name);
    ZrDsId gone;
    uint32_t goneAttributes = 0;
    if (c.wasFolder) {
      auto folder = m_fixture.saveFolder(leaf, leaf, m_docs->getDsId());
      auto child = m_fixture.saveFile(leaf + L"_child", L"a.txt", folder->getDsId());
      m_fixture.makeDir(name);
      m_fixture.writeFile(name + "/a.txt", "child");
      m_fixture.saveRecord(name, folder->getDsId());
      m_fixture.saveRecord(name + "/a.txt", child->getDsId(), L"!7_1");
      std::filesystem::remove_all(zr::toSystemPath(m_fixture.full(name)));
      m_fixture.writeFile(name, "now a file");
      gone = folder->getDsId();
      goneAttributes = folder->getAttributeWord();
    } else {
      auto group = m_fixture.saveFile(leaf, leaf, m_docs->getDsId());
      m_fixture.writeFile(name, "a file");
      m_fixture.saveRecord(name, group->getDsId(), L"!7_1");
      std::filesystem::remove(zr::toSystemPath(m_fixture.full(name)));
      m_fixture.makeDir(name);
      gone = group->getDsId();
      goneAttributes = group->getAttributeWord();
    }
    std::unique_ptr<ZrFsInfo> recorded = m_fixture.record(name);
    ASSERT_NE(recorded, nullptr);
    m_uploads.ids.clear();

    if (c.asAdd) {
      m_engine->handleAdd(m_fixture.path(name), stat(name), recorded.get());
    } else {
      m_engine->handleEdit(m_fixture.path(name), stat(name), recorded.get());
    }

    std::unique_ptr<ZrFsInfo> now = m_fixture.record(name);
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now->getDsId(), gone) << "the new item is recorded as the one that went";
    EXPECT_EQ(now->isFile(), c.wasFolder);
    if (c.wasFolder) {
      EXPECT_EQ(m_fixture.record(name + "/a.txt"), nullptr) << "the folder's child keeps its record";
      EXPECT_EQ(m_uploads.ids, std::vector<std::wstring>{now->getDsId().getPath()}) << "the file goes up";
    } else {
      auto added = m_fixture.readAs<ZrFolder>(now->getDsId());
      ASSERT_NE(added, nullptr) << "the folder has no object";
      ZrDsId parent;
      EXPECT_TRUE(ZrFsSyncUtil::getParentDsId(*added, parent) && parent == m_docs->getDsId());
    }
    std::unique_ptr<ZrDatastoreObject> old = m_fixture.volume.read(gone);
    ASSERT_NE(old, nullptr);
    ZrDsId parent;
    EXPECT_FALSE(ZrFsSyncUtil::getParentDsId(*old, parent) && parent == m_docs->getDsId())
        << "the item that went stays in the folder";
    auto* common = dynamic_cast<ZrFsCommonFile*>(old.get());
    ASSERT_NE(common, nullptr);
    EXPECT_EQ(common->getAttributeWord(), goneAttributes) << "the object took the other kind's attributes";
  }
}

// Two files written in the same second with the same size: where one takes
// the other's name (swapped by name, or renamed over it), the file at the
// name has the recorded write time, size and attributes but another file
// id. So has one written anew at the name after the file was removed,
// given the removed file's id back but born later. It goes up unless it
// holds the recorded version's contents, and then its record names it; a
// file its record names already (a download's, put in place with its
// record) does not go up.
TEST_F(ZrFsSyncEngineTest, AnotherFileOfTheRecordedSizeAndTimeGoesUpUnlessItHoldsTheRecordedVersion) {
  enum class Change { kSwap, kRenameOver, kWrittenAnew, kPlacedByDownload };
  struct Case {
    const char* name;
    Change change;
    bool recordedContents;  // the file at the name holds the recorded version
    bool goesUp;
  };
  const Case cases[] = {
      {"swapped", Change::kSwap, false, true},
      {"swapped_same", Change::kSwap, true, false},
      {"renamed_over", Change::kRenameOver, false, true},
      {"written_anew", Change::kWrittenAnew, false, true},
      {"written_anew_same", Change::kWrittenAnew, true, false},
      {"placed", Change::kPlacedByDownload, false, false},
  };
  NamedCopies content;
  m_context.content = &content;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SameSizeAndTime files = twoFilesOfOneSizeAndTime(c.name);
    if (HasFailure()) return;
    const std::string& a = files.a;
    const std::string& b = files.b;
    const ZrFsFilePath& atA = files.atA;
    const std::unique_ptr<ZrFileGroup>& groupA = files.groupA;
    const ZrFsInfo& recordA = files.recordA;
    const ZrFsInfo& recordB = files.recordB;
    content.copies.clear();
    if (c.recordedContents) content.copies.push_back(atA.getFileName());
    m_uploads.ids.clear();

    const std::string systemA = zr::toSystemPath(m_fixture.full(a));
    const std::string systemB = zr::toSystemPath(m_fixture.full(b));
    if (c.change == Change::kRenameOver) {
      std::filesystem::rename(systemB, systemA);
      m_engine->handleMove(m_fixture.path(b), atA, stat(a), &recordB);
    } else if (c.change == Change::kWrittenAnew) {
      // The record names the file removed from the name, born a second
      // before the one written there since on its file id.
      ZrFsInfo removed = recordA;
      ASSERT_NE(removed.getCreationTime(), 0) << "the file system keeps no birth times";
      removed.setCreationTime(removed.getCreationTime() - 1);
      ASSERT_EQ(m_fixture.db.saveFileRecord(removed), 0);
      m_engine->handleEdit(atA, stat(a), &removed);
    } else {
      std::filesystem::rename(systemA, systemA + ".tmp");
      std::filesystem::rename(systemB, systemA);
      std::filesystem::rename(systemA + ".tmp", systemB);
      ZrFsInfo recorded = recordA;
      // The release saves the record of the file it put in place.
      if (c.change == Change::kPlacedByDownload) recorded = m_fixture.saveRecord(a, groupA->getDsId(), L"!7_1");
      ASSERT_EQ(ZrFsInfo::diff(stat(a), recorded, ZrFsSyncEngine::kContentFields), 0u);
      m_engine->handleEdit(atA, stat(a), &recorded);
    }
    EXPECT_EQ(m_uploads.ids,
              c.goesUp ? std::vector<std::wstring>{groupA->getDsId().getPath()} : std::vector<std::wstring>{});
    std::unique_ptr<ZrFsInfo> atName = m_fixture.record(a);
    ASSERT_NE(atName, nullptr);
    EXPECT_EQ(atName->getDsId(), groupA->getDsId());
    if (!c.goesUp) {
      EXPECT_EQ(atName->getFsId(), stat(a).getFsId());
      EXPECT_FALSE(ZrFsInfo::isOtherItem(*atName, stat(a))) << "the record names another birth than the file's";
    }
  }
}

// A file renamed over a recorded one of its size and write time (both
// written in the same second) differs from its record in its file id
// alone. The record names the new file from the move on, and a release
// reading it then takes the file for unchanged and swaps its version over
// the edit, unless the record is marked for upload: so it is, from the
// move until the upload's own save (the recording queue saves nothing), or
// while a release putting a version in place has the file looked at again
// once it is done, which then sends the edit up. A file holding the
// recorded version sends nothing up and keeps no release waiting.
TEST_F(ZrFsSyncEngineTest, AFileRenamedOverOneOfItsSizeAndTimeKeepsReleasesWaitingForItsUpload) {
  struct Case {
    const char* name;
    bool placing;           // a release is putting a version of the item in place
    bool recordedContents;  // the new file holds the recorded version
  };
  const Case cases[] = {
      {"edit_queued", false, false},
      {"release_placing", true, false},
      {"recorded_contents", false, true},
  };
  NamedCopies content;
  m_context.content = &content;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SameSizeAndTime files = twoFilesOfOneSizeAndTime(c.name);
    if (HasFailure()) return;
    const std::string& a = files.a;
    const std::string& b = files.b;
    const ZrFsFilePath& atA = files.atA;
    const std::unique_ptr<ZrFileGroup>& groupA = files.groupA;
    const ZrFsInfo& recordB = files.recordB;
    content.copies.clear();
    if (c.recordedContents) content.copies.push_back(atA.getFileName());
    m_downloads.pending = c.placing;
    m_downloads.placing = c.placing;
    m_downloads.pendingKey = L"!7_2";
    m_downloads.rechecks.clear();
    m_uploads.ids.clear();
    std::optional<ZrFsInfo> storedWhenQueued;
    m_uploads.whileQueuing = [&](const ZrFsInfo& record) {
      std::unique_ptr<ZrFsInfo> stored;
      if (m_fixture.db.getByDsId(record.getDsId(), stored) == 0 && stored != nullptr) storedWhenQueued = *stored;
    };

    std::filesystem::rename(zr::toSystemPath(m_fixture.full(b)), zr::toSystemPath(m_fixture.full(a)));
    m_engine->handleMove(m_fixture.path(b), atA, stat(a), &recordB);
    m_uploads.whileQueuing = nullptr;

    const ZrFsInfo onDisk = stat(a);
    std::unique_ptr<ZrFsInfo> stored = m_fixture.record(a);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->getDsId(), groupA->getDsId());
    EXPECT_EQ(stored->getFsId(), onDisk.getFsId()) << "the record names the file at the name";
    ASSERT_EQ(ZrFsInfo::diff(onDisk, *stored, ZrFsSyncEngine::kContentFields), 0u) << "size and time alike";
    const bool marked = (stored->getRecoFlags() & ZrFsInfo::kUploadPending) != 0;
    if (c.recordedContents) {
      EXPECT_TRUE(m_uploads.ids.empty());
      EXPECT_FALSE(marked) << "a release would wait for an upload that never comes";
      continue;
    }
    if (!c.placing) {
      EXPECT_EQ(m_uploads.ids, std::vector<std::wstring>{groupA->getDsId().getPath()});
      ASSERT_TRUE(storedWhenQueued.has_value());
      EXPECT_NE(storedWhenQueued->getRecoFlags() & ZrFsInfo::kUploadPending, 0u)
          << "a release reading the record before the queue saves it swaps its version over the edit";
      continue;
    }
    EXPECT_TRUE(m_uploads.ids.empty());
    EXPECT_EQ(m_downloads.rechecks, std::vector<std::wstring>{groupA->getDsId().getPath()});
    EXPECT_TRUE(marked) << "the release putting its version in place swaps it over the edit";
    // The release waited for the upload and ended: the file is looked at
    // again, against its record as stored.
    m_downloads.pending = false;
    m_downloads.placing = false;
    m_engine->handleEdit(atA, stat(a), stored.get());
    EXPECT_EQ(m_uploads.ids, std::vector<std::wstring>{groupA->getDsId().getPath()}) << "the edit goes up";
  }
}

// The same for files swapped by name while the engine was stopped: the
// reconciliation at the start hands each to the edit, which sends up the
// one that does not hold its recorded version and lets the record of the
// other name the file now at its name.
TEST_F(ZrFsSyncEngineTest, FilesSwappedWhileStoppedGoUpAtTheStartUnlessTheyHoldTheRecordedVersion) {
  constexpr time_t kSecond = 1700000000;
  NamedCopies content;
  m_context.content = &content;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  ZrFsEngineFacade handlers(m_context);
  handlers.setEngine(m_engine.get());
  ZrFsReconcileContext reconcile;
  reconcile.db = &m_fixture.db;
  reconcile.handlers = &handlers;
  reconcile.reconcileChid = [] { return uint64_t{1}; };
  reconcile.disks = &m_fixture.disks;
  reconcile.stableFileIds = [](int32_t) { return true; };
  ZrFsEngineReconciliator reconciler(reconcile);

  const std::map<std::string, std::string> files{{"Docs/a.txt", "alpha file"}, {"Docs/b.txt", "bravo file"}};
  std::map<std::string, ZrDsId> ids;
  for (const auto& [file, contents] : files) {
    m_fixture.writeFile(file, contents);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {kSecond, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, zr::toSystemPath(m_fixture.full(file)).c_str(), times, 0), 0);
    const ZrFsFilePath path = m_fixture.path(file);
    auto group = m_fixture.saveFile(L"swapped_" + path.getFileName().substr(0, 1), path.getFileName(),
                                    m_docs->getDsId(), L"!7_1", 10, kSecond);
    ids[file] = group->getDsId();
    m_fixture.saveRecord(file, group->getDsId(), L"!7_1");
  }
  const std::string a = zr::toSystemPath(m_fixture.full("Docs/a.txt"));
  const std::string b = zr::toSystemPath(m_fixture.full("Docs/b.txt"));
  std::filesystem::rename(a, a + ".tmp");
  std::filesystem::rename(b, a);
  std::filesystem::rename(a + ".tmp", b);
  // What b.txt holds now is taken for its recorded version.
  content.copies.push_back(L"b.txt");

  for (const auto& [file, contents] : files) {
    ZrFileStat status;
    ASSERT_EQ(ZrFsFileUtilities::statFsPath(m_fixture.path(file), status, &m_fixture.disks), 0);
    reconciler.reconcileScannedEntry(m_fixture.path(file), status);
  }
  reconciler.endOfFolder(m_fixture.path("Docs"));
  reconciler.flushStamps();
  EXPECT_EQ(m_uploads.ids, std::vector<std::wstring>{ids["Docs/a.txt"].getPath()});
  std::unique_ptr<ZrFsInfo> atB = m_fixture.record("Docs/b.txt");
  ASSERT_NE(atB, nullptr);
  EXPECT_EQ(atB->getDsId(), ids["Docs/b.txt"]);
  EXPECT_EQ(atB->getFsId(), stat("Docs/b.txt").getFsId());
}

TEST_F(ZrFsSyncEngineTest, ARemoteFileWhoseBytesAreNotOnTheServiceYetWaitsForThemWithoutARecord) {
  auto incoming = m_fixture.saveFile(L"early", L"early.txt", m_docs->getDsId(), L"!7_5");
  incoming->getGlobalMap()[L"!7_5"].setPresentOnServer(false);
  m_fixture.volume.save(*incoming);
  m_engine->handleUpdate(m_fixture.volume.read(incoming->getDsId()));
  EXPECT_TRUE(m_downloads.scheduled.empty());
  EXPECT_EQ(m_fixture.record("Docs/early.txt"), nullptr);

  // Once the bytes are there, the same update asks for them, a stub of the
  // version standing where the file goes.
  incoming->getGlobalMap()[L"!7_5"].setPresentOnServer(true);
  m_fixture.volume.save(*incoming);
  m_engine->handleUpdate(m_fixture.volume.read(incoming->getDsId()));
  EXPECT_EQ(m_downloads.scheduled, std::vector<std::wstring>{L"/zr/12/early/!7_5"});
  std::unique_ptr<ZrFsInfo> stub = m_fixture.record("Docs/early.txt");
  ASSERT_NE(stub, nullptr);
  EXPECT_TRUE(stub->isStub());
  EXPECT_EQ(stub->getFileKey(), L"!7_5");

  // With a download of the file pending, the scheduler still hears of the
  // version, to cancel what it makes obsolete.
  m_downloads.scheduled.clear();
  m_downloads.pending = true;
  auto other = m_fixture.saveFile(L"later", L"later.txt", m_docs->getDsId(), L"!7_6");
  other->getGlobalMap()[L"!7_6"].setPresentOnServer(false);
  m_fixture.volume.save(*other);
  m_engine->handleUpdate(m_fixture.volume.read(other->getDsId()));
  EXPECT_EQ(m_downloads.scheduled, std::vector<std::wstring>{L"/zr/12/later/!7_6"});
}

// A remote file whose version waits in the file cache (it left the folder
// for the cache when its new parent was not known yet) is released into a
// stub where the file goes: the release puts it at the place its record
// names.
TEST_F(ZrFsSyncEngineTest, ARemoteFileKeptInTheFileCacheIsReleasedIntoAStubWhereItGoes) {
  m_downloads.cached = true;
  auto incoming = m_fixture.saveFile(L"kept", L"kept.txt", m_docs->getDsId(), L"!7_5");
  m_engine->handleUpdate(m_fixture.volume.read(incoming->getDsId()));
  EXPECT_EQ(m_downloads.scheduled, std::vector<std::wstring>{L"/zr/12/kept/!7_5"});
  std::unique_ptr<ZrFsInfo> stub = m_fixture.record("Docs/kept.txt");
  ASSERT_NE(stub, nullptr);
  EXPECT_TRUE(stub->isStub());
  EXPECT_EQ(stub->getDsId(), incoming->getDsId());
  EXPECT_EQ(stub->getFileKey(), L"!7_5");
}

TEST_F(ZrFsSyncEngineTest, RemoteFilesAreDownloadedAndRenamedOnDiskButUnsafeNamesNeverBecomePaths) {
  auto incoming = m_fixture.saveFile(L"new", L"new.txt", m_docs->getDsId(), L"!7_5");
  m_engine->handleUpdate(m_fixture.volume.read(incoming->getDsId()));
  EXPECT_EQ(m_downloads.scheduled, std::vector<std::wstring>{L"/zr/12/new/!7_5"});

  m_fixture.writeFile("Docs/old.txt", "data");
  auto group = m_fixture.saveFile(L"old", L"old.txt", m_docs->getDsId(), L"!7_6");
  m_fixture.saveRecord("Docs/old.txt", group->getDsId(), L"!7_6");
  group->setName(L"renamed.txt");
  m_fixture.volume.save(*group);
  m_engine->handleUpdate(m_fixture.volume.read(group->getDsId()));
  EXPECT_FALSE(m_fixture.exists("Docs/old.txt"));
  EXPECT_TRUE(m_fixture.exists("Docs/renamed.txt"));
  ASSERT_NE(m_fixture.record("Docs/renamed.txt"), nullptr);

  // "..", and names that hold a separator, are refused: nothing is made or
  // moved, whatever the record says.
  m_downloads.scheduled.clear();
  int n = 0;
  for (const wchar_t* bad : {L"..", L"../escape", L"a/b"}) {
    SCOPED_TRACE(bad);
    const std::wstring leaf = L"bad" + std::to_wstring(++n);
    auto folder = std::make_unique<ZrFolder>();
    folder->setDsId(ZrDsId(L"/zr/12/" + leaf));
    folder->setName(bad);
    folder->setLfn(bad);
    addFileFolderMembership(*folder, m_docs->getDsId());
    m_fixture.volume.save(*folder);
    std::unique_ptr<ZrDatastoreObject> object = m_fixture.volume.read(folder->getDsId());
    static_cast<ZrFolder*>(object.get())->setLfn(bad);
    m_engine->handleUpdate(std::move(object));
    // "Docs/.." is the root's own path: its record must stay the root's.
    auto there = m_fixture.record("Docs/" + std::string(bad, bad + std::wcslen(bad)));
    if (there != nullptr) {
      EXPECT_NE(there->getDsId(), folder->getDsId());
    }
    EXPECT_EQ(m_fixture.record("")->getDsId(), m_root->getDsId());
    auto file = m_fixture.saveFile(leaf + L"f", bad, m_docs->getDsId());
    object = m_fixture.volume.read(file->getDsId());
    static_cast<ZrFileGroup*>(object.get())->setLfn(bad);
    m_engine->handleUpdate(std::move(object));
  }
  EXPECT_TRUE(m_downloads.scheduled.empty());
  EXPECT_FALSE(m_fixture.exists("escape"));
  EXPECT_FALSE(std::filesystem::exists(zr::toSystemPath(m_fixture.volumeDir.wpath("escape"))));
}

// A file whose edit waits in the upload queue, renamed here or on the
// other computer before it goes up: the queue is told its new place, since
// the old one soon holds nothing or another file (a download that takes
// the name). A file edited just before the other computer's rename moved
// it, its edit's event naming the old place (dropped, the file being gone
// from there), goes up from the new one. A file with nothing to upload is
// not queued.
TEST_F(ZrFsSyncEngineTest, ARenamedFileWhoseEditWaitsForUploadIsQueuedAtItsNewName) {
  struct Case {
    const char* name;
    bool remote;
    bool pending;
    bool editedBefore;  // written after its record, its event never handled
  };
  const Case cases[] = {
      {"renamed here while pending", false, true, false},
      {"renamed here as synced", false, false, false},
      {"renamed remotely while pending", true, true, false},
      {"renamed remotely as synced", true, false, false},
      {"renamed remotely just after an edit whose event was dropped", true, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_uploads.queued.clear();
    const std::wstring leaf = L"held" + std::to_wstring(++n);
    const std::string from = "Docs/held" + std::to_string(n) + ".txt";
    const std::string to = "Docs/held" + std::to_string(n) + "b.txt";
    m_fixture.writeFile(from, "an edit that waits");
    auto group = m_fixture.saveFile(leaf, leaf + L".txt", m_docs->getDsId(), L"!7_1");
    ZrFsInfo record = m_fixture.saveRecord(from, group->getDsId(), L"!7_2");
    record.setRecoFlags(c.pending ? ZrFsInfo::kUploadPending : 0);
    ASSERT_EQ(m_fixture.db.saveFileRecord(record), 0);
    if (c.editedBefore) m_fixture.writeFile(from, "an edit made just before the rename");
    if (c.remote) {
      group->setName(leaf + L"b.txt");
      m_fixture.volume.save(*group);
      m_engine->handleUpdate(m_fixture.volume.read(group->getDsId()));
    } else {
      std::filesystem::rename(zr::toSystemPath(m_fixture.full(from)), zr::toSystemPath(m_fixture.full(to)));
      m_engine->handleMove(m_fixture.path(from), m_fixture.path(to), stat(to), &record);
    }
    ASSERT_TRUE(m_fixture.exists(to));
    ASSERT_NE(m_fixture.record(to), nullptr);
    const bool queued = c.pending || c.editedBefore;
    EXPECT_EQ(m_uploads.queued, queued ? std::vector<std::wstring>{leaf + L"b.txt"} : std::vector<std::wstring>{});
  }
}

// A client that was away hears only the last state of a file that was
// moved and edited meanwhile: the move and the new version come in one
// update, and both are taken.
TEST_F(ZrFsSyncEngineTest, AnUpdateThatMovesAFileAndBringsANewerVersionDoesBoth) {
  auto elsewhere = m_fixture.saveFolder(L"elsewhere", L"Elsewhere", m_docs->getDsId());
  m_engine->handleUpdate(m_fixture.volume.read(elsewhere->getDsId()));
  ASSERT_TRUE(m_fixture.exists("Docs/Elsewhere"));

  struct Case {
    const char* name;
    bool stub;
    const wchar_t* newKey;  // the group's version after the change
    bool downloads;
  };
  const Case cases[] = {
      {"a file moved with a newer version", false, L"!7_9", true},
      {"a file moved as it was", false, L"!7_6", false},
      {"a stub moved with a newer version", true, L"!7_9", true},
      {"a stub moved as it was", true, L"!7_6", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring leaf = L"moved" + std::to_wstring(++n);
    const std::string name = "moved" + std::to_string(n) + ".txt";
    auto group = m_fixture.saveFile(leaf, leaf + L".txt", m_docs->getDsId(), L"!7_6");
    if (c.stub) {
      ZrFsInfo stub;
      stub.setPath(m_fixture.path("Docs/" + name));
      stub.setDsId(group->getDsId());
      stub.setFileKey(L"!7_6");
      stub.setFsId(ZrFsInfo::kStubFsId);
      ASSERT_EQ(m_fixture.db.saveFileRecord(stub), 0);
    } else {
      m_fixture.writeFile("Docs/" + name, "old bytes");
      m_fixture.saveRecord("Docs/" + name, group->getDsId(), L"!7_6");
    }
    // Moved into the other folder and, in the same update, a version newer
    // than the one this side holds (or none).
    moveFileFolderMembership(*group, m_docs->getDsId(), elsewhere->getDsId());
    if (std::wstring(c.newKey) != L"!7_6") {
      ZrFileInfo version(zrfstest::kThisWorkspace);
      version.setTotalSize(20);
      version.setLastModified(2000);
      version.setPresentOnServer(true);
      group->getGlobalMap()[c.newKey] = version;
      group->setLastKey(c.newKey);
    }
    m_fixture.volume.save(*group);
    m_downloads.scheduled.clear();
    m_engine->handleUpdate(m_fixture.volume.read(group->getDsId()));

    std::unique_ptr<ZrFsInfo> moved = m_fixture.record("Docs/Elsewhere/" + name);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(m_fixture.record("Docs/" + name), nullptr);
    EXPECT_EQ(moved->isStub(), c.stub);
    if (!c.stub) {
      EXPECT_TRUE(m_fixture.exists("Docs/Elsewhere/" + name));
      EXPECT_FALSE(m_fixture.exists("Docs/" + name));
    }
    const std::vector<std::wstring> expected =
        c.downloads ? std::vector<std::wstring>{L"/zr/12/" + leaf + L"/" + c.newKey} : std::vector<std::wstring>{};
    EXPECT_EQ(m_downloads.scheduled, expected);
    // A stub names the version its download brings.
    if (c.stub) {
      EXPECT_EQ(moved->getFileKey(), c.newKey);
    }
  }
}

// One update that renames or moves a file and makes it read-only (both
// done elsewhere while that engine was stopped, and found by its start-up
// pass): the file here is moved and made read-only too, and its record
// says so.
TEST_F(ZrFsSyncEngineTest, AnUpdateThatMovesAFileAndMakesItReadOnlyDoesBoth) {
  auto elsewhere = m_fixture.saveFolder(L"elsewhere", L"Elsewhere", m_docs->getDsId());
  m_engine->handleUpdate(m_fixture.volume.read(elsewhere->getDsId()));
  ASSERT_TRUE(m_fixture.exists("Docs/Elsewhere"));

  struct Case {
    const char* from;
    const char* to;
  };
  const Case cases[] = {{"Docs/f2.txt", "Docs/r27.txt"}, {"Docs/g2.txt", "Docs/Elsewhere/g2.txt"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    const std::wstring leaf = L"readonly" + std::to_wstring(++n);
    const std::wstring from = zr::fromNarrow(std::filesystem::path(c.from).filename().string());
    const std::wstring to = zr::fromNarrow(std::filesystem::path(c.to).filename().string());
    auto group = m_fixture.saveSyncedFile(c.from, "synced", leaf, from, m_docs->getDsId(), L"!7_6");
    if (from != to) group->setName(to);
    if (std::string(c.to).find("Elsewhere") != std::string::npos) {
      moveFileFolderMembership(*group, m_docs->getDsId(), elsewhere->getDsId());
    }
    group->setAttributeWord(ZrFsFileUtilities::kAttributeReadOnly | ZrFsFileUtilities::kAttributeArchive);
    m_fixture.volume.save(*group);
    m_engine->handleUpdate(m_fixture.volume.read(group->getDsId()));

    ASSERT_TRUE(m_fixture.exists(c.to));
    EXPECT_FALSE(m_fixture.exists(c.from));
    struct stat st {};
    ASSERT_EQ(::lstat(zr::toSystemPath(m_fixture.full(c.to)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IWUSR, 0u) << "the moved file stayed writable";
    std::unique_ptr<ZrFsInfo> moved = m_fixture.record(c.to);
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved->getAttributes() & ZrFsFileUtilities::kAttributeReadOnly, 0u);
    EXPECT_TRUE(m_downloads.scheduled.empty());
  }
}

// A newer version from elsewhere meets a version made here whose bytes
// have not reached the service. Refused for good, the file holds their only
// copy: it stays beside as a new file, nothing waits for the refused bytes
// any more, and the newer version comes into the name. Still on its way
// up, the version is waited for where the file is.
TEST_F(ZrFsSyncEngineTest, ANewerVersionMeetingAnEditTheServiceRefusedKeepsTheEditBeside) {
  const ZrDsId desktop(L"/zr/12/9");
  struct Case {
    const char* name;
    bool refused;
  };
  const Case cases[] = {{"refused", true}, {"on its way up", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring leaf = c.refused ? L"refused" : L"going";
    const std::string relative = "Docs/" + zr::toNarrow(leaf) + ".txt";
    auto group = m_fixture.saveFile(leaf, leaf + L".txt", m_docs->getDsId(), L"!7_1", 3);
    m_fixture.writeFile(relative, "the edit made here");
    ZrFileInfo edit(zrfstest::kThisWorkspace);
    edit.setTotalSize(18);
    edit.setLastModified(stat(relative).getLastWriteTime());
    edit.setPreviousKey(L"!7_1");
    edit.setCacheName(ZrFsSyncUtil::kCacheNone);
    edit.setHaveLocalCopy(true);
    edit.setStorageKey(L"fssync:" + leaf);
    group->getLocalMap()[L"!7_2"] = edit;
    ZrFileInfo newer(desktop);
    newer.setTotalSize(30);
    newer.setLastModified(edit.getLastModified() + 60);
    newer.setPreviousKey(L"!7_1");
    newer.setPresentOnServer(true);
    group->getGlobalMap()[L"!9_3"] = newer;
    group->setLastKey(L"!9_3");
    m_fixture.volume.save(*group);
    m_fixture.saveRecord(relative, group->getDsId(), L"!7_2");
    if (c.refused) m_uploads.refused.push_back(group->getDsId().getPath() + L":!7_2");
    m_uploads.ids.clear();
    m_uploads.removed.clear();
    m_downloads.scheduled.clear();

    m_engine->handleUpdate(m_fixture.volume.read(group->getDsId()));

    EXPECT_EQ(m_downloads.scheduled, std::vector<std::wstring>{group->getDsId().getPath() + L"/!9_3"});
    std::unique_ptr<ZrFileGroup> stored = m_fixture.readAs<ZrFileGroup>(group->getDsId());
    ASSERT_NE(stored, nullptr);
    std::wstring editKey = L"!7_2";
    const ZrFileInfo* kept = stored->getFileInfo(editKey);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->hasLocalCopy(), !c.refused);
    const std::unique_ptr<ZrFsInfo> atName = m_fixture.record(relative);
    ASSERT_NE(atName, nullptr);
    EXPECT_EQ(atName->getDsId(), group->getDsId());
    if (!c.refused) {
      EXPECT_EQ(atName->getFileKey(), L"!7_2");
      EXPECT_TRUE(m_uploads.ids.empty());
      continue;
    }
    // The stub of the newer version waits at the name; the edit is beside.
    EXPECT_TRUE(atName->isStub());
    EXPECT_EQ(atName->getFileKey(), L"!9_3");
    std::vector<std::string> beside;
    for (const std::string& name : entriesOf(zr::toNarrow(m_fixture.full("Docs")))) {
      if (name.rfind(zr::toNarrow(leaf), 0) == 0 && "Docs/" + name != relative) beside.push_back(name);
    }
    ASSERT_EQ(beside.size(), 1u);
    ASSERT_NO_FATAL_FAILURE(expectKeptAsNewFile("Docs/" + beside[0], *group));
  }
}

// A folder reached through a symbolic link that leads out of the root is no
// place for a remote folder or file: nothing is made or fetched there.
TEST_F(ZrFsSyncEngineTest, APlaceReachedThroughALinkOutOfTheRootIsRefused) {
  zrtest::TempDir outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), zr::toSystemPath(m_fixture.full("Docs/Link")).c_str()), 0);
  // As if a folder was there when the record was made.
  ZrFsInfo link;
  link.setPath(m_fixture.path("Docs/Link"));
  link.setDsId(ZrDsId(L"/zr/12/link"));
  link.setAttributes(ZrFsInfo::kAttributeDirectory);
  ASSERT_EQ(m_fixture.db.saveFileRecord(link), 0);
  m_fixture.saveFolder(L"link", L"Link", m_docs->getDsId());
  auto inner = m_fixture.saveFolder(L"inner", L"Inner", ZrDsId(L"/zr/12/link"));
  m_engine->handleUpdate(m_fixture.volume.read(inner->getDsId()));
  auto file = m_fixture.saveFile(L"linked", L"linked.txt", ZrDsId(L"/zr/12/link"));
  m_engine->handleUpdate(m_fixture.volume.read(file->getDsId()));

  EXPECT_EQ(entriesOf(outside.path()), std::vector<std::string>{});
  EXPECT_TRUE(m_downloads.scheduled.empty());
  EXPECT_EQ(m_fixture.record("Docs/Link/Inner"), nullptr);
}

// Two files at one name with different contents: the one whose object id
// sorts first keeps the name, the other takes a conflict name, on disk
// (the local file, its object renamed with it) or in the datastore (the
// incoming object, fetched later under its new name).
TEST_F(ZrFsSyncEngineTest, ClashingFilesLeaveTheNameToTheObjectWhoseIdSortsFirst) {
  // The incoming id sorts first: the local file moves aside.
  auto local =
      m_fixture.saveSyncedFile("Docs/same.txt", "local contents", L"zlocal", L"same.txt", m_docs->getDsId(), L"!7_2");
  auto incoming = m_fixture.saveFile(L"alpha", L"same.txt", m_docs->getDsId(), L"!8_1", 99);
  m_engine->handleUpdate(m_fixture.volume.read(incoming->getDsId()));
  EXPECT_EQ(m_downloads.scheduled, std::vector<std::wstring>{L"/zr/12/alpha/!8_1"});
  std::unique_ptr<ZrFsInfo> moved;
  ASSERT_EQ(m_fixture.db.getByDsId(local->getDsId(), moved), 0);
  ASSERT_NE(moved, nullptr);
  const std::wstring conflictName = moved->getPath().getFileName();
  EXPECT_NE(conflictName, L"same.txt");
  EXPECT_TRUE(m_fixture.exists("Docs/" + zr::toNarrow(conflictName)));
  EXPECT_FALSE(m_fixture.exists("Docs/same.txt"));
  EXPECT_EQ(m_fixture.readAs<ZrFileGroup>(local->getDsId())->getName(), conflictName);

  // The local record's id sorts first: the incoming object is renamed.
  m_downloads.scheduled.clear();
  auto mine = m_fixture.saveSyncedFile("Docs/kept.txt", "mine", L"aaa", L"kept.txt", m_docs->getDsId(), L"!7_3");
  auto theirs = m_fixture.saveFile(L"zzz", L"kept.txt", m_docs->getDsId(), L"!8_2", 50);
  m_engine->handleUpdate(m_fixture.volume.read(theirs->getDsId()));
  EXPECT_NE(m_fixture.readAs<ZrFileGroup>(theirs->getDsId())->getName(), L"kept.txt");
  EXPECT_EQ(m_fixture.readAs<ZrFileGroup>(mine->getDsId())->getName(), L"kept.txt");
  EXPECT_EQ(m_fixture.record("Docs/kept.txt")->getDsId(), mine->getDsId());
  EXPECT_TRUE(m_downloads.scheduled.empty());

  // A group moved onto a name a local file holds: that file moves aside,
  // then the group's own file moves in.
  auto movedGroup =
      m_fixture.saveSyncedFile("Docs/from.txt", "moved file", L"amoved", L"from.txt", m_docs->getDsId(), L"!7_4");
  auto other =
      m_fixture.saveSyncedFile("Docs/taken.txt", "other file", L"zother", L"taken.txt", m_docs->getDsId(), L"!7_5");
  movedGroup->setName(L"taken.txt");
  m_fixture.volume.save(*movedGroup);
  m_engine->handleUpdate(m_fixture.volume.read(movedGroup->getDsId()));
  ASSERT_NE(m_fixture.record("Docs/taken.txt"), nullptr);
  EXPECT_EQ(m_fixture.record("Docs/taken.txt")->getDsId(), movedGroup->getDsId());
  EXPECT_FALSE(m_fixture.exists("Docs/from.txt"));
  std::unique_ptr<ZrFsInfo> aside;
  ASSERT_EQ(m_fixture.db.getByDsId(other->getDsId(), aside), 0);
  ASSERT_NE(aside, nullptr);
  EXPECT_NE(aside->getPath().getFileName(), L"taken.txt");
  EXPECT_TRUE(m_fixture.exists("Docs/" + zr::toNarrow(aside->getPath().getFileName())));
}

// Two computers make the same edit of a file at once: the service keeps
// one version as the file's head and cuts the other off into a conflict
// copy beside it. A copy whose bytes the file beside it holds, at the
// winning version, is removed instead of fetched. One of other bytes, one
// that reaches a computer whose file still holds the version cut off (the
// winning one, not fetched yet, may differ) or one in another folder than
// the file comes down as ever.
TEST_F(ZrFsSyncEngineTest, AConflictCopyHoldingTheBytesOfTheFileBesideItIsRemoved) {
  enum class Arrival { kNew, kAgainWhileItsStubWaits };
  struct Case {
    const char* name;
    bool sameBytes;   // the file beside holds the copy's bytes
    bool fileAtHead;  // the file beside holds the winning version
    bool uploading;   // which is still on its way up from here
    bool besideTheFile;
    Arrival arrival;
    bool removed;
  };
  const Case cases[] = {
      {"same", true, true, false, true, Arrival::kNew, true},
      {"same_uploading", true, true, true, true, Arrival::kNew, true},
      {"same_stub", true, true, false, true, Arrival::kAgainWhileItsStubWaits, true},
      {"other", false, true, false, true, Arrival::kNew, false},
      {"other_stub", false, true, false, true, Arrival::kAgainWhileItsStubWaits, false},
      {"not_fetched", true, false, false, true, Arrival::kNew, false},
      {"elsewhere", true, true, false, false, Arrival::kNew, false},
  };
  NamedCopies content;
  m_context.content = &content;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  auto elsewhere = m_fixture.saveFolder(L"folder_elsewhere", L"Elsewhere", m_root->getDsId());
  m_fixture.makeDir("Elsewhere");
  m_fixture.saveRecord("Elsewhere", elsewhere->getDsId());
  const std::string bytes = "first b, longer";
  const int64_t size = static_cast<int64_t>(bytes.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring leaf = zr::fromNarrow(c.name);
    // The file: the other computer's version (the head) and this one's,
    // cut off.
    auto file = m_fixture.saveSyncedFile("Docs/" + std::string(c.name) + ".txt", bytes, leaf, leaf + L".txt",
                                         m_docs->getDsId(), c.fileAtHead ? L"!8_2" : L"!7_3");
    ZrFileInfo head(ZrDsId(L"/zr/12/8"));
    head.setTotalSize(size);
    head.setLastModified(2000);
    head.setPresentOnServer(true);
    file->getGlobalMap()[L"!8_2"] = head;
    ZrFileInfo mine(zrfstest::kThisWorkspace);
    mine.setTotalSize(size);
    mine.setLastModified(2001);
    mine.setPreviousKey(ZrFileInfo::kBranchKey);
    mine.setPresentOnServer(true);
    file->getGlobalMap()[L"!7_3"] = mine;
    file->setLastKey(L"!8_2");
    m_fixture.volume.save(*file);
    ASSERT_EQ(m_fixture.readAs<ZrFileGroup>(file->getDsId())->getLastKey(), L"!8_2");
    if (c.uploading) {
      std::unique_ptr<ZrFsInfo> record = m_fixture.record("Docs/" + std::string(c.name) + ".txt");
      record->setRecoFlags(ZrFsInfo::kUploadPending);
      ASSERT_EQ(m_fixture.db.saveFileRecord(*record), 0);
    }
    content.copies.clear();
    if (c.sameBytes) content.copies.push_back(leaf + L".txt");

    const ZrDsId parent = c.besideTheFile ? m_docs->getDsId() : elsewhere->getDsId();
    const std::wstring copyName = leaf + L" (from Desktop).txt";
    auto copy = m_fixture.saveFile(leaf + L"_copy", copyName, parent, L"!7_3", size, 2001);
    copy->getGlobalMap()[L"!7_3"].setSourceDsId(file->getDsId());
    m_fixture.volume.save(*copy);
    const std::string copyPath = (c.besideTheFile ? "Docs/" : "Elsewhere/") + zr::toNarrow(copyName);
    if (c.arrival == Arrival::kAgainWhileItsStubWaits) m_fixture.saveStub(copyPath, copy->getDsId(), L"!7_3");
    m_downloads.scheduled.clear();

    m_engine->handleUpdate(m_fixture.volume.read(copy->getDsId()));

    EXPECT_EQ(m_fixture.volume.read(copy->getDsId()) == nullptr, c.removed);
    if (c.arrival == Arrival::kNew) {
      EXPECT_EQ(m_fixture.record(copyPath) == nullptr, c.removed);
    }
    EXPECT_EQ(m_downloads.scheduled, c.removed ? std::vector<std::wstring>{}
                                               : std::vector<std::wstring>{copy->getDsId().getPath() + L"/!7_3"});
    EXPECT_NE(m_fixture.readAs<ZrFileGroup>(file->getDsId()), nullptr);
  }
}

// A group moved elsewhere onto a name a local file holds, that file
// replaced here by a link the watcher has not handed on yet: the link
// moves aside but cannot be read back as an item, so the records are set
// by hand and the group comes down again at its new name. Its old copy
// goes, unless it holds an edit made here that the engine has not heard
// of: that stays, and goes up as a new file.
TEST_F(ZrFsSyncEngineTest, AGroupMovedOntoALinkAsideKeepsAnUnheardEditOfItsOldCopy) {
  struct Case {
    const char* name;  // sorts before the local file's object
    bool editUnheard;
  };
  const Case cases[] = {{"amoved_synced", false}, {"amoved_unheard", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_uploads.ids.clear();
    m_uploads.removed.clear();
    const std::string relative = std::string("Docs/") + c.name + ".txt";
    const std::string taken = std::string("Docs/") + c.name + "_taken.txt";
    auto group = syncedFileEditedHere(c.name, false, c.editUnheard);
    m_fixture.writeFile(taken, "other file");
    auto other = m_fixture.saveFile(zr::fromNarrow(std::string("z") + c.name), zr::fromNarrow(c.name) + L"_taken.txt",
                                    m_docs->getDsId(), L"!7_5", 10);
    m_fixture.saveRecord(taken, other->getDsId(), L"!7_5");
    std::filesystem::remove(zr::toSystemPath(m_fixture.full(taken)));
    std::filesystem::create_symlink("/nowhere", zr::toSystemPath(m_fixture.full(taken)));
    group = m_fixture.readAs<ZrFileGroup>(group->getDsId());
    group->setName(zr::fromNarrow(c.name) + L"_taken.txt");
    m_fixture.volume.save(*group);

    m_engine->handleUpdate(m_fixture.volume.read(group->getDsId()));
    EXPECT_NE(m_fixture.readAs<ZrFileGroup>(other->getDsId())->getName(), zr::fromNarrow(c.name) + L"_taken.txt");
    if (!c.editUnheard) {
      EXPECT_FALSE(m_fixture.exists(relative));
      EXPECT_EQ(m_fixture.record(relative), nullptr);
      continue;
    }
    expectKeptAsNewFile(relative, *group);
  }
}

// A new local file still waiting for its first save meets a remote new file
// of its name. Other contents: the local file keeps its name, record and
// upload, and a later edit still goes up as its own object; the remote
// object takes a conflict name and is fetched under it. A copy of the
// remote version is taken for it, its own upload withdrawn.
TEST_F(ZrFsSyncEngineTest, ARemoteNewFileMeetingALocalFileBeforeItsFirstSaveKeepsBoth) {
  NamedCopies content;
  m_context.content = &content;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  ZrWorkspace laptop;
  laptop.setDsId(ZrDsId(L"/zr/12/6"));
  laptop.setName(L"Laptop");
  m_fixture.volume.save(laptop);

  m_fixture.writeFile("Docs/n.txt", "local new file");
  m_engine->handleAdd(m_fixture.path("Docs/n.txt"), stat("Docs/n.txt"), nullptr);
  ASSERT_NE(m_fixture.record("Docs/n.txt"), nullptr);
  const ZrDsId reserved = m_fixture.record("Docs/n.txt")->getDsId();
  auto theirs = m_fixture.saveFile(L"theirs", L"n.txt", m_docs->getDsId(), L"!8_1", 99, 1000, laptop.getDsId());
  m_engine->handleUpdate(m_fixture.volume.read(theirs->getDsId()));

  EXPECT_TRUE(m_uploads.removed.empty());
  std::unique_ptr<ZrFsInfo> kept = m_fixture.record("Docs/n.txt");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->getDsId(), reserved);
  EXPECT_FALSE(kept->isStub());
  EXPECT_NE(kept->getRecoFlags() & ZrFsInfo::kFirstSavePending, 0u);
  std::ifstream in(zr::toSystemPath(m_fixture.full("Docs/n.txt")), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "local new file");
  EXPECT_EQ(m_fixture.readAs<ZrFileGroup>(theirs->getDsId())->getName(), L"n (from Laptop).txt");
  EXPECT_TRUE(m_downloads.scheduled.empty());

  // The renamed object comes back and is fetched at its new name.
  m_engine->handleUpdate(m_fixture.volume.read(theirs->getDsId()));
  EXPECT_EQ(m_downloads.scheduled, std::vector<std::wstring>{L"/zr/12/theirs/!8_1"});
  ASSERT_NE(m_fixture.record("Docs/n (from Laptop).txt"), nullptr);
  EXPECT_EQ(m_fixture.record("Docs/n (from Laptop).txt")->getDsId(), theirs->getDsId());
  EXPECT_EQ(m_fixture.record("Docs/n.txt")->getDsId(), reserved);

  m_uploads.ids.clear();
  m_fixture.writeFile("Docs/n.txt", "local new file, edited");
  m_engine->handleEdit(m_fixture.path("Docs/n.txt"), stat("Docs/n.txt"), m_fixture.record("Docs/n.txt").get());
  EXPECT_EQ(m_uploads.ids, std::vector<std::wstring>{reserved.getPath()});

  // The same contents: the local file is taken for the remote version.
  m_fixture.writeFile("Docs/same.txt", "same bytes");
  content.copies.push_back(L"same.txt");
  m_engine->handleAdd(m_fixture.path("Docs/same.txt"), stat("Docs/same.txt"), nullptr);
  const ZrDsId sameReserved = m_fixture.record("Docs/same.txt")->getDsId();
  auto same = m_fixture.saveFile(L"same", L"same.txt", m_docs->getDsId(), L"!8_2", 10,
                                 stat("Docs/same.txt").getLastWriteTime(), laptop.getDsId());
  m_engine->handleUpdate(m_fixture.volume.read(same->getDsId()));
  EXPECT_EQ(m_uploads.removed, std::vector<std::wstring>{sameReserved.getPath()});
  EXPECT_EQ(m_fixture.record("Docs/same.txt")->getDsId(), same->getDsId());
  EXPECT_EQ(content.simulated, std::vector<std::wstring>{L"same.txt"});
  EXPECT_EQ(m_fixture.readAs<ZrFileGroup>(same->getDsId())->getName(), L"same.txt");
}

// A remote new file whose copy stands at its name, the file unrecorded, is
// taken for its version; but a copy that a release of the group is putting
// in place now (its record gone meanwhile: the item left the synced folders
// and came back) is the release's, which takes it to the trash once it sees
// the record gone: the update waits for the release to end, with nothing
// recorded (a record then named a file no longer there).
TEST_F(ZrFsSyncEngineTest, ARemoteNewFileWhoseCopyAReleaseIsPuttingInPlaceWaitsForTheRelease) {
  using Texts = std::vector<std::wstring>;
  NamedCopies content;
  RecordingRetries retries;
  m_context.content = &content;
  m_context.retries = &retries;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  for (const bool placing : {false, true}) {
    SCOPED_TRACE(placing ? "a release putting it in place" : "no release running");
    const std::wstring leaf = placing ? L"placing" : L"idle";
    const std::string relative = "Docs/" + zr::toNarrow(leaf) + ".txt";
    m_fixture.writeFile(relative, "the version");
    content.copies.push_back(leaf + L".txt");
    auto group =
        m_fixture.saveFile(leaf, leaf + L".txt", m_docs->getDsId(), L"!7_1", 11, stat(relative).getLastWriteTime());
    m_downloads.placing = placing;
    retries.updates.clear();
    content.simulated.clear();

    m_engine->handleUpdate(m_fixture.volume.read(group->getDsId()));

    const auto record = m_fixture.record(relative);
    if (placing) {
      EXPECT_TRUE(record == nullptr) << "the copy being put in place is recorded";
      EXPECT_EQ(content.simulated, Texts{});
      EXPECT_EQ(retries.updates, Texts{group->getDsId().getPath()});
    } else {
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->getDsId(), group->getDsId());
      EXPECT_EQ(content.simulated, Texts{leaf + L".txt"});
      EXPECT_EQ(retries.updates, Texts{});
    }
    EXPECT_TRUE(m_fixture.exists(relative));
  }
}

// A recorded file or folder gone from disk with no news of it ever to come
// (its folder made anew while the engine was stopped, the start-up pass
// keeping its record), and the update of the file's newer version, or of a
// new file in the folder, handed on again.
class ZrFsSyncEngineGoneItemTest : public ZrFsSyncEngineTest {
 protected:
  struct Case {
    const char* leaf;
    bool folderGone;
    bool otherDevice;
  };
  // The item of c gone from Docs, and the update that waits for news of it.
  void makeGone(const Case& c) {
    m_leaf = zr::fromNarrow(c.leaf);
    m_gone = std::string("Docs/") + c.leaf;
    m_folderGone = c.folderGone;
    ZrFsInfo record;
    if (c.folderGone) {
      m_fixture.makeDir(m_gone);
      auto folder = m_fixture.saveFolder(m_leaf, m_leaf, m_docs->getDsId());
      record = m_fixture.saveRecord(m_gone, folder->getDsId());
      std::filesystem::remove(zr::toSystemPath(m_fixture.full(m_gone)));
      m_group = m_fixture.saveFile(m_leaf + L"_new", L"new.txt", folder->getDsId());
    } else {
      m_group = m_fixture.saveSyncedFile(m_gone, "old", m_leaf, m_leaf, m_docs->getDsId(), L"!7_1");
      record = *m_fixture.record(m_gone);
      std::filesystem::remove(zr::toSystemPath(m_fixture.full(m_gone)));
      m_group = m_fixture.saveFile(m_leaf, m_leaf, m_docs->getDsId(), L"!7_2");
    }
    m_record = record;
    if (c.otherDevice) {
      m_record.setFsDev(m_record.getFsDev() + 1);
      ASSERT_EQ(m_fixture.db.saveFileRecord(m_record), 0);
    }
  }
  void handle() { m_engine->handleUpdate(m_fixture.volume.read(m_group->getDsId())); }
  // Whether the wait has ended: the folder is on disk again, or the file's
  // record is the stub of the version coming down.
  bool ended() {
    if (m_folderGone) return m_fixture.exists(m_gone);
    const auto now = m_fixture.record(m_gone);
    return now != nullptr && now->isStub() && now->getFileKey() == L"!7_2";
  }

  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_useClock{m_clock};
  RecordingRetries m_retries;
  std::wstring m_leaf;
  std::string m_gone;
  bool m_folderGone = false;
  ZrFsInfo m_record;
  std::unique_ptr<ZrFileGroup> m_group;
};

// Handed on by the retry two seconds apart, the update waits
// kGoneItemWaits rounds for the watcher, then the version comes down into
// the file's place, or the folder is made again. Where the record names
// another device than the folder on disk (an empty mount point) nothing is
// fetched or made however long it waits.
TEST_F(ZrFsSyncEngineGoneItemTest, AnUpdateOfAnItemGoneFromDiskWithNoNewsToComeEndsItsWaitOnTheDeviceRecorded) {
  m_context.retries = &m_retries;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  for (const Case& c : {Case{"file", false, false}, Case{"fileonmount", false, true}, Case{"folder", true, false},
                        Case{"folderonmount", true, true}}) {
    SCOPED_TRACE(c.leaf);
    ASSERT_NO_FATAL_FAILURE(makeGone(c));
    const std::string& gone = m_gone;
    const ZrFsInfo& record = m_record;
    for (int round = 0; round < ZrFsSyncEngine::kGoneItemWaits; ++round) {
      handle();
      m_clock.advance(ZrFsSyncRetryManager::kRetryDelay);
    }
    EXPECT_FALSE(ended()) << "the wait for the watcher's news ended early";
    const int more = c.otherDevice ? ZrFsSyncEngine::kGoneItemWaits : 1;
    for (int round = 0; round < more; ++round) {
      handle();
      m_clock.advance(ZrFsSyncRetryManager::kRetryDelay);
    }
    EXPECT_EQ(ended(), !c.otherDevice);
    const auto after = m_fixture.record(gone);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->getDsId(), record.getDsId());
    if (c.folderGone && !c.otherDevice) {
      handle();
      const auto stub = m_fixture.record(gone + "/new.txt");
      ASSERT_NE(stub, nullptr) << "the new file does not come down into the folder made again";
      EXPECT_TRUE(stub->isStub());
    }
  }
}

// Handed on many times in a short while (edits coming one after another
// from the other computer, children queries, replays), the update still
// waits as long by the clock as the retry's rounds take; the clock alone
// does not end the wait either.
TEST_F(ZrFsSyncEngineGoneItemTest, AnUpdateHandedOnOftenWaitsTheRoundsTimeForNewsOfAGoneItem) {
  m_context.retries = &m_retries;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  for (const Case& c : {Case{"file", false, false}, Case{"folder", true, false}}) {
    SCOPED_TRACE(c.leaf);
    ASSERT_NO_FATAL_FAILURE(makeGone(c));
    for (int handled = 0; handled < 3 * ZrFsSyncEngine::kGoneItemWaits; ++handled) {
      handle();
      m_clock.advance(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(ended()) << "many handlings within a second ended the wait";
    m_clock.advance(ZrFsSyncEngine::kGoneItemWaitTime - std::chrono::seconds(1));
    handle();
    EXPECT_FALSE(ended()) << "the wait ended before its time";
    m_clock.advance(std::chrono::seconds(1));
    handle();
    EXPECT_TRUE(ended());
  }
  // Time passes without the rounds: the wait goes on until they are done.
  ASSERT_NO_FATAL_FAILURE(makeGone(Case{"late", false, false}));
  handle();
  m_clock.advance(10 * ZrFsSyncEngine::kGoneItemWaitTime);
  for (int round = 1; round < ZrFsSyncEngine::kGoneItemWaits; ++round) handle();
  EXPECT_FALSE(ended()) << "the wait ended before its rounds";
  handle();
  EXPECT_TRUE(ended());
}

// A remote new file arriving where an item made here has no record yet (a
// folder copied in, its add events still to come): the local item keeps
// the name and no stub of the remote version is put over it, so its own add
// makes it a new object rather than an edit of the remote one; the remote
// object takes a conflict name and is fetched under it.
TEST_F(ZrFsSyncEngineTest, ARemoteNewFileMeetingALocalItemNotYetRecordedKeepsBoth) {
  ZrWorkspace desktop;
  desktop.setDsId(ZrDsId(L"/zr/12/6"));
  desktop.setName(L"Desktop");
  m_fixture.volume.save(desktop);
  struct Case {
    const char* name;
    bool folder;
  };
  for (const Case& c : {Case{"file.txt", false}, Case{"folder.txt", true}}) {
    SCOPED_TRACE(c.name);
    const std::string local = std::string("Docs/") + c.name;
    if (c.folder) {
      m_fixture.makeDir(local);
    } else {
      m_fixture.writeFile(local, "made here");
    }
    m_downloads.scheduled.clear();
    auto theirs = m_fixture.saveFile(c.folder ? L"tfolder" : L"tfile", zr::fromNarrow(c.name), m_docs->getDsId(),
                                     L"!8_1", 99, 1000, desktop.getDsId());
    m_engine->handleUpdate(m_fixture.volume.read(theirs->getDsId()));

    EXPECT_EQ(m_fixture.record(local), nullptr);
    EXPECT_TRUE(m_downloads.scheduled.empty());
    const std::wstring renamed = m_fixture.readAs<ZrFileGroup>(theirs->getDsId())->getName();
    EXPECT_NE(renamed, zr::fromNarrow(c.name));
    EXPECT_NE(renamed.find(L"(from Desktop)"), std::wstring::npos) << renamed;
    if (!c.folder) {
      std::ifstream in(zr::toSystemPath(m_fixture.full(local)), std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "made here");
      // The local file's add makes it an object of its own.
      m_engine->handleAdd(m_fixture.path(local), stat(local), nullptr);
      ASSERT_NE(m_fixture.record(local), nullptr);
      EXPECT_NE(m_fixture.record(local)->getDsId(), theirs->getDsId());
      EXPECT_NE(m_fixture.record(local)->getRecoFlags() & ZrFsInfo::kFirstSavePending, 0u);
    }

    // The renamed object comes back and is fetched at its new name.
    m_engine->handleUpdate(m_fixture.volume.read(theirs->getDsId()));
    EXPECT_EQ(m_downloads.scheduled, std::vector<std::wstring>{theirs->getDsId().getPath() + L"/!8_1"});
    ASSERT_NE(m_fixture.record("Docs/" + zr::toNarrow(renamed)), nullptr);
    EXPECT_EQ(m_fixture.record("Docs/" + zr::toNarrow(renamed))->getDsId(), theirs->getDsId());
  }
}

// A conflict copy whose bytes never reach the service stays a stub (no file
// on disk) at its name: a later copy of the same name is not kept out of
// the folder by it, whichever id sorts first; the later one takes another
// name and is fetched.
TEST_F(ZrFsSyncEngineTest, ACopyStillWithoutItsBytesLeavesALaterCopyOfItsNameIntoTheFolder) {
  const std::wstring name = L"copy (from A).txt";
  for (const bool stubSortsFirst : {true, false}) {
    SCOPED_TRACE(stubSortsFirst);
    const std::wstring stubLeaf = stubSortsFirst ? L"a_copy" : L"z_copy";
    const std::wstring laterLeaf = stubSortsFirst ? L"b_copy" : L"b_later";
    m_downloads.scheduled.clear();
    auto waiting = m_fixture.saveFile(stubLeaf, name, m_docs->getDsId(), L"!7_2");
    const ZrFsInfo stub = m_fixture.saveStub("Docs/" + zr::toNarrow(name), waiting->getDsId(), L"!7_2");
    auto later = m_fixture.saveFile(laterLeaf, name, m_docs->getDsId(), L"!7_3");
    m_engine->handleUpdate(m_fixture.volume.read(later->getDsId()));
    const std::wstring laterName = m_fixture.readAs<ZrFileGroup>(later->getDsId())->getName();
    EXPECT_NE(laterName, name);
    m_engine->handleUpdate(m_fixture.volume.read(later->getDsId()));
    EXPECT_EQ(m_downloads.scheduled, std::vector<std::wstring>{later->getDsId().getPath() + L"/!7_3"});
    ASSERT_NE(m_fixture.record("Docs/" + zr::toNarrow(laterName)), nullptr);
    EXPECT_EQ(m_fixture.record("Docs/" + zr::toNarrow(laterName))->getDsId(), later->getDsId());
    (void)m_fixture.db.remove(stub.getPath());
  }
}

// Two datastore folders at one local path become one: the children of the
// one whose id sorts after go to the other, which the record names from
// then on, and the emptied folder object is removed.
TEST_F(ZrFsSyncEngineTest, TwoFoldersAtOnePathAreMergedIntoTheOneWhoseIdSortsFirst) {
  m_fixture.makeDir("Docs/Shared");
  auto local = m_fixture.saveFolder(L"zfold", L"Shared", m_docs->getDsId());
  m_fixture.saveRecord("Docs/Shared", local->getDsId());
  auto child = m_fixture.saveFile(L"childa", L"a.txt", local->getDsId());
  auto incoming = m_fixture.saveFolder(L"afold", L"Shared", m_docs->getDsId());
  m_engine->handleUpdate(m_fixture.volume.read(incoming->getDsId()));

  EXPECT_EQ(m_fixture.record("Docs/Shared")->getDsId(), incoming->getDsId());
  ZrDsId parent;
  ASSERT_TRUE(ZrFsSyncUtil::getParentDsId(*m_fixture.readAs<ZrFileGroup>(child->getDsId()), parent));
  EXPECT_EQ(parent, incoming->getDsId());
  std::unique_ptr<ZrDatastoreObject> gone = m_fixture.volume.read(local->getDsId());
  EXPECT_TRUE(gone == nullptr || gone->isDeleted());

  // A folder and a file at one name are left as they are.
  m_fixture.writeFile("Docs/plain", "file");
  m_fixture.saveRecord("Docs/plain", ZrDsId(L"/zr/12/zfile"));
  auto folder = m_fixture.saveFolder(L"afolder", L"plain", m_docs->getDsId());
  m_engine->handleUpdate(m_fixture.volume.read(folder->getDsId()));
  EXPECT_EQ(m_fixture.record("Docs/plain")->getDsId(), ZrDsId(L"/zr/12/zfile"));
  EXPECT_NE(m_fixture.volume.read(folder->getDsId()), nullptr);
}

// A folder renamed elsewhere onto the name of a folder of its own here:
// the two are joined, and the items of the one at the old name move into
// the one at the name. An item whose name is taken there takes a conflict
// name, on disk and in the datastore, and the old folder goes: left there
// it would be a folder no other computer has, its item never joined.
TEST_F(ZrFsSyncEngineTest, AFolderJoinedIntoAnotherMovesAnItemWhoseNameIsTakenThereUnderAConflictName) {
  m_fixture.makeDir("Docs/Shared");
  auto there = m_fixture.saveFolder(L"zjoin", L"Shared", m_docs->getDsId());
  m_fixture.saveRecord("Docs/Shared", there->getDsId());
  auto theirs =
      m_fixture.saveSyncedFile("Docs/Shared/a.txt", "theirs", L"zjoin_a", L"a.txt", there->getDsId(), L"!7_1");
  m_fixture.makeDir("Docs/Old");
  auto incoming = m_fixture.saveFolder(L"ajoin", L"Old", m_docs->getDsId());
  m_fixture.saveRecord("Docs/Old", incoming->getDsId());
  auto mine = m_fixture.saveSyncedFile("Docs/Old/a.txt", "mine", L"ajoin_a", L"a.txt", incoming->getDsId(), L"!7_2");
  auto free = m_fixture.saveSyncedFile("Docs/Old/b.txt", "free", L"ajoin_b", L"b.txt", incoming->getDsId(), L"!7_3");
  incoming->setName(L"Shared");
  m_fixture.volume.save(*incoming);

  m_engine->handleUpdate(m_fixture.volume.read(incoming->getDsId()));
  EXPECT_FALSE(m_fixture.exists("Docs/Old"));
  EXPECT_EQ(m_fixture.record("Docs/Old"), nullptr);
  ASSERT_NE(m_fixture.record("Docs/Shared/b.txt"), nullptr);
  EXPECT_EQ(m_fixture.record("Docs/Shared/b.txt")->getDsId(), free->getDsId());
  ASSERT_NE(m_fixture.record("Docs/Shared/a.txt"), nullptr);
  EXPECT_EQ(m_fixture.record("Docs/Shared/a.txt")->getDsId(), theirs->getDsId());
  std::unique_ptr<ZrFsInfo> aside;
  ASSERT_EQ(m_fixture.db.getByDsId(mine->getDsId(), aside), 0);
  ASSERT_NE(aside, nullptr);
  const std::wstring conflictName = aside->getPath().getFileName();
  EXPECT_TRUE(aside->getPath().getParent() == m_fixture.path("Docs/Shared"));
  EXPECT_NE(conflictName, L"a.txt");
  std::ifstream in(zr::toSystemPath(m_fixture.full("Docs/Shared/" + zr::toNarrow(conflictName))), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
  EXPECT_EQ(m_fixture.readAs<ZrFileGroup>(mine->getDsId())->getName(), conflictName);
}

// The folder joined into the one at the name holds a stub whose download
// has not come yet and a file the engine has not taken in: the stub's
// record moves into the folder (its download comes there), the file moves
// there on disk and its add takes it in there, and the old folder goes.
// Left behind, the folder would stay here alone, the download and the
// file in it never synced.
TEST_F(ZrFsSyncEngineTest, AFolderJoinedIntoAnotherTakesAlongAStubAndAnItemNotTakenInYet) {
  std::unique_ptr<ZrFolder> there;
  std::unique_ptr<ZrFolder> incoming;
  foldersToJoin(there, incoming);
  auto stubbed = m_fixture.saveFile(L"ajoin_s", L"s.txt", incoming->getDsId());
  const ZrFsInfo stub = m_fixture.saveStub("Docs/Old/s.txt", stubbed->getDsId(), L"!7_1");
  m_fixture.writeFile("Docs/Old/new.txt", "made here");
  incoming->setName(L"Shared");
  m_fixture.volume.save(*incoming);

  m_engine->handleUpdate(m_fixture.volume.read(incoming->getDsId()));
  EXPECT_FALSE(m_fixture.exists("Docs/Old")) << "the old folder was left behind";
  EXPECT_EQ(m_fixture.record("Docs/Old"), nullptr);
  const std::unique_ptr<ZrFsInfo> moved = m_fixture.record("Docs/Shared/s.txt");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->getDsId(), stubbed->getDsId());
  EXPECT_TRUE(moved->isStub());
  ASSERT_TRUE(m_fixture.exists("Docs/Shared/new.txt"));
  std::ifstream in(zr::toSystemPath(m_fixture.full("Docs/Shared/new.txt")), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "made here");

  m_engine->handleAdd(m_fixture.path("Docs/Shared/new.txt"), stat("Docs/Shared/new.txt"), nullptr);
  EXPECT_EQ(m_uploads.queued, std::vector<std::wstring>{L"new.txt"});
  const std::unique_ptr<ZrFsInfo> added = m_fixture.record("Docs/Shared/new.txt");
  ASSERT_NE(added, nullptr);
  EXPECT_NE(added->getRecoFlags() & ZrFsInfo::kFirstSavePending, 0u);
}

// The folder joined into the one at the name holds a file renamed here and
// one deleted here, neither change taken in yet, and a file made since: the
// old folder goes all the same, the renamed file and the new one move into
// the folder, and the renamed file's add there finds its record by its file
// id. Kept for the records of items no longer there, the old folder would
// stay here with what it holds, its record taken over by the join, and all
// made in it since dropped for want of a parent.
TEST_F(ZrFsSyncEngineTest, AFolderJoinedIntoAnotherGoesThoughItemsRecordedInItHaveLeftTheirPlaces) {
  std::unique_ptr<ZrFolder> there;
  std::unique_ptr<ZrFolder> incoming;
  foldersToJoin(there, incoming);
  auto renamed =
      m_fixture.saveSyncedFile("Docs/Old/f.txt", "renamed", L"ajoin_f", L"f.txt", incoming->getDsId(), L"!7_1");
  std::filesystem::rename(zr::toSystemPath(m_fixture.full("Docs/Old/f.txt")),
                          zr::toSystemPath(m_fixture.full("Docs/Old/r.txt")));
  m_fixture.saveSyncedFile("Docs/Old/gone.txt", "gone", L"ajoin_g", L"gone.txt", incoming->getDsId(), L"!7_2");
  std::filesystem::remove(zr::toSystemPath(m_fixture.full("Docs/Old/gone.txt")));
  m_fixture.writeFile("Docs/Old/new.txt", "made here");
  incoming->setName(L"Shared");
  m_fixture.volume.save(*incoming);

  m_engine->handleUpdate(m_fixture.volume.read(incoming->getDsId()));
  EXPECT_FALSE(m_fixture.exists("Docs/Old")) << "the old folder was left behind";
  EXPECT_EQ(m_fixture.record("Docs/Old"), nullptr);
  for (const auto& [name, contents] :
       {std::pair<std::string, std::string>{"r.txt", "renamed"}, {"new.txt", "made here"}}) {
    std::ifstream in(zr::toSystemPath(m_fixture.full("Docs/Shared/" + name)), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), contents) << name;
  }

  m_engine->handleAdd(m_fixture.path("Docs/Shared/r.txt"), stat("Docs/Shared/r.txt"), nullptr);
  const std::unique_ptr<ZrFsInfo> moved = m_fixture.record("Docs/Shared/r.txt");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->getDsId(), renamed->getDsId());
  EXPECT_TRUE(m_uploads.queued.empty());
}

// A folder joined into the one at the name holds a file whose name is
// taken there, and every conflict name for it too: the join stops with the
// folder still here. Whichever id sorts first, the folder is taken in at
// once as a new folder of this computer, the file staying in it goes into
// it in the datastore too, and a file made in it later goes up. Left to
// the record the join took over (or one naming the folder it removed),
// what is made in it would find no parent, or one no other computer has.
TEST_F(ZrFsSyncEngineTest, AFolderLeftByAJoinThatStopsIsTakenInAsANewFolder) {
  RecordingScans scans;
  m_context.scanner = &scans;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  struct Case {
    bool incomingFirst;
    const wchar_t* tag;
  };
  for (const Case& c : {Case{true, L"1"}, Case{false, L"2"}}) {
    SCOPED_TRACE(c.incomingFirst);
    m_uploads.queued.clear();
    scans.scanned.clear();
    const std::string tag = zr::toNarrow(c.tag);
    const std::string shared = "Docs/Shared" + tag;
    const std::string old = "Docs/Old" + tag;
    m_fixture.makeDir(shared);
    auto there = m_fixture.saveFolder(std::wstring(c.incomingFirst ? L"zjoin" : L"ajoin") + c.tag,
                                      zr::fromNarrow(shared.substr(5)), m_docs->getDsId());
    m_fixture.saveRecord(shared, there->getDsId());
    m_fixture.saveSyncedFile(shared + "/a.txt", "theirs", std::wstring(L"there_a") + c.tag, L"a.txt", there->getDsId(),
                             L"!7_1");
    for (int n = 1; n <= ZrFsConflictNames::kMaxCandidates; ++n) {
      m_fixture.writeFile(shared + "/a (" + std::to_string(n) + ").txt", "taken");
    }
    m_fixture.makeDir(old);
    auto incoming = m_fixture.saveFolder(std::wstring(c.incomingFirst ? L"ajoin" : L"zjoin") + c.tag,
                                         zr::fromNarrow(old.substr(5)), m_docs->getDsId());
    m_fixture.saveRecord(old, incoming->getDsId());
    auto mine = m_fixture.saveSyncedFile(old + "/a.txt", "mine", std::wstring(L"old_a") + c.tag, L"a.txt",
                                         incoming->getDsId(), L"!7_2");
    incoming->setName(zr::fromNarrow(shared.substr(5)));
    m_fixture.volume.save(*incoming);

    m_engine->handleUpdate(m_fixture.volume.read(incoming->getDsId()));
    for (const auto& [file, contents] :
         {std::pair<std::string, std::string>{old + "/a.txt", "mine"}, {shared + "/a.txt", "theirs"}}) {
      std::ifstream in(zr::toSystemPath(m_fixture.full(file)), std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), contents) << file;
    }
    const std::unique_ptr<ZrFsInfo> left = m_fixture.record(old);
    ASSERT_NE(left, nullptr) << "the folder left behind has no record";
    EXPECT_NE(left->getDsId().getPath(), incoming->getDsId().getPath());
    EXPECT_NE(left->getDsId().getPath(), there->getDsId().getPath());
    const std::unique_ptr<ZrFolder> folder = m_fixture.readAs<ZrFolder>(left->getDsId());
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->getName(), zr::fromNarrow(old.substr(5)));
    ZrDsId parent;
    ASSERT_TRUE(ZrFsSyncUtil::getParentDsId(*folder, parent));
    EXPECT_EQ(parent.getPath(), m_docs->getDsId().getPath());
    EXPECT_EQ(scans.scanned, std::vector<std::wstring>{folder->getName()});
    ASSERT_NE(m_fixture.record(old + "/a.txt"), nullptr);
    EXPECT_EQ(m_fixture.record(old + "/a.txt")->getDsId().getPath(), mine->getDsId().getPath());
    ASSERT_TRUE(ZrFsSyncUtil::getParentDsId(*m_fixture.readAs<ZrFileGroup>(mine->getDsId()), parent));
    EXPECT_EQ(parent.getPath(), left->getDsId().getPath());

    m_fixture.writeFile(old + "/new.txt", "made later");
    m_engine->handleAdd(m_fixture.path(old + "/new.txt"), stat(old + "/new.txt"), nullptr);
    EXPECT_EQ(m_uploads.queued, std::vector<std::wstring>{L"new.txt"});
    ASSERT_NE(m_fixture.record(old + "/new.txt"), nullptr);
    EXPECT_NE(m_fixture.record(old + "/new.txt")->getRecoFlags() & ZrFsInfo::kFirstSavePending, 0u);
  }
}

// A file put into the joined folder after its items were moved keeps it
// from being removed: the folder is taken in as a new folder of this
// computer, and the file's add there sends it up.
TEST_F(ZrFsSyncEngineTest, AFolderKeptByAFilePutInItAsItsJoinEndsIsTakenInAsANewFolder) {
  static constexpr wchar_t kRemove[] = L"ZrFsSyncEngine_moveFolderEntriesInto_removeFolder";
  std::unique_ptr<ZrFolder> there;
  std::unique_ptr<ZrFolder> incoming;
  foldersToJoin(there, incoming);
  auto moved = m_fixture.saveSyncedFile("Docs/Old/b.txt", "b", L"ajoin_b", L"b.txt", incoming->getDsId(), L"!7_1");
  incoming->setName(L"Shared");
  m_fixture.volume.save(*incoming);

  ZrStopPointManager& stops = *ZrStopPointManager::instance();
  stops.enable(kRemove);
  zrSetStopPointProcessing(true);
  std::thread update([&] { m_engine->handleUpdate(m_fixture.volume.read(incoming->getDsId())); });
  const bool held = stops.waitForHeldThreads(kRemove, 1, std::chrono::seconds(60));
  m_fixture.writeFile("Docs/Old/late.txt", "put in late");
  stops.disable(kRemove);
  update.join();
  zrSetStopPointProcessing(false);
  ASSERT_TRUE(held);

  ASSERT_NE(m_fixture.record("Docs/Shared/b.txt"), nullptr);
  EXPECT_EQ(m_fixture.record("Docs/Shared/b.txt")->getDsId(), moved->getDsId());
  const std::unique_ptr<ZrFsInfo> left = m_fixture.record("Docs/Old");
  ASSERT_NE(left, nullptr) << "the folder left behind has no record";
  EXPECT_NE(left->getDsId().getPath(), incoming->getDsId().getPath());
  const std::unique_ptr<ZrFolder> folder = m_fixture.readAs<ZrFolder>(left->getDsId());
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->getName(), L"Old");

  m_engine->handleAdd(m_fixture.path("Docs/Old/late.txt"), stat("Docs/Old/late.txt"), nullptr);
  EXPECT_EQ(m_uploads.queued, std::vector<std::wstring>{L"late.txt"});
  std::ifstream in(zr::toSystemPath(m_fixture.full("Docs/Old/late.txt")), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "put in late");
}

// A folder that appears here with files in it (the watcher folds their
// adds into the folder's): it is scanned for them, whether it takes a new
// object or the object of a remote folder of its name that came first.
TEST_F(ZrFsSyncEngineTest, AFolderThatAppearsIsScannedForWhatItHolds) {
  RecordingScans scans;
  m_context.scanner = &scans;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  m_fixture.makeDir("Docs/new");
  m_fixture.writeFile("Docs/new/a.txt", "a");
  m_fixture.makeDir("Docs/photos");
  m_fixture.writeFile("Docs/photos/desktop.txt", "the desktop's");
  auto remote = m_fixture.saveFolder(L"photos", L"photos", m_docs->getDsId());

  m_engine->handleAdd(m_fixture.path("Docs/new"), stat("Docs/new"), nullptr);
  m_engine->handleAdd(m_fixture.path("Docs/photos"), stat("Docs/photos"), nullptr);
  ASSERT_NE(m_fixture.record("Docs/new"), nullptr);
  ASSERT_NE(m_fixture.record("Docs/photos"), nullptr);
  EXPECT_EQ(m_fixture.record("Docs/photos")->getDsId(), remote->getDsId());
  EXPECT_EQ(scans.scanned, (std::vector<std::wstring>{L"new", L"photos"}));
}

// A remote folder whose name a local file holds that the watcher has not
// handed on yet: the file keeps its bytes and takes no record of the
// folder, which stays as it is; the file's add then makes it a new file.
TEST_F(ZrFsSyncEngineTest, ARemoteFolderLeavesAnUnrecordedFileOfItsNameAlone) {
  m_fixture.writeFile("Docs/Reports", "my local notes");
  auto folder = m_fixture.saveFolder(L"reports", L"Reports", m_docs->getDsId());
  m_engine->handleUpdate(m_fixture.volume.read(folder->getDsId()));
  std::unique_ptr<ZrFsInfo> taken;
  EXPECT_TRUE(m_fixture.db.getByDsId(folder->getDsId(), taken) != 0 || taken == nullptr);
  EXPECT_EQ(m_fixture.record("Docs/Reports"), nullptr);
  std::ifstream in(zr::toSystemPath(m_fixture.full("Docs/Reports")), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "my local notes");
  EXPECT_NE(m_fixture.volume.read(folder->getDsId()), nullptr);

  // The add finds the folder at the name and moves the file aside; the
  // watcher reports it again at its new name.
  m_engine->handleAdd(m_fixture.path("Docs/Reports"), stat("Docs/Reports"), m_fixture.record("Docs/Reports").get());
  const std::vector<std::string> entries = entriesOf(m_fixture.volumeDir.path("sync/Docs"));
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_NE(entries[0], "Reports");
  const std::string aside = "Docs/" + entries[0];
  m_engine->handleAdd(m_fixture.path(aside), stat(aside), m_fixture.record(aside).get());
  ASSERT_EQ(m_uploads.queued, std::vector<std::wstring>{zr::fromNarrow(entries[0])});
  EXPECT_NE(m_uploads.flags[0] & ZrFsInfo::kFirstSavePending, 0u);
  ASSERT_NE(m_fixture.record(aside), nullptr);
  EXPECT_NE(m_fixture.record(aside)->getDsId(), folder->getDsId());
}

// A remote folder whose name a file holds that no add will ever be handed
// on for (a release's, put in place as its item went, on its way to the
// trash): the folder's update is tried again, and made once the name is
// free. Left to the add alone, the folder never came, nor what it holds.
TEST_F(ZrFsSyncEngineTest, ARemoteFolderAtTheNameOfAFileThatGoesWithoutAnAddIsMadeWhenTriedAgain) {
  RecordingRetries retries;
  m_context.retries = &retries;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  m_fixture.writeFile("Docs/r5.txt", "the released bytes");
  auto folder = m_fixture.saveFolder(L"r5", L"r5.txt", m_docs->getDsId());
  m_engine->handleUpdate(m_fixture.volume.read(folder->getDsId()));
  EXPECT_EQ(m_fixture.record("Docs/r5.txt"), nullptr);
  EXPECT_EQ(retries.updates, std::vector<std::wstring>{folder->getDsId().getPath()});

  std::filesystem::remove(zr::toSystemPath(m_fixture.full("Docs/r5.txt")));
  m_engine->handleUpdate(m_fixture.volume.read(folder->getDsId()));
  EXPECT_TRUE(std::filesystem::is_directory(zr::toSystemPath(m_fixture.full("Docs/r5.txt"))));
  const std::unique_ptr<ZrFsInfo> made = m_fixture.record("Docs/r5.txt");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->getDsId(), folder->getDsId());
}

// A remote folder whose name a link of the user's holds (never synced, so
// no event of it ever frees the name): the link is left as it is, and the
// folder takes a free name in the datastore and is made there.
TEST_F(ZrFsSyncEngineTest, ARemoteFolderAtANameALinkHoldsIsMadeAtAFreeName) {
  zrtest::TempDir outside;
  const std::string dangling = outside.path() + "/nowhere";
  for (const std::string& leadsTo : {outside.path(), dangling}) {
    SCOPED_TRACE(leadsTo);
    const std::wstring leaf = leadsTo == dangling ? L"dangling" : L"linked";
    const std::string relative = "Docs/" + zr::toNarrow(leaf);
    ASSERT_EQ(::symlink(leadsTo.c_str(), zr::toSystemPath(m_fixture.full(relative)).c_str()), 0);
    auto folder = m_fixture.saveFolder(leaf, leaf, m_docs->getDsId());
    m_engine->handleUpdate(m_fixture.volume.read(folder->getDsId()));

    const std::wstring renamed = m_fixture.readAs<ZrFolder>(folder->getDsId())->getName();
    ASSERT_NE(renamed, leaf);
    const std::string made = "Docs/" + zr::toNarrow(renamed);
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(zr::toSystemPath(m_fixture.full(made)))));
    ASSERT_NE(m_fixture.record(made), nullptr);
    EXPECT_EQ(m_fixture.record(made)->getDsId(), folder->getDsId());
    EXPECT_EQ(m_fixture.record(relative), nullptr);
    EXPECT_EQ(std::filesystem::read_symlink(zr::toSystemPath(m_fixture.full(relative))), leadsTo);
  }
  EXPECT_EQ(entriesOf(outside.path()), std::vector<std::string>{});
}

// A remote update of an item's attributes meets the item replaced here by
// a file of its name, the watcher not having handed that on yet: the file
// keeps its own attributes (it stays writable) rather than take the
// recorded item's read-only one.
TEST_F(ZrFsSyncEngineTest, AnItemsAttributesDoNotReachTheFileThatReplacedIt) {
  // The folder ro, replaced by a file.
  auto folder = recordedFolder(L"ro", "ro");
  m_fixture.writeFile("Docs/ro_new", "made here");
  std::filesystem::remove_all(zr::toSystemPath(m_fixture.full("Docs/ro")));
  std::filesystem::rename(zr::toSystemPath(m_fixture.full("Docs/ro_new")), zr::toSystemPath(m_fixture.full("Docs/ro")));
  folder->setAttributeWord(ZrFsFileUtilities::kAttributeReadOnly | ZrFsFileUtilities::kAttributeDirectory);
  m_fixture.volume.save(*folder);
  // The file ro.txt, replaced by another file made before it goes, so that
  // it cannot take its file id.
  auto group = m_fixture.saveSyncedFile("Docs/ro.txt", "synced", L"ro_txt", L"ro.txt", m_docs->getDsId(), L"!7_1");
  m_fixture.writeFile("Docs/ro_new.txt", "made here");
  std::filesystem::rename(zr::toSystemPath(m_fixture.full("Docs/ro_new.txt")),
                          zr::toSystemPath(m_fixture.full("Docs/ro.txt")));
  group->setAttributeWord(ZrFsFileUtilities::kAttributeReadOnly | ZrFsFileUtilities::kAttributeArchive);
  m_fixture.volume.save(*group);

  for (const auto& [id, path] : {std::pair<ZrDsId, std::string>{folder->getDsId(), "Docs/ro"},
                                 std::pair<ZrDsId, std::string>{group->getDsId(), "Docs/ro.txt"}}) {
    SCOPED_TRACE(path);
    m_engine->handleUpdate(m_fixture.volume.read(id));
    struct stat st {};
    ASSERT_EQ(::lstat(zr::toSystemPath(m_fixture.full(path)).c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u) << "the new file took the recorded item's read-only attribute";
  }
}

// A file moved into a shared folder of another bucket cannot keep its
// object: the move is an add of a new object there and the deletion of
// the old one. The add is not taken for the recorded file's move (its
// record, still at the old name, has the file's inode number).
TEST_F(ZrFsSyncEngineTest, AFileMovedIntoASharedFolderOfAnotherBucketIsANewObjectThere) {
  const ZrDsId share(L"/zr/13/share");
  m_fixture.saveFolder(share.getPath(), L"Shared", ZrDsId());
  m_fixture.makeDir("Shared");
  m_fixture.saveRecord("Shared", share);
  m_roots.roots.push_back({share, m_fixture.path("Shared")});
  auto group = m_fixture.saveFile(L"moving", L"a.txt", m_docs->getDsId(), L"!7_1", 5);
  m_fixture.writeFile("Docs/a.txt", "hello");
  m_fixture.saveRecord("Docs/a.txt", group->getDsId(), L"!7_1");

  std::filesystem::rename(zr::toSystemPath(m_fixture.full("Docs/a.txt")),
                          zr::toSystemPath(m_fixture.full("Shared/a.txt")));
  m_engine->handleMove(m_fixture.path("Docs/a.txt"), m_fixture.path("Shared/a.txt"), stat("Shared/a.txt"),
                       m_fixture.record("Docs/a.txt").get());

  EXPECT_EQ(m_fixture.record("Docs/a.txt"), nullptr);
  std::unique_ptr<ZrFsInfo> added = m_fixture.record("Shared/a.txt");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->getDsId().getBucketId(), share.getBucketId());
  EXPECT_EQ(m_uploads.ids, std::vector<std::wstring>{added->getDsId().getPath()});
  ZrDsId parent;
  auto old = m_fixture.readAs<ZrFileGroup>(group->getDsId());
  EXPECT_FALSE(old != nullptr && ZrFsSyncUtil::getParentDsId(*old, parent) && parent == m_docs->getDsId())
      << "the old object stays in the folder the file left";
}

// Another user's folder, mapped here as a root of its own, moved into a
// synced folder: it is unmapped, the user told, and it is made in place.
TEST_F(ZrFsSyncEngineTest, ASharedRootThatNowLiesInASyncedFolderIsUnmapped) {
  const ZrDsId share(L"/zr/13/share");
  m_fixture.makeDir("Elsewhere");
  m_fixture.saveRecord("Elsewhere", share);
  m_roots.roots.push_back({share, m_fixture.path("Elsewhere")});
  auto folder = m_fixture.saveFolder(L"/zr/13/share", L"Share", m_docs->getDsId());
  m_engine->handleUpdate(m_fixture.volume.read(share));
  EXPECT_EQ(m_roots.unmapped, std::vector<std::wstring>{share.getPath()});
  EXPECT_EQ(m_publisher.nested, std::vector<std::wstring>{share.getPath()});
  EXPECT_TRUE(std::filesystem::is_directory(zr::toSystemPath(m_fixture.full("Docs/Share"))));
  ASSERT_NE(m_fixture.record("Docs/Share"), nullptr);
  EXPECT_EQ(m_fixture.record("Docs/Share")->getDsId(), share);
}

// A folder moved where this computer syncs nothing (deleted on the other
// computer: into the deleted items, whose folder has no record here) leaves
// the synced tree through the cloud mover, with its place and file id from
// the disk and its mark of a move in progress from its record; a monitored
// root stays, and a folder no longer on disk has nothing to move.
TEST_F(ZrFsSyncEngineTest, AFolderMovedOutOfTheSyncedFoldersLeavesThroughTheCloudMover) {
  RecordingFolderMoves moves;
  m_context.cloudMover = &moves;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  const ZrDsId deletedItems(L"/zr/12/9");
  struct Case {
    const char* name;
    const wchar_t* leaf;
    bool onDisk;
    bool root;
    uint32_t flags;
    bool moved;
  };
  const Case cases[] = {
      {"Gone", L"gone", true, false, 0, true},
      {"Resumed", L"resumed", false, false, ZrFsInfo::kMoveToCache, true},
      {"Root", L"root2", true, true, 0, false},
      {"Missing", L"missing", false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    moves.folders.clear();
    const std::string relative = std::string("Docs/") + c.name;
    m_fixture.makeDir(relative);
    auto folder = m_fixture.saveFolder(c.leaf, zr::fromNarrow(c.name), deletedItems);
    ZrFsInfo stored = m_fixture.saveRecord(relative, folder->getDsId());
    m_fixture.saveSyncedFile(relative + "/kept.txt", "kept", std::wstring(c.leaf) + L"_kept", L"kept.txt",
                             folder->getDsId(), L"!7_1");
    stored.setRecoFlags(c.flags);
    ASSERT_EQ(m_fixture.db.saveFileRecord(stored), 0);
    if (c.root) m_roots.roots.push_back({folder->getDsId(), m_fixture.path(relative)});
    if (!c.onDisk) std::filesystem::remove_all(zr::toSystemPath(m_fixture.full(relative)));

    m_engine->handleUpdate(m_fixture.volume.read(folder->getDsId()));
    ASSERT_EQ(moves.folders.size(), c.moved ? 1u : 0u);
    if (c.moved) {
      EXPECT_EQ(moves.folders[0].getDsId(), folder->getDsId());
      EXPECT_EQ(moves.folders[0].getPath(), m_fixture.path(relative));
      EXPECT_EQ(moves.folders[0].getFsId(), stored.getFsId());
      EXPECT_EQ(moves.folders[0].getRecoFlags(), c.flags);
    }
    // Only the mover takes the folder or its record away.
    EXPECT_EQ(m_fixture.exists(relative + "/kept.txt"), c.onDisk);
    EXPECT_NE(m_fixture.record(relative), nullptr);
  }
}

// What is below a leaving folder with no record but is never synced (a
// folder the user keeps out of the sync, with what it holds; a symbolic
// link) holds nothing back: the folder leaves whole, as before. One item
// with no record that is synced keeps the folder in place.
TEST_F(ZrFsSyncEngineTest, AFolderLeavesWholeWhenWhatHasNoRecordInItIsNeverSynced) {
  RecordingFolderMoves moves;
  m_context.cloudMover = &moves;
  ZrFsWatcher watcher(ZrFsWatchContext{nullptr, nullptr, nullptr, &m_fixture.volume.pool, &m_fixture.disks});
  ASSERT_EQ(watcher.addSyncedFolder(m_fixture.path(""), {L"Docs/leaving/private"}), ZR_FS_OK);
  m_context.watcher = &watcher;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  const ZrDsId deletedItems(L"/zr/12/9");
  auto folder = m_fixture.saveFolder(L"leaving", L"leaving", deletedItems);
  m_fixture.makeDir("Docs/leaving/private");
  m_fixture.saveRecord("Docs/leaving", folder->getDsId());
  m_fixture.saveSyncedFile("Docs/leaving/a.txt", "synced", L"leaving_a", L"a.txt", folder->getDsId(), L"!7_1");
  m_fixture.writeFile("Docs/leaving/private/secret.txt", "kept out");
  std::filesystem::create_symlink("/etc", zr::toSystemPath(m_fixture.full("Docs/leaving/link")));

  m_engine->handleUpdate(m_fixture.volume.read(folder->getDsId()));
  ASSERT_EQ(moves.folders.size(), 1u);
  EXPECT_EQ(moves.folders[0].getDsId(), folder->getDsId());

  moves.folders.clear();
  m_fixture.writeFile("Docs/leaving/made.txt", "made here");
  m_engine->handleUpdate(m_fixture.volume.read(folder->getDsId()));
  EXPECT_TRUE(moves.folders.empty());
  const std::unique_ptr<ZrFsInfo> kept = m_fixture.record("Docs/leaving");
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(kept->getDsId(), folder->getDsId());
  EXPECT_NE(m_fixture.record("Docs/leaving/made.txt"), nullptr);
  EXPECT_EQ(m_fixture.record("Docs/leaving/private"), nullptr);
  EXPECT_EQ(m_fixture.record("Docs/leaving/link"), nullptr);
  m_context.watcher = nullptr;
  watcher.removeSyncedFolder(m_fixture.path(""));
}

// A folder deleted on the other computer while a folder above it was
// renamed here, the watcher not having handed the rename on: the folder is
// not at its recorded place, and the update waits until the rename has
// reached the engine; then the folder leaves from its new place with what
// it holds. One deleted here too loses its record to the delete, and the
// wait ends; one never made on disk has nothing to wait for.
TEST_F(ZrFsSyncEngineTest, AFolderDeletedElsewhereAndMovedHereWithItsParentLeavesFromItsNewPlace) {
  RecordingFolderMoves moves;
  RecordingRetries retries;
  m_context.cloudMover = &moves;
  m_context.retries = &retries;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  const ZrDsId deletedItems(L"/zr/12/9");
  enum class Here { kRenamedAbove, kDeleted, kNeverMade };
  struct Case {
    const char* name;
    Here here;
  };
  const Case cases[] = {
      {"renamed_above", Here::kRenamedAbove}, {"deleted", Here::kDeleted}, {"never_made", Here::kNeverMade}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    moves.folders.clear();
    retries.updates.clear();
    const std::wstring leaf = zr::fromNarrow(c.name);
    const std::string above = std::string("Docs/") + c.name;
    const std::string below = above + "/d";
    auto parent = m_fixture.saveFolder(leaf, leaf, m_docs->getDsId());
    auto folder = m_fixture.saveFolder(leaf + L"_d", L"d", deletedItems);
    m_fixture.makeDir(below);
    m_fixture.saveRecord(above, parent->getDsId());
    ZrFsInfo stored = m_fixture.saveRecord(below, folder->getDsId());
    m_fixture.saveSyncedFile(below + "/synced.txt", "synced", leaf + L"_synced", L"synced.txt", folder->getDsId(),
                             L"!7_1");
    const std::string renamed = above + "_renamed";
    if (c.here == Here::kRenamedAbove) {
      std::filesystem::rename(zr::toSystemPath(m_fixture.full(above)), zr::toSystemPath(m_fixture.full(renamed)));
    } else {
      std::filesystem::remove_all(zr::toSystemPath(m_fixture.full(below)));
    }
    if (c.here == Here::kNeverMade) {
      stored.setFsId(ZrFsInfo::kFolderNotCreatedFsId);
      ASSERT_EQ(m_fixture.db.saveFileRecord(stored), 0);
    }

    m_engine->handleUpdate(m_fixture.volume.read(folder->getDsId()));
    EXPECT_TRUE(moves.folders.empty());
    if (c.here == Here::kNeverMade) {
      EXPECT_TRUE(retries.updates.empty());
      continue;
    }
    ASSERT_EQ(retries.updates, std::vector<std::wstring>{folder->getDsId().getPath()});
    retries.updates.clear();
    if (c.here == Here::kRenamedAbove) {
      const auto record = m_fixture.record(above);
      ASSERT_NE(record, nullptr);
      m_engine->handleMove(m_fixture.path(above), m_fixture.path(renamed), stat(renamed), record.get());
    } else {
      const auto record = m_fixture.record(below);
      ASSERT_NE(record, nullptr);
      m_engine->handleDelete(m_fixture.path(below), record.get());
    }
    // The retry.
    m_engine->handleUpdate(m_fixture.volume.read(folder->getDsId()));
    EXPECT_TRUE(retries.updates.empty());
    if (c.here == Here::kRenamedAbove) {
      ASSERT_EQ(moves.folders.size(), 1u);
      EXPECT_EQ(moves.folders[0].getDsId(), folder->getDsId());
      EXPECT_EQ(moves.folders[0].getPath(), m_fixture.path(renamed + "/d"));
      EXPECT_TRUE(m_fixture.exists(renamed + "/d/synced.txt"));
    } else {
      EXPECT_TRUE(moves.folders.empty());
      EXPECT_EQ(m_fixture.record(below), nullptr);
    }
  }
}

// A folder moved where this computer syncs nothing goes out through the
// cloud mover, its synced files into the cache. One the user replaced here
// by a file of its name, or by another folder, just before (the watcher
// not having handed that on yet) is gone from its place already: the new
// item is the user's and stays where it is, out of the cache and the
// trash.
TEST_F(ZrFsSyncEngineTest, AFolderMovedOutWhileReplacedHereLeavesTheNewItemInPlace) {
  const OwnTrash trash(m_fixture);
  std::vector<std::wstring> cached;
  const std::string cacheDir = useCloudMoverIntoCache(cached);
  const ZrDsId deletedItems(L"/zr/12/9");
  enum class Replaced { kNo, kByFile, kByFolder };
  struct Case {
    const char* name;
    Replaced replaced;
  };
  const Case cases[] = {
      {"in_place", Replaced::kNo}, {"by_file", Replaced::kByFile}, {"by_folder", Replaced::kByFolder}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cached.clear();
    const std::string name = std::string("Docs/") + c.name;
    const std::wstring leaf = zr::fromNarrow(c.name);
    auto folder = m_fixture.saveFolder(leaf, leaf, deletedItems);
    const std::wstring key = L"!7_" + leaf;
    auto child = m_fixture.saveFile(leaf + L"_child", L"a.txt", folder->getDsId(), key, 5);
    m_fixture.makeDir(name);
    m_fixture.writeFile(name + "/a.txt", "child");
    m_fixture.saveRecord(name, folder->getDsId());
    m_fixture.saveRecord(name + "/a.txt", child->getDsId(), key);
    // Made before the folder goes, so that it cannot take its file id.
    const std::string made = name + "_new";
    if (c.replaced == Replaced::kByFile) m_fixture.writeFile(made, "made here");
    if (c.replaced == Replaced::kByFolder) {
      m_fixture.makeDir(made);
      m_fixture.writeFile(made + "/mine.txt", "made here");
    }
    if (c.replaced != Replaced::kNo) {
      std::filesystem::remove_all(zr::toSystemPath(m_fixture.full(name)));
      std::filesystem::rename(zr::toSystemPath(m_fixture.full(made)), zr::toSystemPath(m_fixture.full(name)));
    }

    m_engine->handleUpdate(m_fixture.volume.read(folder->getDsId()));
    const auto record = m_fixture.record(name);
    EXPECT_TRUE(record == nullptr || record->getDsId() != folder->getDsId());
    EXPECT_FALSE(m_fixture.exists("NimbularkTemp"));
    if (c.replaced == Replaced::kNo) {
      EXPECT_FALSE(m_fixture.exists(name));
      EXPECT_EQ(cached, std::vector<std::wstring>{key});
      continue;
    }
    std::ifstream in(zr::toSystemPath(m_fixture.full(c.replaced == Replaced::kByFile ? name : name + "/mine.txt")),
                     std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "made here");
    EXPECT_TRUE(cached.empty());
    EXPECT_FALSE(trash.holds()) << "the new item went to the trash";
  }
}

// A folder moved out elsewhere (into the deleted items) while a file the
// user just made in it waits in the watcher's queue, its add not handed on
// yet: with no record, the move would take the file to the trash and it
// would never go up. The move waits until the watcher has handed the add
// on and the file goes up; then the folder leaves, the file not saved yet
// staying where it is.
TEST_F(ZrFsSyncEngineTest, AFolderMovedOutWaitsForAFileMadeInItThatTheWatcherStillHolds) {
  const OwnTrash trash(m_fixture);
  QueuedEvents events(m_fixture, m_context, m_engine);
  ZrFsWatcher& watcher = events.watcher;
  RecordingRetries& retries = events.retries;
  ZrManualClock& clock = events.clock;
  std::vector<std::wstring> cached;
  useCloudMoverIntoCache(cached);
  events.handlers.setEngine(m_engine.get());

  const ZrDsId deletedItems(L"/zr/12/9");
  auto folder = m_fixture.saveFolder(L"leaving", L"leaving", deletedItems);
  auto child = m_fixture.saveFile(L"leaving_child", L"a.txt", folder->getDsId(), L"!7_1", 5);
  m_fixture.makeDir("Docs/leaving");
  m_fixture.writeFile("Docs/leaving/a.txt", "child");
  m_fixture.saveRecord("Docs/leaving", folder->getDsId());
  m_fixture.saveRecord("Docs/leaving/a.txt", child->getDsId(), L"!7_1");
  const std::string made = "Docs/leaving/new.txt";
  m_fixture.writeFile(made, "made here");
  const std::shared_ptr<ZrFsMonitoredVolume> volume = watcher.findVolume(m_fixture.path(made), false);
  ASSERT_NE(volume, nullptr);
  volume->handleFsEvent(new ZrFsEvent(ZrFsEvent::kAdd, std::wstring(), volume->getRelativePath(m_fixture.path(made))));

  m_engine->handleUpdate(m_fixture.volume.read(folder->getDsId()));
  EXPECT_TRUE(cached.empty());
  EXPECT_EQ(retries.updates, std::vector<std::wstring>{folder->getDsId().getPath()});
  EXPECT_TRUE(m_fixture.exists(made));
  const std::unique_ptr<ZrFsInfo> waiting = m_fixture.record("Docs/leaving");
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(waiting->getDsId(), folder->getDsId());

  clock.advance(std::chrono::seconds(10));
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_fixture.record(made) != nullptr && m_uploads.uploadsAsked() == 1; }));
  const std::unique_ptr<ZrFsInfo> added = m_fixture.record(made);
  EXPECT_EQ(m_uploads.ids, std::vector<std::wstring>{added->getDsId().getPath()});
  EXPECT_NE(added->getDsId(), child->getDsId());

  // The retry: nothing is queued below the folder now, and it leaves
  // without the file, whose first save is still to come: the file stays
  // in the folder, taken in as a new one, and the synced file goes into
  // the cache.
  ASSERT_TRUE(zrtest::waitUntil([&] {
    return watcher.getQueuedEventPaths(m_fixture.path("Docs/leaving"), m_fixture.full("Docs/leaving")).empty();
  }));
  m_engine->handleUpdate(m_fixture.volume.read(folder->getDsId()));
  const std::unique_ptr<ZrFsInfo> kept = m_fixture.record("Docs/leaving");
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(kept->getDsId(), folder->getDsId());
  EXPECT_EQ(entriesOf(zr::toSystemPath(m_fixture.full("Docs/leaving"))), std::vector<std::string>{"new.txt"});
  EXPECT_EQ(cached, std::vector<std::wstring>{L"!7_1"});
  const std::unique_ptr<ZrFsInfo> stillAdded = m_fixture.record(made);
  ASSERT_NE(stillAdded, nullptr);
  EXPECT_EQ(stillAdded->getDsId(), added->getDsId());
  EXPECT_FALSE(trash.holds()) << "an item went to the trash";
}

// A folder moved into the deleted items elsewhere, or sent to the
// graveyard, while files in it hold contents made here that never went up
// (an edit heard, its upload pending; one the watcher has not handed on;
// a file added and not saved yet): those files stay where they are, the
// edited ones going up as new files, and the folders on their way are
// taken in as new folders. What else the folder held leaves through the
// cloud mover: a synced file into the cache, a folder holding only synced
// files with them. Nothing goes to the trash.
TEST_F(ZrFsSyncEngineTest, AFolderMovedOutKeepsTheEditsNotUploadedYetInIt) {
  const OwnTrash trash(m_fixture);
  std::vector<std::wstring> cached;
  const std::string cacheDir = useCloudMoverIntoCache(cached);
  const ZrDsId deletedItems(L"/zr/12/9");
  for (const bool graveyard : {false, true}) {
    SCOPED_TRACE(graveyard ? "to the graveyard" : "to the deleted items");
    m_uploads.ids.clear();
    m_uploads.removed.clear();
    cached.clear();
    const std::wstring syncedKey = graveyard ? L"!7_5" : L"!7_3";
    const std::wstring otherKey = graveyard ? L"!7_6" : L"!7_4";
    const FolderWithEdits made = folderWithEditsMadeHere(graveyard ? "buried" : "deleted", syncedKey, otherKey);
    const std::string& top = made.top;
    const std::wstring leaf = zr::fromNarrow(graveyard ? "buried" : "deleted");
    // Added here, its first save still to come: the id is only reserved.
    m_fixture.writeFile(top + "/unsaved.txt", "made here");
    ZrFsInfo unsaved = m_fixture.saveRecord(top + "/unsaved.txt", ZrDsId(L"/zr/12/" + leaf + L"_unsaved"));
    unsaved.setRecoFlags(ZrFsInfo::kFirstSavePending);
    ASSERT_EQ(m_fixture.db.saveFileRecord(unsaved), 0);

    std::unique_ptr<ZrFolder> moved = m_fixture.readAs<ZrFolder>(made.folder->getDsId());
    ASSERT_NE(moved, nullptr);
    if (graveyard) {
      moveToGraveyard(*moved);
    } else {
      ZrFolder::reparent(*moved, m_docs->getDsId(), deletedItems);
    }
    m_fixture.volume.save(*moved);
    m_engine->handleUpdate(m_fixture.volume.read(made.folder->getDsId()));

    expectEditsKeptIn(made);
    // The file not saved yet keeps its record and reserved id: its first
    // save finds its parent at its place.
    EXPECT_EQ(zrtest::readFile(zr::toSystemPath(m_fixture.full(top + "/unsaved.txt"))), "made here");
    const std::unique_ptr<ZrFsInfo> stillUnsaved = m_fixture.record(top + "/unsaved.txt");
    ASSERT_NE(stillUnsaved, nullptr);
    EXPECT_EQ(stillUnsaved->getDsId(), unsaved.getDsId());
    EXPECT_EQ(entriesOf(zr::toNarrow(m_fixture.full(top))),
              (std::vector<std::string>{"fresh", "inner", "made.txt", "pending.txt", "unsaved.txt"}));
    std::sort(cached.begin(), cached.end());
    EXPECT_EQ(cached, (std::vector<std::wstring>{syncedKey, otherKey}));
    EXPECT_EQ(zrtest::readFile(cacheDir + "/" + zr::toSystemPath(syncedKey)), "synced");
    EXPECT_EQ(zrtest::readFile(cacheDir + "/" + zr::toSystemPath(otherKey)), "b");
    EXPECT_FALSE(m_fixture.exists("NimbularkTemp"));
    EXPECT_FALSE(trash.holds()) << "an item went to the trash";
  }
}

// A folder moved out elsewhere holding a file edited here whose version is
// the group's newest already, its bytes never sent: every computer holding
// the group (brought back from the deleted items) would wait for them. A
// copy of the file goes into the cache for the version before the file is
// split off; while the cache refuses it, the folder, its records and the
// upload stay as they are and the folder's update comes again.
TEST_F(ZrFsSyncEngineTest, AFolderMovedOutWaitsForTheCacheToCopyAVersionNeverSent) {
  RecordingFolderMoves moves;
  RecordingRetries retries;
  m_context.cloudMover = &moves;
  m_context.retries = &retries;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  auto folder = recordedFolder(L"held", "held");
  m_fixture.writeFile("Docs/held/h.txt", "the edit made here");
  auto group = m_fixture.saveFile(L"held_h", L"h.txt", folder->getDsId(), L"!7_1", 3);
  ZrFileInfo held(zrfstest::kThisWorkspace);
  held.setDeferUpload(true);
  group->getGlobalMap()[L"!7_2"] = held;
  group->setLastKey(L"!7_2");
  m_fixture.volume.save(*group);
  ZrFsInfo stored = m_fixture.saveRecord("Docs/held/h.txt", group->getDsId(), L"!7_2");
  stored.setRecoFlags(ZrFsInfo::kUploadPending);
  ASSERT_EQ(m_fixture.db.saveFileRecord(stored), 0);
  std::unique_ptr<ZrFolder> moved = m_fixture.readAs<ZrFolder>(folder->getDsId());
  ASSERT_NE(moved, nullptr);
  ZrFolder::reparent(*moved, m_docs->getDsId(), ZrDsId(L"/zr/12/9"));
  m_fixture.volume.save(*moved);

  moves.copyStatus = ZrFsCloudMoves::kRetry;
  m_engine->handleUpdate(m_fixture.volume.read(folder->getDsId()));
  EXPECT_EQ(retries.updates, std::vector<std::wstring>{folder->getDsId().getPath()});
  EXPECT_EQ(moves.copies, std::vector<std::wstring>{L"!7_2 h.txt"});
  EXPECT_TRUE(moves.folders.empty());
  EXPECT_TRUE(m_uploads.removed.empty());
  ASSERT_NE(m_fixture.record("Docs/held"), nullptr);
  EXPECT_EQ(m_fixture.record("Docs/held")->getDsId(), folder->getDsId());
  ASSERT_NE(m_fixture.record("Docs/held/h.txt"), nullptr);
  EXPECT_EQ(m_fixture.record("Docs/held/h.txt")->getDsId(), group->getDsId());

  // The retry, the cache taking the copy.
  moves.copyStatus = ZrFsCloudMoves::kMoved;
  moves.copies.clear();
  m_engine->handleUpdate(m_fixture.volume.read(folder->getDsId()));
  EXPECT_EQ(moves.copies, std::vector<std::wstring>{L"!7_2 h.txt"});
  EXPECT_TRUE(moves.folders.empty());
  const std::unique_ptr<ZrFsInfo> kept = m_fixture.record("Docs/held");
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(kept->getDsId(), folder->getDsId());
  expectKeptAsNewFile("Docs/held/h.txt", *group);
}

// A file of a folder deleted elsewhere went into the cache, its version not
// sent yet, and came out again at the name the other computer gave it.
// The echo of a save made before that release then reaches the engine,
// still naming the deleted folder: the file goes back into the cache, and
// the group as stored names the cache's copy. Left with the release's key
// (the file in place), the next release would look for a file no longer
// there, and the version would wait for ever, on no disk and not sent.
TEST_F(ZrFsSyncEngineTest, AFileBackInTheCacheForAnOlderUpdateKeepsTheCachesKey) {
  const std::string cacheDir = m_fixture.volumeDir.path("cache");
  std::filesystem::create_directories(cacheDir);
  const std::wstring key = L"!7_2";
  const std::wstring cachedKey = L"file://" + zr::fromNarrow(cacheDir) + L"/" + key;
  ZrFsCloudMoverContext moverContext;
  moverContext.db = &m_fixture.db;
  moverContext.session = m_fixture.volume.session.get();
  moverContext.disks = &m_fixture.disks;
  moverContext.saveGroup = [this](ZrFileGroup& group) { return m_fixture.query->saveToLocalVolume(group); };
  // As the file cache does: the version's cache and key go into the group
  // it is given, which it saves before the file moves in.
  moverContext.moveToCache = [&](const std::wstring& moved, ZrFileGroup& group, const std::wstring& cacheName,
                                 const ZrPath& source) {
    ZrFileInfo* version = group.getFileInfoByKey(moved.c_str());
    if (version == nullptr) return 1;
    version->setCacheName(cacheName);
    version->setStorageKey(cachedKey);
    if (m_fixture.volume.session->saveObject(group) != ZrVolume::OK) return 8;
    return ZrFileOp::move(source.getPath(), zr::fromSystemPath(cacheDir + "/" + zr::toSystemPath(moved)), false, false);
  };
  ZrFsCloudMoverJobs mover(moverContext);
  m_context.cloudMover = &mover;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);

  // In the cache after its folder was deleted elsewhere: the save whose
  // echo comes last.
  const std::string contents = "the latest edit";
  auto group = m_fixture.saveFile(L"back", L"r.txt", ZrDsId(L"/zr/12/9"), L"!7_1", 3);
  ZrFileInfo unsent(zrfstest::kThisWorkspace);
  unsent.setTotalSize(static_cast<int64_t>(contents.size()));
  unsent.setHaveLocalCopy(true);
  unsent.setStorageKey(cachedKey);
  group->getGlobalMap()[key] = unsent;
  group->setLastKey(key);
  group->getGlobalMap()[key].setCacheName(ZrFileCacheName::getCacheName(*group, key, false));
  m_fixture.volume.save(*group);
  std::unique_ptr<ZrDatastoreObject> echo = m_fixture.volume.read(group->getDsId());
  ASSERT_NE(echo, nullptr);

  // Released since into its new place, as the other computer named it.
  group = m_fixture.readAs<ZrFileGroup>(group->getDsId());
  ZrFileInfo* released = group->getFileInfoByKey(key.c_str());
  ASSERT_NE(released, nullptr);
  released->setCacheName(ZrFsSyncUtil::kCacheNone);
  released->setStorageKey(L"fssync:///zr/12/back/" + key);
  released->setLocalCopyReleased(true);
  ZrFolder::reparent(*group, ZrDsId(L"/zr/12/9"), m_docs->getDsId());
  m_fixture.volume.save(*group);
  m_fixture.writeFile("Docs/r.txt", contents);
  m_fixture.saveRecord("Docs/r.txt", group->getDsId(), key);

  m_engine->handleUpdate(std::move(echo));
  EXPECT_FALSE(m_fixture.exists("Docs/r.txt"));
  EXPECT_EQ(m_fixture.record("Docs/r.txt"), nullptr);
  EXPECT_EQ(zrtest::readFile(cacheDir + "/" + zr::toSystemPath(key)), contents);
  const auto stored = m_fixture.readAs<ZrFileGroup>(group->getDsId());
  ASSERT_NE(stored, nullptr);
  const ZrFileInfo* version = stored->getFileInfoByKey(key.c_str());
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->getStorageKey(), cachedKey);
  EXPECT_EQ(version->getCacheName(), ZrFileCacheName::getCacheName(*stored, key, false));
  EXPECT_TRUE(version->hasLocalCopy());
}

// A folder moved out elsewhere that the user had replaced here by another
// of its name, which kept the folder's record: what the user made in the
// new folder since went up under the folder moved out. The new folder
// stays and is added anew; what stands in it as recorded goes into it in
// the datastore too, so that other computers get it. An item recorded
// there that is gone from disk (the old folder's) stays where it went.
// Nothing goes to the cache or the trash.
TEST_F(ZrFsSyncEngineTest, AFolderMovedOutWhileReplacedHereTakesWhatWasMadeInTheNewOneAlong) {
  const OwnTrash trash(m_fixture);
  std::vector<std::wstring> cached;
  useCloudMover([&](const std::wstring& key, ZrFileGroup&, const std::wstring&, const ZrPath&) {
    cached.push_back(key);
    return -1;
  });
  const ZrDsId deletedItems(L"/zr/12/9");
  auto folder = m_fixture.saveFolder(L"kept", L"kept", deletedItems);
  m_fixture.makeDir("Docs/kept");
  m_fixture.saveRecord("Docs/kept", folder->getDsId());
  auto gone =
      m_fixture.saveSyncedFile("Docs/kept/gone.txt", "old", L"kept_gone", L"gone.txt", folder->getDsId(), L"!7_1");
  // Made before the old folder goes, so that it cannot take its file id.
  m_fixture.makeDir("Docs/kept_new");
  std::filesystem::remove_all(zr::toSystemPath(m_fixture.full("Docs/kept")));
  std::filesystem::rename(zr::toSystemPath(m_fixture.full("Docs/kept_new")),
                          zr::toSystemPath(m_fixture.full("Docs/kept")));
  // Taken in while the new folder held the old one's record.
  m_fixture.makeDir("Docs/kept/made");
  auto made = m_fixture.saveFolder(L"kept_made", L"made", folder->getDsId());
  m_fixture.saveRecord("Docs/kept/made", made->getDsId());
  m_fixture.writeFile("Docs/kept/made/n0.txt", "made in it");
  auto file = m_fixture.saveSyncedFile("Docs/kept/a", "moved in", L"kept_a", L"a", folder->getDsId(), L"!7_2");

  m_engine->handleUpdate(m_fixture.volume.read(folder->getDsId()));
  EXPECT_EQ(m_fixture.record("Docs/kept"), nullptr);
  // The mover's add of the folder it left in place.
  m_engine->handleAdd(m_fixture.path("Docs/kept"), stat("Docs/kept"), nullptr);
  const std::unique_ptr<ZrFsInfo> added = m_fixture.record("Docs/kept");
  ASSERT_NE(added, nullptr);
  EXPECT_NE(added->getDsId(), folder->getDsId());
  EXPECT_EQ(parentOf(added->getDsId()), m_docs->getDsId().getPath());
  EXPECT_EQ(parentOf(made->getDsId()), added->getDsId().getPath());
  EXPECT_EQ(parentOf(file->getDsId()), added->getDsId().getPath());
  EXPECT_EQ(parentOf(gone->getDsId()), folder->getDsId().getPath());
  for (const auto& [relative, contents] :
       {std::pair<std::string, std::string>{"Docs/kept/made/n0.txt", "made in it"}, {"Docs/kept/a", "moved in"}}) {
    std::ifstream in(zr::toSystemPath(m_fixture.full(relative)), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), contents) << relative;
  }
  EXPECT_TRUE(cached.empty());
  EXPECT_FALSE(trash.holds()) << "an item went to the trash";
}

// A file deleted on the other computer (moved to the deleted items, or to
// the graveyard) while an edit made here has not gone up: whether the
// upload still waits or the watcher has not handed the edit on yet, the
// file stays where it is and goes up as a new file, instead of going into
// the cache as the version it no longer holds. A file as synced goes.
// Where the edit's version is the group's newest already, its bytes held
// back (on the service with nothing behind it), a copy of the file goes
// into the cache for it, so that it still goes up.
TEST_F(ZrFsSyncEngineTest, AFileDeletedElsewhereKeepsAnEditNotUploadedYet) {
  RecordingFolderMoves moves;
  m_context.cloudMover = &moves;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  const ZrDsId deletedItems(L"/zr/12/9");
  struct Case {
    const char* name;
    bool graveyard;
    bool editHeard;    // the record holds the edit, its upload pending
    bool editUnheard;  // the file changed after its record
    bool kept;
    bool heldVersion = false;  // the record names the edit's version, not sent
    // The record is the stub of a download a release put in place and
    // stopped before saving: its file is the version, or the user's edit.
    bool placed = false;
  };
  const Case cases[] = {
      {"placed", false, false, false, false, false, true},
      {"placed_edited_graveyard", true, false, true, true, false, true},
      {"synced_graveyard", true, false, false, false},
      {"pending", false, true, false, true},
      {"unheard", false, false, true, true},
      {"unheard_graveyard", true, false, true, true},
      {"held", false, true, false, true, true},
      {"held_unheard_graveyard", true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    moves.files.clear();
    moves.copies.clear();
    m_uploads.ids.clear();
    m_uploads.removed.clear();
    const std::string relative = std::string("Docs/") + c.name + ".txt";
    const std::wstring leaf = zr::fromNarrow(c.name);
    auto group = syncedFileEditedHere(c.name, c.editHeard, c.placed ? false : c.editUnheard);
    group = m_fixture.readAs<ZrFileGroup>(group->getDsId());
    if (c.placed) {
      auto stub = m_fixture.record(relative);
      ASSERT_NE(stub, nullptr);
      stub->setFsId(ZrFsInfo::kStubFsId);
      stub->setRecoFlags(ZrFsInfo::kAtFinalDestination);
      ASSERT_EQ(m_fixture.db.saveFileRecord(*stub), 0);
      if (c.editUnheard) m_fixture.writeFile(relative, "the edit made here");
    }
    if (c.heldVersion) {
      ZrFileInfo held(zrfstest::kThisWorkspace);
      held.setDeferUpload(true);
      group->getGlobalMap()[L"!7_2"] = held;
      group->setLastKey(L"!7_2");
      auto record = m_fixture.record(relative);
      ASSERT_NE(record, nullptr);
      record->setFileKey(L"!7_2");
      ASSERT_EQ(m_fixture.db.saveFileRecord(*record), 0);
    }
    if (c.graveyard) {
      moveToGraveyard(*group);
    } else {
      ZrFolder::reparent(*group, m_docs->getDsId(), deletedItems);
    }
    m_fixture.volume.save(*group);

    m_engine->handleUpdate(m_fixture.volume.read(group->getDsId()));
    const auto record = m_fixture.record(relative);
    if (!c.kept) {
      EXPECT_EQ(moves.files, std::vector<std::wstring>{leaf + L".txt"});
      EXPECT_EQ(record, nullptr);
      continue;
    }
    EXPECT_TRUE(moves.files.empty());
    EXPECT_EQ(moves.copies,
              c.heldVersion ? std::vector<std::wstring>{L"!7_2 " + leaf + L".txt"} : std::vector<std::wstring>{});
    expectKeptAsNewFile(relative, *group);
  }
}

// A file whose object is removed for good elsewhere goes to the recycle
// bin, unless it holds an edit made here that never went up: that edit
// stays in the synced folder and goes up as a new file.
TEST_F(ZrFsSyncEngineTest, AFileRemovedElsewhereGoesToTheRecycleBinUnlessItHoldsAnEditNotUploadedYet) {
  const OwnTrash trash(m_fixture);
  struct Case {
    const char* name;
    bool editHeard;    // the record holds the edit, its upload pending
    bool editUnheard;  // the file changed after its record
    bool kept;
  };
  const Case cases[] = {
      {"removed_synced", false, false, false},
      {"removed_pending", true, false, true},
      {"removed_unheard", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_uploads.ids.clear();
    m_uploads.removed.clear();
    const std::string relative = std::string("Docs/") + c.name + ".txt";
    const std::wstring leaf = zr::fromNarrow(c.name);
    auto group = syncedFileEditedHere(c.name, c.editHeard, c.editUnheard);

    // The removal is heard once the object is gone.
    std::unique_ptr<ZrDatastoreObject> removed = m_fixture.volume.read(group->getDsId());
    ASSERT_EQ(m_fixture.volume.session->removeRecord(group->getDsId()), 0);
    m_engine->handleRemove(std::move(removed));
    const auto record = m_fixture.record(relative);
    if (!c.kept) {
      EXPECT_FALSE(m_fixture.exists(relative));
      EXPECT_TRUE(trash.holds(std::string(c.name) + ".txt"));
      EXPECT_EQ(record, nullptr);
      continue;
    }
    expectKeptAsNewFile(relative, *group);
  }
}

// A file whose object is removed for good elsewhere meets a new file the
// user made at its name that holds the removed file's file id, size and
// time (the watcher not having handed it on yet): told apart by the birth
// times, the new file stays and goes up as itself.
TEST_F(ZrFsSyncEngineTest, AFileRemovedElsewhereSparesANewFileInItsNumber) {
  const OwnTrash trash(m_fixture);
  auto group = m_fixture.saveSyncedFile("Docs/reused.txt", "old", L"reused", L"reused.txt", m_docs->getDsId(), L"!7_1");
  std::filesystem::remove(zr::toSystemPath(m_fixture.full("Docs/reused.txt")));
  m_fixture.writeFile("Docs/reused.txt", "new");
  const ZrFsInfo now = stat("Docs/reused.txt");
  if (now.getCreationTime() == 0) GTEST_SKIP() << "the file system keeps no birth times";
  std::unique_ptr<ZrFsInfo> old = m_fixture.record("Docs/reused.txt");
  ASSERT_NE(old, nullptr);
  ZrFsInfo::copyFields(now, *old, ZrFsInfo::kFieldFsId | ZrFsInfo::kFieldFileSize | ZrFsInfo::kFieldLastWriteTime);
  old->setCreationTime(now.getCreationTime() - 60);
  ASSERT_EQ(m_fixture.db.saveFileRecord(*old), 0);

  std::unique_ptr<ZrDatastoreObject> removed = m_fixture.volume.read(group->getDsId());
  ASSERT_EQ(m_fixture.volume.session->removeRecord(group->getDsId()), 0);
  m_engine->handleRemove(std::move(removed));
  std::ifstream in(zr::toSystemPath(m_fixture.full("Docs/reused.txt")), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  EXPECT_FALSE(trash.holds()) << "the new file went to the trash";
  const std::unique_ptr<ZrFsInfo> added = m_fixture.record("Docs/reused.txt");
  ASSERT_NE(added, nullptr);
  EXPECT_NE(added->getDsId(), group->getDsId());
  EXPECT_EQ(m_uploads.ids, std::vector<std::wstring>{added->getDsId().getPath()});
}

// A folder whose object is removed for good elsewhere goes to the recycle
// bin with the records below it: a folder the user makes at its name
// afterwards, and a file in it, are new objects, not the removed ones.
TEST_F(ZrFsSyncEngineTest, AFolderRemovedElsewhereTakesTheRecordsBelowItAlong) {
  const OwnTrash trash(m_fixture);
  auto folder = m_fixture.saveFolder(L"gone", L"gone", m_docs->getDsId());
  m_fixture.makeDir("Docs/gone/inner");
  m_fixture.saveRecord("Docs/gone", folder->getDsId());
  auto inner = m_fixture.saveFolder(L"gone_inner", L"inner", folder->getDsId());
  m_fixture.saveRecord("Docs/gone/inner", inner->getDsId());
  auto child =
      m_fixture.saveSyncedFile("Docs/gone/inner/a.txt", "child", L"gone_child", L"a.txt", inner->getDsId(), L"!7_1");

  std::unique_ptr<ZrDatastoreObject> removed = m_fixture.volume.read(folder->getDsId());
  ASSERT_EQ(m_fixture.volume.session->removeRecord(folder->getDsId()), 0);
  m_engine->handleRemove(std::move(removed));
  EXPECT_FALSE(m_fixture.exists("Docs/gone"));
  EXPECT_TRUE(trash.holds("gone/inner/a.txt"));
  for (const char* below : {"Docs/gone", "Docs/gone/inner", "Docs/gone/inner/a.txt"}) {
    EXPECT_EQ(m_fixture.record(below), nullptr) << below;
  }

  m_fixture.makeDir("Docs/gone/inner");
  m_fixture.writeFile("Docs/gone/inner/a.txt", "made here");
  for (const char* made : {"Docs/gone", "Docs/gone/inner", "Docs/gone/inner/a.txt"}) {
    const std::unique_ptr<ZrFsInfo> stored = m_fixture.record(made);
    m_engine->handleAdd(m_fixture.path(made), stat(made), stored.get());
  }
  const std::unique_ptr<ZrFsInfo> added = m_fixture.record("Docs/gone/inner/a.txt");
  ASSERT_NE(added, nullptr);
  EXPECT_NE(added->getDsId(), child->getDsId());
  EXPECT_EQ(m_uploads.ids, std::vector<std::wstring>{added->getDsId().getPath()});
}

// A folder removed for good elsewhere while files in it hold edits made
// here that never went up (heard, the upload pending, or not handed on
// yet): whether the folder's removal comes before those of its files or
// after them, the edited files stay where they are and go up as new
// files, the folders on their way taken in as new folders; what else the
// folder held goes to the recycle bin, a folder holding no such edit
// whole.
TEST_F(ZrFsSyncEngineTest, AFolderRemovedElsewhereKeepsTheEditsNotUploadedYetInIt) {
  const OwnTrash trash(m_fixture);
  for (const bool folderFirst : {true, false}) {
    SCOPED_TRACE(folderFirst ? "the folder's removal first" : "the files' removals first");
    m_uploads.ids.clear();
    m_uploads.removed.clear();
    const FolderWithEdits made = folderWithEditsMadeHere(folderFirst ? "early" : "late", L"!7_1", L"!7_1");
    const std::string& top = made.top;

    std::vector<ZrDsId> removals = {made.pending->getDsId(),   made.unheard->getDsId(), made.synced->getDsId(),
                                    made.otherFile->getDsId(), made.inner->getDsId(),   made.other->getDsId()};
    removals.insert(folderFirst ? removals.begin() : removals.end(), made.folder->getDsId());
    for (const ZrDsId& id : removals) {
      std::unique_ptr<ZrDatastoreObject> removed = m_fixture.volume.read(id);
      ASSERT_EQ(m_fixture.volume.session->removeRecord(id), 0);
      m_engine->handleRemove(std::move(removed));
    }

    expectEditsKeptIn(made);
    EXPECT_EQ(entriesOf(zr::toNarrow(m_fixture.full(top))),
              (std::vector<std::string>{"fresh", "inner", "made.txt", "pending.txt"}));
    // Removed on its own first, a file goes to the recycle bin alone.
    EXPECT_TRUE(trash.holds("synced.txt"));
    EXPECT_TRUE(trash.holds(folderFirst ? "other/b.txt" : "b.txt"));
    std::filesystem::remove_all(trash.home + "/Trash");
  }
}

// A folder removed elsewhere and kept here for a file made in it, while the
// recycle bin refuses the synced file beside it: that file's removal waits
// for its retry, and the folder taken in anew leaves its object where the
// removal found it, not brought back into the new folder.
TEST_F(ZrFsSyncEngineTest, AFileWhoseRecyclingFailedStaysOutOfTheFolderKeptForWhatWasMadeBesideIt) {
  // Marks the record for the retry, as the retry manager does.
  struct MarkingRetries : RecordingRetries {
    explicit MarkingRetries(ZrFsDb& db) : db(db) {}
    void retryRemove(const ZrFsInfo& record) override {
      removes.push_back(record.getDsId().getPath());
      ZrFsInfo marked = record;
      marked.setRecoFlags(marked.getRecoFlags() | ZrFsInfo::kRetryRemove);
      EXPECT_EQ(db.saveFileRecord(marked), 0);
    }
    ZrFsDb& db;
    std::vector<std::wstring> removes;
  };
  MarkingRetries retries(m_fixture.db);
  m_context.retries = &retries;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  const OwnTrash trash(m_fixture);
  std::filesystem::create_directories(trash.home);
  zrtest::writeFile(trash.home + "/Trash", "no trash can here");
  auto folder = recordedFolder(L"gone", "gone");
  auto synced = m_fixture.saveSyncedFile("Docs/gone/synced.txt", "synced", L"gone_synced", L"synced.txt",
                                         folder->getDsId(), L"!7_1");
  m_fixture.writeFile("Docs/gone/made.txt", "made here");

  std::unique_ptr<ZrDatastoreObject> removed = m_fixture.volume.read(folder->getDsId());
  ASSERT_EQ(m_fixture.volume.session->removeRecord(folder->getDsId()), 0);
  m_engine->handleRemove(std::move(removed));

  const std::unique_ptr<ZrFsInfo> kept = m_fixture.record("Docs/gone");
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(kept->getDsId(), folder->getDsId());
  EXPECT_NE(m_fixture.record("Docs/gone/made.txt"), nullptr);
  const std::unique_ptr<ZrFsInfo> waiting = m_fixture.record("Docs/gone/synced.txt");
  ASSERT_NE(waiting, nullptr);
  EXPECT_NE(waiting->getRecoFlags() & ZrFsInfo::kRetryRemove, 0u);
  EXPECT_EQ(retries.removes, std::vector<std::wstring>{synced->getDsId().getPath()});
  EXPECT_EQ(parentOf(synced->getDsId()), folder->getDsId().getPath());
}

// A folder removed elsewhere goes to the recycle bin with files recorded in
// it whose records name versions made here: a file whose group another
// computer had moved out of the folder (the move not heard here yet) and
// whose version never went up sends that version from a copy in the cache
// first, as the group lives on elsewhere and every computer holding it
// waits for those bytes; a version sent already needs no copy. A group left
// in the removed folder with a version that never went up (the other
// computer removed the folder without it, as when it joins the folder into
// another of the same name) is seen by no computer: its file stays, a new
// file in the folder kept as a new one. While the cache refuses the copy,
// the folder stays and its removal is tried again.
TEST_F(ZrFsSyncEngineTest, AFolderRemovedElsewhereFirstSendsTheUnsentVersionOfAFileMovedOutOfIt) {
  struct RemoveRetries : RecordingRetries {
    void retryRemove(const ZrFsInfo& record) override { removes.push_back(record.getDsId().getPath()); }
    std::vector<std::wstring> removes;
  };
  RecordingFolderMoves moves;
  RemoveRetries retries;
  m_context.cloudMover = &moves;
  m_context.retries = &retries;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  const OwnTrash trash(m_fixture);
  auto there = recordedFolder(L"there", "there");
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "the cache refuses the copy" : "the cache takes the copy");
    moves.copies.clear();
    retries.removes.clear();
    moves.copyStatus = refused ? ZrFsCloudMoves::kRetry : ZrFsCloudMoves::kMoved;
    const std::string name = refused ? "held" : "gone";
    const std::wstring prefix = zr::fromNarrow(name) + L"_";
    auto folder = recordedFolder(zr::fromNarrow(name), name);
    struct File {
      const char* leaf;
      bool movedOut;
      bool sent;
    };
    ZrDsId insideId;
    for (const File& file : {File{"moved", true, false}, File{"sent", true, true}, File{"inside", false, false}}) {
      const std::string relative = "Docs/" + name + "/" + file.leaf + ".txt";
      m_fixture.writeFile(relative, "the edit made here");
      auto group = m_fixture.saveFile(prefix + zr::fromNarrow(file.leaf), zr::fromNarrow(file.leaf) + L".txt",
                                      folder->getDsId(), L"!7_1", 3);
      ZrFileInfo mine(zrfstest::kThisWorkspace);
      mine.setTotalSize(18);
      mine.setPresentOnServer(file.sent);
      group->getGlobalMap()[L"!7_2"] = mine;
      group->setLastKey(L"!7_2");
      m_fixture.volume.save(*group);
      m_fixture.saveRecord(relative, group->getDsId(), L"!7_2");
      if (file.movedOut) {
        ASSERT_TRUE(m_util.reparentObject(group->getDsId(), there->getDsId(), L""));
      } else {
        insideId = group->getDsId();
      }
    }

    std::unique_ptr<ZrDatastoreObject> removed = m_fixture.volume.read(folder->getDsId());
    ASSERT_EQ(m_fixture.volume.session->removeRecord(folder->getDsId()), 0);
    m_engine->handleRemove(std::move(removed));
    if (refused) {
      EXPECT_EQ(moves.copies, std::vector<std::wstring>{L"!7_2 moved.txt"});
      EXPECT_TRUE(m_fixture.exists("Docs/held/moved.txt"));
      EXPECT_NE(m_fixture.record("Docs/held"), nullptr);
      EXPECT_EQ(retries.removes, std::vector<std::wstring>{folder->getDsId().getPath()});
      EXPECT_FALSE(trash.holds());
    } else {
      EXPECT_EQ(moves.copies, (std::vector<std::wstring>{L"!7_2 moved.txt", L"!7_2 inside.txt"}));
      EXPECT_EQ(entriesOf(zr::toNarrow(m_fixture.full("Docs/gone"))), std::vector<std::string>{"inside.txt"});
      const std::unique_ptr<ZrFsInfo> kept = m_fixture.record("Docs/gone");
      ASSERT_NE(kept, nullptr);
      EXPECT_NE(kept->getDsId(), folder->getDsId());
      const std::unique_ptr<ZrFsInfo> inside = m_fixture.record("Docs/gone/inside.txt");
      ASSERT_NE(inside, nullptr);
      EXPECT_NE(inside->getDsId(), insideId);
      EXPECT_TRUE(trash.holds("moved.txt"));
      EXPECT_TRUE(trash.holds("sent.txt"));
      EXPECT_EQ(m_fixture.record("Docs/gone/moved.txt"), nullptr);
      EXPECT_TRUE(retries.removes.empty());
    }
  }
}

// A folder removed elsewhere because that computer joined it into another
// folder of its name (the one whose id sorts first, which took along the
// groups that computer knew of) keeps here the synced files whose groups
// were left in it: no computer shows them any more. Removed otherwise, or
// beside a folder of its name that would not have taken it in, the folder
// goes to the recycle bin with them.
TEST_F(ZrFsSyncEngineTest, AFolderJoinedElsewhereIntoOneOfItsNameKeepsTheSyncedFilesLeftInIt) {
  const OwnTrash trash(m_fixture);
  struct Case {
    const char* name;
    // The id's leaf of another folder of the name in the parent; none when
    // empty.
    const wchar_t* sibling;
    bool kept;
  };
  for (const Case& c :
       {Case{"alone", L"", false}, Case{"after", L"z_after", false}, Case{"joined", L"a_joined", true}}) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const std::string top = "Docs/" + name;
    auto folder = recordedFolder(zr::fromNarrow(name), name);
    auto moved = m_fixture.saveSyncedFile(top + "/moved.txt", "moved", zr::fromNarrow(name) + L"_moved", L"moved.txt",
                                          folder->getDsId(), L"!7_1");
    auto left = m_fixture.saveSyncedFile(top + "/left.txt", "left", zr::fromNarrow(name) + L"_left", L"left.txt",
                                         folder->getDsId(), L"!7_1");
    if (*c.sibling != L'\0') {
      auto sibling = m_fixture.saveFolder(c.sibling, zr::fromNarrow(name), m_docs->getDsId());
      ASSERT_TRUE(m_util.reparentObject(moved->getDsId(), sibling->getDsId(), L""));
    }

    std::unique_ptr<ZrDatastoreObject> removed = m_fixture.volume.read(folder->getDsId());
    ASSERT_EQ(m_fixture.volume.session->removeRecord(folder->getDsId()), 0);
    m_engine->handleRemove(std::move(removed));
    if (c.kept) {
      EXPECT_EQ(entriesOf(zr::toNarrow(m_fixture.full(top))), std::vector<std::string>{"left.txt"});
      const std::unique_ptr<ZrFsInfo> record = m_fixture.record(top + "/left.txt");
      ASSERT_NE(record, nullptr);
      EXPECT_NE(record->getDsId(), left->getDsId());
      EXPECT_TRUE(trash.holds("moved.txt"));
    } else {
      EXPECT_FALSE(m_fixture.exists(top));
      EXPECT_TRUE(trash.holds(name + "/left.txt"));
      EXPECT_EQ(m_fixture.record(top + "/left.txt"), nullptr);
    }
  }
}

// A folder moved out elsewhere while items recorded in it were replaced
// here by items of the other kind (a file by a folder holding a new file, a
// folder by a file), the news not handed on yet: the new items stay and go
// up as new ones, the folder kept for them; the replaced records go, and
// nothing of them goes into the cache.
TEST_F(ZrFsSyncEngineTest, AFolderMovedOutKeepsWhatReplacedItsItemsHere) {
  RecordingFolderMoves moves;
  m_context.cloudMover = &moves;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  auto folder = recordedFolder(L"swap", "swap");
  auto file = m_fixture.saveSyncedFile("Docs/swap/f.txt", "synced", L"swap_f", L"f.txt", folder->getDsId(), L"!7_1");
  auto inner = m_fixture.saveFolder(L"swap_g", L"g", folder->getDsId());
  m_fixture.makeDir("Docs/swap/g");
  m_fixture.saveRecord("Docs/swap/g", inner->getDsId());
  m_fixture.saveSyncedFile("Docs/swap/g/in.txt", "in", L"swap_g_in", L"in.txt", inner->getDsId(), L"!7_1");
  std::filesystem::remove(m_fixture.full("Docs/swap/f.txt"));
  m_fixture.makeDir("Docs/swap/f.txt");
  m_fixture.writeFile("Docs/swap/f.txt/n.txt", "made in the new folder");
  std::filesystem::remove_all(m_fixture.full("Docs/swap/g"));
  m_fixture.writeFile("Docs/swap/g", "a file now");
  std::unique_ptr<ZrFolder> moved = m_fixture.readAs<ZrFolder>(folder->getDsId());
  ASSERT_NE(moved, nullptr);
  ZrFolder::reparent(*moved, m_docs->getDsId(), ZrDsId(L"/zr/12/9"));
  m_fixture.volume.save(*moved);

  m_engine->handleUpdate(m_fixture.volume.read(folder->getDsId()));
  EXPECT_TRUE(moves.files.empty());
  EXPECT_TRUE(moves.folders.empty());
  EXPECT_EQ(zrtest::readFile(zr::toSystemPath(m_fixture.full("Docs/swap/f.txt/n.txt"))), "made in the new folder");
  EXPECT_EQ(zrtest::readFile(zr::toSystemPath(m_fixture.full("Docs/swap/g"))), "a file now");
  const std::unique_ptr<ZrFsInfo> newFolder = m_fixture.record("Docs/swap/f.txt");
  ASSERT_NE(newFolder, nullptr);
  EXPECT_FALSE(newFolder->isFile());
  EXPECT_NE(newFolder->getDsId(), file->getDsId());
  EXPECT_NE(m_fixture.record("Docs/swap/f.txt/n.txt"), nullptr);
  const std::unique_ptr<ZrFsInfo> newFile = m_fixture.record("Docs/swap/g");
  ASSERT_NE(newFile, nullptr);
  EXPECT_TRUE(newFile->isFile());
  EXPECT_NE(newFile->getDsId(), inner->getDsId());
  EXPECT_EQ(m_fixture.record("Docs/swap/g/in.txt"), nullptr);
}

// A folder moved out elsewhere and kept here for a file made in it, while
// the cache refuses the synced file beside it for now: that file's move
// into the cache waits for its retry, and the folder taken in anew leaves
// its object where the other computer moved it, not brought back into the
// new folder.
TEST_F(ZrFsSyncEngineTest, AFileTheCacheRefusedStaysOutOfTheFolderKeptForWhatWasMadeBesideIt) {
  RecordingFolderMoves moves;
  RecordingRetries retries;
  m_context.cloudMover = &moves;
  m_context.retries = &retries;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  auto folder = recordedFolder(L"held", "held");
  auto synced = m_fixture.saveSyncedFile("Docs/held/synced.txt", "synced", L"held_synced", L"synced.txt",
                                         folder->getDsId(), L"!7_1");
  m_fixture.writeFile("Docs/held/made.txt", "made here");
  std::unique_ptr<ZrFolder> moved = m_fixture.readAs<ZrFolder>(folder->getDsId());
  ASSERT_NE(moved, nullptr);
  ZrFolder::reparent(*moved, m_docs->getDsId(), ZrDsId(L"/zr/12/9"));
  m_fixture.volume.save(*moved);

  moves.moveStatus = ZrFsCloudMoves::kRetry;
  m_engine->handleUpdate(m_fixture.volume.read(folder->getDsId()));
  EXPECT_EQ(moves.files, std::vector<std::wstring>{L"synced.txt"});
  const std::unique_ptr<ZrFsInfo> kept = m_fixture.record("Docs/held");
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(kept->getDsId(), folder->getDsId());
  EXPECT_NE(m_fixture.record("Docs/held/made.txt"), nullptr);
  const std::unique_ptr<ZrFsInfo> waiting = m_fixture.record("Docs/held/synced.txt");
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(waiting->getDsId(), synced->getDsId());
  EXPECT_EQ(retries.updates, std::vector<std::wstring>{synced->getDsId().getPath()});
  EXPECT_EQ(parentOf(synced->getDsId()), folder->getDsId().getPath()) << "brought back into the new folder";

  // The retry, the cache taking the file.
  moves.moveStatus = ZrFsCloudMoves::kMoved;
  m_engine->handleUpdate(m_fixture.volume.read(synced->getDsId()));
  EXPECT_EQ(moves.files, (std::vector<std::wstring>{L"synced.txt", L"synced.txt"}));
  EXPECT_EQ(m_fixture.record("Docs/held/synced.txt"), nullptr);
}

// On a volume that matches names without regard to case, a remote change
// of a name's case only renames the file or folder on disk; the
// datastore's read-only attribute reaches the file.
TEST_F(ZrFsSyncEngineCaseTest, ACaseOnlyRenameRenamesOnDiskAndTheDatastoresAttributesApply) {
  std::ofstream(m_fixture.volumeDir.path("SYNC/DOCS/README.TXT")) << "read me";
  auto group = m_fixture.saveFile(L"readme", L"README.TXT", m_docs->getDsId(), L"!7_1", 7);
  save("SYNC/DOCS/README.TXT", group->getDsId(), L"!7_1");
  group->setName(L"Readme.txt");
  group->setAttributeWord(ZrFsFileUtilities::kAttributeReadOnly | ZrFsFileUtilities::kAttributeArchive);
  m_fixture.volume.save(*group);
  m_engine->handleUpdate(m_fixture.volume.read(group->getDsId()));
  EXPECT_EQ(docs(), std::vector<std::string>{"Readme.txt"});
  struct stat st {};
  ASSERT_EQ(::lstat(m_fixture.volumeDir.path("SYNC/DOCS/Readme.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IWUSR, 0u);
  EXPECT_TRUE(m_downloads.scheduled.empty());
  ::chmod(m_fixture.volumeDir.path("SYNC/DOCS/Readme.txt").c_str(), 0600);

  std::filesystem::create_directories(m_fixture.volumeDir.path("SYNC/DOCS/PICS"));
  std::ofstream(m_fixture.volumeDir.path("SYNC/DOCS/PICS/ONE.JPG")) << "jpg";
  auto pics = m_fixture.saveFolder(L"pics", L"PICS", m_docs->getDsId());
  save("SYNC/DOCS/PICS", pics->getDsId());
  pics->setName(L"Pics");
  m_fixture.volume.save(*pics);
  m_engine->handleUpdate(m_fixture.volume.read(pics->getDsId()));
  EXPECT_EQ(docs(), (std::vector<std::string>{"Pics", "Readme.txt"}));
  EXPECT_TRUE(std::filesystem::exists(m_fixture.volumeDir.path("SYNC/DOCS/Pics/ONE.JPG")));
}

// A remote change of a folder's case meets the folder replaced here by a
// file of its name, or by another folder, the watcher not having handed
// that on yet: the new item is not the folder and keeps its spelling, and
// the update waits until the replacement has reached the engine.
TEST_F(ZrFsSyncEngineCaseTest, ACaseOnlyRenameOfAFolderReplacedHereLeavesTheNewItemAlone) {
  struct Case {
    const char* name;
    const wchar_t* leaf;
    const wchar_t* renamed;
    bool byFile;
  };
  const Case cases[] = {{"PICS", L"pics", L"Pics", true}, {"MUSIC", L"music", L"Music", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_retries.updates.clear();
    const std::string name = std::string("SYNC/DOCS/") + c.name;
    std::filesystem::create_directories(m_fixture.volumeDir.path(name));
    auto folder = m_fixture.saveFolder(c.leaf, zr::fromNarrow(c.name), m_docs->getDsId());
    save(name, folder->getDsId());
    const std::string made = name + "_NEW";
    if (c.byFile) {
      std::ofstream(m_fixture.volumeDir.path(made)) << "made here";
    } else {
      std::filesystem::create_directories(m_fixture.volumeDir.path(made));
      std::ofstream(m_fixture.volumeDir.path(made + "/MINE.TXT")) << "made here";
    }
    std::filesystem::remove_all(m_fixture.volumeDir.path(name));
    std::filesystem::rename(m_fixture.volumeDir.path(made), m_fixture.volumeDir.path(name));
    folder->setName(c.renamed);
    m_fixture.volume.save(*folder);

    m_engine->handleUpdate(m_fixture.volume.read(folder->getDsId()));
    const std::vector<std::string> names = docs();
    EXPECT_TRUE(std::find(names.begin(), names.end(), c.name) != names.end()) << "renamed as the folder";
    std::ifstream in(m_fixture.volumeDir.path(c.byFile ? name : name + "/MINE.TXT"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "made here");
    EXPECT_EQ(m_retries.updates, std::vector<std::wstring>{folder->getDsId().getPath()});
  }
}

// The same for a file replaced here by another file of its name: the new
// file keeps its spelling and its own attributes, and the update waits.
TEST_F(ZrFsSyncEngineCaseTest, ACaseOnlyRenameOfAFileReplacedHereLeavesTheNewFileAlone) {
  std::ofstream(m_fixture.volumeDir.path("SYNC/DOCS/NOTES.TXT")) << "synced";
  auto group = m_fixture.saveFile(L"notes", L"NOTES.TXT", m_docs->getDsId(), L"!7_1", 6);
  save("SYNC/DOCS/NOTES.TXT", group->getDsId(), L"!7_1");
  // Made before the file goes, so that it cannot take its file id.
  std::ofstream(m_fixture.volumeDir.path("SYNC/DOCS/NOTES_NEW.TXT")) << "made here";
  std::filesystem::rename(m_fixture.volumeDir.path("SYNC/DOCS/NOTES_NEW.TXT"),
                          m_fixture.volumeDir.path("SYNC/DOCS/NOTES.TXT"));
  group->setName(L"Notes.txt");
  group->setAttributeWord(ZrFsFileUtilities::kAttributeReadOnly | ZrFsFileUtilities::kAttributeArchive);
  m_fixture.volume.save(*group);

  m_engine->handleUpdate(m_fixture.volume.read(group->getDsId()));
  EXPECT_EQ(docs(), std::vector<std::string>{"NOTES.TXT"}) << "renamed as the file";
  struct stat st {};
  ASSERT_EQ(::lstat(m_fixture.volumeDir.path("SYNC/DOCS/NOTES.TXT").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u) << "the new file took the recorded file's read-only attribute";
  EXPECT_EQ(m_retries.updates, std::vector<std::wstring>{group->getDsId().getPath()});
}

// A remote folder's name is taken when the folder is made but free again
// when the engine looks (what held it was removed or renamed in between,
// and no add of it at the name will come): the update is tried again and
// makes the folder. This volume looks names up upper-cased, so on the
// test's case-sensitive disk a file "Reports" holds the name for the
// folder's mkdir and is not found by the look that follows.
TEST_F(ZrFsSyncEngineCaseTest, ARemoteFolderWhoseNameIsFreeAgainWhenLookedAtIsTriedAgain) {
  const std::string taken = m_fixture.volumeDir.path("SYNC/DOCS/Reports");
  std::ofstream(taken) << "gone soon";
  auto folder = m_fixture.saveFolder(L"reports", L"Reports", m_docs->getDsId());
  m_engine->handleUpdate(m_fixture.volume.read(folder->getDsId()));
  EXPECT_EQ(m_retries.updates, std::vector<std::wstring>{folder->getDsId().getPath()});

  std::filesystem::remove(taken);
  m_engine->handleUpdate(m_fixture.volume.read(folder->getDsId()));
  EXPECT_TRUE(std::filesystem::is_directory(taken));
  std::unique_ptr<ZrFsInfo> made;
  ASSERT_EQ(m_fixture.db.getByDsId(folder->getDsId(), made), 0);
  ASSERT_NE(made, nullptr);
}

// The user renames a file on a volume that ignores case, the watcher still
// holding the rename, when another computer's rename of the file comes: the
// record knows the file's path only by its munged form, the queued event by
// the spelling on disk ("Draft.txt"). The update waits for the rename, as
// on any volume; taken for gone, the record would go and the file come
// down again beside the user's.
TEST_F(ZrFsSyncEngineCaseTest, AnUpdateWaitsForTheUsersQueuedRenameSpeltOtherwiseThanTheRecord) {
  QueuedEvents events(m_fixture, m_context, m_engine, path("SYNC"));
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  events.handlers.setEngine(m_engine.get());
  std::ofstream(m_fixture.volumeDir.path("SYNC/DOCS/DRAFT.TXT")) << "synced";
  auto group = m_fixture.saveFile(L"draft", L"Draft.txt", m_docs->getDsId(), L"!7_1", 6);
  save("SYNC/DOCS/DRAFT.TXT", group->getDsId(), L"!7_1");
  std::filesystem::rename(m_fixture.volumeDir.path("SYNC/DOCS/DRAFT.TXT"),
                          m_fixture.volumeDir.path("SYNC/DOCS/MINE.TXT"));
  const std::shared_ptr<ZrFsMonitoredVolume> volume = events.watcher.findVolume(path("SYNC"), false);
  ASSERT_NE(volume, nullptr);
  // Spelt as the kernel reports names, not munged.
  volume->handleFsEvent(new ZrFsEvent(ZrFsEvent::kMove, L"SYNC/DOCS/Draft.txt", L"SYNC/DOCS/Mine.txt"));
  group->setName(L"There.txt");
  m_fixture.volume.save(*group);

  m_engine->handleUpdate(m_fixture.volume.read(group->getDsId()));
  EXPECT_EQ(events.retries.updates, std::vector<std::wstring>{group->getDsId().getPath()});
  std::unique_ptr<ZrFsInfo> kept;
  ASSERT_EQ(m_fixture.db.getByDsId(group->getDsId(), kept), 0);
  ASSERT_NE(kept, nullptr) << "the record went before the user's rename came";
  EXPECT_EQ(kept->getPath(), path("SYNC/DOCS/DRAFT.TXT"));
  EXPECT_TRUE(m_downloads.scheduled.empty());
}

// A file whose object went to the graveyard while the cache has no room
// for it: the move is tried again on the retry manager's rhythm, two
// seconds apart, not again at once for each report of the group that the
// cache's own saves bring back; once the cache takes it the record goes
// and nothing is tried any more.
TEST_F(ZrFsSyncEngineRetryTest, AMoveTheCacheRefusesIsTriedAgainTwoSecondsApartUntilItIsTaken) {
  m_fixture.writeFile("Docs/gone.txt", "gone");
  auto group = m_fixture.saveFile(L"gone", L"gone.txt", m_docs->getDsId(), L"!7_1");
  m_fixture.saveRecord("Docs/gone.txt", group->getDsId(), L"!7_1");
  moveToGraveyard(*group);
  m_fixture.volume.save(*group);
  const ZrClock::TimePoint start = m_clock.now();
  const auto secondsOf = [&](const std::vector<ZrClock::TimePoint>& attempts) {
    std::vector<int64_t> seconds;
    for (const ZrClock::TimePoint& at : attempts) {
      seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(at - start).count());
    }
    return seconds;
  };

  report(group->getDsId());
  EXPECT_EQ(secondsOf(m_cache.attempts()), std::vector<int64_t>{0});
  for (int round = 0; round < 3; ++round) ASSERT_NO_FATAL_FAILURE(runRetries(group->getDsId()));
  EXPECT_EQ(secondsOf(m_cache.attempts()), (std::vector<int64_t>{0, 2, 4, 6}));
  ASSERT_NE(m_fixture.record("Docs/gone.txt"), nullptr);

  m_cache.setRefuse(false);
  ASSERT_NO_FATAL_FAILURE(runRetries(group->getDsId()));
  EXPECT_EQ(secondsOf(m_cache.attempts()), (std::vector<int64_t>{0, 2, 4, 6, 8}));
  EXPECT_EQ(m_fixture.record("Docs/gone.txt"), nullptr);
  EXPECT_EQ(m_retryManager->retryCount(), 0u);
}

// A file whose object went to the graveyard while a retry of its update
// waits (its mark cleared by a release since): the move is left to that
// retry, and the record carries the mark again, so that an engine stopped
// before the retry runs still moves the file at its next start.
TEST_F(ZrFsSyncEngineRetryTest, AGraveyardMoveLeftToAWaitingRetryIsMarkedForTheNextStart) {
  m_fixture.writeFile("Docs/gone.txt", "gone");
  auto group = m_fixture.saveFile(L"gone", L"gone.txt", m_docs->getDsId(), L"!7_1");
  m_fixture.saveRecord("Docs/gone.txt", group->getDsId(), L"!7_1");
  m_retryManager->retryUpdateLater(group->getDsId());
  moveToGraveyard(*group);
  m_fixture.volume.save(*group);

  report(group->getDsId());
  EXPECT_TRUE(m_cache.attempts().empty());
  std::unique_ptr<ZrFsInfo> record = m_fixture.record("Docs/gone.txt");
  ASSERT_NE(record, nullptr);
  EXPECT_NE(record->getRecoFlags() & ZrFsInfo::kRetryUpdate, 0u);
  EXPECT_EQ(m_retryManager->retryCount(), 1u);
}

// A file edited here (the edit not handled yet) whose object went to the
// graveyard elsewhere is not the version any more: it is not moved into the
// cache, where it would stand for the version and the edit be lost, but
// kept and synced as a new file.
TEST_F(ZrFsSyncEngineRetryTest, AGraveyardFileEditedHereIsKeptAsANewFile) {
  m_fixture.writeFile("Docs/gone.txt", "gone");
  auto group = m_fixture.saveFile(L"gone", L"gone.txt", m_docs->getDsId(), L"!7_1");
  m_fixture.saveRecord("Docs/gone.txt", group->getDsId(), L"!7_1");
  m_fixture.writeFile("Docs/gone.txt", "edited here, not synced yet");
  moveToGraveyard(*group);
  m_fixture.volume.save(*group);

  report(group->getDsId());
  EXPECT_TRUE(m_cache.attempts().empty());
  std::unique_ptr<ZrFsInfo> kept = m_fixture.record("Docs/gone.txt");
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(kept->getDsId(), group->getDsId());
  EXPECT_EQ(m_uploads.queued, std::vector<std::wstring>{L"gone.txt"});
  EXPECT_EQ(m_uploads.ids, std::vector<std::wstring>{kept->getDsId().getPath()});
  std::ifstream in(zr::toSystemPath(m_fixture.full("Docs/gone.txt")), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "edited here, not synced yet");
}

// An edit whose version is the group's newest, its bytes held back, meets
// the group's move out of the synced folders: while the cache refuses the
// copy of the file for that version, the file stays the group's and the
// update is tried again (split off, the file would hold the only copy of a
// version other computers wait for); once the copy is taken, the edit is
// kept as a new file.
TEST_F(ZrFsSyncEngineRetryTest, AHeldEditWhoseCopyTheCacheRefusesStaysTheGroupsUntilTheCopyIsTaken) {
  m_cache.setRefuseCopies(true);
  auto group = syncedFileEditedHere("held", true, false);
  group = m_fixture.readAs<ZrFileGroup>(group->getDsId());
  ZrFileInfo held(zrfstest::kThisWorkspace);
  held.setDeferUpload(true);
  group->getGlobalMap()[L"!7_2"] = held;
  group->setLastKey(L"!7_2");
  std::unique_ptr<ZrFsInfo> record = m_fixture.record("Docs/held.txt");
  ASSERT_NE(record, nullptr);
  record->setFileKey(L"!7_2");
  ASSERT_EQ(m_fixture.db.saveFileRecord(*record), 0);
  moveToGraveyard(*group);
  m_fixture.volume.save(*group);

  report(group->getDsId());
  EXPECT_EQ(m_cache.copies(), 1);
  record = m_fixture.record("Docs/held.txt");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->getDsId(), group->getDsId());
  EXPECT_TRUE(m_uploads.ids.empty());
  EXPECT_TRUE(m_uploads.removed.empty());
  EXPECT_TRUE(m_retryManager->hasRetry(ZrFsSyncRetryManager::RetryInfo::kUpdate, group->getDsId()));

  m_cache.setRefuseCopies(false);
  ASSERT_NO_FATAL_FAILURE(runRetries(group->getDsId()));
  EXPECT_EQ(m_cache.copies(), 2);
  EXPECT_TRUE(m_cache.attempts().empty());
  ASSERT_NO_FATAL_FAILURE(expectKeptAsNewFile("Docs/held.txt", *group));
  EXPECT_EQ(m_retryManager->retryCount(), 0u);
}

// A group moved elsewhere onto a name a local file holds, that file
// replaced here by a link: the link moves aside but cannot be read back,
// and the record of the group's old copy names a version made here that
// never went up. The cache takes a copy of that version first; then an
// edit the engine has not heard of is kept as a new file, or the old copy
// goes, and the group keeps what the cache saved for the version, which
// goes up from there. While the cache is busy, the file stays the group's
// and the update is tried again; by then the place is free and the file
// moves in.
TEST_F(ZrFsSyncEngineRetryTest, AGroupMovedOntoALinkAsideKeepsTheCopyOfAVersionNeverSent) {
  static constexpr wchar_t kCacheName[] = L"Cache Upload";
  m_cache.saveTaken = [this](const std::wstring& key, const ZrFileGroup& group) {
    std::unique_ptr<ZrFileGroup> saved = m_fixture.readAs<ZrFileGroup>(group.getDsId());
    ASSERT_NE(saved, nullptr);
    ZrFileInfo* version = saved->getFileInfoByKey(key.c_str());
    ASSERT_NE(version, nullptr);
    version->setCacheName(kCacheName);
    version->setStorageKey(L"cache:" + key);
    m_fixture.volume.save(*saved);
  };
  struct Case {
    const char* name;  // sorts before the local file's object
    bool editUnheard;  // the file changed after its record
    bool busy;         // the cache refuses the copy the first time
  };
  const Case cases[] = {{"amoved_kept", true, false},
                        {"amoved_unedited", false, false},
                        {"amoved_busy", true, true},
                        {"amoved_unedited_busy", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_uploads.ids.clear();
    m_uploads.removed.clear();
    m_cache.setRefuseCopies(c.busy);
    const int copiesBefore = m_cache.copies();
    const std::wstring leaf = zr::fromNarrow(c.name);
    const std::string relative = std::string("Docs/") + c.name + ".txt";
    const std::string taken = std::string("Docs/") + c.name + "_taken.txt";
    auto group = syncedFileEditedHere(c.name, false, c.editUnheard);
    group = m_fixture.readAs<ZrFileGroup>(group->getDsId());
    ZrFileInfo unsent(zrfstest::kThisWorkspace);
    unsent.setTotalSize(3);
    unsent.setHaveLocalCopy(true);
    group->getGlobalMap()[L"!7_2"] = unsent;
    group->setLastKey(L"!7_2");
    std::unique_ptr<ZrFsInfo> record = m_fixture.record(relative);
    ASSERT_NE(record, nullptr);
    record->setFileKey(L"!7_2");
    ASSERT_EQ(m_fixture.db.saveFileRecord(*record), 0);
    m_fixture.writeFile(taken, "other file");
    auto other = m_fixture.saveFile(L"z" + leaf, leaf + L"_taken.txt", m_docs->getDsId(), L"!7_5", 10);
    m_fixture.saveRecord(taken, other->getDsId(), L"!7_5");
    std::filesystem::remove(zr::toSystemPath(m_fixture.full(taken)));
    std::filesystem::create_symlink("/nowhere", zr::toSystemPath(m_fixture.full(taken)));
    group->setName(leaf + L"_taken.txt");
    m_fixture.volume.save(*group);

    report(group->getDsId());
    EXPECT_EQ(m_cache.copies(), copiesBefore + 1);
    if (!c.busy) {
      if (c.editUnheard) {
        ASSERT_NO_FATAL_FAILURE(expectKeptAsNewFile(relative, *group));
      } else {
        EXPECT_FALSE(m_fixture.exists(relative));
        EXPECT_EQ(m_fixture.record(relative), nullptr);
      }
      const auto saved = m_fixture.readAs<ZrFileGroup>(group->getDsId());
      ASSERT_NE(saved, nullptr);
      const ZrFileInfo* version = saved->getFileInfoByKey(L"!7_2");
      ASSERT_NE(version, nullptr);
      EXPECT_EQ(version->getCacheName(), kCacheName);
      EXPECT_EQ(version->getStorageKey(), L"cache:!7_2");
      EXPECT_TRUE(version->hasLocalCopy());
      EXPECT_EQ(m_retryManager->retryCount(), 0u);
      continue;
    }
    record = m_fixture.record(relative);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getDsId(), group->getDsId());
    EXPECT_TRUE(m_uploads.ids.empty());
    EXPECT_TRUE(m_uploads.removed.empty());
    EXPECT_TRUE(m_fixture.readAs<ZrFileGroup>(group->getDsId())->getFileInfoByKey(L"!7_2")->hasLocalCopy());
    ASSERT_TRUE(m_retryManager->hasRetry(ZrFsSyncRetryManager::RetryInfo::kUpdate, group->getDsId()));

    m_cache.setRefuseCopies(false);
    ASSERT_NO_FATAL_FAILURE(runRetries(group->getDsId()));
    EXPECT_FALSE(m_fixture.exists(relative));
    record = m_fixture.record(taken);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getDsId(), group->getDsId());
    std::ifstream in(zr::toSystemPath(m_fixture.full(taken)));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.editUnheard ? "the edit made here" : "old");
    EXPECT_EQ(m_retryManager->retryCount(), 0u);
  }
}

// Another computer makes a folder in a folder the user renamed here (the
// rename not handed on yet) and moves files into it: the folder cannot be
// made yet and its update waits. The files' updates, meeting a parent not
// made here, wait for it too, not taken for files that left the synced
// folders: neither moved into the cache nor, edited here, kept as new
// files (the group's version held here would then never go up); so does a
// folder moved into it. Once the rename is in, the folder is made and the
// items follow it, the edit going up from its new place.
TEST_F(ZrFsSyncEngineRetryTest, ItemsMovedIntoAFolderNotMadeHereYetWaitForIt) {
  auto old = m_fixture.saveFolder(L"old", L"Old", m_root->getDsId());
  m_fixture.makeDir("Old");
  m_fixture.saveRecord("Old", old->getDsId());
  std::filesystem::rename(zr::toSystemPath(m_fixture.full("Old")), zr::toSystemPath(m_fixture.full("Renamed")));
  auto made = m_fixture.saveFolder(L"made", L"New", old->getDsId());
  report(made->getDsId());
  ASSERT_TRUE(m_retryManager->hasRetry(ZrFsSyncRetryManager::RetryInfo::kUpdate, made->getDsId()));

  const struct {
    const char* name;
    bool edited;
  } files[] = {{"synced", false}, {"edited", true}};
  std::vector<ZrDsId> ids;
  for (const auto& file : files) {
    auto group = syncedFileEditedHere(file.name, file.edited, false);
    group = m_fixture.readAs<ZrFileGroup>(group->getDsId());
    ZrFolder::reparent(*group, m_docs->getDsId(), made->getDsId());
    m_fixture.volume.save(*group);
    report(group->getDsId());
    ids.push_back(group->getDsId());
  }
  m_fixture.makeDir("Docs/Sub");
  auto sub = m_fixture.saveFolder(L"sub", L"Sub", m_docs->getDsId());
  m_fixture.saveRecord("Docs/Sub", sub->getDsId());
  sub = m_fixture.readAs<ZrFolder>(sub->getDsId());
  ZrFolder::reparent(*sub, m_docs->getDsId(), made->getDsId());
  m_fixture.volume.save(*sub);
  report(sub->getDsId());
  EXPECT_TRUE(m_retryManager->hasRetry(ZrFsSyncRetryManager::RetryInfo::kUpdate, sub->getDsId()));
  EXPECT_TRUE(m_cache.attempts().empty());
  EXPECT_TRUE(m_uploads.removed.empty());
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    const std::unique_ptr<ZrFsInfo> waiting = m_fixture.record(std::string("Docs/") + files[i].name + ".txt");
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(waiting->getDsId(), ids[i]);
    EXPECT_TRUE(m_retryManager->hasRetry(ZrFsSyncRetryManager::RetryInfo::kUpdate, ids[i]));
  }

  // The user's rename reaches the engine.
  ASSERT_EQ(m_fixture.db.remove(m_fixture.path("Old")), 0);
  m_fixture.saveRecord("Renamed", old->getDsId());
  m_uploads.queued.clear();
  ASSERT_NO_FATAL_FAILURE(runRetries(made->getDsId()));
  EXPECT_TRUE(m_cache.attempts().empty());
  EXPECT_TRUE(m_uploads.removed.empty());
  EXPECT_EQ(m_uploads.queued, std::vector<std::wstring>{L"edited.txt"});
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    const std::string moved = std::string("Renamed/New/") + files[i].name + ".txt";
    const std::unique_ptr<ZrFsInfo> record = m_fixture.record(moved);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getDsId(), ids[i]);
    std::ifstream in(zr::toSystemPath(m_fixture.full(moved)), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), files[i].edited ? "the edit made here" : "old");
  }
  const std::unique_ptr<ZrFsInfo> folder = m_fixture.record("Renamed/New/Sub");
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->getDsId(), sub->getDsId());
  EXPECT_EQ(m_retryManager->retryCount(), 0u);
}

// Another computer makes a folder, moves a folder and a file into it and
// renames it: the new folder, saved after them, comes after their updates.
// They wait for it rather than leave the synced folders (a file made here
// in the moved folder, never uploaded, would go to the trash), and follow
// it once it is made. A folder changed after an item moved into it whose
// update came and was not made here (its name is no local name) is not
// waited for: the item leaves.
TEST_F(ZrFsSyncEngineRetryTest, ItemsMovedIntoAFolderWhoseUpdateComesLaterWaitForIt) {
  m_cache.setRefuse(false);
  m_fixture.makeDir("Docs/Sub");
  auto sub = m_fixture.saveFolder(L"sub", L"Sub", m_docs->getDsId());
  m_fixture.saveRecord("Docs/Sub", sub->getDsId());
  m_fixture.writeFile("Docs/Sub/new.txt", "made here");
  auto group = syncedFileEditedHere("moved", false, false);
  auto made = m_fixture.saveFolder(L"made", L"New folder", m_docs->getDsId());
  const auto moveInto = [&](const ZrDsId& id, const ZrDsId& into) {
    std::unique_ptr<ZrDatastoreObject> object = m_fixture.volume.read(id);
    ASSERT_NE(object, nullptr);
    ZrFolder::reparent(*object, m_docs->getDsId(), into);
    m_fixture.volume.save(*object);
  };
  ASSERT_NO_FATAL_FAILURE(moveInto(sub->getDsId(), made->getDsId()));
  ASSERT_NO_FATAL_FAILURE(moveInto(group->getDsId(), made->getDsId()));
  made = m_fixture.readAs<ZrFolder>(made->getDsId());
  made->setName(L"Projects");
  m_fixture.volume.save(*made);

  report(sub->getDsId());
  report(group->getDsId());
  EXPECT_TRUE(m_cache.folders().empty());
  EXPECT_TRUE(m_cache.attempts().empty());
  EXPECT_TRUE(m_retryManager->hasRetry(ZrFsSyncRetryManager::RetryInfo::kUpdate, sub->getDsId()));
  EXPECT_TRUE(m_retryManager->hasRetry(ZrFsSyncRetryManager::RetryInfo::kUpdate, group->getDsId()));

  report(made->getDsId());
  ASSERT_NO_FATAL_FAILURE(runRetries(made->getDsId()));
  EXPECT_TRUE(m_cache.folders().empty());
  EXPECT_TRUE(m_cache.attempts().empty());
  const std::unique_ptr<ZrFsInfo> folder = m_fixture.record("Docs/Projects/Sub");
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->getDsId(), sub->getDsId());
  std::ifstream in(zr::toSystemPath(m_fixture.full("Docs/Projects/Sub/new.txt")), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "made here");
  const std::unique_ptr<ZrFsInfo> file = m_fixture.record("Docs/Projects/moved.txt");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->getDsId(), group->getDsId());
  EXPECT_EQ(m_retryManager->retryCount(), 0u);

  auto unsafe = m_fixture.saveFolder(L"unsafe", L"Unsafe", m_docs->getDsId());
  auto leaving = syncedFileEditedHere("leaving", false, false);
  ASSERT_NO_FATAL_FAILURE(moveInto(leaving->getDsId(), unsafe->getDsId()));
  unsafe = m_fixture.readAs<ZrFolder>(unsafe->getDsId());
  unsafe->setName(L"..");
  m_fixture.volume.save(*unsafe);
  report(unsafe->getDsId());
  report(leaving->getDsId());
  EXPECT_EQ(m_cache.attempts().size(), 1u);
  EXPECT_EQ(m_fixture.record("Docs/leaving.txt"), nullptr);
  EXPECT_EQ(m_retryManager->retryCount(), 0u);
}

// Another computer makes a folder and moves a file into it; its saves
// reach the service out of order, and the file's update comes before the
// folder is in this computer's volume at all. The file waits for it and
// follows it once it is made, rather than leave the synced folders (and
// this computer) for good. A folder that never comes is given up on after
// some rounds: the file leaves.
TEST_F(ZrFsSyncEngineRetryTest, AFileMovedIntoAFolderNotReceivedYetWaitsForIt) {
  m_cache.setRefuse(false);
  auto group = syncedFileEditedHere("moved", false, false);
  ZrFolder made;
  made.setDsId(ZrDsId(L"/zr/12/made"));
  made.setName(L"New folder");
  addFileFolderMembership(made, m_docs->getDsId());
  ZrFolder::reparent(*group, m_docs->getDsId(), made.getDsId());
  m_fixture.volume.save(*group);

  report(group->getDsId());
  EXPECT_TRUE(m_cache.attempts().empty());
  EXPECT_TRUE(m_retryManager->hasRetry(ZrFsSyncRetryManager::RetryInfo::kUpdate, group->getDsId()));
  ASSERT_NO_FATAL_FAILURE(runRetries(group->getDsId()));
  EXPECT_TRUE(m_cache.attempts().empty());
  ASSERT_NE(m_fixture.record("Docs/moved.txt"), nullptr);

  m_fixture.volume.save(made);
  report(made.getDsId());
  ASSERT_NO_FATAL_FAILURE(runRetries(group->getDsId()));
  EXPECT_TRUE(m_cache.attempts().empty());
  const std::unique_ptr<ZrFsInfo> file = m_fixture.record("Docs/New folder/moved.txt");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->getDsId(), group->getDsId());
  EXPECT_EQ(m_retryManager->retryCount(), 0u);

  auto leaving = syncedFileEditedHere("leaving", false, false);
  ZrFolder::reparent(*leaving, m_docs->getDsId(), ZrDsId(L"/zr/12/never"));
  m_fixture.volume.save(*leaving);
  report(leaving->getDsId());
  for (int round = 0; round < ZrFsSyncEngine::kUnknownParentWaits && m_cache.attempts().empty(); ++round) {
    ASSERT_NO_FATAL_FAILURE(runRetries(leaving->getDsId()));
  }
  EXPECT_EQ(m_cache.attempts().size(), 1u);
  EXPECT_EQ(m_fixture.record("Docs/leaving.txt"), nullptr);
  EXPECT_EQ(m_retryManager->retryCount(), 0u);
}

// The file's update handed on many times within a second (live updates,
// children queries) waits for the folder not received yet as long by the
// clock as the retry's rounds take. A wait that ended with the file still
// here (the other computer moved it back) is not carried into the next:
// moved into another new folder an hour later, it waits its whole time
// again.
TEST_F(ZrFsSyncEngineRetryTest, AFileWaitingForAFolderNotReceivedYetWaitsItsWholeTimeEachTime) {
  m_cache.setRefuse(false);
  auto group = syncedFileEditedHere("waiting", false, false);
  const ZrDsId id = group->getDsId();
  const auto moveTo = [&](const ZrDsId& from, const ZrDsId& into) {
    std::unique_ptr<ZrDatastoreObject> object = m_fixture.volume.read(id);
    ASSERT_NE(object, nullptr);
    ZrFolder::reparent(*object, from, into);
    m_fixture.volume.save(*object);
  };
  const ZrDsId first(L"/zr/12/first");
  ASSERT_NO_FATAL_FAILURE(moveTo(m_docs->getDsId(), first));
  for (int handled = 0; handled < 3 * ZrFsSyncEngine::kUnknownParentWaits; ++handled) report(id);
  for (int round = 0; round < 10 && m_cache.attempts().empty(); ++round) ASSERT_NO_FATAL_FAILURE(runRetries(id));
  ASSERT_TRUE(m_cache.attempts().empty()) << "many handlings within a second ended the wait early";

  ASSERT_NO_FATAL_FAILURE(moveTo(first, m_docs->getDsId()));
  report(id);
  ASSERT_NO_FATAL_FAILURE(runRetries(id));
  ASSERT_NE(m_fixture.record("Docs/waiting.txt"), nullptr);
  ASSERT_EQ(m_retryManager->retryCount(), 0u);

  m_clock.advance(std::chrono::hours(1));
  ASSERT_NO_FATAL_FAILURE(moveTo(m_docs->getDsId(), ZrDsId(L"/zr/12/second")));
  report(id);
  for (int round = 1; round < ZrFsSyncEngine::kUnknownParentWaits && m_cache.attempts().empty(); ++round) {
    ASSERT_NO_FATAL_FAILURE(runRetries(id));
  }
  ASSERT_TRUE(m_cache.attempts().empty()) << "the earlier wait shortened this one";
  ASSERT_NE(m_fixture.record("Docs/waiting.txt"), nullptr);
  ASSERT_NO_FATAL_FAILURE(runRetries(id));
  EXPECT_EQ(m_cache.attempts().size(), 1u);
  EXPECT_EQ(m_fixture.record("Docs/waiting.txt"), nullptr);
  EXPECT_EQ(m_retryManager->retryCount(), 0u);
}

// The user renames a file to the name the datastore gives it (the same name
// in its composed Unicode form, as the datastore stores names) before the
// update that renames it comes, and the watcher, expecting the engine's own
// move, does not hand the user's on: the update finds the file already in
// place. Its record follows it there, with nothing left to retry.
TEST_F(ZrFsSyncEngineRetryTest, AnUpdateFindingTheFileAlreadyAtItsNewNameMovesTheRecordWithoutRetrying) {
  const struct {
    const wchar_t* leaf;
    const char* from;
    const char* to;
    const wchar_t* name;
  } cases[] = {
      {L"composed", "Docs/cafe\xcc\x81.txt", "Docs/caf\xc3\xa9.txt", L"caf\u00e9.txt"},
      {L"renamed", "Docs/draft.txt", "Docs/final.txt", L"final.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    m_fixture.writeFile(c.from, "hello");
    auto group = m_fixture.saveFile(c.leaf, c.name, m_docs->getDsId(), L"!7_1", 5);
    m_fixture.saveRecord(c.from, group->getDsId(), L"!7_1");
    std::filesystem::rename(zr::toSystemPath(m_fixture.full(c.from)), zr::toSystemPath(m_fixture.full(c.to)));

    report(group->getDsId());
    EXPECT_FALSE(m_retryManager->hasRetry(ZrFsSyncRetryManager::RetryInfo::kUpdate, group->getDsId()));
    EXPECT_EQ(m_fixture.record(c.from), nullptr);
    const std::unique_ptr<ZrFsInfo> moved = m_fixture.record(c.to);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->getDsId(), group->getDsId());
    EXPECT_EQ(moved->getRecoFlags() & ZrFsInfo::kRetryUpdate, 0u);
    EXPECT_EQ(m_uploads.queued, std::vector<std::wstring>{}) << "taken for a new file";
  }
}

// The user moves a file into a folder the engine has not taken in yet (its
// add lost as the folder moved on), and that folder goes (deleted from
// another computer) before an update that renames the file comes: nothing
// is at the recorded place nor at the new name. The update fetches the
// file again at its new name instead of retrying the move for ever.
TEST_F(ZrFsSyncEngineRetryTest, AnUpdateOfAFileGoneFromItsRecordedPlaceFetchesItAtItsNewName) {
  m_fixture.writeFile("Docs/draft.txt", "hello");
  auto group = m_fixture.saveFile(L"gone", L"final.txt", m_docs->getDsId(), L"!7_2", 5);
  m_fixture.saveRecord("Docs/draft.txt", group->getDsId(), L"!7_1");
  std::filesystem::remove(zr::toSystemPath(m_fixture.full("Docs/draft.txt")));

  report(group->getDsId());
  EXPECT_FALSE(m_retryManager->hasRetry(ZrFsSyncRetryManager::RetryInfo::kUpdate, group->getDsId()));
  EXPECT_EQ(m_fixture.record("Docs/draft.txt"), nullptr);
  const std::unique_ptr<ZrFsInfo> stub = m_fixture.record("Docs/final.txt");
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->getDsId(), group->getDsId());
  EXPECT_TRUE(stub->isStub());
  EXPECT_EQ(m_downloads.scheduled, std::vector<std::wstring>{L"/zr/12/gone/!7_2"});
}

// The user renames a file (and, in one case, deletes it at its new name)
// while another computer's rename of it comes, the watcher still holding
// the user's change: the update finds nothing at the recorded place. It
// waits for that change, which settles the record: a delete goes up as the
// file's and nothing comes down again; a rename takes the record along and
// the file is not taken for a new one.
TEST_F(ZrFsSyncEngineTest, AnUpdateOfAFileTheWatcherStillHoldsAChangeOfWaitsForIt) {
  QueuedEvents events(m_fixture, m_context, m_engine);
  ZrFsWatcher& watcher = events.watcher;
  RecordingRetries& retries = events.retries;
  ZrManualClock& clock = events.clock;
  m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
  events.handlers.setEngine(m_engine.get());

  const struct {
    const char* name;
    bool deleted;
  } cases[] = {{"deleted", true}, {"renamed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    retries.updates.clear();
    m_downloads.scheduled.clear();
    const std::string name = c.name;
    const std::string old = "Docs/" + name + ".txt";
    const std::string renamed = "Docs/" + name + "-here.txt";
    const std::string there = "Docs/" + name + "-there.txt";
    auto group = m_fixture.saveSyncedFile(old, "synced", zr::fromNarrow(name), zr::fromNarrow(old.substr(5)),
                                          m_docs->getDsId(), L"!7_1");
    const ZrDsId id = group->getDsId();
    std::filesystem::rename(zr::toSystemPath(m_fixture.full(old)), zr::toSystemPath(m_fixture.full(renamed)));
    const std::shared_ptr<ZrFsMonitoredVolume> volume = watcher.findVolume(m_fixture.path(old), false);
    ASSERT_NE(volume, nullptr);
    volume->handleFsEvent(new ZrFsEvent(ZrFsEvent::kMove, volume->getRelativePath(m_fixture.path(old)),
                                        volume->getRelativePath(m_fixture.path(renamed))));
    if (c.deleted) {
      std::filesystem::remove(zr::toSystemPath(m_fixture.full(renamed)));
      volume->handleFsEvent(
          new ZrFsEvent(ZrFsEvent::kDelete, volume->getRelativePath(m_fixture.path(renamed)), std::wstring()));
    }
    group->setName(zr::fromNarrow(there.substr(5)));
    m_fixture.volume.save(*group);

    m_engine->handleUpdate(m_fixture.volume.read(id));
    EXPECT_EQ(retries.updates, std::vector<std::wstring>{id.getPath()});
    EXPECT_NE(m_fixture.record(old), nullptr) << "the record went before the user's change came";
    EXPECT_EQ(m_fixture.record(there), nullptr);
    EXPECT_TRUE(m_downloads.scheduled.empty());

    clock.advance(std::chrono::seconds(10));
    ASSERT_TRUE(zrtest::waitUntil([&] {
      return watcher.getQueuedEventPaths(m_fixture.path("Docs"), m_fixture.full("Docs")).empty() &&
             m_fixture.record(old) == nullptr;
    }));
    // The retry, once the change has reached the engine.
    m_engine->handleUpdate(m_fixture.volume.read(id));
    EXPECT_EQ(m_fixture.record(there), nullptr);
    EXPECT_FALSE(m_fixture.exists(there));
    EXPECT_TRUE(m_downloads.scheduled.empty()) << "the file comes down again";
    EXPECT_EQ(m_uploads.queued, std::vector<std::wstring>{}) << "taken for a new file";
    ZrDsId parent;
    ASSERT_TRUE(ZrFsSyncUtil::getParentDsId(*m_fixture.readAs<ZrFileGroup>(id), parent));
    if (c.deleted) {
      EXPECT_NE(parent, m_docs->getDsId()) << "the delete never went up";
      EXPECT_EQ(m_fixture.record(renamed), nullptr);
    } else {
      EXPECT_EQ(parent, m_docs->getDsId());
      EXPECT_EQ(m_fixture.readAs<ZrFileGroup>(id)->getName(), zr::fromNarrow(renamed.substr(5)));
      const std::unique_ptr<ZrFsInfo> moved = m_fixture.record(renamed);
      ASSERT_NE(moved, nullptr);
      EXPECT_EQ(moved->getDsId(), id);
      EXPECT_TRUE(m_fixture.exists(renamed));
    }
  }
}

// The user renames a folder, removes it with what it holds and makes a new
// one at its name, before the engine has heard of the rename; the new
// folder takes the removed folder's inode or another. It is another folder
// (born later): the rename moves the record, the recorded folder then
// leaves with its items' records (the objects to the deleted items), and
// the new folder is added as new. Taken for the moved one, its removal
// would be dropped as of a folder still in place, and the removed files'
// records would stay for good, naming files no longer there.
TEST_F(ZrFsSyncEngineTest, AFolderMadeAnewAtTheNameOfOneRenamedAndRemovedIsAnotherFolder) {
  for (const bool sameInode : {true, false}) {
    SCOPED_TRACE(sameInode ? "on the removed folder's inode" : "on another inode");
    const std::string n = sameInode ? "1" : "2";
    const std::string from = "Docs/a" + n;
    const std::string to = "Docs/h" + n;
    QueuedEvents events(m_fixture, m_context, m_engine);
    m_engine = std::make_unique<ZrFsSyncEngine>(m_context);
    events.handlers.setEngine(m_engine.get());
    auto folder = m_fixture.saveFolder(zr::fromNarrow("a" + n), zr::fromNarrow("a" + n), m_docs->getDsId());
    m_fixture.makeDir(from);
    m_fixture.saveRecord(from, folder->getDsId());
    auto child = m_fixture.saveSyncedFile(from + "/f.txt", "synced", zr::fromNarrow("a_f" + n), L"f.txt",
                                          folder->getDsId(), L"!7_1");
    std::filesystem::rename(zr::toSystemPath(m_fixture.full(from)), zr::toSystemPath(m_fixture.full(to)));
    std::filesystem::remove_all(zr::toSystemPath(m_fixture.full(to)));
    m_fixture.makeDir(to);
    const ZrFsInfo made = stat(to);
    if (made.getCreationTime() == 0) GTEST_SKIP() << "the file system keeps no birth times";
    // The removed folder was born earlier, on the new one's inode or not.
    ZrFsInfo removed = *m_fixture.record(from);
    removed.setFsId(sameInode ? made.getFsId() : made.getFsId() + 1000);
    removed.setCreationTime(made.getCreationTime() - 1);
    ASSERT_EQ(m_fixture.db.saveFileRecord(removed), 0);
    const std::shared_ptr<ZrFsMonitoredVolume> volume = events.watcher.findVolume(m_fixture.path("Docs"), false);
    ASSERT_NE(volume, nullptr);
    const auto relative = [&](const std::string& path) { return volume->getRelativePath(m_fixture.path(path)); };
    // Until what was queued has reached the engine and the watcher's run
    // is over (the engine goes with the events at the end of the round).
    const auto handOn = [&] {
      events.clock.advance(std::chrono::seconds(10));
      ASSERT_TRUE(zrtest::waitUntil([&] {
        return events.watcher.getQueuedEventPaths(m_fixture.path("Docs"), m_fixture.full("Docs")).empty() &&
               !volume->getConsolidator().isScheduled();
      }));
    };
    // The rename reaches the engine alone, the new folder already there.
    volume->handleFsEvent(new ZrFsEvent(ZrFsEvent::kMove, relative(from), relative(to)));
    handOn();
    ASSERT_TRUE(zrtest::waitUntil([&] { return m_fixture.record(to) != nullptr; }));
    volume->handleFsEvent(new ZrFsEvent(ZrFsEvent::kDelete, relative(to + "/f.txt"), std::wstring()));
    volume->handleFsEvent(new ZrFsEvent(ZrFsEvent::kDelete, relative(to), std::wstring()));
    volume->handleFsEvent(new ZrFsEvent(ZrFsEvent::kAdd, std::wstring(), relative(to)));
    handOn();
    ASSERT_TRUE(zrtest::waitUntil([&] {
      const std::unique_ptr<ZrFsInfo> now = m_fixture.record(to);
      return now != nullptr && now->getDsId() != folder->getDsId();
    })) << "the new folder was taken for the renamed one";
    EXPECT_EQ(m_fixture.record(to + "/f.txt"), nullptr) << "the removed file's record stays";
    EXPECT_NE(parentOf(folder->getDsId()), m_docs->getDsId().getPath());
    EXPECT_EQ(parentOf(child->getDsId()), folder->getDsId().getPath());
  }
}

// The user removes a file and makes a folder at the name an update is
// about to rename the file to, and the folder takes the file's inode
// number, with no birth time to tell them apart: the folder is not the file
// moved there by the user. The file's record goes, the incoming file takes
// another name, and the folder keeps the name and what it holds.
TEST_F(ZrFsSyncEngineRetryTest, AnUpdateFindingAFolderOnTheFilesIdAtItsNewNameDoesNotMoveTheRecordThere) {
  m_fixture.writeFile("Docs/draft.txt", "hello");
  auto group = m_fixture.saveFile(L"gone", L"final.txt", m_docs->getDsId(), L"!7_2", 5);
  ZrFsInfo draft = m_fixture.saveRecord("Docs/draft.txt", group->getDsId(), L"!7_1");
  std::filesystem::remove(zr::toSystemPath(m_fixture.full("Docs/draft.txt")));
  m_fixture.makeDir("Docs/final.txt");
  m_fixture.writeFile("Docs/final.txt/inside.txt", "the user's file");
  ZrFsInfo folder;
  ASSERT_EQ(ZrFsFileUtilities::lstatFsPath(m_fixture.path("Docs/final.txt"), folder, &m_fixture.disks), 0);
  draft.setFsId(folder.getFsId());
  draft.setCreationTime(0);
  draft.setCreationNanos(ZrFsInfo::kUnknownCreationNanos);
  ASSERT_EQ(m_fixture.db.saveFileRecord(draft), 0);

  report(group->getDsId());
  EXPECT_EQ(m_fixture.record("Docs/draft.txt"), nullptr);
  const std::unique_ptr<ZrFsInfo> atName = m_fixture.record("Docs/final.txt");
  EXPECT_TRUE(atName == nullptr || atName->getDsId() != group->getDsId()) << "the folder was taken for the file";
  EXPECT_NE(m_fixture.volume.read(group->getDsId())->getName(), L"final.txt") << "the folder holds the name";
  std::ifstream in(zr::toSystemPath(m_fixture.full("Docs/final.txt/inside.txt")), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's file");
}

// A remote folder whose update found a file the watcher had not handed on
// yet at its name: the file's add puts it aside, and the folder's update,
// tried again, makes the folder at the name now free.
TEST_F(ZrFsSyncEngineRetryTest, ARemoteFolderHeldOffByANewFileIsMadeOnceTheFileIsPutAside) {
  m_fixture.writeFile("Docs/Reports", "my local notes");
  auto folder = m_fixture.saveFolder(L"reports", L"Reports", m_docs->getDsId());
  report(folder->getDsId());
  ASSERT_EQ(m_fixture.record("Docs/Reports"), nullptr);

  m_engine->handleAdd(m_fixture.path("Docs/Reports"), stat("Docs/Reports"), nullptr);
  ASSERT_NO_FATAL_FAILURE(runRetries(folder->getDsId()));
  std::unique_ptr<ZrFsInfo> made = m_fixture.record("Docs/Reports");
  ASSERT_NE(made, nullptr) << "the folder was never made";
  EXPECT_EQ(made->getDsId(), folder->getDsId());
  EXPECT_TRUE(std::filesystem::is_directory(zr::toSystemPath(m_fixture.full("Docs/Reports"))));
  const std::vector<std::string> entries = entriesOf(m_fixture.volumeDir.path("sync/Docs"));
  ASSERT_EQ(entries.size(), 2u);
  const std::string aside = "Docs/" + (entries[0] == "Reports" ? entries[1] : entries[0]);
  std::ifstream in(zr::toSystemPath(m_fixture.full(aside)), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "my local notes");
}

// The user renames a folder and puts a file at its old name just as a new
// file and an edit of a file in it come from another computer, the watcher
// not having handed the rename on yet: the folder's record names a file.
// The updates wait, touching nothing there, and reach the folder at its new
// name once its record follows it.
TEST_F(ZrFsSyncEngineRetryTest, UpdatesIntoAFolderWhoseRecordNamesAFileNowWaitForTheRecordToCatchUp) {
  auto old = recordedFolder(L"old", "Old");
  auto edited = m_fixture.saveSyncedFile("Docs/Old/a.txt", "old", L"edited", L"a.txt", old->getDsId(), L"!7_1");
  std::filesystem::rename(zr::toSystemPath(m_fixture.full("Docs/Old")),
                          zr::toSystemPath(m_fixture.full("Docs/Renamed")));
  m_fixture.writeFile("Docs/Old", "my local notes");
  auto added = m_fixture.saveFile(L"added", L"new.txt", old->getDsId(), L"!7_1", 5);
  m_fixture.saveFile(L"edited", L"a.txt", old->getDsId(), L"!7_2", 8);

  for (const ZrDsId& id : {added->getDsId(), edited->getDsId()}) {
    report(id);
    ASSERT_TRUE(m_retryManager->hasRetry(ZrFsSyncRetryManager::RetryInfo::kUpdate, id))
        << id.getPath() << " was dropped";
  }
  EXPECT_TRUE(m_downloads.scheduled.empty());
  std::ifstream notes(zr::toSystemPath(m_fixture.full("Docs/Old")), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "my local notes");

  // The watcher hands the rename on.
  ASSERT_EQ(m_fixture.db.remove(m_fixture.path("Docs/Old/a.txt")), 0);
  ASSERT_EQ(m_fixture.db.remove(m_fixture.path("Docs/Old")), 0);
  m_fixture.saveRecord("Docs/Renamed", old->getDsId());
  m_fixture.saveRecord("Docs/Renamed/a.txt", edited->getDsId(), L"!7_1");
  ASSERT_NO_FATAL_FAILURE(runRetries(added->getDsId()));
  std::vector<std::wstring> scheduled = m_downloads.scheduled;
  std::sort(scheduled.begin(), scheduled.end());
  EXPECT_EQ(scheduled, (std::vector<std::wstring>{L"/zr/12/added/!7_1", L"/zr/12/edited/!7_2"}));
  const std::unique_ptr<ZrFsInfo> stub = m_fixture.record("Docs/Renamed/new.txt");
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->getDsId(), added->getDsId());
  EXPECT_EQ(m_retryManager->retryCount(), 0u);

  // A link where the folder is recorded stays refused, for good.
  zrtest::TempDir outside;
  auto linked = recordedFolder(L"linked", "Linked");
  std::filesystem::remove(zr::toSystemPath(m_fixture.full("Docs/Linked")));
  ASSERT_EQ(::symlink(outside.path().c_str(), zr::toSystemPath(m_fixture.full("Docs/Linked")).c_str()), 0);
  auto through = m_fixture.saveFile(L"through", L"b.txt", linked->getDsId());
  report(through->getDsId());
  EXPECT_FALSE(m_retryManager->hasRetry(ZrFsSyncRetryManager::RetryInfo::kUpdate, through->getDsId()));
  EXPECT_EQ(entriesOf(outside.path()), std::vector<std::string>{});
}

// The user replaces a folder by a file of its name, or by another folder,
// just as its rename from another computer comes, the watcher not having
// handed the replacement on yet (a new folder may even hold the old one's
// file id): the new item is not the folder and stays
// where it is, and the update waits until the replacement (the folder's
// delete and the new item's add) has reached the engine, which settles it.
TEST_F(ZrFsSyncEngineRetryTest, ARemoteRenameOfAFolderReplacedHereLeavesTheNewItemAlone) {
  struct Case {
    const char* name;
    bool byFile;
    // The new folder holds the removed one's file id: only the birth
    // times tell the two apart. Last, as it needs birth times.
    bool inItsNumber;
  };
  const Case cases[] = {
      {"by_file", true, false}, {"by_folder", false, false}, {"by_folder_in_its_number", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("Docs/") + c.name;
    const std::string renamed = name + "_renamed";
    const std::wstring leaf = zr::fromNarrow(c.name);
    auto folder = m_fixture.saveFolder(leaf, leaf, m_docs->getDsId());
    auto child = m_fixture.saveFile(leaf + L"_child", L"a.txt", folder->getDsId());
    m_fixture.makeDir(name);
    m_fixture.writeFile(name + "/a.txt", "child");
    m_fixture.saveRecord(name, folder->getDsId());
    m_fixture.saveRecord(name + "/a.txt", child->getDsId(), L"!7_1");
    if (c.inItsNumber) {
      std::filesystem::remove_all(zr::toSystemPath(m_fixture.full(name)));
      m_fixture.makeDir(name);
      m_fixture.writeFile(name + "/mine.txt", "made here");
      const ZrFsInfo now = stat(name);
      if (now.getCreationTime() == 0) GTEST_SKIP() << "the file system keeps no birth times";
      std::unique_ptr<ZrFsInfo> old = m_fixture.record(name);
      ASSERT_NE(old, nullptr);
      ZrFsInfo::copyFields(now, *old, ZrFsInfo::kFieldFsId);
      old->setCreationTime(now.getCreationTime() - 60);
      ASSERT_EQ(m_fixture.db.saveFileRecord(*old), 0);
    } else {
      // Made before the folder goes, so that it cannot take its file id.
      const std::string made = name + "_new";
      if (c.byFile) {
        m_fixture.writeFile(made, "made here");
      } else {
        m_fixture.makeDir(made);
        m_fixture.writeFile(made + "/mine.txt", "made here");
      }
      std::filesystem::remove_all(zr::toSystemPath(m_fixture.full(name)));
      std::filesystem::rename(zr::toSystemPath(m_fixture.full(made)), zr::toSystemPath(m_fixture.full(name)));
    }
    m_fixture.saveFolder(leaf, leaf + L"_renamed", m_docs->getDsId());

    report(folder->getDsId());
    EXPECT_FALSE(m_fixture.exists(renamed)) << "the new item was moved as the folder";
    std::ifstream in(zr::toSystemPath(m_fixture.full(c.byFile ? name : name + "/mine.txt")), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "made here");
    EXPECT_TRUE(m_retryManager->hasRetry(ZrFsSyncRetryManager::RetryInfo::kUpdate, folder->getDsId()));

    // The watcher hands the replacement on; the update tried again finds
    // the folder gone.
    const std::unique_ptr<ZrFsInfo> recorded = m_fixture.record(name);
    ASSERT_NE(recorded, nullptr);
    ASSERT_EQ(recorded->getDsId(), folder->getDsId());
    m_engine->handleDelete(m_fixture.path(name), recorded.get());
    m_engine->handleAdd(m_fixture.path(name), stat(name), nullptr);
    ASSERT_NO_FATAL_FAILURE(runRetries(folder->getDsId()));
    EXPECT_FALSE(m_retryManager->hasRetry(ZrFsSyncRetryManager::RetryInfo::kUpdate, folder->getDsId()));
    EXPECT_FALSE(m_fixture.exists(renamed));
    std::unique_ptr<ZrFsInfo> own;
    EXPECT_TRUE(m_fixture.db.getByDsId(folder->getDsId(), own) != 0 || own == nullptr) << "the folder keeps a record";
    const std::unique_ptr<ZrFsInfo> now = m_fixture.record(name);
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now->getDsId(), folder->getDsId());
    EXPECT_EQ(now->isFile(), c.byFile);
    std::unique_ptr<ZrDatastoreObject> old = m_fixture.volume.read(folder->getDsId());
    ASSERT_NE(old, nullptr) << "the folder is kept in the deleted items";
    ZrDsId parent;
    EXPECT_FALSE(ZrFsSyncUtil::getParentDsId(*old, parent) && parent == m_docs->getDsId());
  }
}

// The user replaces a file by a folder of its name, or by a link, just as
// its rename from another computer comes, the watcher not having handed the
// replacement on yet: the new item is not the file and stays where it is
// (moved, the folder took the file's name and record, and the two computers
// differed until the next start), and the update waits until the
// replacement has reached the engine, which settles it.
TEST_F(ZrFsSyncEngineRetryTest, ARemoteRenameOfAFileReplacedHereLeavesTheNewItemAlone) {
  struct Case {
    const char* name;
    bool byLink;
  };
  const Case cases[] = {{"by_folder", false}, {"by_link", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("Docs/") + c.name;
    const std::string renamed = name + "_renamed";
    const std::wstring leaf = zr::fromNarrow(c.name);
    m_fixture.writeFile(name, "synced");
    auto group = m_fixture.saveFile(leaf, leaf + L"_renamed", m_docs->getDsId(), L"!7_2", 5);
    m_fixture.saveRecord(name, group->getDsId(), L"!7_1");
    std::filesystem::remove(zr::toSystemPath(m_fixture.full(name)));
    if (c.byLink) {
      ASSERT_EQ(::symlink("elsewhere", zr::toSystemPath(m_fixture.full(name)).c_str()), 0);
    } else {
      m_fixture.makeDir(name);
      m_fixture.writeFile(name + "/mine.txt", "made here");
    }

    report(group->getDsId());
    EXPECT_FALSE(std::filesystem::is_symlink(zr::toSystemPath(m_fixture.full(renamed))) ||
                 std::filesystem::is_directory(zr::toSystemPath(m_fixture.full(renamed))))
        << "the new item was moved as the file";
    if (c.byLink) {
      EXPECT_TRUE(std::filesystem::is_symlink(zr::toSystemPath(m_fixture.full(name))));
    } else {
      std::ifstream in(zr::toSystemPath(m_fixture.full(name + "/mine.txt")), std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "made here");
    }
    EXPECT_TRUE(m_retryManager->hasRetry(ZrFsSyncRetryManager::RetryInfo::kUpdate, group->getDsId()));

    // The watcher hands the replacement on (a link's add is never handed
    // on); the update tried again finds the file gone.
    const std::unique_ptr<ZrFsInfo> recorded = m_fixture.record(name);
    ASSERT_NE(recorded, nullptr);
    ASSERT_EQ(recorded->getDsId(), group->getDsId());
    m_engine->handleDelete(m_fixture.path(name), recorded.get());
    if (!c.byLink) m_engine->handleAdd(m_fixture.path(name), stat(name), nullptr);
    ASSERT_NO_FATAL_FAILURE(runRetries(group->getDsId()));
    EXPECT_FALSE(m_retryManager->hasRetry(ZrFsSyncRetryManager::RetryInfo::kUpdate, group->getDsId()));
    std::unique_ptr<ZrFsInfo> own;
    EXPECT_TRUE(m_fixture.db.getByDsId(group->getDsId(), own) != 0 || own == nullptr || own->isStub())
        << "the file's record names the new item";
    const std::unique_ptr<ZrFsInfo> now = m_fixture.record(name);
    if (c.byLink) {
      EXPECT_EQ(now, nullptr);
    } else {
      ASSERT_NE(now, nullptr);
      EXPECT_NE(now->getDsId(), group->getDsId());
      EXPECT_FALSE(now->isFile());
    }
  }
}

// The user replaces a folder by a file of its name or by another folder,
// or a file by a folder, or either by a link, just as its removal from
// another computer comes, the watcher not having handed the replacement on
// yet: the new item is not the removed one and stays where it is, out of
// the recycle bin, and the removal waits until the replacement has reached
// the engine.
TEST_F(ZrFsSyncEngineRetryTest, ARemoteRemovalOfAnItemReplacedHereLeavesTheNewItemAlone) {
  const OwnTrash trash(m_fixture);
  enum class Kind { kFolderByFile, kFolderByFolder, kFolderInItsNumber, kFileByFolder, kFileByLink, kFolderByLink };
  struct Case {
    const char* name;
    Kind kind;
  };
  // The new folder in the removed one's file id is told apart by the
  // birth times alone: last, as it needs them.
  const Case cases[] = {{"folder_by_file", Kind::kFolderByFile}, {"folder_by_folder", Kind::kFolderByFolder},
                        {"file_by_folder", Kind::kFileByFolder}, {"file_by_link", Kind::kFileByLink},
                        {"folder_by_link", Kind::kFolderByLink}, {"folder_in_its_number", Kind::kFolderInItsNumber}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("Docs/") + c.name;
    const std::wstring leaf = zr::fromNarrow(c.name);
    const bool wasFolder = c.kind != Kind::kFileByFolder && c.kind != Kind::kFileByLink;
    const bool byFile = c.kind == Kind::kFolderByFile;
    const bool byLink = c.kind == Kind::kFileByLink || c.kind == Kind::kFolderByLink;
    ZrDsId id;
    if (wasFolder) {
      auto folder = m_fixture.saveFolder(leaf, leaf, m_docs->getDsId());
      id = folder->getDsId();
      m_fixture.makeDir(name);
      m_fixture.saveRecord(name, id);
      m_fixture.saveSyncedFile(name + "/a.txt", "child", leaf + L"_child", L"a.txt", id, L"!7_1");
    } else {
      id = m_fixture.saveSyncedFile(name, "synced", leaf, leaf, m_docs->getDsId(), L"!7_1")->getDsId();
    }
    if (c.kind == Kind::kFolderInItsNumber) {
      std::filesystem::remove_all(zr::toSystemPath(m_fixture.full(name)));
      m_fixture.makeDir(name);
      m_fixture.writeFile(name + "/mine.txt", "made here");
      const ZrFsInfo now = stat(name);
      if (now.getCreationTime() == 0) GTEST_SKIP() << "the file system keeps no birth times";
      std::unique_ptr<ZrFsInfo> old = m_fixture.record(name);
      ASSERT_NE(old, nullptr);
      ZrFsInfo::copyFields(now, *old, ZrFsInfo::kFieldFsId);
      old->setCreationTime(now.getCreationTime() - 60);
      ASSERT_EQ(m_fixture.db.saveFileRecord(*old), 0);
    } else if (byLink) {
      std::filesystem::remove_all(zr::toSystemPath(m_fixture.full(name)));
      ASSERT_EQ(::symlink("made-here", zr::toSystemPath(m_fixture.full(name)).c_str()), 0);
    } else {
      // Made before the item goes, so that it cannot take its file id.
      const std::string made = name + "_new";
      if (byFile) {
        m_fixture.writeFile(made, "made here");
      } else {
        m_fixture.makeDir(made);
        m_fixture.writeFile(made + "/mine.txt", "made here");
      }
      std::filesystem::remove_all(zr::toSystemPath(m_fixture.full(name)));
      std::filesystem::rename(zr::toSystemPath(m_fixture.full(made)), zr::toSystemPath(m_fixture.full(name)));
    }

    std::unique_ptr<ZrDatastoreObject> removed = m_fixture.volume.read(id);
    ASSERT_EQ(m_fixture.volume.session->removeRecord(id), 0);
    m_engine->handleRemove(std::move(removed));
    if (byLink) {
      EXPECT_TRUE(std::filesystem::is_symlink(zr::toSystemPath(m_fixture.full(name))));
    } else {
      std::ifstream in(zr::toSystemPath(m_fixture.full(byFile ? name : name + "/mine.txt")), std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "made here");
    }
    EXPECT_FALSE(trash.holds()) << "the new item went to the trash";
    EXPECT_TRUE(m_retryManager->hasRetry(ZrFsSyncRetryManager::RetryInfo::kRemove, id));

    // The watcher hands the replacement on; the removal tried again finds
    // the item gone.
    const std::unique_ptr<ZrFsInfo> recorded = m_fixture.record(name);
    ASSERT_NE(recorded, nullptr);
    ASSERT_EQ(recorded->getDsId(), id);
    m_engine->handleDelete(m_fixture.path(name), recorded.get());
    // A link's add is never handed on.
    if (!byLink) m_engine->handleAdd(m_fixture.path(name), stat(name), nullptr);
    ASSERT_NO_FATAL_FAILURE(runRetries(id));
    EXPECT_FALSE(m_retryManager->hasRetry(ZrFsSyncRetryManager::RetryInfo::kRemove, id));
    EXPECT_FALSE(trash.holds());
    const std::unique_ptr<ZrFsInfo> now = m_fixture.record(name);
    if (byLink) {
      EXPECT_EQ(now, nullptr);
      EXPECT_TRUE(std::filesystem::is_symlink(zr::toSystemPath(m_fixture.full(name))));
      continue;
    }
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now->getDsId(), id);
    EXPECT_EQ(now->isFile(), byFile);
  }
}

}  // namespace
}  // namespace zrfssyncengine_test
