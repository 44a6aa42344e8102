#pragma once
// What the sync engine's datastore-side tests share: a client volume in
// memory (bucket 12 logged in), an engine database, the change-id manager
// and a query manager whose sessions are open over the volume, and the file
// group makers; a temporary folder mounted as the volume "VOL" with a
// synced folder "sync". Objects are written and read through the volume
// fixture's session; the engine's saves go through the query manager.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "chid/zrclientchidmanager.h"
#include "chid/zrfsvolumefixture.h"
#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsfakediskprobe.h"
#include "dsid/zrdsid.h"
#include "engine/zrfsrootchanges.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "folder/zrfolder.h"
#include "folder/zrfoldermembership.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfscasepolicy.h"
#include "fspath/zrfsfilepath.h"
#include "fspath/zrfslocalexclusionset.h"
#include "fsutil/zrfsfileutilities.h"
#include "maker/zrfilegroupmakerregistry.h"
#include "query/zrfsquerycontext.h"
#include "query/zrfsquerymanager.h"
#include "sync/zrfssynccontext.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "zrfslinkobjecttypes.h"

namespace zrfstest {

const ZrDsId kThisWorkspace(L"/zr/12/5");

// The roots manager's answers: the roots are the folders set in roots
// (path and id); deletes and moves concern files; nothing waits.
class FakeRootChanges : public ZrFsRootChanges {
 public:
  struct Root {
    ZrDsId id;
    ZrFsFilePath path;
  };
  bool handleDelete(const ZrFsFilePath&) override { return false; }
  bool handleMove(const ZrFsFilePath&, const ZrFsInfo&, const ZrFsFilePath&) override { return false; }
  bool isSharedFolderPath(const ZrFsFilePath& path) override {
    ZrDsId root;
    return findMonitoredRoot(path, true, root) && root.getBucketId() != kUserBucket;
  }
  bool findMonitoredRoot(const ZrDsId& id, bool includeSelf, ZrDsId& root) override {
    for (const Root& r : roots) {
      if (r.id == id && includeSelf) {
        root = r.id;
        return true;
      }
    }
    return false;
  }
  bool findMonitoredRoot(const ZrFsFilePath& path, bool includeSelf, ZrDsId& root) override {
    const Root* best = nullptr;
    for (const Root& r : roots) {
      if (!r.path.isPathPrefixOf(path) || (!includeSelf && r.path == path)) continue;
      if (best == nullptr || best->path.isPathPrefixOf(r.path)) best = &r;
    }
    if (best == nullptr) return false;
    root = best->id;
    return true;
  }
  std::shared_ptr<const ZrFsLocalExclusionSet> getNestedRootPaths(const ZrFsFilePath& path) override {
    auto set = std::make_shared<ZrFsLocalExclusionSet>(path);
    for (const Root& r : roots) {
      if (path.isPathPrefixOf(r.path) && !(r.path == path)) set->insert(path.getRelativePath(r.path));
    }
    return set;
  }
  void unmapSharedFolder(const ZrDsId& id) override { unmapped.push_back(id.getPath()); }
  bool isWaitingForInitialSync() override { return waiting; }
  bool isMonitoredRoot(const ZrDsId& id) override {
    for (const Root& r : roots) {
      if (r.id == id) return true;
    }
    return false;
  }

  std::vector<Root> roots;
  std::vector<std::wstring> unmapped;
  bool waiting = false;
};

struct SyncEngineFixture {
  SyncEngineFixture() {
    zrRegisterFsLinkObjectTypes();
    ZrFsCasePolicy::resetForTesting();
    disks.onMount(volumeDir.wpath(), L"VOL");
    ::mkdir(volumeDir.path("sync").c_str(), 0700);
    db.initialize();
    query = std::make_unique<ZrFsQueryManager>(volume.queryContext(chids, db, kThisWorkspace));
    query->openSessions();
  }
  ~SyncEngineFixture() {
    query.reset();
    ZrFsCasePolicy::resetForTesting();
  }

