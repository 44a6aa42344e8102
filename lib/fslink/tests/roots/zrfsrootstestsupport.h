/*
 * Builds a real roots manager, query manager, watcher and database for each test, and replaces
 * what surrounds them with doubles that log calls as text. A test saves a root in the volume,
 * hands it to the roots manager through update(), waits with settle(), then compares the logs, the
 * database records and the stored root with what it expects. The parts hold raw pointers to one
 * another, so the query manager and watcher are made before the roots manager, and teardown
 * follows its own order. Some doubles can be called from pool threads, so their logs are locked or
 * observed.
 */
#pragma once
// The rig of the roots manager's tests: a client volume in memory, a
// temporary folder mounted as a volume (a fake disk probe) with a "sync"
// folder configured for synced folders, the engine's database, the query
// manager and a watcher over it, and recording doubles of the engine (its
// add handler, the scanner, the bulk removal) and of the user's messages.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include "chid/zrclientchidmanager.h"
#include "chid/zrfsvolumefixture.h"
#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsfakediskprobe.h"
#include "dsid/zrdsidmanager.h"
#include "engine/zrfsbulkremoval.h"
#include "engine/zrfsengineservices.h"
#include "engine/zrfsscanscheduler.h"
#include "engine/zrfswatcherlistener.h"
#include "engine/zruimessagepublisher.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformevents.h"
#include "folder/zrfolder.h"
#include "folder/zrlocalpathvalidator.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfscasepolicy.h"
#include "fspath/zrfsfilepath.h"
#include "platform/zrmutex.h"
#include "query/zrfsquerymanager.h"
#include "query/zrfsqueryupdateslistener.h"
#include "rootfolder/zrrootfolder.h"
#include "roots/zrfsrootsmanager.h"
#include "sharedfolder/zrrootorsharedfolder.h"
#include "sharedfolder/zrsharedfolderref.h"
#include "stoppoint/zrstoppoint.h"
#include "stoppoint/zrstoppointmanager.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrobserved.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "watch/zrfswatchcontext.h"
#include "watch/zrfswatcher.h"
#include "workspace/zrworkspace.h"
#include "zrfslinkobjecttypes.h"

