// The file releaser over a real synced folder: a downloaded file put in
// place with its time and record, an existing file swapped in through the
// temporary folder, the local states that stop a release (a user's edit is
// never overwritten, also when it lands during the swap, or keeps the
// recorded size and second and is told by its exact time), the swap's own
// events taken for it until its record is saved, a change seen while the
// version is put in place looked at again once it is, the file cache's
// answers, a busy destination retried every two seconds until it is
// free (a newer version that comes meanwhile lands instead) or gone, a
// version put at a free name beside what is never synced, an edit that
// cannot be put back kept with its temporary folder, a record that cannot
// be saved failing the release, a release failing once its version is
// marked local retried in rounds (its mark, made again, saves nothing to
// ask for it again at once), the retry mark set on the record as the
// engine holds it, a file the user replaced by a folder before its record
// was saved, whose folder is never recorded as the file nor taken to the
// trash, the marks other threads save while a version is put in place,
// which its saves keep (also those that only change its flags), the
// attributes set from the group as stored then, not as handed to the
// release, and a release killed right after its swap, finished when
// resumed.

#include "download/zrfilereleaser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/zrfsdownloadtestsupport.h"
#include "download/zrfsreplacefile.h"
#include "download/zrfstemporarydirectorycreator.h"
#include "engine/zrfsengineservices.h"
#include "engine/zrfswatcherlistener.h"
#include "fsevent/zrfsevent.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfscasepolicy.h"
#include "fsutil/zrfsfileutilities.h"
#include "log/zrlog.h"
#include "stoppoint/zrstoppoint.h"
#include "stoppoint/zrstoppointmanager.h"
#include "sync/zrfssyncenginefixture.h"
#include "sync/zrfssyncutil.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrfilechanneltestsupport.h"
#include "test_support/zrthreadedsuite.h"
#include "watch/zrfseventfilter.h"
#include "watch/zrfswatchcontext.h"
#include "watch/zrfswatcher.h"

ZR_THREADED_SUITE(ZrFileReleaserTest);

namespace zrfilereleaser_test {
namespace {

using zrfsdownloadtest::DownloadRig;
using zrfsdownloadtest::RecordingProgress;
using Lines = std::vector<std::wstring>;

const ZrDsId kId(L"/zr/1/a");

int64_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_ino) : -1;
}
int64_t mtimeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

// The engine as the watcher's routing sees it: the rig's disk and records,
// and the deletes handed on.
class DeletesHandedOn : public ZrFsWatcherListener, public ZrFsEngineServices {
 public:
  explicit DeletesHandedOn(DownloadRig& rig) : m_rig(rig) {}
  void add(const ZrFsFilePath&, const ZrFsInfo&, const ZrFsInfo*) override {}
  void remove(const ZrFsFilePath& src, const ZrFsInfo*) override { removed.push_back(src.getFileName()); }
  void move(const ZrFsFilePath&, const ZrFsFilePath&, const ZrFsInfo&, const ZrFsInfo*) override {}
  void edit(const ZrFsFilePath&, const ZrFsInfo&, const ZrFsInfo*) override {}
  void attributes(const ZrFsFilePath&, const ZrFsInfo&, const ZrFsAttributeSet&, const ZrFsInfo*) override {}
  ZrFsStatus getExtendedFileInfo(const ZrFsFilePath& path, ZrFsInfo& info) override {
    return ZrFsFileUtilities::lstatFsPath(path, info, &m_rig.disks);
  }
  std::unique_ptr<ZrFsInfo> getFsInfo(const ZrFsFilePath& path) override {
    std::unique_ptr<ZrFsInfo> record;
    return m_rig.db.get(path, record) == DBS_SUCCESS ? std::move(record) : nullptr;
  }
  bool canOpenEntry(const std::wstring&) override { return true; }
  void getNestedRoots(const ZrFsFilePath&, std::vector<ZrFsFilePath>&) override {}

  Lines removed;

 private:
  DownloadRig& m_rig;
};

class ZrFileReleaserTest : public ::testing::Test {
 protected:
  // The group of a.txt at key, saved to the datastore, its version cached
  // with contents, and its download scheduled.
  std::unique_ptr<ZrFileGroup> schedule(const std::wstring& key, const std::string& contents) {
    auto group = rig->group(L"a.txt", key);
    EXPECT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(key, contents);
    EXPECT_EQ(rig->listener->scheduleDownload(*group, key, &progress, 0), ZrFsDownloadListener::kDownloadRequested);
    return group;
  }
  // The group of a.txt at !7_2 under the service's name remote, whose local
  // name must be local, cached ("hello"), downloaded and released, ends told.
  void downloadUnderRemoteName(const std::wstring& remote, const std::wstring& local, RecordingProgress& ends) {
    auto group = rig->group(L"a.txt", L"!7_2");
    group->setName(remote);
    ASSERT_TRUE(group->updateLocalName());
    ASSERT_EQ(group->getLocalName(), local);
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(L"!7_2", "hello");
    ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
    rig->deliver(*group, L"!7_2");
    ASSERT_TRUE(ends.waitFor(1));
  }
  // The download's temporary folder and the file in it.
  std::string temporaryFile(const std::string& key) { return rig->file("NimbularkTemp/zr/1/a/" + key + "/a.txt"); }
  bool isFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  // A fresh rig and watcher, a.txt on disk and in its record at !7_1, and
  // the download of !7_2 (cached, "hello") scheduled with ends told.
  void scheduleOverOldFile(RecordingProgress& ends, std::unique_ptr<ZrFileGroup>& group) {
    TearDown();
    freshRig();
    watchRoot();
    rig->write("a.txt", "old contents");
    rig->record(L"a.txt", kId, L"!7_1");
    group = rig->group(L"a.txt", L"!7_2");
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(L"!7_2", "hello");
    ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
  }
  // Delivers the version with the release held once the file is in place,
  // the synced folder renamed away meanwhile (and back after): the release
  // fails after placing the file.
  void deliverWithTheFolderAwayOncePlaced(ZrFileGroup& group, const std::wstring& key, RecordingProgress& ends) {
    ASSERT_NO_FATAL_FAILURE(deliverWithTheFolderAwayFrom(L"ZrFileReleaser_replaceAttributes_start", group, key, ends));
    EXPECT_EQ(ends.all(), Lines{L"/zr/1/a failed"});
  }
  // Delivers the version and holds its release at stop while the synced
  // folder is renamed away (and back once the release ended), so that none
  // of its later steps reaches the disk; atStop, when given, receives the
  // record as it stood at the stop.
  void deliverWithTheFolderAwayFrom(const wchar_t* stop, ZrFileGroup& group, const std::wstring& key,
                                    RecordingProgress& ends, std::unique_ptr<ZrFsInfo>* atStop = nullptr) {
    ZrStopPointManager& stops = *ZrStopPointManager::instance();
    stops.enable(stop);
    zrSetStopPointProcessing(true);
    std::thread delivery([&] { rig->deliver(group, key); });
    const bool held = stops.waitForHeldThreads(stop, 1, std::chrono::seconds(60));
    if (held && atStop != nullptr) *atStop = rig->stored(kId);
    const std::string root = rig->dir.path("vol/Sync");
    const bool away = held && ::rename(root.c_str(), (root + ".away").c_str()) == 0;
    stops.disable(stop);
    delivery.join();
    zrSetStopPointProcessing(false);
    if (away) {
      ASSERT_EQ(::rename((root + ".away").c_str(), root.c_str()), 0);
    }
    ASSERT_TRUE(held);
    ASSERT_TRUE(away);
    ASSERT_TRUE(ends.waitFor(1));
  }
  // Delivers the version and stops its release at stop as a kill would:
  // the release's later steps never reach the disk, and the record as it
  // stood at the stop is put back over what they saved. The engine then
  // starts again over the same disk and records: a new watcher, retry
  // manager and listener.
  void deliverKilledAt(const wchar_t* stop, ZrFileGroup& group, const std::wstring& key, RecordingProgress& ends) {
    std::unique_ptr<ZrFsInfo> atStop;
    ASSERT_NO_FATAL_FAILURE(deliverWithTheFolderAwayFrom(stop, group, key, ends, &atStop));
    ASSERT_NE(atStop, nullptr);
    ASSERT_EQ(rig->db.saveFileRecord(*atStop), DBS_SUCCESS);
    TearDown();
    rig->listener.reset();
    rig->retryManager = std::make_unique<ZrFsSyncRetryManager>(&rig->pool, rig->db, rig->session, rig->engine);
    rig->context.retries = rig->retryManager.get();
    rig->engine.take();
    watchRoot();
  }
  // The rig's volume taken for one that ignores case (as FAT does).
  void ignoreCase() {
    ZrFsCasePolicy::resetForTesting();
    ZrFsCasePolicy::record(rig->disks.getAlias(L"VOL-1"), true);
  }
  // The stub record of a.txt by its munged path alone, as a volume that
  // ignores case keeps it.
  void stubKnownInUpperCase() {
    ZrFsInfo stub = rig->record(L"a.txt", kId, L"");
    stub.setPath(ZrFsFilePath(rig->path(L"a.txt").getMungedKey()));
    ASSERT_EQ(rig->db.saveFileRecord(stub), DBS_SUCCESS);
  }
  // A new rig; the old one ends first (its clock override with it).
  void freshRig() {
    rig.reset();
    rig = std::make_unique<DownloadRig>();
  }
  // A listener whose replacements go through replace.
  void replaceWith(ZrFsReplaceFileFunction replace) {
    rig->listener.reset();
    rig->context.replaceFile = std::move(replace);
    rig->listener = std::make_unique<ZrFsDownloadListener>(rig->context);
  }
  // a.txt on disk and in its record at !7_1, and !7_2 ("new") delivered
  // while the device is gone (replacements answer 55 until deviceBack):
  // the new version waits in the temporary folder.
  std::unique_ptr<ZrFileGroup> deliverWhileDeviceGone() {
    replaceWith([this](const std::wstring& destination, const std::wstring& source, const std::wstring& backup) {
      return deviceGone ? 55 : zrFsReplaceFile(destination, source, backup);
    });
    rig->write("a.txt", "old");
    rig->record(L"a.txt", kId, L"!7_1");
    auto group = schedule(L"!7_2", "new");
    rig->deliver(*group, L"!7_2");
    EXPECT_TRUE(isFile(temporaryFile("!7_2")));
    return group;
  }
  // Asks again for the download that waits, with the device back.
  void continueWithDeviceBack(ZrFileGroup& group) {
    deviceGone = false;
    EXPECT_EQ(rig->listener->scheduleDownload(group, L"!7_2", nullptr, 0), ZrFsDownloadListener::kAlreadyPending);
  }

  // A watcher over the synced root whose event filter hears of the
  // releaser's changes; the listener is made again to use it.
  void watchRoot() {
    watcher = std::make_unique<ZrFsWatcher>(ZrFsWatchContext{nullptr, nullptr, nullptr, &rig->pool, &rig->disks});
    ASSERT_EQ(watcher->addSyncedFolder(rig->path(L""), {}), ZR_FS_OK);
    rig->context.watcher = watcher.get();
    replaceWith(rig->context.replaceFile);
  }
  // Whether an event of a.txt of the given kind (an edit, an add, a
  // delete) would reach the engine: nothing announced hides it.
  bool anEventOfTheFileIsSeen(uint8_t flags) {
    const std::wstring file = zr::fromSystemPath(rig->file("a.txt"));
    ZrFsEvent event(flags, flags == ZrFsEvent::kDelete ? file : L"", flags == ZrFsEvent::kDelete ? L"" : file);
    return !watcher->getVolumeEventFilter(rig->path(L"a.txt"))->match(event);
  }
  bool anEditOfTheFileIsSeen() { return anEventOfTheFileIsSeen(ZrFsEvent::kEdit | ZrFsEvent::kData); }
  // The entries still announced on the volume's event filter. The watcher
  // runs no monitor here, so only the release's withdrawals remove them.
  size_t announcedLeft() { return watcher->getVolumeEventFilter(rig->path(L"a.txt"))->size(); }
  // How many events of a.txt the watcher holds for the engine: a release
  // hands back what it leaves as an edit.
  size_t queuedEventsOfTheFile() {
    const std::wstring folderText = zr::fromSystemPath(rig->dir.path("vol/Sync"));
    return watcher->getQueuedEventPaths(rig->path(L""), folderText).count(zr::fromSystemPath(rig->file("a.txt")));
  }
  // Releases key of group over what a.txt holds now: the release ends done
  // or failed, the file holding atName.
  void releaseAndExpect(ZrFileGroup& group, const wchar_t* key, bool done, const std::string& atName) {
    RecordingProgress ends;
    ASSERT_EQ(rig->listener->scheduleDownload(group, key, &ends, 0), ZrFsDownloadListener::kDownloadRequested);
    rig->deliver(group, key);
    ASSERT_TRUE(ends.waitFor(1));
    EXPECT_EQ(ends.all(), Lines{done ? L"/zr/1/a done" : L"/zr/1/a failed"});
    EXPECT_EQ(rig->read("a.txt"), atName);
  }
  void TearDown() override {
    if (watcher == nullptr) return;
    rig->listener.reset();
    rig->context.watcher = nullptr;
    watcher.reset();
  }

  std::unique_ptr<DownloadRig> rig = std::make_unique<DownloadRig>();
  RecordingProgress progress;
  // Read by the replacements on the download pool.
  std::atomic<bool> deviceGone{true};
  std::unique_ptr<ZrFsWatcher> watcher;
};

// Nothing on disk yet: straight into place, marked at its final
// destination before the attributes, then the record of the file as it
// stands, with the version's time.
TEST_F(ZrFileReleaserTest, ANewFileGoesStraightIntoPlaceWithItsTimeAndRecord) {
  watchRoot();
  rig->record(L"a.txt", kId, L"");
  uint32_t flagsWhenMarked = 0;
  rig->engine.onMarkLocal = [&] { flagsWhenMarked = rig->stored(kId)->getRecoFlags(); };
  auto group = schedule(L"!7_2", "hello");
  EXPECT_EQ(rig->stored(kId)->getRecoFlags(), ZrFsInfo::kRefreshFromDatastore);
  rig->deliver(*group, L"!7_2");

  EXPECT_EQ(rig->read("a.txt"), "hello");
  EXPECT_EQ(mtimeOf(rig->file("a.txt")), DownloadRig::kRemoteTime);
  EXPECT_EQ(flagsWhenMarked, ZrFsInfo::kRefreshFromDatastore | ZrFsInfo::kAtFinalDestination);
  const auto record = rig->stored(kId);
  EXPECT_EQ(record->getFileKey(), L"!7_2");
  EXPECT_EQ(record->getRecoFlags(), 0u);
  EXPECT_EQ(record->getFsId(), inodeOf(rig->file("a.txt")));
  EXPECT_EQ(record->getLastWriteTime(), DownloadRig::kRemoteTime);
  EXPECT_EQ(rig->engine.take(), (Lines{L"local /zr/1/a:!7_2", L"released /zr/1/a:!7_2"}));
  ASSERT_TRUE(progress.waitFor(1));
  EXPECT_EQ(progress.all(), Lines{L"/zr/1/a done"});
  EXPECT_FALSE(rig->listener->isDownloadPending(kId));
  EXPECT_FALSE(isFile(rig->file("NimbularkTemp/zr/1/a")));
  // Nothing announced for the release is left once its record is saved:
  // an event of it still on its way finds the file as the record says.
  EXPECT_EQ(announcedLeft(), 0u);
  EXPECT_TRUE(anEditOfTheFileIsSeen());
}