  // A path below the synced folder.
  ZrFsFilePath path(const std::string& relative) { return ZrFsFilePath(full(relative), &disks); }
  std::wstring full(const std::string& relative) {
    return volumeDir.wpath(relative.empty() ? std::string("sync") : "sync/" + relative);
  }
  void writeFile(const std::string& relative, const std::string& content) {
    std::ofstream(zr::toSystemPath(full(relative)), std::ios::binary) << content;
  }
  void makeDir(const std::string& relative) { std::filesystem::create_directories(zr::toSystemPath(full(relative))); }
  bool exists(const std::string& relative) {
    std::error_code ignored;
    return std::filesystem::symlink_status(zr::toSystemPath(full(relative)), ignored).type() !=
           std::filesystem::file_type::not_found;
  }
  // The record of what is on disk at relative, linked to id, saved.
  ZrFsInfo saveRecord(const std::string& relative, const ZrDsId& id, const std::wstring& key = L"") {
    ZrFsInfo info;
    EXPECT_EQ(ZrFsFileUtilities::lstatFsPath(path(relative), info, &disks), 0) << relative;
    info.setDsId(id);
    info.setFileKey(key);
    EXPECT_EQ(db.saveFileRecord(info), 0);
    return info;
  }
  // The record of a file not downloaded yet at relative (a download's
  // stub), linked to id and key, with the given reconciliation flags, saved.
  ZrFsInfo saveStub(const std::string& relative, const ZrDsId& id, const std::wstring& key, int32_t recoFlags = 0) {
    ZrFsInfo stub;
    stub.setPath(path(relative));
    stub.setDsId(id);
    stub.setFileKey(key);
    stub.setFsId(ZrFsInfo::kStubFsId);
    stub.setAttributes(ZrFsFileUtilities::kAttributeNormal);
    stub.setRecoFlags(recoFlags);
    EXPECT_EQ(db.saveFileRecord(stub), 0);
    return stub;
  }
  std::unique_ptr<ZrFsInfo> record(const std::string& relative) {
    std::unique_ptr<ZrFsInfo> out;
    if (db.get(path(relative), out) != 0) return nullptr;
    return out;
  }

  // A folder saved under parent (none: a root of its own).
  std::unique_ptr<ZrFolder> saveFolder(const std::wstring& leaf, const std::wstring& name, const ZrDsId& parent) {
    auto folder = std::make_unique<ZrFolder>();
    folder->setDsId(ZrDsId(leaf[0] == L'/' ? leaf : L"/zr/12/" + leaf));
    folder->setName(name);
    if (!parent.getPath().empty()) addFileFolderMembership(*folder, parent);
    volume.save(*folder);
    return folder;
  }
  // A file group saved under parent with one version key on the server.
  std::unique_ptr<ZrFileGroup> saveFile(const std::wstring& leaf, const std::wstring& name, const ZrDsId& parent,
                                        const std::wstring& key = L"!7_1", int64_t size = 10, int64_t modified = 1000,
                                        const ZrDsId& origin = kThisWorkspace) {
    auto group = std::make_unique<ZrFileGroup>();
    group->setDsId(ZrDsId(leaf[0] == L'/' ? leaf : L"/zr/12/" + leaf));
    group->setName(name);
    addFileFolderMembership(*group, parent);
    ZrFileInfo version(origin);
    version.setTotalSize(size);
    version.setLastModified(modified);
    version.setPresentOnServer(true);
    group->getGlobalMap()[key] = version;
    group->setLastKey(key);
    volume.save(*group);
    return group;
  }
  // A synced file: contents on disk at relative, its group saved under
  // parent with one version key of that size, and its record.
  std::unique_ptr<ZrFileGroup> saveSyncedFile(const std::string& relative, const std::string& contents,
                                              const std::wstring& leaf, const std::wstring& name, const ZrDsId& parent,
                                              const std::wstring& key) {
    writeFile(relative, contents);
    auto group = saveFile(leaf, name, parent, key, static_cast<int64_t>(contents.size()));
    saveRecord(relative, group->getDsId(), key);
    return group;
  }
  template <class T>
  std::unique_ptr<T> readAs(const ZrDsId& id) {
    std::unique_ptr<ZrDatastoreObject> object = volume.read(id);
    if (dynamic_cast<T*>(object.get()) == nullptr) return nullptr;
    return std::unique_ptr<T>(static_cast<T*>(object.release()));
  }

  // An engine's context holding this fixture's database, query manager and
  // disks, the helpers given and this computer's workspace; the rest is the
  // test's to set.
  ZrFsSyncContext engineContext(ZrFsSyncUtil& util) {
    ZrFsSyncContext context;
    context.db = &db;
    context.query = query.get();
    context.util = &util;
    context.disks = &disks;
    context.localWorkspaceId = [] { return kThisWorkspace; };
    return context;
  }

  VolumeFixture volume;
  zrtest::TempDir volumeDir;
  zrtest::FakeDiskProbe probe;
  ZrFsDiskManager disks{probe};
  zrtest::TempDir dbDir;
  ZrFsDb db{ZrPath(dbDir.wpath()), nullptr};
  ZrClientChidManager chids{&volume.pool};
  ZrFileGroupMakerRegistry makers;
  std::unique_ptr<ZrFsQueryManager> query;
};

}  // namespace zrfstest