namespace zrfsroots_test {

using zrfstest::userPath;

// The workspace that both the query and the roots context report as local. A root mapped only on
// kOtherWorkspace therefore has no local path here, and storedPath() gives an empty string for it.
inline const ZrDsId kWorkspace(L"/zr/12/5");
inline const ZrDsId kOtherWorkspace(L"/zr/12/6");

// The engine's side of the watcher, the scanner and the bulk removal:
// adds, scans, cancelled scans and removals are noted.
class EngineStub : public ZrFsWatcherListener,
                   public ZrFsEngineServices,
                   public ZrFsScanScheduler,
                   public ZrFsBulkRemoval {
 public:
  // Only the path is kept; the file info is dropped. Paths are logged as display text, so expected
  // values must be written in that form too.
  void add(const ZrFsFilePath& path, const ZrFsInfo&, const ZrFsInfo*) override {
    ZrMutexLock lock(m_lock);
    m_adds.push_back(path.getDisplayText());
  }
  // The watcher's other notifications are dropped, so a test can't tell from this stub whether a
  // remove, move, edit or attribute change was reported.
  void remove(const ZrFsFilePath&, const ZrFsInfo*) override {}
  void move(const ZrFsFilePath&, const ZrFsFilePath&, const ZrFsInfo&, const ZrFsInfo*) override {}
  void edit(const ZrFsFilePath&, const ZrFsInfo&, const ZrFsInfo*) override {}
  void attributes(const ZrFsFilePath&, const ZrFsInfo&, const ZrFsAttributeSet&, const ZrFsInfo*) override {}
  // Reports success but leaves the info as the caller passed it, so nothing is read from the disk
  // here.
  ZrFsStatus getExtendedFileInfo(const ZrFsFilePath&, ZrFsInfo&) override { return ZR_FS_OK; }
  std::unique_ptr<ZrFsInfo> getFsInfo(const ZrFsFilePath&) override { return nullptr; }
  bool canOpenEntry(const std::wstring&) override { return true; }
  void getNestedRoots(const ZrFsFilePath&, std::vector<ZrFsFilePath>&) override {}
  void scheduleScan(const ZrFsFilePath& path) override {
    ZrMutexLock lock(m_lock);
    m_scans.push_back(path.getDisplayText());
  }
  void cancelScan(const ZrFsFilePath& path) override {
    ZrMutexLock lock(m_lock);
    m_cancels.push_back(path.getDisplayText());
  }
  // "<type> <path>" per call; true when the path has a record in db.
  bool removeFiles(const ZrFsFilePath& path, const ZrDsId&, int32_t removalType) override {
    std::unique_ptr<ZrFsInfo> record;
    // The lookup runs before m_lock is taken, so the log's lock is never held during a database
    // call. A failed lookup, a missing record and an unset db all give false.
    const bool found = db != nullptr && db->get(path, record) == 0 && record != nullptr;
    ZrMutexLock lock(m_lock);
    m_removals.push_back(std::to_wstring(removalType) + L" " + path.getDisplayText());
    return found;
  }
  // Like the other getters, returns a copy made under the lock, so a test can walk the list while
  // tasks go on adding to the stub's own.
  std::vector<std::wstring> scans() {
    ZrMutexLock lock(m_lock);
    return m_scans;
  }
  std::vector<std::wstring> cancels() {
    ZrMutexLock lock(m_lock);
    return m_cancels;
  }
  std::vector<std::wstring> removals() {
    ZrMutexLock lock(m_lock);
    return m_removals;
  }
  std::vector<std::wstring> adds() {
    ZrMutexLock lock(m_lock);
    return m_adds;
  }
  // Not owned. The fixture sets it once its database is initialized; while it is null, removeFiles
  // still logs but answers false.
  ZrFsDb* db = nullptr;

 private:
  ZrMutex m_lock;
  std::vector<std::wstring> m_scans ZR_GUARDED_BY(m_lock);
  std::vector<std::wstring> m_cancels ZR_GUARDED_BY(m_lock);
  std::vector<std::wstring> m_removals ZR_GUARDED_BY(m_lock);
  std::vector<std::wstring> m_adds ZR_GUARDED_BY(m_lock);
};

// The user's messages, each noted as "<message> <text>".
class MessagePublisher : public ZrUiMessagePublisher {
 public:
  void showLockedFileUploadMessage(const std::wstring&) override {}
  void showLockedFileDownloadMessage(const std::wstring&) override {}
  // Kept as the bare path in a list of its own, without a message word in front, so missing roots
  // are checked apart from the other messages.
  void showMissingRootMessage(const std::wstring& path) override { missing.push_back(path); }
  void showFolderChangedBucketMessage(const std::wstring&, const std::wstring&) override {}
  void showDaemonErrorMessage() override {}
  void showIntallationErrorMessage() override {}
  void showSharedFolderMovedMessage(const std::wstring&) override {}
  void showSharedFolderNestedMessage(const std::wstring& nested, const std::wstring& containing) override {
    messages.push_back(L"nested " + nested + L" " + containing);
  }
  void showSharedFolderNoLongerSyncedMessage(const std::wstring& path) override {
    messages.push_back(L"no longer synced " + path);
  }
  void showSharedFolderRenamedMessage(const std::wstring& id) override { messages.push_back(L"renamed " + id); }
  void showVolumeIdConflictMessage(const std::wstring&, const std::wstring&) override {}
  void hideLockedFileMessage(const std::wstring&) override {}
  // Neither list has a lock, unlike those of EngineStub, so read them when no task can still be
  // publishing, for instance after settle().
  std::vector<std::wstring> missing;
  std::vector<std::wstring> messages;
};

// The roots' stop events, each as "<dsid> <remaining> <path>".
class StopEvents : public ZrPlatformEventListener {
 public:
  // Listening starts in the body, once the members exist, and stops in the destructor's body,
  // before they are destroyed, because an event can reach handle() as soon as listening is on.
  explicit StopEvents(ZrTaskManager* pool) : ZrPlatformEventListener(pool) { startListening(); }
  ~StopEvents() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override { return dynamic_cast<ZrFsSyncStatusEvent*>(event) != nullptr; }
  // The unchecked static_cast relies on accepts() having let through nothing but
  // ZrFsSyncStatusEvent; widening accepts() means changing this too.
  void handle(ZrPlatformEvent* event) override {
    auto* status = static_cast<ZrFsSyncStatusEvent*>(event);
    const std::wstring line =
        status->m_dsId.getPath() + L" " + std::to_wstring(status->m_remaining) + L" " + status->m_path;
    // m_lines is touched only inside observed.update and observed.waitFor, which is why it needs
    // no lock of its own. The line is built beforehand to keep the update short.
    observed.update([&] { m_lines.push_back(line); });
  }
  // Once count have come.
  std::vector<std::wstring> lines(size_t count) {
    std::vector<std::wstring> out;
    EXPECT_TRUE(observed.waitFor([&] {
      out = m_lines;
      return out.size() >= count;
    }));
    return out;
  }
  zrtest::Observed observed;