// On a volume that ignores case, a new file's record knows its name only
// in upper case, and the file takes the name of the reference's group,
// which comes from the service: it is put only where a single file name in
// its folder leads.
TEST_F(ZrFileReleaserTest, ANewFileWhoseNameIsNoSingleFileNameIsRefused) {
  const std::wstring names[] = {L"../b.txt", L"..", L".", L"sub/b.txt", L"/tmp/b.txt", L""};
  int refused = 0;
  for (const std::wstring& name : names) {
    SCOPED_TRACE(zr::toSystemPath(name));
    freshRig();
    ignoreCase();
    ::mkdir(rig->file("sub").c_str(), 0700);
    stubKnownInUpperCase();
    RecordingProgress ends;
    auto group = rig->group(L"a.txt", L"!7_2");
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(L"!7_2", "hello");
    ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
    group->setName(name);
    zrtest::LogCapture capture(zrGetLogger(L"fs.download"), ZR_LOG_ERROR);
    rig->deliver(*group, L"!7_2");
    ASSERT_TRUE(ends.waitFor(1));
    EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"is not a single file name"), 1u);
    if (ends.all() == Lines{L"/zr/1/a failed"}) ++refused;
    EXPECT_FALSE(isFile(rig->dir.path("vol/b.txt")));
    EXPECT_FALSE(isFile(rig->file("sub/b.txt")));
    EXPECT_FALSE(isFile(rig->file("a.txt")));
    EXPECT_EQ(rig->stored(kId)->getFileKey(), L"");
  }
  EXPECT_EQ(refused, 6);
}

// The same, for a name that holds a character Windows forbids: the file
// takes the group's local name, where its record and the engine's
// handlers look for it, not the name as the service spells it.
TEST_F(ZrFileReleaserTest, ANewFileTakesItsLocalNameWhereItsRecordKnowsOnlyItsUpperCase) {
  ignoreCase();
  // The names as the munged path spells them: this disk does match case.
  const std::string folder = rig->dir.path("vol/SYNC");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ZrFsInfo stub = rig->record(L"Q_1.TXT", kId, L"");
  stub.setPath(ZrFsFilePath(rig->path(L"Q_1.TXT").getMungedKey()));
  ASSERT_EQ(rig->db.saveFileRecord(stub), DBS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(downloadUnderRemoteName(L"Q:1.TXT", L"Q_1.TXT", progress));

  EXPECT_EQ(progress.all(), Lines{L"/zr/1/a done"});
  EXPECT_EQ(zrtest::readFile(folder + "/Q_1.TXT"), "hello");
  EXPECT_FALSE(isFile(folder + "/Q:1.TXT"));
  const auto record = rig->stored(kId);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->getPath().getFileName(), L"Q_1.TXT");
  EXPECT_EQ(record->getFileKey(), L"!7_2");
}

// A read-only file that still matches its record is replaced in one swap:
// a new file (inode) with the new contents, no backup and no temporary
// folder left.
TEST_F(ZrFileReleaserTest, AnExistingFileIsSwappedInThroughTheTemporaryFolder) {
  watchRoot();
  rig->write("a.txt", "old contents");
  ASSERT_EQ(::chmod(rig->file("a.txt").c_str(), 0444), 0);
  rig->record(L"a.txt", kId, L"!7_1");
  const int64_t oldInode = inodeOf(rig->file("a.txt"));
  auto group = schedule(L"!7_2", "new");
  rig->deliver(*group, L"!7_2");

  EXPECT_EQ(rig->read("a.txt"), "new");
  EXPECT_NE(inodeOf(rig->file("a.txt")), oldInode);
  EXPECT_EQ(rig->stored(kId)->getFileKey(), L"!7_2");
  EXPECT_FALSE(isFile(temporaryFile("!7_2")));
  EXPECT_FALSE(isFile(temporaryFile("!7_2") + ".rpflebkup"));
  EXPECT_FALSE(isFile(rig->file("NimbularkTemp/zr/1/a/!7_2")));
  ASSERT_TRUE(progress.waitFor(1));
  EXPECT_EQ(progress.all(), Lines{L"/zr/1/a done"});
  EXPECT_EQ(rig->messages.all(), Lines{L"hide " + zr::fromSystemPath(rig->file("a.txt"))});
  // Also nothing of the temporary folder and the backup, of which the
  // watcher reports nothing: left, each would wait out its expiry.
  EXPECT_EQ(announcedLeft(), 0u);
  EXPECT_TRUE(anEditOfTheFileIsSeen());
}

// The release sets the attributes the group holds as stored when it sets
// them, not those of the copy it was handed: the user changed the file's
// attributes alone while its download waited (made it read-only, or
// writable again), which the engine saved to the group, and the newer
// version keeps that change.
TEST_F(ZrFileReleaserTest, TheAttributesSavedWhileTheDownloadWaitedAreTheOnesSet) {
  struct Case {
    const char* what;
    bool madeReadOnly;  // else made writable
  };
  const Case cases[] = {{"made read-only", true}, {"made writable", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshRig();
    rig->write("a.txt", "old contents");
    if (!c.madeReadOnly) {
      ASSERT_EQ(::chmod(rig->file("a.txt").c_str(), 0444), 0);
    }
    rig->record(L"a.txt", kId, L"!7_1");
    const uint32_t before =
        c.madeReadOnly ? ZrFsFileUtilities::kAttributeNormal : ZrFsFileUtilities::kAttributeReadOnly;
    const uint32_t after = c.madeReadOnly ? ZrFsFileUtilities::kAttributeReadOnly : ZrFsFileUtilities::kAttributeNormal;
    auto group = rig->group(L"a.txt", L"!7_2");
    group->setAttributeWord(before);
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(L"!7_2", "hello");
    RecordingProgress ends;
    ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
    // The user's change, and the engine's save of it to the group.
    ASSERT_EQ(::chmod(rig->file("a.txt").c_str(), c.madeReadOnly ? 0444 : 0644), 0);
    std::unique_ptr<ZrDatastoreObject> stored = group->clone();
    auto* changed = static_cast<ZrFileGroup*>(stored.get());
    changed->setAttributeWord(after);
    ASSERT_EQ(rig->session.saveObject(*changed), 0);

    rig->deliver(*group, L"!7_2");
    ASSERT_TRUE(ends.waitFor(1));
    EXPECT_EQ(ends.all(), Lines{L"/zr/1/a done"});
    EXPECT_EQ(rig->read("a.txt"), "hello");
    struct stat st {};
    ASSERT_EQ(::lstat(rig->file("a.txt").c_str(), &st), 0);
    EXPECT_EQ((st.st_mode & S_IWUSR) == 0, c.madeReadOnly);
    const auto record = rig->stored(kId);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getFileKey(), L"!7_2");
    EXPECT_EQ((record->getAttributes() & ZrFsFileUtilities::kAttributeReadOnly) != 0, c.madeReadOnly);
  }
}

// A swap shows at the file's path as the new file arriving and the old one
// leaving, and the time then set as an edit. Until the record names the
// new version each is taken for the release (the engine would take it for
// the user's change, the file no longer being what its record says), in
// whatever order the watcher delivers them; once the record is saved, the
// user's edit, delete or replacement of the file is seen.
TEST_F(ZrFileReleaserTest, TheSwapsOwnEventsAreTakenForItUntilItsRecordIsSaved) {
  static constexpr wchar_t kTimeSet[] = L"ZrFileReleaser_replaceAttributes_getExtendedFileInfo";
  const uint8_t add = ZrFsEvent::kAdd;
  const uint8_t remove = ZrFsEvent::kDelete;
  const uint8_t edit = ZrFsEvent::kEdit | ZrFsEvent::kData;
  const std::vector<std::vector<uint8_t>> orders = {{add, remove, edit}, {edit, remove, add}, {remove, edit, add}};
  for (const std::vector<uint8_t>& order : orders) {
    RecordingProgress ends;
    std::unique_ptr<ZrFileGroup> group;
    ASSERT_NO_FATAL_FAILURE(scheduleOverOldFile(ends, group));
    ZrStopPointManager& stops = *ZrStopPointManager::instance();
    stops.enable(kTimeSet);
    zrSetStopPointProcessing(true);
    std::thread delivery([&] { rig->deliver(*group, L"!7_2"); });
    const bool held = stops.waitForHeldThreads(kTimeSet, 1, std::chrono::seconds(60));
    std::vector<bool> seen;
    for (uint8_t flags : order) seen.push_back(anEventOfTheFileIsSeen(flags));
    stops.disable(kTimeSet);
    delivery.join();
    zrSetStopPointProcessing(false);
    ASSERT_TRUE(held);
    EXPECT_EQ(seen, std::vector<bool>(order.size(), false)) << int(order.front());
    EXPECT_EQ(rig->read("a.txt"), "hello");
    EXPECT_EQ(rig->stored(kId)->getFileKey(), L"!7_2");
    ASSERT_TRUE(ends.waitFor(1));
    EXPECT_EQ(ends.all(), Lines{L"/zr/1/a done"});
    EXPECT_TRUE(anEventOfTheFileIsSeen(remove));
    EXPECT_TRUE(anEventOfTheFileIsSeen(add));
    EXPECT_TRUE(anEditOfTheFileIsSeen());
  }
}

// A release that stops after its swap (the folder renamed away meanwhile)
// leaves the record at its old version, but naming the file swapped in:
// a late delete of the name (an earlier swap's old file leaving, queued
// before this release announced its own) then finds the recorded file in
// place and is not handed on as the user's.
TEST_F(ZrFileReleaserTest, AReleaseStoppedAfterItsSwapLeavesTheRecordNamingTheFileInPlace) {
  RecordingProgress ends;
  std::unique_ptr<ZrFileGroup> group;
  ASSERT_NO_FATAL_FAILURE(scheduleOverOldFile(ends, group));
  const int64_t oldInode = inodeOf(rig->file("a.txt"));
  ASSERT_NO_FATAL_FAILURE(deliverWithTheFolderAwayOncePlaced(*group, L"!7_2", ends));

  EXPECT_EQ(rig->read("a.txt"), "hello");
  const int64_t placedInode = inodeOf(rig->file("a.txt"));
  EXPECT_NE(placedInode, oldInode);
  const auto record = rig->stored(kId);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->getFileKey(), L"!7_1");
  EXPECT_NE(record->getRecoFlags() & ZrFsInfo::kAtFinalDestination, 0u);
  EXPECT_EQ(record->getFsId(), placedInode);
  DeletesHandedOn engine(*rig);
  const ZrFsWatchContext context{&engine, &engine, nullptr, &rig->pool, &rig->disks};
  ZrFsWatcher::handleFsEvent(ZrFsEvent(ZrFsEvent::kDelete, zr::fromSystemPath(rig->file("a.txt")), L""), context);
  EXPECT_EQ(engine.removed, Lines{});
}

// The engine's question about a change it sees: only while a releaser puts
// the version in place is the download past cancelling; a change seen then
// is handed back to the engine as an edit once the download has ended, to
// be compared with the record the release saved. Unasked, nothing is.
TEST_F(ZrFileReleaserTest, AChangeSeenWhileTheVersionIsPutInPlaceIsLookedAtAgainOnceItIs) {
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked during the release" : "not asked");
    RecordingProgress ends;
    std::unique_ptr<ZrFileGroup> group;
    ASSERT_NO_FATAL_FAILURE(scheduleOverOldFile(ends, group));
    EXPECT_FALSE(rig->listener->recheckOncePlaced(kId)) << "before its bytes came";
    std::atomic<bool> placing{false};
    if (asked) rig->engine.onMarkLocal = [&] { placing = rig->listener->recheckOncePlaced(kId); };
    rig->deliver(*group, L"!7_2");
    ASSERT_TRUE(ends.waitFor(1));
    EXPECT_EQ(ends.all(), Lines{L"/zr/1/a done"});
    EXPECT_EQ(placing.load(), asked);
    EXPECT_FALSE(rig->listener->recheckOncePlaced(kId)) << "once it has ended";
    EXPECT_EQ(queuedEventsOfTheFile(), asked ? 1u : 0u);
  }
}

// A change of the file seen while its download still waits for its bytes
// (no release running: a release that stopped before saving the record is
// resumed by it) is handed back once the download ends, however it ends:
// through its release, cancelled with no release at all, or replaced by
// the download of a newer version that is then cancelled.
TEST_F(ZrFileReleaserTest, AChangeSeenWhileTheDownloadWaitsForItsBytesIsLookedAtAgainOnceItEnds) {
  enum class End { kReleased, kCancelled, kReplacedThenCancelled };
  for (const End end : {End::kReleased, End::kCancelled, End::kReplacedThenCancelled}) {
    SCOPED_TRACE(static_cast<int>(end));
    RecordingProgress ends;
    std::unique_ptr<ZrFileGroup> group;
    ASSERT_NO_FATAL_FAILURE(scheduleOverOldFile(ends, group));
    EXPECT_FALSE(rig->listener->recheckOncePlaced(kId));
    EXPECT_TRUE(rig->listener->recheckOnceEnded(kId));
    EXPECT_EQ(queuedEventsOfTheFile(), 0u);
    if (end == End::kReleased) {
      rig->deliver(*group, L"!7_2");
      ASSERT_TRUE(ends.waitFor(1));
      EXPECT_EQ(ends.all(), Lines{L"/zr/1/a done"});
    } else {
      if (end == End::kReplacedThenCancelled) {
        auto newer = rig->group(L"a.txt", L"!7_3");
        ASSERT_EQ(rig->session.saveObject(*newer), 0);
        ASSERT_EQ(rig->listener->scheduleDownload(*newer, L"!7_3", nullptr, 0),
                  ZrFsDownloadListener::kDownloadRequested);
        EXPECT_EQ(queuedEventsOfTheFile(), 0u);
      }
      rig->listener->cancelDownload(kId, false);
    }
    EXPECT_FALSE(rig->listener->isDownloadPending(kId));
    EXPECT_FALSE(rig->listener->recheckOnceEnded(kId)) << "once it has ended";
    EXPECT_EQ(queuedEventsOfTheFile(), 1u);
  }
}

