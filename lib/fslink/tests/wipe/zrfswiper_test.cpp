// The wiper over a root on a temporary volume with the engine's database,
// and the engine parts around it as a recording double: what a pass
// deletes and in which order, what it leaves (exclusions, links and what
// they lead to), the records it removes and the counts it reports, and the
// requests it refuses.

#include "wipe/zrfswiper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsfakediskprobe.h"
#include "dsobject/zrdatastoreobject.h"
#include "engine/zrfswipeservices.h"
#include "folder/zrlocalpathvalidator.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfscasepolicy.h"
#include "fspath/zrfsfilepath.h"
#include "fsutil/zrfstestimmutable.h"
#include "rootfolder/zrrootfolder.h"
#include "rootfolder/zrworkspacemappings.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "wipe/zrwipestatusupdater.h"
#include "zrfslinkobjecttypes.h"
#include "zrkingfisherobjecttypes.h"

ZR_THREADED_SUITE(ZrFsWiperTest);

namespace zrfswiper_test {
namespace {

const ZrDsId kThisDevice(L"/zr/1/ws1");
const ZrDsId kOtherDevice(L"/zr/1/ws2");

class RecordingServices : public ZrFsWipeServices {
 public:
  void stopSyncManager() override { calls.push_back(L"stop sync"); }
  void closeQueries() override { calls.push_back(L"close queries"); }
  void stopMonitoringRoot(const ZrDsId& root, const ZrFsFilePath&) override {
    calls.push_back(L"stop monitoring " + root.getPath());
  }
  std::vector<std::unique_ptr<ZrDatastoreObject>> queryWipeRoots(const ZrDsId& device) override {
    calls.push_back(L"query " + device.getPath());
    return std::move(roots);
  }
  int32_t removeRecord(const ZrDsId& dsId) override {
    removedRecords.push_back(dsId.getPath());
    return 0;
  }
  std::vector<std::wstring> calls;
  std::vector<std::wstring> removedRecords;
  std::vector<std::unique_ptr<ZrDatastoreObject>> roots;
};

class RecordingUpdater : public ZrWipeStatusUpdater {
 public:
  void updateStatus(int32_t removed, int32_t failed, int32_t cleared) override {
    reports.emplace_back(removed, failed, cleared);
  }
  std::vector<std::tuple<int32_t, int32_t, int32_t>> reports;
};

class ZrFsWiperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZrThreadTaskManager::getDefault()->start();
    zrRegisterFsLinkObjectTypes();
    zrRegisterKingfisherObjectTypes();
    ZrFsCasePolicy::resetForTesting();
    ::mkdir(m_dir.path("vol").c_str(), 0700);
    m_disks.onMount(zr::fromSystemPath(m_dir.path("vol")), L"VOL-1");
    ASSERT_TRUE(m_db.initialize());
    ZrFsWiper::Context context;
    context.db = &m_db;
    context.services = &m_services;
    context.thisDevice = kThisDevice;
    context.disks = &m_disks;
    m_wiper = std::make_unique<ZrFsWiper>(context);
  }
  void TearDown() override {
    m_wiper.reset();
    ZrLocalPathValidator::clearConfiguredPlaces();
    ZrFsCasePolicy::resetForTesting();
  }

  std::string vol(const std::string& relative) const { return m_dir.path("vol/" + relative); }
  ZrFsFilePath path(const std::string& relative) { return ZrFsFilePath(zr::fromSystemPath(vol(relative)), &m_disks); }
  void folder(const std::string& relative) { ::mkdir(vol(relative).c_str(), 0700); }
  // A synced item with its engine record.
  void synced(const std::string& relative, bool isFolder, const std::wstring& id) {
    if (isFolder) {
      folder(relative);
    } else {
      zrtest::writeFile(vol(relative), relative);
    }
    ZrFsInfo record;
    record.setPath(path(relative));
    record.setDsId(ZrDsId(L"/zr/1/" + id));
    record.setFsId(1);
    record.setAttributes(isFolder ? ZrFsInfo::kAttributeDirectory : 0x80);
    ASSERT_EQ(m_db.saveFileRecord(record), DBS_SUCCESS);
  }
  bool hasRecord(const std::string& relative) {
    std::unique_ptr<ZrFsInfo> record;
    return m_db.get(path(relative), record) == DBS_SUCCESS;
  }