 private:
  std::vector<std::wstring> m_lines;
};

// The case policy and the configured places are static state shared by all tests in the process,
// so the constructor sets them up and the destructor puts them back; otherwise one test's "sync"
// folder would leak into the next.
class RootsFixture : public ::testing::Test {
 protected:
  RootsFixture() {
    zrRegisterFsLinkObjectTypes();
    ZrFsCasePolicy::resetForTesting();
    m_disks.onMount(m_volumeDir.wpath(), L"VOL");
    ::mkdir(m_volumeDir.path("sync").c_str(), 0700);
    ZrLocalPathValidator::addConfiguredPlace(m_volumeDir.wpath("sync"));
    // EXPECT rather than ASSERT, since ASSERT returns from the function and can't be used in a
    // constructor.
    EXPECT_TRUE(m_db.initialize());
    m_engine.db = &m_db;
    ZrFsQueryContext query;
    // Both pools are the volume's own, and the roots manager uses it as well, while the watcher
    // runs on the separate m_fsPool.
    query.fsPool = &m_volume.pool;
    query.defaultPool = &m_volume.pool;
    query.volume = m_volume.rig.volume.get();
    query.logins = &m_volume.rig.logins;
    query.chids = &m_chids;
    query.db = &m_db;
    query.localWorkspaceId = [] { return kWorkspace; };
    m_query = std::make_unique<ZrFsQueryManager>(query);
    m_query->openSessions();
    // The watcher comes before the roots manager because makeRoots() passes its raw pointer on.
    makeWatcher();
    makeRoots();
  }
  ~RootsFixture() override {
    // The query manager first, as the engine stops them: its relayed
    // enumeration tasks call the roots manager.
    m_query->stop();
    // The roots manager holds raw pointers to the query manager and the watcher, so it goes before
    // both. It must also go here rather than with the members: its callbacks use m_recordLock,
    // m_retries and m_reconcileChid, which are declared after it and so would be destroyed first.
    m_roots.reset();
    m_query.reset();
    m_watcher.reset();
    ZrLocalPathValidator::clearConfiguredPlaces();
    ZrFsCasePolicy::resetForTesting();
  }