// A version this computer made whose bytes have not reached the service.
void addWaitingVersion(ZrFileGroup& group, const std::wstring& key, const wchar_t* cacheName) {
  ZrFileInfo local;
  local.setHaveLocalCopy(true);
  local.setPresentOnServer(false);
  local.setTotalSize(4);
  local.setCacheName(cacheName);
  group.addGlobalFile(local, key);
}

// What stops a release: each ends the download as failed and leaves the
// local file as it is.
TEST_F(ZrFileReleaserTest, LocalStatesThatStopAReleaseLeaveTheFileAndReportFailure) {
  struct Case {
    const char* what;
    std::wstring recordKey;
    std::wstring key;
    bool editAfterRecord;
    // A version with a local copy not yet on the service: its key (none
    // when empty) and its cache.
    std::wstring waitingKey;
    const wchar_t* waitingCache;
    const wchar_t* line;
    size_t retries;
    uint32_t recordFlags = 0;
    // The record is the download's stub, not the file's.
    bool stub = false;
  };
  const wchar_t* const inFile = ZrFileInfo::kCacheNone;
  const std::vector<Case> cases = {
      {"a local edit not yet handled", L"!7_1", L"!7_2", true, L"", inFile, L"conflict on /zr/1/a based off !7_1", 0},
      {"an older version than the record's", L"!7_5", L"!7_3", false, L"", inFile, L"older than !7_5 in fsdb", 0},
      {"the file's own version waiting for upload", L"!8_1", L"!8_2", false, L"!8_1", inFile,
       L"waiting for upload to complete", 1},
      {"a cached version waiting for upload", L"!7_1", L"!7_2", false, L"!8_1", L"small_file",
       L"waiting for upload to complete", 1},
      // The record already holds the file's next version, whose group is
      // not saved yet: the file still holds bytes not on the service.
      {"the file's next version not yet in the group", L"!8_2", L"!7_2", false, L"!8_1", inFile,
       L"waiting for upload to complete", 1},
      // The upload queue marked the record; the group has no version of it
      // yet.
      {"the record's version waiting in the upload queue", L"!8_1", L"!7_2", false, L"", inFile,
       L"waiting for upload to complete", 1, ZrFsInfo::kUploadPending},
      // An earlier release put its version's file in place and stopped
      // before it saved the record: the file is that version, not this one,
      // and the retried update records it first.
      {"the stub's own version in place without its record", L"!7_1", L"!7_2", false, L"", inFile,
       L"is in place without its record", 1, ZrFsInfo::kAtFinalDestination, true},
  };
  for (const Case& c : cases) {
    freshRig();
    RecordingProgress ends;
    rig->write("a.txt", "mine");
    ZrFsInfo record = rig->record(L"a.txt", kId, c.recordKey);
    if (c.recordFlags != 0 || c.stub) {
      if (c.stub) record.setFsId(ZrFsInfo::kStubFsId);
      record.setRecoFlags(record.getRecoFlags() | c.recordFlags);
      ASSERT_EQ(rig->db.saveFileRecord(record), DBS_SUCCESS) << c.what;
    }
    if (c.editAfterRecord) rig->write("a.txt", "mine, edited");
    const std::string before = rig->read("a.txt");
    auto group = rig->group(L"a.txt", c.key);
    if (!c.waitingKey.empty()) addWaitingVersion(*group, c.waitingKey, c.waitingCache);
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(c.key, "theirs");
    zrtest::LogCapture capture(zrGetLogger(L"fs.download"), ZR_LOG_INFO);
    ASSERT_EQ(rig->listener->scheduleDownload(*group, c.key, &ends, 0), ZrFsDownloadListener::kDownloadRequested)
        << c.what;
    rig->deliver(*group, c.key);
    EXPECT_EQ(rig->read("a.txt"), before) << c.what;
    EXPECT_TRUE(rig->cache.released.empty()) << c.what;
    EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), c.line), 1u) << c.what;
    ASSERT_TRUE(ends.waitFor(1)) << c.what;
    EXPECT_EQ(ends.all(), Lines{L"/zr/1/a failed"}) << c.what;
    EXPECT_EQ(rig->retries().retryCount(), c.retries) << c.what;
    EXPECT_EQ((rig->stored(kId)->getRecoFlags() & ZrFsInfo::kRetryUpdate) != 0, c.retries != 0) << c.what;
  }
}

// A file deleted while the engine was stopped, whose newer version comes
// down at the next start before the start-up pass has looked at the disk:
// the release waits for the deletion to be taken in, and its mark for the
// retry leaves the record to that pass, which finds the file gone.
TEST_F(ZrFileReleaserTest, AFileDeletedWhileTheEngineWasStoppedIsLeftToTheStartUpPass) {
  rig->write("a.txt", "mine");
  rig->record(L"a.txt", kId, L"!7_1");
  ASSERT_EQ(::unlink(rig->file("a.txt").c_str()), 0);
  rig->chid = 2;
  ASSERT_EQ(rig->unreconciled(), Lines{L"a.txt"});
  zrtest::LogCapture capture(zrGetLogger(L"fs.download"), ZR_LOG_INFO);
  std::unique_ptr<ZrFileGroup> group = schedule(L"!7_2", "theirs");
  rig->deliver(*group, L"!7_2");
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"Original file moved/deleted but not processed yet"), 1u);
  EXPECT_FALSE(rig->exists("a.txt"));
  EXPECT_EQ(rig->retries().retryCount(), 1u);
  ASSERT_NE(rig->stored(kId), nullptr);
  EXPECT_NE(rig->stored(kId)->getRecoFlags() & ZrFsInfo::kRetryUpdate, 0u);
  EXPECT_EQ(rig->unreconciled(), Lines{L"a.txt"});
}

// A record of a file marked as put in place by a release that stopped
// before saving it (an older version's, cut short), the file then edited
// here: a release of a newer version takes the file in place for itself
// only when it holds that version. Another size, or other contents by the
// version's hash, is a file over which the version is released as over any
// file: the user's edit differs from the record, stays, and goes up as an
// edit of the recorded version, never recorded as the newer one (which
// would send it up over that version, losing it).
TEST_F(ZrFileReleaserTest, AFileMarkedInPlaceIsTakenForTheVersionOnlyWhenItHoldsIt) {
  struct Case {
    const char* what;
    const char* atName;
    bool done;
  };
  const Case cases[] = {
      {"an edit of another size", "the user's edit of it", false},
      {"an edit of the version's size", "HELLO", false},
      {"the version itself", "hello", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshRig();
    watchRoot();
    rig->write("a.txt", "old contents");
    ZrFsInfo marked = rig->record(L"a.txt", kId, L"!7_1");
    marked.setRecoFlags(ZrFsInfo::kAtFinalDestination);
    ASSERT_EQ(rig->db.saveFileRecord(marked), DBS_SUCCESS);
    rig->write("a.txt", c.atName);
    auto group = rig->group(L"a.txt", L"!7_3");
    group->getGlobalMap()[L"!7_3"].setFileHash(zrtest::merkleOf("hello"));
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(L"!7_3", "hello");
    ASSERT_NO_FATAL_FAILURE(releaseAndExpect(*group, L"!7_3", c.done, c.atName));
    const auto record = rig->stored(kId);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getFileKey(), c.done ? L"!7_3" : L"!7_1");
    EXPECT_EQ(queuedEventsOfTheFile(), c.done ? 0u : 1u);
    TearDown();
  }
}

// A release that stopped once its file was in place (the stub marked "at
// final destination"), the file then gone with no event taken in: a look
// leaves the version unmarked (that save would ask for the download again
// at once) and waits through retries for the move or delete on its way,
// whatever asks (the echo of an earlier save, a retry round due anyway);
// once the file has been gone a while, the version is put in place anew,
// whichever version the stopped release had placed.
TEST_F(ZrFileReleaserTest, AFilePutInPlaceThenGoneUnseenIsPutInPlaceAnewAWhileLater) {
  constexpr uint32_t kMarks = ZrFsInfo::kAtFinalDestination | ZrFsInfo::kRetryUpdate;
  struct Case {
    const char* what;
    const wchar_t* placedKey;
  };
  for (const Case& c : {Case{"this version placed", L"!7_2"}, Case{"an older version placed", L"!7_1"}}) {
    SCOPED_TRACE(c.what);
    freshRig();
    ZrFsInfo stub = rig->record(L"a.txt", kId, c.placedKey);
    stub.setRecoFlags(ZrFsInfo::kAtFinalDestination);
    ASSERT_EQ(rig->db.saveFileRecord(stub), DBS_SUCCESS);
    auto group = rig->group(L"a.txt", L"!7_2");
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(L"!7_2", "hello");
    RecordingProgress ends;
    const auto look = [&] {
      ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
      rig->deliver(*group, L"!7_2");
    };
    // Looks at once, and at each retry round until the wait is over.
    Lines failures;
    for (auto waited = std::chrono::seconds(0); waited < ZrFsDownloadListener::kPlacedFileGoneWait;
         waited += ZrFsSyncRetryManager::kRetryDelay) {
      if (waited.count() != 0) {
        rig->runRetries();
        EXPECT_EQ(rig->engine.take(), Lines{L"update /zr/1/a"});
      }
      for (int i = 0; i < 2; ++i) {
        look();
        failures.push_back(L"/zr/1/a failed");
        ASSERT_TRUE(ends.waitFor(failures.size()));
      }
      EXPECT_EQ(ends.all(), failures);
      EXPECT_EQ(rig->engine.take(), Lines{});
      EXPECT_FALSE(rig->exists("a.txt"));
      EXPECT_EQ(rig->retries().retryCount(), 1u);
      ASSERT_NE(rig->stored(kId), nullptr);
      EXPECT_EQ(rig->stored(kId)->getRecoFlags() & kMarks, kMarks);
    }

    rig->runRetries();
    look();
    ASSERT_TRUE(ends.waitFor(failures.size() + 1));
    EXPECT_EQ(ends.all().back(), L"/zr/1/a done");
    EXPECT_EQ(rig->read("a.txt"), "hello");
    const auto record = rig->stored(kId);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getFileKey(), L"!7_2");
    EXPECT_EQ(record->getRecoFlags(), 0u);
    EXPECT_EQ(record->getFsId(), inodeOf(rig->file("a.txt")));
    EXPECT_EQ(rig->retries().retryCount(), 0u);
  }
}

// A version kept in the synced file that the file has since moved on from
// (edited again before its bytes went up; the later version is on the
// service) can never be uploaded: the download does not wait for it.
TEST_F(ZrFileReleaserTest, AnOlderVersionTheFileMovedOnFromIsNotWaitedFor) {
  rig->write("a.txt", "mine");
  rig->record(L"a.txt", kId, L"!8_2");
  auto group = rig->group(L"a.txt", L"!7_2");
  addWaitingVersion(*group, L"!8_1", ZrFileInfo::kCacheNone);
  ZrFileInfo uploaded;
  uploaded.setHaveLocalCopy(true);
  uploaded.setPresentOnServer(true);
  uploaded.setTotalSize(4);
  group->addGlobalFile(uploaded, L"!8_2");
  ASSERT_EQ(rig->session.saveObject(*group), 0);
  rig->cache.cache(L"!7_2", "theirs");
  RecordingProgress ends;
  ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
  rig->deliver(*group, L"!7_2");
  EXPECT_EQ(rig->read("a.txt"), "theirs");
  ASSERT_TRUE(ends.waitFor(1));
  EXPECT_EQ(ends.all(), Lines{L"/zr/1/a done"});
  EXPECT_EQ(rig->retries().retryCount(), 0u);
}

// A user's write that reaches the file once it is in place, before its
// time is set (another size, or the same size: written in place or saved
// over it by rename while the version is marked local or just before the
// time is set), after (another time), or after the file was
// read back for its record (its event then taken for the release's, the
// announced changes not yet withdrawn), is never taken for the downloaded
// version: the file keeps the edit and its own time, and the record keeps
// the version as released, so the engine finds the file changed and
// uploads it.
TEST_F(ZrFileReleaserTest, AnEditAfterTheFileIsInPlaceIsNotTakenForTheVersion) {
  static constexpr wchar_t kTimeSet[] = L"ZrFileReleaser_replaceAttributes_getExtendedFileInfo";
  static constexpr wchar_t kSettingTheTime[] = L"ZrFileReleaser_replaceAttributes_setLastModified";
  enum class When { kBeforeTheTime, kJustBeforeTheTime, kAfterTheTime, kAfterTheReadBack };
  struct Case {
    const char* what;
    bool existing;  // a file is there already (the swap) or not
    When when;
    std::string edit;
    bool savedByRename = false;  // the edit written beside and renamed over the file, as editors save
  };
  const std::vector<Case> cases = {
      {"a new file, edited before its time is set", false, When::kBeforeTheTime, "the user's longer edit"},
      {"a swapped file, edited before its time is set", true, When::kBeforeTheTime, "the user's longer edit"},
      {"a new file, rewritten to the same size before its time is set", false, When::kBeforeTheTime, "HELLO"},
      {"a swapped file, rewritten to the same size before its time is set", true, When::kBeforeTheTime, "HELLO"},
      {"a new file, rewritten to the same size just before its time is set", false, When::kJustBeforeTheTime, "HELLO"},
      {"a swapped file, rewritten to the same size just before its time is set", true, When::kJustBeforeTheTime,
       "HELLO"},
      {"a new file, saved over by rename just before its time is set", false, When::kJustBeforeTheTime, "HELLO", true},
      {"a new file, rewritten to the same size after its time is set", false, When::kAfterTheTime, "HELLO"},
      {"a new file, rewritten to the same size after it is read back", false, When::kAfterTheReadBack, "HELLO"},
      {"a swapped file, edited after it is read back", true, When::kAfterTheReadBack, "the user's longer edit"},
  };
  for (const Case& c : cases) {
    TearDown();
    rig.reset();
    rig = std::make_unique<DownloadRig>(DownloadRig::Store::kFailable);
    watchRoot();
    RecordingProgress ends;
    if (c.existing) rig->write("a.txt", "old");
    rig->record(L"a.txt", kId, c.existing ? L"!7_1" : L"");
    auto group = rig->group(L"a.txt", L"!7_2");
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(L"!7_2", "hello");
    ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
    zrtest::LogCapture capture(zrGetLogger(L"fs.download"), ZR_LOG_INFO);
    if (c.when == When::kAfterTheTime || c.when == When::kJustBeforeTheTime) {
      const wchar_t* const stop = c.when == When::kAfterTheTime ? kTimeSet : kSettingTheTime;
      ZrStopPointManager& stops = *ZrStopPointManager::instance();
      stops.enable(stop);
      zrSetStopPointProcessing(true);
      std::thread delivery([&] { rig->deliver(*group, L"!7_2"); });
      const bool held = stops.waitForHeldThreads(stop, 1, std::chrono::seconds(60));
      const bool timeWasSet = mtimeOf(rig->file("a.txt")) == DownloadRig::kRemoteTime;
      if (c.savedByRename) {
        rig->write("a.txt.new", c.edit);
        EXPECT_EQ(::rename(rig->file("a.txt.new").c_str(), rig->file("a.txt").c_str()), 0) << c.what;
      } else {
        rig->write("a.txt", c.edit);
      }
      stops.disable(stop);
      delivery.join();
      zrSetStopPointProcessing(false);
      ASSERT_TRUE(held) << c.what;
      EXPECT_EQ(timeWasSet, c.when == When::kAfterTheTime) << c.what;
    } else if (c.when == When::kAfterTheReadBack) {
      // The first save once the time is set is the record's, read back:
      // the edit lands then, and the watcher hands on its event while the
      // release is still expected.
      struct Seen {
        std::atomic<bool> edited{false};
        std::atomic<bool> editEvent{true};
      };
      auto seen = std::make_shared<Seen>();
      rig->store->beforeSave = [this, seen, edit = c.edit] {
        if (seen->edited || mtimeOf(rig->file("a.txt")) != DownloadRig::kRemoteTime) return;
        seen->edited = true;
        rig->write("a.txt", edit);
        seen->editEvent = anEditOfTheFileIsSeen();
      };
      rig->deliver(*group, L"!7_2");
      ASSERT_TRUE(seen->edited) << c.what;
      EXPECT_FALSE(seen->editEvent) << c.what;
    } else {
      rig->engine.onMarkLocal = [&] { rig->write("a.txt", c.edit); };
      rig->deliver(*group, L"!7_2");
      EXPECT_NE(mtimeOf(rig->file("a.txt")), DownloadRig::kRemoteTime) << c.what;
    }
    EXPECT_EQ(rig->read("a.txt"), c.edit) << c.what;
    EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"arrived after the release of !7_2; kept it"), 1u)
        << c.what;
    const auto record = rig->stored(kId);
    ASSERT_NE(record, nullptr) << c.what;
    EXPECT_EQ(record->getFileKey(), L"!7_2") << c.what;
    EXPECT_EQ(record->getFileSize(), 5) << c.what;
    EXPECT_EQ(record->getLastWriteTime(), DownloadRig::kRemoteTime) << c.what;
    EXPECT_EQ(record->getFsId(), inodeOf(rig->file("a.txt"))) << c.what;
    // What the engine compares: the file differs from its record.
    ZrFsInfo onDisk;
    ASSERT_EQ(ZrFsFileUtilities::lstatFsPath(rig->path(L"a.txt"), onDisk, &rig->disks), ZR_FS_OK) << c.what;
    EXPECT_TRUE(onDisk.getFileSize() != record->getFileSize() ||
                onDisk.getLastWriteTime() != record->getLastWriteTime())
        << c.what;
    EXPECT_TRUE(anEditOfTheFileIsSeen()) << c.what;
    // The edit's own event may have come while the release was expected
    // and been dropped: the releaser hands the engine an edit of its own.
    EXPECT_EQ(queuedEventsOfTheFile(), 1u) << c.what;
    ASSERT_TRUE(ends.waitFor(1)) << c.what;
  }
}