  zrtest::TempDir m_dir;
  zrtest::FakeDiskProbe m_probe;
  ZrFsDiskManager m_disks{m_probe};
  ZrFsDb m_db{ZrPath(zr::fromSystemPath(m_dir.path("data"))), nullptr};
  RecordingServices m_services;
  RecordingUpdater m_updater;
  std::unique_ptr<ZrFsWiper> m_wiper;
};

// Files go before folders, sub-folders before their parents; an excluded
// folder stays whole, so its parents stay too (no retry for them); a link
// in the root is neither followed nor deleted.
TEST_F(ZrFsWiperTest, APassDeletesWhatTheRootSyncsAndNothingElse) {
  folder("root");
  synced("root/a.txt", false, L"a");
  synced("root/sub", true, L"sub");
  synced("root/sub/b.txt", false, L"b");
  synced("root/sub/deeper", true, L"deeper");
  synced("root/sub/deeper/c.txt", false, L"c");
  folder("root/keep");
  zrtest::writeFile(vol("root/keep/k.txt"), "kept");
  folder("outside");
  zrtest::writeFile(vol("outside/precious.txt"), "precious");
  ASSERT_EQ(::symlink(vol("outside").c_str(), vol("root/link").c_str()), 0);
  ASSERT_EQ(::symlink(vol("outside/precious.txt").c_str(), vol("root/filelink").c_str()), 0);

  m_wiper->wipeRoot({L"keep"}, &m_updater, ZrDsId(L"/zr/1/root"), path("root"));

  for (const char* gone : {"root/a.txt", "root/sub/b.txt", "root/sub/deeper/c.txt", "root/sub"}) {
    EXPECT_FALSE(zrtest::exists(vol(gone))) << gone;
    EXPECT_FALSE(hasRecord(gone)) << gone;
  }
  EXPECT_EQ(zrtest::readFile(vol("root/keep/k.txt")), "kept");
  EXPECT_EQ(zrtest::readFile(vol("outside/precious.txt")), "precious");
  EXPECT_TRUE(zrtest::exists(vol("root/link")));
  EXPECT_TRUE(zrtest::exists(vol("root/filelink")));
  EXPECT_TRUE(zrtest::exists(vol("root")));
  // Files first (by folder level), then folders deepest first.
  EXPECT_EQ(m_services.removedRecords,
            (std::vector<std::wstring>{L"/zr/1/a", L"/zr/1/b", L"/zr/1/c", L"/zr/1/deeper", L"/zr/1/sub"}));
  ASSERT_EQ(m_updater.reports.size(), 1u);
  EXPECT_EQ(m_updater.reports[0], std::make_tuple(3, 0, 0));
  EXPECT_EQ(m_wiper->pendingPasses(), 0u);
}

// A root that is itself a link to a folder is not wiped at all, and the
// pass says so with a failure; a root that is gone has nothing left to wipe.
TEST_F(ZrFsWiperTest, ARootThatIsALinkIsNotEntered) {
  folder("real");
  zrtest::writeFile(vol("real/file.txt"), "stays");
  ASSERT_EQ(::symlink(vol("real").c_str(), vol("root").c_str()), 0);
  m_wiper->wipeRoot({}, &m_updater, ZrDsId(L"/zr/1/root"), path("root"));
  EXPECT_EQ(zrtest::readFile(vol("real/file.txt")), "stays");
  m_wiper->wipeRoot({}, &m_updater, ZrDsId(L"/zr/1/gone"), path("gone"));
  ASSERT_EQ(m_updater.reports.size(), 2u);
  EXPECT_EQ(m_updater.reports[0], std::make_tuple(0, 1, 0));
  EXPECT_EQ(m_updater.reports[1], std::make_tuple(0, 0, 0));
  EXPECT_EQ(m_wiper->pendingPasses(), 0u);
}