  // A watcher whose excluded folders moved on disk are told to the roots
  // manager, as the engine's is.
  void makeWatcher() {
    ZrFsWatchContext watch{&m_engine, &m_engine, &m_engine, &m_fsPool, &m_disks};
    // m_roots is looked up when the callback runs, not when it is made. That lets the watcher be
    // built first and keeps it working after makeRoots() has replaced the manager.
    watch.exclusionMoved = [this](const ZrFsFilePath& from, const ZrFsFilePath& to) {
      m_roots->excludedFolderMoved(from, to);
    };
    m_watcher = std::make_unique<ZrFsWatcher>(watch);
  }
  // Can be called again in a test to mimic a restart: the new manager starts over the same
  // database, volume, query manager and watcher.
  void makeRoots() {
    // Destroys the old manager before the new one is built; the assignment below alone would have
    // both alive at once, working on the same database.
    m_roots.reset();
    ZrFsRootsContext context;
    context.fsPool = &m_volume.pool;
    context.query = m_query.get();
    context.db = &m_db;
    context.watcher = m_watcher.get();
    context.scanner = &m_engine;
    context.disks = &m_disks;
    context.publisher = &m_publisher;
    context.localWorkspaceId = [] { return kWorkspace; };
    context.remover = &m_engine;
    context.engine = &m_engine;
    // Both paths lie inside the configured "sync" folder, the second within the first. The fixture
    // creates only "sync" itself, so a test that needs these folders on disk makes them.
    context.dataDirectory = m_volumeDir.wpath("sync/AppData");
    context.tempMappedFolders = m_volumeDir.wpath("sync/AppData/tempmappedfolders");
    context.retryUpdateById = [this](const ZrDsId& id) {
      ZrMutexLock lock(m_recordLock);
      m_retries.push_back(id.getPath());
    };
    context.incrementReconcileChid = [this] {
      ZrMutexLock lock(m_recordLock);
      ++m_reconcileChid;
    };
    m_roots = std::make_unique<ZrFsRootsManager>(context);
    // The query manager keeps plain pointers to the roots manager, so both must be set again each
    // time a new one is made.
    m_query->setRootHandler(m_roots.get());
    m_query->setSharedFolderFinder(m_roots.get());
  }
  // Not called by the constructor, so a test that depends on the initial sync flag has to save the
  // workspace itself.
  void saveWorkspace(bool initialSyncComplete) {
    ZrWorkspace workspace;
    workspace.setDsId(kWorkspace);
    workspace.setInitialSyncComplete(initialSyncComplete);
    m_volume.save(workspace);
  }
  // A root folder saved in the volume, mapped on the workspace to path.
  std::unique_ptr<ZrRootFolder> saveRoot(const std::wstring& leaf, const ZrDsId& workspace, const std::wstring& path) {
    auto root = std::make_unique<ZrRootFolder>();
    root->setDsId(userPath(leaf));
    root->setName(leaf);
    root->getMappings().addMapping(workspace, path);
    m_volume.save(*root);
    return root;
  }
  // Takes ownership, and the holder ends with this call. The merge goes on in tasks, so call
  // settle() before checking results.
  void update(std::unique_ptr<ZrRootFolder> root) {
    ZrRootOrSharedFolder holder(std::move(root));
    m_roots->updateRootOrSharedFolder(holder);
  }
  // A root mapped here at sync/leaf, its first enumeration complete.
  ZrFsFilePath mappedRoot(const std::wstring& leaf, const std::string& folder) {
    update(saveRoot(leaf, kWorkspace, syncPath(folder)));
    settle();
    return filePath(syncPath(folder));
  }
  // Waits for the merge tasks and the relayed enumeration they started.
  void settle() {
    // The order matters: merge tasks start the enumeration, so waiting on the listener's group
    // first could find it still empty and return too early.
    m_roots->waitForTasks();
    m_query->getUpdatesListener().getTaskGroup()->waitForAllTasks();
  }
  std::wstring syncPath(const std::string& leaf) { return m_volumeDir.wpath("sync/" + leaf); }
  ZrFsFilePath filePath(const std::wstring& full) { return ZrFsFilePath(full, &m_disks); }
  // Follows symbolic links, so a link whose target is gone counts as absent.
  bool exists(const std::wstring& path) { return std::filesystem::exists(zr::toSystemPath(path)); }
  std::unique_ptr<ZrFsInfo> record(const std::wstring& path) {
    std::unique_ptr<ZrFsInfo> out;
    // A failed read and a missing record both come back as null, so this can't tell them apart.
    if (m_db.get(ZrFsFilePath(path, &m_disks), out) != 0) return nullptr;
    return out;
  }
  std::unique_ptr<ZrRootFolder> storedRoot(const std::wstring& leaf) {
    std::unique_ptr<ZrDatastoreObject> read = m_volume.read(userPath(leaf));
    auto* root = dynamic_cast<ZrRootFolder*>(read.get());
    if (root == nullptr) return nullptr;
    // Ownership moves only after the cast has succeeded; for an object of another type, read still
    // owns it and frees it on the early return.
    read.release();
    return std::unique_ptr<ZrRootFolder>(root);
  }
  // The stored root's local path here; empty when it has none.
  std::wstring storedPath(const std::wstring& leaf) {
    std::unique_ptr<ZrRootFolder> root = storedRoot(leaf);
    std::wstring path;
    if (root != nullptr) root->getMappings().getLocalPath(kWorkspace, path);
    return path;
  }
  std::vector<std::wstring> retries() {
    ZrMutexLock lock(m_recordLock);
    return m_retries;
  }
  int reconcileChid() {
    ZrMutexLock lock(m_recordLock);
    return m_reconcileChid;
  }

  zrfstest::VolumeFixture m_volume;
  // Holds the database, apart from the mounted m_volumeDir, so that database files don't turn up
  // in the volume under test.
  zrtest::TempDir m_dir;
  zrtest::TempDir m_volumeDir;
  // Declared before m_disks, which is built from it; likewise m_dir precedes m_db. Members are
  // built in this order and destroyed in reverse, so keep it when adding any.
  zrtest::FakeDiskProbe m_probe;
  ZrFsDiskManager m_disks{m_probe};
  ZrThreadTaskManager m_fsPool{L"RootsTestFs"};
  ZrFsDb m_db{ZrPath(m_dir.wpath()), nullptr};
  ZrClientChidManager m_chids{&m_volume.pool};
  EngineStub m_engine;
  MessagePublisher m_publisher;
  std::unique_ptr<ZrFsQueryManager> m_query;
  std::unique_ptr<ZrFsWatcher> m_watcher;
  std::unique_ptr<ZrFsRootsManager> m_roots;
  ZrMutex m_recordLock;
  std::vector<std::wstring> m_retries ZR_GUARDED_BY(m_recordLock);
  int m_reconcileChid ZR_GUARDED_BY(m_recordLock) = 0;
};

}  // namespace zrfsroots_test