// A release resumed for a file already in place (its stub marked so: the
// release that put it there stopped before it saved the record) has no
// look at the file as it landed. A user's rewrite of the same size made
// before the resume keeps its contents and its own time, and the record
// keeps the version as released, so the engine uploads the edit; the
// version's own contents take its time and record. A version with no hash
// cannot show the file to be it: the file is kept as an edit either way.
TEST_F(ZrFileReleaserTest, AReleaseResumedInPlaceTakesOnlyTheVersionsContentsForIt) {
  struct Case {
    const char* what;
    std::string onDisk;
    bool hashed;
    bool edited;
  };
  const Case cases[] = {
      {"the version as it was put in place", "hello", true, false},
      {"rewritten to the same size before the resume", "HELLO", true, true},
      {"no hash, rewritten to the same size before the resume", "HELLO", false, true},
      {"no hash, the version as it was put in place", "hello", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    freshRig();
    watchRoot();
    ZrFsInfo stub = rig->record(L"a.txt", kId, L"!7_2");
    stub.setRecoFlags(ZrFsInfo::kAtFinalDestination);
    ASSERT_EQ(rig->db.saveFileRecord(stub), DBS_SUCCESS);
    rig->write("a.txt", c.onDisk);
    auto group = rig->group(L"a.txt", L"!7_2");
    if (c.hashed) group->getGlobalMap()[L"!7_2"].setFileHash(zrtest::merkleOf("hello"));
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(L"!7_2", "hello");
    zrtest::LogCapture capture(zrGetLogger(L"fs.download"), ZR_LOG_INFO);
    ASSERT_NO_FATAL_FAILURE(releaseAndExpect(*group, L"!7_2", true, c.onDisk));
    EXPECT_EQ(mtimeOf(rig->file("a.txt")) == DownloadRig::kRemoteTime, !c.edited);
    EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"arrived after the release of !7_2; kept it"),
              c.edited ? 1u : 0u);
    const auto record = rig->stored(kId);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getFileKey(), L"!7_2");
    EXPECT_EQ(record->getRecoFlags(), 0u);
    EXPECT_EQ(record->getFsId(), inodeOf(rig->file("a.txt")));
    EXPECT_EQ(record->getFileSize(), 5);
    EXPECT_EQ(record->getLastWriteTime(), DownloadRig::kRemoteTime);
    // What the engine compares: only the edit differs from its record, and
    // is handed to it.
    ZrFsInfo onDisk;
    ASSERT_EQ(ZrFsFileUtilities::lstatFsPath(rig->path(L"a.txt"), onDisk, &rig->disks), ZR_FS_OK);
    EXPECT_EQ(onDisk.getLastWriteTime() != record->getLastWriteTime(), c.edited);
    EXPECT_EQ(queuedEventsOfTheFile(), c.edited ? 1u : 0u);
  }
}

// The file cache's answers: another reference (9) and a retry on a mounted
// volume (11) end the download with an update retry; a volume gone keeps
// it pending.
TEST_F(ZrFileReleaserTest, TheCachesAnswersAndAnUnmountedVolume) {
  for (int status : {9, 11}) {
    freshRig();
    RecordingProgress ends;
    rig->record(L"a.txt", kId, L"");
    auto group = rig->group(L"a.txt", L"!7_2");
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.releaseStatuses = {status};
    ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
    rig->deliver(*group, L"!7_2");
    ASSERT_TRUE(ends.waitFor(1)) << status;
    EXPECT_EQ(ends.all(), Lines{L"/zr/1/a failed"}) << status;
    EXPECT_EQ(rig->retries().retryCount(), 1u) << status;
    EXPECT_FALSE(rig->exists("a.txt")) << status;
  }

  freshRig();
  RecordingProgress ends;
  rig->record(L"a.txt", kId, L"");
  auto group = rig->group(L"a.txt", L"!7_2");
  ASSERT_EQ(rig->session.saveObject(*group), 0);
  rig->cache.cache(L"!7_2", "x");
  ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
  rig->disks.onUnmount(zr::fromSystemPath(rig->dir.path("vol")));
  rig->deliver(*group, L"!7_2");
  EXPECT_TRUE(rig->listener->isDownloadPending(kId));
  EXPECT_TRUE(ends.all().empty());
  EXPECT_TRUE(rig->cache.released.empty());
}

// An edit that reaches the old file between the check and the swap is put
// back in place; the download is dropped.
// Also when the swap could not move the old file on to the backup name and
// left it at the replacement's.
TEST_F(ZrFileReleaserTest, AnEditThatLandsDuringTheSwapIsPutBack) {
  for (const bool movedToBackup : {true, false}) {
    SCOPED_TRACE(movedToBackup ? "the old file under the backup name" : "the old file left at the replacement's name");
    TearDown();
    freshRig();
    RecordingProgress ends;
    std::atomic<int> calls{0};
    replaceWith([&](const std::wstring& destination, const std::wstring& source, const std::wstring& backup) {
      if (calls++ == 0) {
        std::ofstream(zr::toSystemPath(destination), std::ios::app) << " and the user's edit";
        if (!movedToBackup) {
          return ::renameat2(AT_FDCWD, zr::toSystemPath(source).c_str(), AT_FDCWD,
                             zr::toSystemPath(destination).c_str(), RENAME_EXCHANGE) == 0
                     ? 0
                     : 5;
        }
      }
      return zrFsReplaceFile(destination, source, backup);
    });
    watchRoot();
    rig->write("a.txt", "old");
    rig->record(L"a.txt", kId, L"!7_1");
    auto group = rig->group(L"a.txt", L"!7_2");
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(L"!7_2", "new");
    ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
    zrtest::LogCapture capture(zrGetLogger(L"fs.download"), ZR_LOG_INFO);
    rig->deliver(*group, L"!7_2");
    EXPECT_EQ(rig->read("a.txt"), "old and the user's edit");
    EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"arrived during the replacement; kept it"), 1u);
    EXPECT_EQ(announcedLeft(), 0u);
    EXPECT_TRUE(anEditOfTheFileIsSeen());
    ASSERT_TRUE(ends.waitFor(1));
    EXPECT_EQ(ends.all(), Lines{L"/zr/1/a failed"});
    EXPECT_FALSE(isFile(temporaryFile("!7_2")));
  }
}

// The record keeps whole seconds, and an editor saving in place within the
// recorded second leaves its size and second as they were: the exact time
// of the recorded file tells it apart, as the engine kept it (of its
// upload, or of the file an earlier release put in place) or as the
// release saw it at its first look (a rewrite during the swap). Such a
// file is kept and the version dropped. With no exact time known before
// the release, the rewrite looks like the recorded file and is replaced.
TEST_F(ZrFileReleaserTest, ARewriteOfTheSameSizeWithinTheRecordedSecondIsKept) {
  enum class Recorded { kUploaded, kPlacedByRelease };
  enum class Rewrite { kNone, kBeforeRelease, kDuringSwap };
  struct Case {
    const char* what;
    Recorded recorded;
    // The time of an upload the engine kept, in nanoseconds (0: none); for
    // a file an earlier release put in place, one kept before that release.
    int64_t keptTime;
    Rewrite rewrite;
    // The line of the file kept; none when the version goes in.
    const wchar_t* keptLine;
  };
  constexpr int64_t kSecond = DownloadRig::kRemoteTime;
  constexpr long kUploadNanos = 250000000;
  constexpr long kRewriteNanos = 750000000;
  constexpr int64_t kUploaded = kSecond * 1000000000 + kUploadNanos;
  constexpr int64_t kSecondBefore = kUploaded - 1000000000;
  const wchar_t* const conflict = L"conflict on /zr/1/a based off !7_1";
  const std::vector<Case> cases = {
      {"rewritten after its upload", Recorded::kUploaded, kUploaded, Rewrite::kBeforeRelease, conflict},
      {"rewritten after its upload, its time not kept: taken for the recorded file", Recorded::kUploaded, 0,
       Rewrite::kBeforeRelease, nullptr},
      {"untouched since its upload", Recorded::kUploaded, kUploaded, Rewrite::kNone, nullptr},
      // A time of another second is of an older state of the file than the
      // record's (one recorded since without an upload).
      {"untouched, the engine's time a second older than the record's", Recorded::kUploaded, kSecondBefore,
       Rewrite::kNone, nullptr},
      {"rewritten during the swap, its time not kept", Recorded::kUploaded, 0, Rewrite::kDuringSwap,
       L"arrived during the replacement; kept it"},
      {"rewritten after an earlier release put it in place", Recorded::kPlacedByRelease, 0, Rewrite::kBeforeRelease,
       conflict},
      {"untouched since an earlier release, after an upload within its second", Recorded::kPlacedByRelease, kUploaded,
       Rewrite::kNone, nullptr},
  };
  const auto setModified = [](const std::string& path, long nanos) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {kSecond, nanos}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
  };
  // The user's save in place: the same size as the recorded file.
  const auto rewrite = [&](const std::string& path) {
    std::ofstream(path) << "mine!";
    return setModified(path, kRewriteNanos);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshRig();
    std::atomic<bool> rewriteFailed{false};
    if (c.rewrite == Rewrite::kDuringSwap) {
      replaceWith([&, calls = std::make_shared<std::atomic<int>>(0)](
                      const std::wstring& destination, const std::wstring& source, const std::wstring& backup) {
        if ((*calls)++ == 0 && !rewrite(zr::toSystemPath(destination))) rewriteFailed = true;
        return zrFsReplaceFile(destination, source, backup);
      });
    }
    if (c.keptTime != 0) rig->engine.setSyncedWriteTime(kId, c.keptTime);
    if (c.recorded == Recorded::kUploaded) {
      rig->write("a.txt", "first");
      ASSERT_TRUE(setModified(rig->file("a.txt"), kUploadNanos));
      rig->record(L"a.txt", kId, L"!7_1");
    } else {
      rig->record(L"a.txt", kId, L"");
      auto first = rig->group(L"a.txt", L"!7_1");
      ASSERT_EQ(rig->session.saveObject(*first), 0);
      rig->cache.cache(L"!7_1", "first");
      RecordingProgress placed;
      ASSERT_EQ(rig->listener->scheduleDownload(*first, L"!7_1", &placed, 0), ZrFsDownloadListener::kDownloadRequested);
      rig->deliver(*first, L"!7_1");
      ASSERT_TRUE(placed.waitFor(1));
      ASSERT_EQ(placed.all(), Lines{L"/zr/1/a done"});
      ASSERT_EQ(mtimeOf(rig->file("a.txt")), kSecond);
    }
    if (c.rewrite == Rewrite::kBeforeRelease) {
      ASSERT_TRUE(rewrite(rig->file("a.txt")));
    }
    auto group = rig->group(L"a.txt", L"!7_2");
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(L"!7_2", "newer");
    RecordingProgress ends;
    ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
    zrtest::LogCapture capture(zrGetLogger(L"fs.download"), ZR_LOG_INFO);
    rig->deliver(*group, L"!7_2");
    ASSERT_TRUE(ends.waitFor(1));
    EXPECT_FALSE(rewriteFailed);
    if (c.keptLine != nullptr) {
      EXPECT_EQ(rig->read("a.txt"), "mine!");
      EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), c.keptLine), 1u);
      EXPECT_EQ(ends.all(), Lines{L"/zr/1/a failed"});
      EXPECT_EQ(rig->stored(kId)->getFileKey(), L"!7_1");
    } else {
      EXPECT_EQ(rig->read("a.txt"), "newer");
      EXPECT_EQ(ends.all(), Lines{L"/zr/1/a done"});
      EXPECT_EQ(rig->stored(kId)->getFileKey(), L"!7_2");
    }
    EXPECT_FALSE(isFile(rig->file("NimbularkTemp/zr/1/a/!7_2")));
  }
}