// A file that cannot be deleted is retried until it goes; the request's
// running count (failures added less those taken back) then holds no
// failure, however many passes it took.
TEST_F(ZrFsWiperTest, AFileThatFailsOnSeveralPassesCountsOnceAndIsTakenBackWhenItGoes) {
  folder("root");
  synced("root/a.txt", false, L"a");
  synced("root/locked.txt", false, L"locked");
  if (!zrtest::setImmutable(vol("root/locked.txt"), true)) GTEST_SKIP() << "no immutable files here";

  for (int pass = 0; pass < 3; ++pass) m_wiper->wipeRoot({}, &m_updater, ZrDsId(L"/zr/1/root"), path("root"));
  EXPECT_TRUE(zrtest::exists(vol("root/locked.txt")));
  ASSERT_TRUE(zrtest::setImmutable(vol("root/locked.txt"), false));
  m_wiper->wipeRoot({}, &m_updater, ZrDsId(L"/zr/1/root"), path("root"));

  EXPECT_FALSE(zrtest::exists(vol("root")));
  EXPECT_FALSE(hasRecord("root/locked.txt"));
  int32_t removed = 0;
  int32_t outstanding = 0;
  for (const auto& [passRemoved, failed, cleared] : m_updater.reports) {
    removed += passRemoved;
    outstanding += failed - cleared;
  }
  ASSERT_EQ(m_updater.reports.size(), 4u);
  EXPECT_EQ(m_updater.reports[0], std::make_tuple(1, 1, 0));
  EXPECT_EQ(m_updater.reports[3], std::make_tuple(1, 0, 1));
  EXPECT_EQ(removed, 2);
  EXPECT_EQ(outstanding, 0);
}

// A request for another device changes nothing; one for this computer
// stops sync, wipes each mapped root and skips an unmapped one.
TEST_F(ZrFsWiperTest, OnlyThisComputersRequestWipesItsMappedRoots) {
  ASSERT_TRUE(ZrLocalPathValidator::addConfiguredPlace(zr::fromSystemPath(m_dir.path())));
  folder("root");
  synced("root/a.txt", false, L"a");

  m_wiper->wipe(kOtherDevice, &m_updater);
  EXPECT_TRUE(m_services.calls.empty());
  EXPECT_TRUE(zrtest::exists(vol("root/a.txt")));

  auto mapped = std::make_unique<ZrRootFolder>();
  mapped->setDsId(ZrDsId(L"/zr/1/root"));
  mapped->getMappings().setLocalPath(kThisDevice, zr::fromSystemPath(vol("root")));
  auto unmapped = std::make_unique<ZrRootFolder>();
  unmapped->setDsId(ZrDsId(L"/zr/1/elsewhere"));
  unmapped->getMappings().setLocalPath(kOtherDevice, zr::fromSystemPath(vol("root")));
  m_services.roots.push_back(std::move(unmapped));
  m_services.roots.push_back(std::move(mapped));

  m_wiper->wipe(kThisDevice, &m_updater);
  EXPECT_EQ(m_services.calls, (std::vector<std::wstring>{L"stop sync", L"close queries", L"query /zr/1/ws1",
                                                         L"stop monitoring /zr/1/root"}));
  EXPECT_FALSE(zrtest::exists(vol("root")));
  EXPECT_EQ(m_services.removedRecords, (std::vector<std::wstring>{L"/zr/1/a"}));
  ASSERT_EQ(m_updater.reports.size(), 1u);
  EXPECT_EQ(m_updater.reports[0], std::make_tuple(1, 0, 0));
}

}  // namespace
}  // namespace zrfswiper_test