// An edit that lands during the swap and can neither be swapped back (the
// file busy again) nor kept beside the file (the name is taken) stays in
// the temporary folder, which the end of the download leaves in place:
// the user's bytes are never deleted. Also when the swap is a waiting
// replacement's retry.
TEST_F(ZrFileReleaserTest, AnEditThatCannotBePutBackOutlivesTheTemporaryFolder) {
  for (const bool retried : {false, true}) {
    SCOPED_TRACE(retried ? "a waiting replacement's retry" : "the first swap");
    freshRig();
    RecordingProgress ends;
    std::atomic<int> calls{0};
    replaceWith([&](const std::wstring& destination, const std::wstring& source, const std::wstring& backup) {
      const int call = calls++;
      if (retried && call == 0) return 32;
      if (call == (retried ? 1 : 0)) {
        std::ofstream(zr::toSystemPath(destination), std::ios::app) << " and the user's edit";
        return zrFsReplaceFile(destination, source, backup);
      }
      return 5;
    });
    rig->write("a.txt", "old");
    rig->write("a.txt.rpflebkup", "the user's other file");
    rig->record(L"a.txt", kId, L"!7_1");
    auto group = rig->group(L"a.txt", L"!7_2");
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(L"!7_2", "hello");
    ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
    zrtest::LogCapture capture(zrGetLogger(L"fs.download"), ZR_LOG_ERROR);
    rig->deliver(*group, L"!7_2");
    if (retried) rig->runRetries();
    ASSERT_TRUE(ends.waitFor(1));
    EXPECT_EQ(ends.all(), Lines{L"/zr/1/a failed"});
    EXPECT_EQ(calls.load(), retried ? 3 : 2);
    EXPECT_EQ(zrtest::readFile(temporaryFile("!7_2") + ".rpflebkup"), "old and the user's edit");
    EXPECT_EQ(rig->read("a.txt.rpflebkup"), "the user's other file");
    EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"could not be put back"), 1u);
    EXPECT_EQ(rig->retries().retryCount(), 0u);
  }
}

// A replacement by renames that fails once the user's file has left its
// name, and cannot put it back, leaves that file under the backup name in
// the temporary folder: it goes back to its name, or beside it when
// something took the name meanwhile, or else stays with the folder, which
// the failed download leaves in place.
TEST_F(ZrFileReleaserTest, AFailedReplacementNeverLeavesTheUsersFileToGoWithTheTemporaryFolder) {
  const struct {
    const char* what;
    bool nameTaken;
    bool besideTaken;
    const char* atName;
    const char* beside;
    const char* inTemporaryFolder;
  } cases[] = {
      {"the name free", false, false, "old", nullptr, nullptr},
      {"the name taken meanwhile", true, false, "the user's new file", "old", nullptr},
      {"the name and the one beside taken", true, true, "the user's new file", "the user's other file", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshRig();
    RecordingProgress ends;
    replaceWith([&](const std::wstring& destination, const std::wstring&, const std::wstring& backup) {
      const std::string name = zr::toSystemPath(destination);
      if (::rename(name.c_str(), zr::toSystemPath(backup).c_str()) != 0) return 2;
      if (c.nameTaken) std::ofstream(name) << "the user's new file";
      return 5;
    });
    rig->write("a.txt", "old");
    if (c.besideTaken) rig->write("a.txt.rpflebkup", "the user's other file");
    rig->record(L"a.txt", kId, L"!7_1");
    auto group = rig->group(L"a.txt", L"!7_2");
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(L"!7_2", "hello");
    ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
    rig->deliver(*group, L"!7_2");
    ASSERT_TRUE(ends.waitFor(1));
    EXPECT_EQ(ends.all(), Lines{L"/zr/1/a failed"});
    EXPECT_EQ(rig->read("a.txt"), c.atName);
    if (c.beside != nullptr) {
      EXPECT_EQ(rig->read("a.txt.rpflebkup"), c.beside);
    } else {
      EXPECT_FALSE(isFile(rig->file("a.txt.rpflebkup")));
    }
    if (c.inTemporaryFolder != nullptr) {
      EXPECT_EQ(zrtest::readFile(temporaryFile("!7_2") + ".rpflebkup"), c.inTemporaryFolder);
    } else {
      EXPECT_FALSE(isFile(rig->file("NimbularkTemp/zr/1/a/!7_2")));
    }
  }
}

// A destination another program holds: the version waits in the temporary
// folder and is tried every round; the user hears of it on the tenth try;
// once the file is free it is replaced and the message goes.
TEST_F(ZrFileReleaserTest, ABusyDestinationIsRetriedEveryRoundUntilItIsFree) {
  std::atomic<bool> busy{true};
  std::atomic<int> tries{0};
  replaceWith([&](const std::wstring& destination, const std::wstring& source, const std::wstring& backup) {
    ++tries;
    return busy ? 32 : zrFsReplaceFile(destination, source, backup);
  });
  rig->write("a.txt", "old");
  rig->record(L"a.txt", kId, L"!7_1");
  auto group = schedule(L"!7_2", "new");
  zrtest::LogCapture capture(zrGetLogger(L"fs.download"), ZR_LOG_ERROR);
  rig->deliver(*group, L"!7_2");
  EXPECT_EQ(rig->read("a.txt"), "old");
  EXPECT_EQ(zrtest::readFile(temporaryFile("!7_2")), "new");
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"at 0th try"), 1u);
  EXPECT_EQ(rig->engine.take(), Lines{L"locked /zr/1/a:!7_2"});
  EXPECT_EQ(rig->retries().retryCount(), 1u);
  EXPECT_NE(rig->stored(kId)->getRecoFlags() & ZrFsInfo::kRetryUpdate, 0u);
  EXPECT_TRUE(rig->listener->isDownloadPending(kId));

  for (int round = 1; round <= 9; ++round) rig->runRetries();
  EXPECT_EQ(tries, 10);
  const std::wstring path = zr::fromSystemPath(rig->file("a.txt"));
  EXPECT_EQ(rig->messages.all(), Lines{L"show " + path});
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"th try"), 1u);  // the others at debug2
  EXPECT_TRUE(progress.all().empty());

  busy = false;
  rig->runRetries();
  EXPECT_EQ(rig->read("a.txt"), "new");
  EXPECT_EQ(rig->messages.all(), (Lines{L"show " + path, L"hide " + path}));
  EXPECT_FALSE(isFile(rig->file("NimbularkTemp/zr/1/a/!7_2")));
  ASSERT_TRUE(progress.waitFor(1));
  EXPECT_EQ(progress.all(), Lines{L"/zr/1/a done"});
  EXPECT_EQ(rig->stored(kId)->getRecoFlags(), 0u);
  EXPECT_EQ(rig->retries().retryCount(), 0u);
}

// A newer version is scheduled while the older one is being swapped in:
// the older's end leaves the newer's download alone, which then lands and
// is the one its opener hears of.
TEST_F(ZrFileReleaserTest, TheEndOfAnOlderVersionsReleaseLeavesTheNewerDownloadPending) {
  rig->write("a.txt", "old");
  rig->record(L"a.txt", kId, L"!7_1");
  auto newer = rig->group(L"a.txt", L"!7_3");
  RecordingProgress newerEnds;
  bool scheduled = false;
  replaceWith([&](const std::wstring& destination, const std::wstring& source, const std::wstring& backup) {
    if (!scheduled) {
      scheduled = true;
      EXPECT_EQ(rig->session.saveObject(*newer), 0);
      rig->cache.cache(L"!7_3", "newer");
      EXPECT_EQ(rig->listener->scheduleDownload(*newer, L"!7_3", &newerEnds, 0),
                ZrFsDownloadListener::kDownloadRequested);
    }
    return zrFsReplaceFile(destination, source, backup);
  });
  auto older = schedule(L"!7_2", "older");
  rig->deliver(*older, L"!7_2");
  ASSERT_TRUE(scheduled);
  EXPECT_EQ(rig->read("a.txt"), "older");
  EXPECT_TRUE(rig->listener->isDownloadPending(kId));
  EXPECT_TRUE(newerEnds.all().empty());

  rig->deliver(*newer, L"!7_3");
  EXPECT_EQ(rig->read("a.txt"), "newer");
  EXPECT_EQ(rig->stored(kId)->getFileKey(), L"!7_3");
  EXPECT_FALSE(rig->listener->isDownloadPending(kId));
  ASSERT_TRUE(newerEnds.waitFor(1));
  EXPECT_EQ(newerEnds.all(), Lines{L"/zr/1/a done"});
}

// The item is removed on the service while its version is put in place:
// the engine's removal found nothing yet at the path and took the stub's
// record. The release neither brings the record back nor leaves the file
// there (it goes to the trash, as the removal's own would have).
TEST_F(ZrFileReleaserTest, AFileRemovedWhileItsVersionIsPutInPlaceIsNotLeftThere) {
  const std::string home = rig->dir.path("home");
  const char* oldHome = std::getenv("XDG_DATA_HOME");
  const std::string savedHome = oldHome != nullptr ? oldHome : "";
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  const std::wstring placed = L"ZrFileReleaser_releaseFromCache_afterRelease";
  rig->record(L"a.txt", kId, L"");
  auto group = schedule(L"!7_2", "hello");
  ZrStopPointManager& stops = *ZrStopPointManager::instance();
  stops.enable(placed);
  zrSetStopPointProcessing(true);
  std::thread delivery([&] { rig->deliver(*group, L"!7_2"); });
  const bool held = stops.waitForHeldThreads(placed, 1, std::chrono::seconds(60));
  // The removal as the engine makes it when nothing is at the path yet.
  rig->listener->cancelDownload(kId, false);
  EXPECT_EQ(rig->db.remove(rig->path(L"a.txt")), DBS_SUCCESS);
  stops.disable(placed);
  delivery.join();
  zrSetStopPointProcessing(false);
  if (oldHome != nullptr) {
    ::setenv("XDG_DATA_HOME", savedHome.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  ASSERT_TRUE(held);

  EXPECT_EQ(rig->stored(kId), nullptr);
  EXPECT_FALSE(rig->exists("a.txt"));
  EXPECT_EQ(zrtest::readFile(home + "/Trash/files/a.txt"), "hello");
  EXPECT_EQ(progress.all(), Lines{});
  EXPECT_FALSE(rig->listener->isDownloadPending(kId));
}

// The user replaces the file put in place by a folder before the release
// saves its record (before the release looks at the file, or after it set
// the file's time, just before reading the file back for its record): the
// release leaves the folder alone and ends failed. With the record still
// there it stays the stub, marked as in place, for the engine to take the
// file's delete for the user's (saved from what is there, it named the
// folder as the file); with the record gone (the engine took the folder in
// first) the folder is not taken to the trash as the file put in place.
TEST_F(ZrFileReleaserTest, AFileReplacedByAFolderBeforeItsRecordIsSavedLeavesTheFolderAlone) {
  const std::string home = rig->dir.path("home");
  const char* oldHome = std::getenv("XDG_DATA_HOME");
  const std::string savedHome = oldHome != nullptr ? oldHome : "";
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  struct Case {
    const char* name;
    const wchar_t* stop;  // where the release is held while the user acts
    bool recordGone;
  };
  static constexpr wchar_t kStart[] = L"ZrFileReleaser_replaceAttributes_start";
  static constexpr wchar_t kReadBack[] = L"ZrFileReleaser_replaceAttributes_getExtendedFileInfo";
  const Case cases[] = {
      {"before the release looks, the record still there", kStart, false},
      {"before the release looks, the record gone", kStart, true},
      {"before the file is read back, the record still there", kReadBack, false},
      {"before the file is read back, the record gone", kReadBack, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshRig();
    RecordingProgress ends;
    rig->record(L"a.txt", kId, L"");
    auto group = rig->group(L"a.txt", L"!7_2");
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(L"!7_2", "hello");
    ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
    ZrStopPointManager& stops = *ZrStopPointManager::instance();
    stops.enable(c.stop);
    zrSetStopPointProcessing(true);
    std::thread delivery([&] { rig->deliver(*group, L"!7_2"); });
    const bool held = stops.waitForHeldThreads(c.stop, 1, std::chrono::seconds(60));
    const bool placed = rig->read("a.txt") == "hello";
    std::filesystem::remove(rig->file("a.txt"));
    std::filesystem::create_directory(rig->file("a.txt"));
    rig->write("a.txt/b.txt", "the user's");
    if (c.recordGone) {
      EXPECT_EQ(rig->db.remove(rig->path(L"a.txt")), DBS_SUCCESS);
    }
    stops.disable(c.stop);
    delivery.join();
    zrSetStopPointProcessing(false);
    ASSERT_TRUE(held);
    EXPECT_TRUE(placed);

    EXPECT_EQ(rig->read("a.txt/b.txt"), "the user's");
    EXPECT_FALSE(std::filesystem::exists(home + "/Trash/files/a.txt"));
    const auto record = rig->stored(kId);
    if (c.recordGone) {
      EXPECT_EQ(record, nullptr);
    } else {
      ASSERT_NE(record, nullptr);
      EXPECT_TRUE(record->isStub());
      EXPECT_NE(record->getRecoFlags() & ZrFsInfo::kAtFinalDestination, 0u);
    }
    ASSERT_TRUE(ends.waitFor(1));
    EXPECT_EQ(ends.all(), Lines{L"/zr/1/a failed"});
    EXPECT_FALSE(rig->listener->isDownloadPending(kId));
  }
  if (oldHome != nullptr) {
    ::setenv("XDG_DATA_HOME", savedHome.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

// A newer version comes while a round retries the older one's replacement
// and is listed for the next round; the older one then fails again and
// gives way, so the newer is the one that lands.
TEST_F(ZrFileReleaserTest, ANewerVersionListedWhileTheOlderIsRetriedIsTheOneThatLands) {
  std::atomic<bool> busy{true};
  replaceWith([&](const std::wstring& destination, const std::wstring& source, const std::wstring& backup) {
    return busy ? 32 : zrFsReplaceFile(destination, source, backup);
  });
  rig->write("a.txt", "old");
  rig->record(L"a.txt", kId, L"!7_1");
  auto older = schedule(L"!7_2", "older");
  rig->deliver(*older, L"!7_2");
  ASSERT_EQ(rig->retries().retryCount(), 1u);

  const std::wstring retryStart = L"ZrFileReleaser_retryReplaceOriginal_start";
  ZrStopPointManager& stops = *ZrStopPointManager::instance();
  stops.enable(retryStart);
  zrSetStopPointProcessing(true);
  const uint64_t rounds = rig->retries().roundsCompleted();
  rig->clock.advance(ZrFsSyncRetryManager::kRetryDelay);
  const bool held = stops.waitForHeldThreads(retryStart, 1, std::chrono::seconds(60));
  auto newer = rig->group(L"a.txt", L"!7_3");
  EXPECT_EQ(rig->session.saveObject(*newer), 0);
  rig->cache.cache(L"!7_3", "newer");
  RecordingProgress newerEnds;
  EXPECT_EQ(rig->listener->scheduleDownload(*newer, L"!7_3", &newerEnds, 0), ZrFsDownloadListener::kDownloadRequested);
  if (held) rig->deliver(*newer, L"!7_3");
  const size_t listedMeanwhile = rig->retries().retryCount();
  stops.disable(retryStart);
  zrSetStopPointProcessing(false);
  ASSERT_TRUE(held);
  EXPECT_EQ(listedMeanwhile, 1u);
  ASSERT_TRUE(zrtest::waitUntil([&] { return rig->retries().roundsCompleted() > rounds; }));
  EXPECT_FALSE(isFile(temporaryFile("!7_2")));
  EXPECT_EQ(zrtest::readFile(temporaryFile("!7_3")), "newer");
  EXPECT_EQ(rig->retries().retryCount(), 1u);
  EXPECT_EQ(rig->read("a.txt"), "old");

  busy = false;
  rig->runRetries();
  EXPECT_EQ(rig->read("a.txt"), "newer");
  EXPECT_EQ(rig->stored(kId)->getFileKey(), L"!7_3");
  EXPECT_EQ(rig->stored(kId)->getRecoFlags(), 0u);
  EXPECT_EQ(rig->retries().retryCount(), 0u);
  ASSERT_TRUE(newerEnds.waitFor(1));
  EXPECT_EQ(newerEnds.all(), Lines{L"/zr/1/a done"});
}

// The user edits the file while the replacement waits: the downloaded
// version is deleted and the user's file stays. The download's flags are
// cleared on the record as it stands then, also when the engine has saved
// the edit into it meanwhile (the releaser's own copy is older).
TEST_F(ZrFileReleaserTest, ABusyDestinationEditedMeanwhileKeepsTheEdit) {
  for (const bool engineSavedTheEdit : {false, true}) {
    SCOPED_TRACE(engineSavedTheEdit);
    freshRig();
    replaceWith([](const std::wstring&, const std::wstring&, const std::wstring&) { return 33; });
    rig->write("a.txt", "old");
    rig->record(L"a.txt", kId, L"!7_1");
    auto group = rig->group(L"a.txt", L"!7_2");
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(L"!7_2", "new");
    RecordingProgress ends;
    ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
    rig->deliver(*group, L"!7_2");
    ASSERT_TRUE(isFile(temporaryFile("!7_2")));
    rig->write("a.txt", "old, edited by the user");
    ZrFsInfo edited;
    if (engineSavedTheEdit) edited = rig->record(L"a.txt", kId, L"!7_1");
    zrtest::LogCapture capture(zrGetLogger(L"fs.download"), ZR_LOG_INFO);
    rig->runRetries();
    EXPECT_EQ(rig->read("a.txt"), "old, edited by the user");
    EXPECT_EQ(
        zrtest::countLinesContaining(capture.messages(), L"because was older update version than the current one"), 1u);
    EXPECT_FALSE(isFile(rig->file("NimbularkTemp/zr/1/a/!7_2")));
    ASSERT_TRUE(ends.waitFor(1));
    EXPECT_EQ(ends.all(), Lines{L"/zr/1/a failed"});
    EXPECT_EQ(rig->retries().retryCount(), 0u);
    const auto stored = rig->stored(kId);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->getRecoFlags(), 0u);
    if (engineSavedTheEdit) {
      EXPECT_EQ(stored->getFileSize(), edited.getFileSize());
      EXPECT_EQ(stored->getLastWriteTime(), edited.getLastWriteTime());
    }
  }
}

// A device that goes away during the swap keeps the file in the temporary
// folder, and the next request for the version continues from there; any
// other failure ends the download and clears the folder.
TEST_F(ZrFileReleaserTest, AGoneDeviceResumesFromTheTemporaryFolderOtherFailuresEnd) {
  auto group = deliverWhileDeviceGone();
  EXPECT_TRUE(rig->listener->isDownloadPending(kId));
  EXPECT_TRUE(progress.all().empty());

  continueWithDeviceBack(*group);
  EXPECT_EQ(rig->read("a.txt"), "new");
  EXPECT_FALSE(isFile(temporaryFile("!7_2")));
  ASSERT_TRUE(progress.waitFor(1));
  EXPECT_EQ(progress.all(), Lines{L"/zr/1/a done"});

  freshRig();
  RecordingProgress ends;
  replaceWith([](const std::wstring&, const std::wstring&, const std::wstring&) { return 5; });
  rig->write("a.txt", "old");
  rig->record(L"a.txt", kId, L"!7_1");
  auto second = rig->group(L"a.txt", L"!7_2");
  ASSERT_EQ(rig->session.saveObject(*second), 0);
  rig->cache.cache(L"!7_2", "new");
  ASSERT_EQ(rig->listener->scheduleDownload(*second, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
  rig->deliver(*second, L"!7_2");
  EXPECT_EQ(rig->read("a.txt"), "old");
  EXPECT_FALSE(isFile(rig->file("NimbularkTemp/zr/1/a/!7_2")));
  ASSERT_TRUE(ends.waitFor(1));
  EXPECT_EQ(ends.all(), Lines{L"/zr/1/a failed"});
}

// A replacement by two renames that stops between them (the client killed)
// leaves no file at the destination and the user's file under the backup
// name beside the new version: continued from there, the user's file is
// put back first and then replaced, never cleared with the folder.
TEST_F(ZrFileReleaserTest, AReplacementStoppedBetweenItsRenamesPutsTheFileBackBeforeGoingOn) {
  auto group = deliverWhileDeviceGone();
  ASSERT_EQ(::rename(rig->file("a.txt").c_str(), (temporaryFile("!7_2") + ".rpflebkup").c_str()), 0);

  continueWithDeviceBack(*group);
  EXPECT_EQ(rig->read("a.txt"), "new");
  EXPECT_EQ(rig->stored(kId)->getFileKey(), L"!7_2");
  EXPECT_FALSE(isFile(rig->file("NimbularkTemp/zr/1/a/!7_2")));
  ASSERT_TRUE(progress.waitFor(1));
  EXPECT_EQ(progress.all(), Lines{L"/zr/1/a done"});
}

// A release killed after its swap, before its record names the version,
// leaves the version in place and the record naming the old version; the
// old file is in the temporary folder (under the version's name right
// after the swap, under the backup name after the move on to it) or
// already removed. Resumed at the next start, the version's contents in
// place and the recorded file left (or none) show the swap done: the
// release ends as one whose swap returned, and nothing goes up as an
// edit. Short of that the file in place is the user's, and goes up:
// rewritten before the restart, or in place of a version with no hash to
// show it by. An edit that reached the old file during the swap goes back
// into place, never with the folder.
TEST_F(ZrFileReleaserTest, AReleaseKilledAfterItsSwapIsFinishedWhenResumed) {
  static constexpr wchar_t kExchanged[] = L"ZrFileReleaser_replaceFile_exchanged";
  static constexpr wchar_t kReplaced[] = L"ZrFileReleaser_replaceAndRemoveOriginal_replaced";
  static constexpr wchar_t kRemoved[] = L"ZrFileReleaser_replaceAndRemoveOriginal_originalRemoved";
  enum class Then { kNothing, kPlacedRewritten, kOldEdited };
  struct Case {
    const char* what;
    const wchar_t* killedAt;
    bool hashed;
    Then then;
    const char* atName;  // a.txt once resumed
    bool done;           // else dropped, the file at the name going up as an edit
  };
  const Case cases[] = {
      {"left as the kill left it", kExchanged, true, Then::kNothing, "hello", true},
      {"the file in place rewritten before the restart", kExchanged, true, Then::kPlacedRewritten, "HELLO", false},
      {"a version with no hash", kExchanged, false, Then::kNothing, "hello", false},
      {"an edit that reached the old file during the swap", kExchanged, true, Then::kOldEdited,
       "old contents and the edit", false},
      {"the old file at the backup name", kReplaced, true, Then::kNothing, "hello", true},
      {"an edit that reached the old file at the backup name", kReplaced, true, Then::kOldEdited,
       "old contents and the edit", false},
      {"the old file removed", kRemoved, true, Then::kNothing, "hello", true},
      {"the old file removed, the file in place rewritten", kRemoved, true, Then::kPlacedRewritten, "HELLO", false},
      {"the old file removed, a version with no hash", kRemoved, false, Then::kNothing, "hello", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    freshRig();
    watchRoot();
    rig->write("a.txt", "old contents");
    rig->record(L"a.txt", kId, L"!7_1");
    auto group = rig->group(L"a.txt", L"!7_2");
    if (c.hashed) group->getGlobalMap()[L"!7_2"].setFileHash(zrtest::merkleOf("hello"));
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(L"!7_2", "hello");
    RecordingProgress killed;
    ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &killed, 0), ZrFsDownloadListener::kDownloadRequested);
    ASSERT_NO_FATAL_FAILURE(deliverKilledAt(c.killedAt, *group, L"!7_2", killed));
    ASSERT_EQ(rig->read("a.txt"), "hello");
    const std::string backup = temporaryFile("!7_2") + ".rpflebkup";
    const std::string old = c.killedAt == kExchanged ? temporaryFile("!7_2") : backup;
    if (c.killedAt == kRemoved) {
      ASSERT_FALSE(isFile(temporaryFile("!7_2")));
      ASSERT_FALSE(isFile(backup));
    } else {
      ASSERT_EQ(zrtest::readFile(old), "old contents");
    }
    ASSERT_EQ(rig->stored(kId)->getFileKey(), L"!7_1");
    if (c.then == Then::kPlacedRewritten) rig->write("a.txt", "HELLO");
    if (c.then == Then::kOldEdited) std::ofstream(old, std::ios::app) << " and the edit";

    ASSERT_NO_FATAL_FAILURE(releaseAndExpect(*group, L"!7_2", c.done, c.atName));
    const auto record = rig->stored(kId);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getFileKey(), c.done ? L"!7_2" : L"!7_1");
    if (c.done) {
      EXPECT_EQ(record->getRecoFlags(), 0u);
      EXPECT_EQ(record->getFsId(), inodeOf(rig->file("a.txt")));
      EXPECT_EQ(record->getLastWriteTime(), DownloadRig::kRemoteTime);
      EXPECT_EQ(mtimeOf(rig->file("a.txt")), DownloadRig::kRemoteTime);
    }
    EXPECT_EQ(queuedEventsOfTheFile(), c.done ? 0u : 1u);
    EXPECT_FALSE(isFile(rig->file("NimbularkTemp")));
    EXPECT_FALSE(rig->exists("a.txt.rpflebkup"));
  }
}

// A name taken by what is never synced (a link the user put in the file's
// place): the version lands at a free name beside it, the object takes
// that name, and the record names the file there from the moment it is in
// place. A release stopped before the rest of its record is saved (the
// folder renamed away meanwhile) resumes at the free name and ends with
// the record of the file there; the link and what it leads to are left
// alone.
TEST_F(ZrFileReleaserTest, AVersionPutAtAFreeNameIsRecordedThere) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped once in place" : "in one go");
    freshRig();
    RecordingProgress ends;
    rig->write("a.txt", "old contents");
    rig->record(L"a.txt", kId, L"!7_1");
    const std::string elsewhere = rig->dir.path("elsewhere.txt");
    std::ofstream(elsewhere) << "not synced";
    const int64_t elsewhereTime = mtimeOf(elsewhere);
    ASSERT_EQ(::unlink(rig->file("a.txt").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), rig->file("a.txt").c_str()), 0);
    auto group = rig->group(L"a.txt", L"!7_2");
    // Resumed, the release takes the file for the version by its contents.
    group->getGlobalMap()[L"!7_2"].setFileHash(zrtest::merkleOf("hello"));
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(L"!7_2", "hello");
    ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
    if (stopped) {
      ASSERT_NO_FATAL_FAILURE(deliverWithTheFolderAwayOncePlaced(*group, L"!7_2", ends));
      const auto halfway = rig->stored(kId);
      ASSERT_NE(halfway, nullptr);
      EXPECT_EQ(halfway->getPath().getFileName(), L"a.txt (1)");
      EXPECT_EQ(halfway->getFsId(), inodeOf(rig->file("a.txt (1)")));
      EXPECT_NE(halfway->getRecoFlags() & ZrFsInfo::kAtFinalDestination, 0u);
      std::unique_ptr<ZrFsInfo> atOldName;
      EXPECT_NE(rig->db.get(rig->path(L"a.txt"), atOldName), DBS_SUCCESS);
      // The download asked for again.
      ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
      rig->deliver(*group, L"!7_2");
      ASSERT_TRUE(ends.waitFor(2));
      EXPECT_EQ(ends.all(), (Lines{L"/zr/1/a failed", L"/zr/1/a done"}));
    } else {
      rig->deliver(*group, L"!7_2");
      ASSERT_TRUE(ends.waitFor(1));
      EXPECT_EQ(ends.all(), Lines{L"/zr/1/a done"});
    }
    EXPECT_EQ(rig->read("a.txt (1)"), "hello");
    EXPECT_EQ(mtimeOf(rig->file("a.txt (1)")), DownloadRig::kRemoteTime);
    EXPECT_EQ(zrtest::readFile(elsewhere), "not synced");
    EXPECT_EQ(mtimeOf(elsewhere), elsewhereTime);
    const auto record = rig->stored(kId);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getPath().getFileName(), L"a.txt (1)");
    EXPECT_EQ(record->getFileKey(), L"!7_2");
    EXPECT_EQ(record->getFsId(), inodeOf(rig->file("a.txt (1)")));
    EXPECT_EQ(record->getRecoFlags(), 0u);
    const Lines calls = rig->engine.take();
    EXPECT_EQ(calls.front(), L"rename /zr/1/a a.txt (1)");
  }
}

// The same for a group whose name holds characters no local name has: the
// free name is made from its local name, so the file, its record and the
// object's new name agree and the engine finds the file where it looks.
TEST_F(ZrFileReleaserTest, AFreeNameBesideALinkIsMadeFromTheLocalName) {
  struct Case {
    const wchar_t* remote;
    const char* spelled;  // as it would stand on disk
  };
  for (const Case& c : {Case{L"a:b.txt", "a:b.txt (1)"}, Case{L"a\\b.txt", "a\\b.txt (1)"}}) {
    SCOPED_TRACE(c.spelled);
    freshRig();
    RecordingProgress ends;
    rig->write("a_b.txt", "old contents");
    rig->record(L"a_b.txt", kId, L"!7_1");
    ASSERT_EQ(::unlink(rig->file("a_b.txt").c_str()), 0);
    ASSERT_EQ(::symlink("/nowhere", rig->file("a_b.txt").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(downloadUnderRemoteName(c.remote, L"a_b.txt", ends));

    EXPECT_EQ(ends.all(), Lines{L"/zr/1/a done"});
    EXPECT_EQ(rig->read("a_b.txt (1)"), "hello");
    EXPECT_FALSE(rig->exists(c.spelled));
    const auto record = rig->stored(kId);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getPath().getFileName(), L"a_b.txt (1)");
    EXPECT_EQ(record->getFileKey(), L"!7_2");
    EXPECT_EQ(rig->engine.take().front(), L"rename /zr/1/a a_b.txt (1)");
  }
}

// The file a replacement waits for goes from its place (the user deletes
// it, or renames its folder): the wait ends, the download with it, and the
// item's update is retried. The version stays in the temporary folder and
// lands where the engine then records the file.
TEST_F(ZrFileReleaserTest, AWaitingReplacementWhoseFileWentEndsAndRetriesTheUpdate) {
  for (const bool folderRenamed : {false, true}) {
    SCOPED_TRACE(folderRenamed ? "its folder renamed" : "the file deleted");
    freshRig();
    std::atomic<bool> busy{true};
    replaceWith([&](const std::wstring& destination, const std::wstring& source, const std::wstring& backup) {
      return busy ? 32 : zrFsReplaceFile(destination, source, backup);
    });
    ASSERT_EQ(::mkdir(rig->file("sub").c_str(), 0700), 0);
    rig->write("sub/a.txt", "old");
    rig->record(L"sub/a.txt", kId, L"!7_1");
    auto group = rig->group(L"a.txt", L"!7_2");
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(L"!7_2", "new");
    RecordingProgress ends;
    ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
    rig->deliver(*group, L"!7_2");
    ASSERT_TRUE(isFile(temporaryFile("!7_2")));
    ASSERT_EQ(rig->retries().retryCount(), 1u);
    if (folderRenamed) {
      ASSERT_EQ(::rename(rig->file("sub").c_str(), rig->file("moved").c_str()), 0);
      // The engine's record of the move.
      ASSERT_EQ(rig->db.remove(rig->path(L"sub/a.txt")), DBS_SUCCESS);
      rig->record(L"moved/a.txt", kId, L"!7_1");
    } else {
      ASSERT_EQ(::unlink(rig->file("sub/a.txt").c_str()), 0);
    }
    busy = false;
    rig->engine.take();
    rig->runRetries();
    ASSERT_TRUE(ends.waitFor(1));
    EXPECT_EQ(ends.all(), Lines{L"/zr/1/a failed"});
    EXPECT_FALSE(rig->listener->isDownloadPending(kId));
    EXPECT_EQ(zrtest::readFile(temporaryFile("!7_2")), "new");
    rig->runRetries();
    EXPECT_EQ(rig->engine.take(), Lines{L"update /zr/1/a"});
    EXPECT_EQ(rig->retries().retryCount(), 0u);
    if (!folderRenamed) continue;
    // The engine's update asks for the version again.
    ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
    rig->deliver(*group, L"!7_2");
    ASSERT_TRUE(ends.waitFor(2));
    EXPECT_EQ(ends.all(), (Lines{L"/zr/1/a failed", L"/zr/1/a done"}));
    EXPECT_EQ(rig->read("moved/a.txt"), "new");
    EXPECT_FALSE(rig->exists("sub"));
    EXPECT_FALSE(isFile(rig->file("NimbularkTemp/zr/1/a/!7_2")));
    const auto record = rig->stored(kId);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getPath().getFileName(), L"a.txt");
    EXPECT_EQ(record->getPath().getParent().getFileName(), L"moved");
    EXPECT_EQ(record->getFileKey(), L"!7_2");
  }
}

// A link put in the file's place while the version waits in the temporary
// folder is not the recorded file: the replacement continued from there
// leaves it as it is and ends.
TEST_F(ZrFileReleaserTest, ALinkPutInTheFilesPlaceIsNeverReplaced) {
  auto group = deliverWhileDeviceGone();
  const std::string elsewhere = rig->dir.path("elsewhere.txt");
  std::ofstream(elsewhere) << "not synced";
  ASSERT_EQ(::unlink(rig->file("a.txt").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), rig->file("a.txt").c_str()), 0);

  continueWithDeviceBack(*group);
  ASSERT_TRUE(progress.waitFor(1));
  EXPECT_EQ(progress.all(), Lines{L"/zr/1/a failed"});
  struct stat st {};
  ASSERT_EQ(::lstat(rig->file("a.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(zrtest::readFile(elsewhere), "not synced");
  EXPECT_EQ(rig->stored(kId)->getFileKey(), L"!7_1");
}

// The record of a version put in place cannot be saved (the database
// refuses the write): the release ends as failed, not done, and the
// item's update is retried; asked for again once the database takes
// writes, the release goes on from the file in place and records it. The
// changes the failed release announced are taken for it until then, and
// withdrawn with the resumed release's own: the user's next edit is seen.
TEST_F(ZrFileReleaserTest, ARecordThatCannotBeSavedFailsTheReleaseAndIsRetried) {
  rig.reset();
  rig = std::make_unique<DownloadRig>(DownloadRig::Store::kFailable);
  watchRoot();
  rig->write("a.txt", "old");
  rig->record(L"a.txt", kId, L"!7_1");
  // The mark "at final destination" is saved; the record after it is not.
  rig->engine.onMarkLocal = [&] { rig->store->failSave = true; };
  auto group = schedule(L"!7_2", "hello");
  group->getGlobalMap()[L"!7_2"].setFileHash(zrtest::merkleOf("hello"));
  zrtest::LogCapture capture(zrGetLogger(L"fs.download"), ZR_LOG_ERROR);
  rig->deliver(*group, L"!7_2");
  ASSERT_TRUE(progress.waitFor(1));
  EXPECT_EQ(progress.all(), Lines{L"/zr/1/a failed"});
  EXPECT_EQ(rig->read("a.txt"), "hello");
  EXPECT_EQ(rig->engine.take(), Lines{L"local /zr/1/a:!7_2"});
  EXPECT_EQ(rig->stored(kId)->getFileKey(), L"!7_1");
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"failed saving its record"), 1u);
  EXPECT_EQ(rig->retries().retryCount(), 1u);
  EXPECT_GT(announcedLeft(), 0u);

  rig->store->failSave = false;
  rig->engine.onMarkLocal = nullptr;
  rig->runRetries();
  EXPECT_EQ(rig->engine.take(), Lines{L"update /zr/1/a"});
  ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &progress, 0), ZrFsDownloadListener::kDownloadRequested);
  rig->deliver(*group, L"!7_2");
  ASSERT_TRUE(progress.waitFor(2));
  EXPECT_EQ(progress.all(), (Lines{L"/zr/1/a failed", L"/zr/1/a done"}));
  const auto record = rig->stored(kId);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->getFileKey(), L"!7_2");
  EXPECT_EQ(record->getFsId(), inodeOf(rig->file("a.txt")));
  EXPECT_EQ(record->getLastWriteTime(), DownloadRig::kRemoteTime);
  EXPECT_EQ(record->getRecoFlags(), 0u);
  EXPECT_EQ(announcedLeft(), 0u);
  EXPECT_TRUE(anEditOfTheFileIsSeen());
}

// A release that fails once its version is marked local (its record cannot
// be saved, or its time cannot be set): the mark is the engine's own, whose
// save comes back as an update of the group that asks for the same
// download again, answered at once by the cache. Only the first mark
// saves; the failed release is retried in the next round and lands once
// the failure has passed.
TEST_F(ZrFileReleaserTest, AReleaseFailingOnceMarkedLocalIsRetriedInRoundsNotAskedForAgainAtOnce) {
  static constexpr wchar_t kSetTime[] = L"ZrFileReleaser_replaceAttributes_setLastModified";
  constexpr int kMostAsks = 10;
  enum class Failure { kRecordSave, kTime };
  for (const Failure failure : {Failure::kRecordSave, Failure::kTime}) {
    SCOPED_TRACE(failure == Failure::kRecordSave ? "the record cannot be saved" : "the time cannot be set");
    rig.reset();
    rig = std::make_unique<DownloadRig>(DownloadRig::Store::kFailable);
    RecordingProgress ends;
    // The group as the engine's datastore side holds it, marked through
    // the engine's own helper; a save of it is an update to come back.
    zrfstest::SyncEngineFixture datastore;
    auto docs = datastore.saveFolder(L"docs", L"Docs", ZrDsId());
    const ZrDsId mirrored = datastore.saveFile(L"a", L"a.txt", docs->getDsId(), L"!7_2")->getDsId();
    ZrFsSyncUtil util{*datastore.query, datastore.makers};
    std::atomic<int> echoes{0};
    rig->engine.onMarkLocal = [&] {
      if (failure == Failure::kRecordSave) rig->store->failSave = true;
      const int64_t before = datastore.volume.read(mirrored)->getClch();
      EXPECT_TRUE(util.markFileInfoAsLocal(mirrored, L"!7_2"));
      if (datastore.volume.read(mirrored)->getClch() != before) ++echoes;
    };
    rig->write("a.txt", "old");
    rig->record(L"a.txt", kId, L"!7_1");
    auto group = rig->group(L"a.txt", L"!7_2");
    // Resumed, the release takes the file for the version by its contents.
    group->getGlobalMap()[L"!7_2"].setFileHash(zrtest::merkleOf("hello"));
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(L"!7_2", "hello");
    const auto ask = [&] {
      ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
      rig->deliver(*group, L"!7_2");
    };
    // A link that leads round to itself put in the file's place just before
    // the time is set: neither its time nor its read-back can be taken for
    // the file; the file waits beside until the failure has passed.
    const std::string aside = rig->file("a.aside");
    if (failure == Failure::kTime) {
      ZrStopPointManager& stops = *ZrStopPointManager::instance();
      stops.enable(kSetTime);
      zrSetStopPointProcessing(true);
      std::thread delivery(ask);
      const bool held = stops.waitForHeldThreads(kSetTime, 1, std::chrono::seconds(60));
      const bool swapped = ::rename(rig->file("a.txt").c_str(), aside.c_str()) == 0 &&
                           ::symlink("a.txt", rig->file("a.txt").c_str()) == 0;
      stops.disable(kSetTime);
      delivery.join();
      zrSetStopPointProcessing(false);
      ASSERT_TRUE(held);
      ASSERT_TRUE(swapped);
    } else {
      ask();
    }
    // Each save of the mark asks again, as the engine's update would.
    int asks = 1;
    for (int handled = 0; handled < echoes.load() && asks < kMostAsks; ++handled) {
      ask();
      ++asks;
    }
    EXPECT_EQ(asks, 2);
    ASSERT_TRUE(ends.waitFor(static_cast<size_t>(asks)));
    EXPECT_EQ(ends.all(), Lines(static_cast<size_t>(asks), L"/zr/1/a failed"));
    EXPECT_EQ(rig->retries().retryCount(), 1u);
    EXPECT_EQ(rig->stored(kId)->getFileKey(), L"!7_1");

    if (failure == Failure::kRecordSave) {
      rig->store->failSave = false;
      rig->engine.onMarkLocal = nullptr;
    } else {
      ASSERT_EQ(::unlink(rig->file("a.txt").c_str()), 0);
      ASSERT_EQ(::rename(aside.c_str(), rig->file("a.txt").c_str()), 0);
    }
    rig->engine.take();
    rig->runRetries();
    EXPECT_EQ(rig->engine.take(), Lines{L"update /zr/1/a"});
    ask();
    ASSERT_TRUE(ends.waitFor(static_cast<size_t>(asks) + 1));
    EXPECT_EQ(ends.all().back(), L"/zr/1/a done");
    EXPECT_EQ(rig->read("a.txt"), "hello");
    const auto record = rig->stored(kId);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getFileKey(), L"!7_2");
    EXPECT_EQ(record->getLastWriteTime(), DownloadRig::kRemoteTime);
    EXPECT_EQ(mtimeOf(rig->file("a.txt")), DownloadRig::kRemoteTime);
    EXPECT_EQ(record->getRecoFlags(), 0u);
    EXPECT_EQ(echoes.load(), 1);
  }
}

// The releaser marks the record for an update retry, or clears that mark,
// on the record as the engine holds it then: the engine may have saved it
// since the releaser read it (here the item renamed), and the copy read
// at the start of the release is older. A release told to try later marks
// it; a waiting replacement whose drive went away clears it.
TEST_F(ZrFileReleaserTest, TheRetryMarkLeavesARecordTheEngineSavedMeanwhile) {
  static constexpr wchar_t kTryLater[] = L"ZrFileReleaser_processFileDownload_retryReleaseFromCache";
  for (const bool driveGone : {false, true}) {
    SCOPED_TRACE(driveGone ? "a waiting replacement, its drive gone" : "a release tried later");
    freshRig();
    RecordingProgress ends;
    if (driveGone) {
      replaceWith([](const std::wstring&, const std::wstring&, const std::wstring&) { return 32; });
      rig->write("a.txt", "old");
    } else {
      rig->cache.releaseStatuses = {9};
    }
    rig->record(L"a.txt", kId, driveGone ? L"!7_1" : L"");
    auto group = rig->group(L"a.txt", L"!7_2");
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(L"!7_2", "hello");
    ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
    ZrFsInfo renamed;
    if (driveGone) {
      rig->deliver(*group, L"!7_2");
      ASSERT_EQ(rig->retries().retryCount(), 1u);
      ASSERT_EQ(::rename(rig->file("a.txt").c_str(), rig->file("b.txt").c_str()), 0);
      renamed = rig->record(L"b.txt", kId, L"!7_1");
      renamed.setRecoFlags(renamed.getRecoFlags() | ZrFsInfo::kRetryUpdate);
      ASSERT_EQ(rig->db.saveFileRecord(renamed), DBS_SUCCESS);
      rig->disks.onUnmount(zr::fromSystemPath(rig->dir.path("vol")));
      rig->runRetries();
    } else {
      ZrStopPointManager& stops = *ZrStopPointManager::instance();
      stops.enable(kTryLater);
      zrSetStopPointProcessing(true);
      std::thread delivery([&] { rig->deliver(*group, L"!7_2"); });
      const bool held = stops.waitForHeldThreads(kTryLater, 1, std::chrono::seconds(60));
      renamed = rig->record(L"b.txt", kId, L"");
      stops.disable(kTryLater);
      delivery.join();
      zrSetStopPointProcessing(false);
      ASSERT_TRUE(held);
      ASSERT_TRUE(ends.waitFor(1));
      EXPECT_EQ(ends.all(), Lines{L"/zr/1/a failed"});
      EXPECT_EQ(rig->retries().retryCount(), 1u);
    }
    const auto stored = rig->stored(kId);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->getPath().getFileName(), L"b.txt");
    EXPECT_EQ(stored->getFsId(), renamed.getFsId());
    EXPECT_EQ((stored->getRecoFlags() & ZrFsInfo::kRetryUpdate) != 0, !driveGone);
    std::unique_ptr<ZrFsInfo> atOldName;
    EXPECT_NE(rig->db.get(rig->path(L"a.txt"), atOldName), DBS_SUCCESS);
  }
}

// A release that waits for an upload marks the record for an update retry
// while the upload, on the engine's thread, saves the record with its
// pending mark cleared: that save stays. Undone, the record would wait for
// an upload that never comes, and every later download of the file with
// it.
TEST_F(ZrFileReleaserTest, TheRetryMarkKeepsAnUploadDoneMeanwhile) {
  static constexpr wchar_t kMark[] = L"ZrFileReleaser_retryUpdateOfCurrentRecord_mark";
  freshRig();
  RecordingProgress ends;
  rig->write("a.txt", "edited here");
  ZrFsInfo pending = rig->record(L"a.txt", kId, L"!7_1");
  pending.setRecoFlags(ZrFsInfo::kUploadPending);
  ASSERT_EQ(rig->db.saveFileRecord(pending), DBS_SUCCESS);
  auto group = rig->group(L"a.txt", L"!7_2");
  ASSERT_EQ(rig->session.saveObject(*group), 0);
  rig->cache.cache(L"!7_2", "hello");
  ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);

  ZrStopPointManager& stops = *ZrStopPointManager::instance();
  stops.enable(kMark);
  zrSetStopPointProcessing(true);
  std::thread delivery([&] { rig->deliver(*group, L"!7_2"); });
  const bool held = stops.waitForHeldThreads(kMark, 1, std::chrono::seconds(60));
  ZrFsInfo uploaded = pending;
  uploaded.setFileKey(L"!5_3");
  uploaded.setRecoFlags(0);
  ASSERT_EQ(rig->db.saveFileRecord(uploaded), DBS_SUCCESS);
  stops.disable(kMark);
  delivery.join();
  zrSetStopPointProcessing(false);
  ASSERT_TRUE(held);
  ASSERT_TRUE(ends.waitFor(1));
  EXPECT_EQ(rig->retries().retryCount(), 1u);

  const auto stored = rig->stored(kId);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->getFileKey(), L"!5_3");
  EXPECT_EQ(stored->getRecoFlags(), ZrFsInfo::kRetryUpdate);
}

// Another thread marks the record while its version is put in place (the
// retry manager's mark of a waiting removal or update, the engine moving a
// stub on to a newer key): the release's saves keep what was saved
// meanwhile, also the mark of its own replacement waiting for a busy file.
// A lost mark would leave the removal or the update never retried after a
// restart. The "in place" mark goes on the stub with the version put in
// place, not with the key the stub moved on to: that key's download would
// take the file for its own.
TEST_F(ZrFileReleaserTest, MarksSavedWhileTheVersionIsPutInPlaceStay) {
  static constexpr wchar_t kBeforeInPlace[] = L"ZrFileReleaser_setAtFinalDest_start";
  static constexpr wchar_t kBeforeRecord[] = L"ZrFileReleaser_replaceAttributes_getExtendedFileInfo";
  static constexpr wchar_t kBeforeSwap[] = L"ZrFileReleaser_replaceAndRemoveOriginal_start";
  enum class Meanwhile { kRetryRemove, kRetryUpdate, kStubMovedOn, kStubRenamed };
  struct Case {
    const char* name;
    bool existing;        // a file swapped over, else a new file into its stub
    const wchar_t* stop;  // where the release is held while the record is marked
    Meanwhile meanwhile;
    uint32_t kept;  // the mark that stays once the release is done
  };
  const Case cases[] = {
      {"new file, removal marked before the in-place mark", false, kBeforeInPlace, Meanwhile::kRetryRemove,
       ZrFsInfo::kRetryRemove},
      {"swapped file, update marked before the in-place mark", true, kBeforeInPlace, Meanwhile::kRetryUpdate,
       ZrFsInfo::kRetryUpdate},
      {"new file, update marked before the record", false, kBeforeRecord, Meanwhile::kRetryUpdate,
       ZrFsInfo::kRetryUpdate},
      {"swapped file, removal marked before the record", true, kBeforeRecord, Meanwhile::kRetryRemove,
       ZrFsInfo::kRetryRemove},
      {"new file, stub moved on before the in-place mark", false, kBeforeInPlace, Meanwhile::kStubMovedOn, 0},
      {"busy file, removal marked before the swap", true, kBeforeSwap, Meanwhile::kRetryRemove, ZrFsInfo::kRetryRemove},
      {"new file, stub renamed before the in-place mark", false, kBeforeInPlace, Meanwhile::kStubRenamed,
       ZrFsInfo::kRetryUpdate},
      {"new file, stub renamed before the record", false, kBeforeRecord, Meanwhile::kStubRenamed,
       ZrFsInfo::kRetryUpdate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshRig();
    RecordingProgress ends;
    // The swap finds the file busy once, and lands in the next round.
    std::atomic<bool> busy{c.stop == kBeforeSwap};
    replaceWith([&](const std::wstring& destination, const std::wstring& source, const std::wstring& backup) {
      return busy.exchange(false) ? 32 : zrFsReplaceFile(destination, source, backup);
    });
    if (c.existing) rig->write("a.txt", "old");
    rig->record(L"a.txt", kId, c.existing ? L"!7_1" : L"!7_2");
    auto group = rig->group(L"a.txt", L"!7_2");
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(L"!7_2", "hello");
    ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);

    ZrStopPointManager& stops = *ZrStopPointManager::instance();
    stops.enable(c.stop);
    if (c.stop == kBeforeInPlace) stops.enable(kBeforeRecord);
    zrSetStopPointProcessing(true);
    std::thread delivery([&] { rig->deliver(*group, L"!7_2"); });
    const bool held = stops.waitForHeldThreads(c.stop, 1, std::chrono::seconds(60));
    ZrFsInfo marked = *rig->stored(kId);
    switch (c.meanwhile) {
      case Meanwhile::kRetryRemove:
        rig->retries().retryRemoveLater(marked);
        break;
      case Meanwhile::kRetryUpdate:
        rig->retries().retryUpdateLater(marked);
        break;
      case Meanwhile::kStubMovedOn: {
        ZrFsInfo movedOn = marked;
        movedOn.setFileKey(L"!7_3");
        bool stale = true;
        EXPECT_EQ(rig->db.saveFileRecordIfUnchanged(movedOn, marked, stale), DBS_SUCCESS);
        EXPECT_FALSE(stale);
        break;
      }
      case Meanwhile::kStubRenamed:
        // The engine's handling of a rename on the service: a stub moves
        // with no file to move.
        marked.setPath(rig->path(L"b.txt"));
        EXPECT_EQ(rig->db.saveFileRecord(marked), DBS_SUCCESS);
        break;
    }
    // Between the in-place mark and the record: both marks are there.
    std::unique_ptr<ZrFsInfo> halfway;
    bool heldAgain = true;
    if (c.stop == kBeforeInPlace) {
      stops.disable(kBeforeInPlace);
      heldAgain = stops.waitForHeldThreads(kBeforeRecord, 1, std::chrono::seconds(60));
      halfway = rig->stored(kId);
    }
    stops.disable(c.stop);
    stops.disable(kBeforeRecord);
    delivery.join();
    zrSetStopPointProcessing(false);
    ASSERT_TRUE(held);
    ASSERT_TRUE(heldAgain);
    if (halfway != nullptr) {
      EXPECT_EQ(halfway->getRecoFlags() & (ZrFsInfo::kAtFinalDestination | c.kept),
                ZrFsInfo::kAtFinalDestination | c.kept);
      EXPECT_EQ(halfway->getFileKey(), c.existing ? L"!7_1" : L"!7_2");
      if (c.existing) {
        EXPECT_EQ(halfway->getFsId(), inodeOf(rig->file("a.txt")));
      }
    }
    if (c.stop == kBeforeSwap) {
      const auto waiting = rig->stored(kId);
      ASSERT_NE(waiting, nullptr);
      EXPECT_EQ(waiting->getRecoFlags() & (ZrFsInfo::kRetryUpdate | c.kept), ZrFsInfo::kRetryUpdate | c.kept);
      EXPECT_EQ(rig->read("a.txt"), "old");
      rig->runRetries();
    }

    ASSERT_TRUE(ends.waitFor(1));
    EXPECT_EQ(ends.all(), Lines{L"/zr/1/a done"});
    EXPECT_EQ(rig->read("a.txt"), "hello");
    const auto record = rig->stored(kId);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getFileKey(), L"!7_2");
    EXPECT_EQ(record->getFsId(), inodeOf(rig->file("a.txt")));
    EXPECT_EQ(record->getPath().getFileName(), L"a.txt");
    EXPECT_EQ(record->getRecoFlags(), c.kept);
    // An update retry waits for its round (the renamed stub's: the engine
    // then takes the file to the item's new name).
    EXPECT_EQ(rig->retries().hasRetry(ZrFsSyncRetryManager::RetryInfo::kUpdate, kId),
              (c.kept & ZrFsInfo::kRetryUpdate) != 0);
  }
}

// The release's other writes to the record while another thread saves it:
// a stub whose file went for good, put in place anew; a waiting
// replacement whose drive went; a waiting replacement whose file the user
// edited, discarded. Each changes only its flags on the record as it
// stands: a removal marked meanwhile stays (lost, it would never be
// retried after a restart), and a record removed meanwhile is not made
// again (nor is a version put in place for it).
TEST_F(ZrFileReleaserTest, TheReleasesOtherWritesKeepWhatOtherThreadsSavedMeanwhile) {
  static constexpr wchar_t kPutAnew[] = L"ZrFileReleaser_checkPlacedFileIsThere_putAnew";
  static constexpr wchar_t kDriveGone[] = L"ZrFileReleaser_clearRetryFlagsOfCurrentRecord_clear";
  static constexpr wchar_t kDiscard[] = L"ZrFileReleaser_retryReplaceOriginal_discard";
  enum class Meanwhile { kRemovalMarked, kRemoved };
  struct Case {
    const char* name;
    const wchar_t* stop;  // where the release is held while another thread saves the record
    Meanwhile meanwhile;
    const wchar_t* end;  // how the download ends (null: it does not end yet)
  };
  const Case cases[] = {
      {"put in place anew, removal marked", kPutAnew, Meanwhile::kRemovalMarked, L"/zr/1/a done"},
      {"put in place anew, record removed", kPutAnew, Meanwhile::kRemoved, L"/zr/1/a failed"},
      {"drive gone, removal marked", kDriveGone, Meanwhile::kRemovalMarked, nullptr},
      {"drive gone, record removed", kDriveGone, Meanwhile::kRemoved, nullptr},
      {"edited while waiting, removal marked", kDiscard, Meanwhile::kRemovalMarked, L"/zr/1/a failed"},
      {"edited while waiting, record removed", kDiscard, Meanwhile::kRemoved, L"/zr/1/a failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshRig();
    RecordingProgress ends;
    auto group = rig->group(L"a.txt", L"!7_2");
    ASSERT_EQ(rig->session.saveObject(*group), 0);
    rig->cache.cache(L"!7_2", "hello");
    size_t endsBefore = 0;
    std::function<void()> step;  // runs the release up to the stop
    if (c.stop == kPutAnew) {
      ZrFsInfo stub = rig->record(L"a.txt", kId, L"!7_2");
      stub.setRecoFlags(ZrFsInfo::kAtFinalDestination);
      ASSERT_EQ(rig->db.saveFileRecord(stub), DBS_SUCCESS);
      // The first look finds the file gone and waits; the next, once the
      // wait is over, puts the version in place anew.
      ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
      rig->deliver(*group, L"!7_2");
      ASSERT_TRUE(ends.waitFor(1));
      endsBefore = 1;
      rig->runRetries();
      rig->clock.advance(ZrFsDownloadListener::kPlacedFileGoneWait - ZrFsSyncRetryManager::kRetryDelay);
      ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
      step = [&] { rig->deliver(*group, L"!7_2"); };
    } else {
      replaceWith([](const std::wstring&, const std::wstring&, const std::wstring&) { return 32; });
      rig->write("a.txt", "old");
      rig->record(L"a.txt", kId, L"!7_1");
      ASSERT_EQ(rig->listener->scheduleDownload(*group, L"!7_2", &ends, 0), ZrFsDownloadListener::kDownloadRequested);
      rig->deliver(*group, L"!7_2");
      ASSERT_EQ(rig->retries().retryCount(), 1u);
      if (c.stop == kDriveGone) {
        rig->disks.onUnmount(zr::fromSystemPath(rig->dir.path("vol")));
      } else {
        rig->write("a.txt", "old, edited by the user");
      }
      step = [&] { rig->runRetries(); };
    }

    ZrStopPointManager& stops = *ZrStopPointManager::instance();
    stops.enable(c.stop);
    zrSetStopPointProcessing(true);
    std::thread running(step);
    const bool held = stops.waitForHeldThreads(c.stop, 1, std::chrono::seconds(60));
    std::unique_ptr<ZrFsInfo> marked = rig->stored(kId);
    if (held && marked != nullptr) {
      if (c.meanwhile == Meanwhile::kRemovalMarked) {
        rig->retries().retryRemoveLater(*marked);
      } else {
        EXPECT_EQ(rig->db.remove(marked->getPath()), DBS_SUCCESS);
      }
    }
    stops.disable(c.stop);
    running.join();
    zrSetStopPointProcessing(false);
    ASSERT_TRUE(held);
    ASSERT_NE(marked, nullptr);

    if (c.end != nullptr) {
      ASSERT_TRUE(ends.waitFor(endsBefore + 1));
      EXPECT_EQ(ends.all().back(), c.end);
    } else {
      EXPECT_EQ(ends.all().size(), endsBefore);
    }
    const auto stored = rig->stored(kId);
    if (c.meanwhile == Meanwhile::kRemoved) {
      EXPECT_EQ(stored, nullptr);
      if (c.stop == kPutAnew) {
        EXPECT_FALSE(rig->exists("a.txt"));
      }
      continue;
    }
    ASSERT_NE(stored, nullptr);
    // The download's own marks go (the mark of its refresh stays while a
    // replacement waits for its drive).
    constexpr uint32_t kMarks = ZrFsInfo::kRetryRemove | ZrFsInfo::kRetryUpdate | ZrFsInfo::kAtFinalDestination;
    EXPECT_EQ(stored->getRecoFlags() & kMarks, ZrFsInfo::kRetryRemove);
    if (c.stop == kPutAnew) {
      EXPECT_EQ(rig->read("a.txt"), "hello");
      EXPECT_EQ(stored->getFileKey(), L"!7_2");
      EXPECT_EQ(stored->getFsId(), inodeOf(rig->file("a.txt")));
    }
  }
}

}  // namespace
}  // namespace zrfilereleaser_test
