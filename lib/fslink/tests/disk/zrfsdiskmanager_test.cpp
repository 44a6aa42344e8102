#include "disk/zrfsdiskmanager.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "disk/zrfsdiskinfo.h"
#include "disk/zrfsdiskmountlistener.h"
#include "disk/zrfsfakediskprobe.h"
#include "disk/zrfsmountwatcher.h"
#include "disk/zrfsvolumealiastable.h"
#include "disk/zrfsvolumetagmanager.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"

ZR_THREADED_SUITE(ZrFsDiskManagerTest);

namespace zrfsdiskmanager_test {
namespace {

using zrtest::FakeDiskProbe;

// Records notifications as "+id" and "-id"; runs a hook inside each.
class RecordingListener : public ZrFsDiskMountListener {
 public:
  void onDiskMounted(const std::wstring& volumeId) override { record(L"+" + volumeId); }
  void onDiskUnmounted(const std::wstring& volumeId) override { record(L"-" + volumeId); }

  std::vector<std::wstring> events() {
    ZrMutexLock lock(m_lock);
    return m_events;
  }
  bool waitForCount(size_t count) {
    return zrtest::waitUntil([&] { return events().size() >= count; });
  }
  std::function<void(const std::wstring&)> hook;

 private:
  void record(const std::wstring& event) {
    {
      ZrMutexLock lock(m_lock);
      m_events.push_back(event);
    }
    if (hook) hook(event);
  }
  ZrMutex m_lock;
  std::vector<std::wstring> m_events ZR_GUARDED_BY(m_lock);
};

class ZrFsDiskManagerTest : public ::testing::Test {
 protected:
  // A folder of the temporary directory standing for a mount point.
  std::string point(const std::string& name) {
    const std::string path = m_dir.path(name);
    ::mkdir(path.c_str(), 0700);
    return path;
  }
  std::wstring wpoint(const std::string& name) { return zr::fromSystemPath(point(name)); }
  // A fixed ext4 volume with a UUID.
  void addDisk(int id, uint32_t minor, const std::string& name, const std::wstring& uuid) {
    m_probe.addMount(FakeDiskProbe::line(id, "8:" + std::to_string(minor), point(name), "ext4"));
    m_probe.setUuid(8, minor, uuid);
  }

  zrtest::TempDir m_dir;
  FakeDiskProbe m_probe;
};

TEST_F(ZrFsDiskManagerTest, VolumesPresentAtStartAreRegisteredSilentlyAndLaterChangesNotifiedInOrder) {
  addDisk(30, 1, "sys", L"a0");
  m_probe.addMount(FakeDiskProbe::line(31, "8:17", point("stick"), "vfat"));
  m_probe.setDevice(8, 17, ZrFsBlockDevice{L"sdb", L"", true, ZrFsBusType::kUsb});
  addDisk(32, 2, "data", L"b0");
  ZrFsDiskManager manager(m_probe);
  RecordingListener listener;
  manager.addDiskMountListener(&listener);
  manager.startMountWatching();

  int32_t alias = -1;
  std::wstring relative;
  ASSERT_TRUE(manager.splitPath(wpoint("data") + L"/x", alias, relative));
  EXPECT_EQ(alias, 1);
  EXPECT_EQ(relative, L"x");
  // The removable stick is not accepted.
  EXPECT_FALSE(manager.splitPath(wpoint("stick") + L"/x", alias, relative));

  addDisk(33, 3, "new", L"c0");
  manager.getMountWatcher()->checkNow();
  // Gone, and a volume replaced by another at one mount point: removals
  // first, then arrivals.
  m_probe.setTable(FakeDiskProbe::line(30, "8:1", point("sys"), "ext4") +
                   FakeDiskProbe::line(34, "8:4", point("new"), "ext4"));
  m_probe.setUuid(8, 4, L"d0");
  manager.getMountWatcher()->checkNow();

  ASSERT_TRUE(listener.waitForCount(4));
  EXPECT_EQ(listener.events(), (std::vector<std::wstring>{L"+C0", L"-C0", L"-B0", L"+D0"}));
  std::wstring root;
  EXPECT_FALSE(manager.getRootPath(1, root));
  ASSERT_TRUE(manager.getRootPath(3, root));
  EXPECT_EQ(root, wpoint("new"));
}

TEST_F(ZrFsDiskManagerTest, AliasesStayWithTheirVolumeWhereverItIsMounted) {
  ZrFsDiskManager manager(m_probe);
  manager.onMount(L"/media/a", L"V1");
  manager.onMount(L"/media/b", L"V2");
  manager.onUnmount(L"/media/a");
  manager.onMount(L"/media/a", L"V1");
  manager.onUnmount(L"/media/a");
  manager.onMount(L"/media/c", L"V1");

  std::wstring root;
  ASSERT_TRUE(manager.getRootPath(0, root));
  EXPECT_EQ(root, L"/media/c");
  // The old mount point still leads to the volume last seen there.
  int32_t alias = -1;
  std::wstring relative;
  ASSERT_TRUE(manager.splitPath(L"/media/a/doc.txt", alias, relative));
  EXPECT_EQ(alias, 0);
  EXPECT_EQ(relative, L"doc.txt");

  EXPECT_EQ(manager.getAlias(L"never seen"), 2);
  std::wstring id;
  ASSERT_TRUE(manager.getVolumeId(2, id));
  EXPECT_EQ(id, L"never seen");
  EXPECT_FALSE(manager.hasRootPath(2));
  EXPECT_FALSE(manager.getVolumeId(ZrFsDiskManager::kNoAlias, id));
  EXPECT_FALSE(manager.getVolumeId(3, id));
}

TEST_F(ZrFsDiskManagerTest, SplitPathTakesTheDeepestRootByWholeComponents) {
  ZrFsDiskManager manager(m_probe);
  manager.onMount(L"/", L"ROOT");
  manager.onMount(L"/mnt/vol", L"VOL");
  const struct {
    const wchar_t* path;
    int32_t alias;
    const wchar_t* relative;
  } cases[] = {
      {L"/mnt/vol/a.txt", 1, L"a.txt"},       {L"/mnt/vol", 1, L""},
      {L"/mnt/volume/x", 0, L"mnt/volume/x"}, {L"/MNT/vol/a", 0, L"MNT/vol/a"},
      {L"/other.txt", 0, L"other.txt"},       {L"/", 0, L""},
  };
  for (const auto& c : cases) {
    int32_t alias = -1;
    std::wstring relative;
    ASSERT_TRUE(manager.splitPath(c.path, alias, relative)) << c.path;
    EXPECT_EQ(alias, c.alias) << c.path;
    EXPECT_EQ(relative, c.relative) << c.path;
  }
  int32_t alias = -1;
  std::wstring relative;
  EXPECT_FALSE(manager.splitPath(L"relative/path", alias, relative));
}

TEST_F(ZrFsDiskManagerTest, ASecondRootWithTheSameIdIsADuplicate) {
  ZrFsDiskManager manager(m_probe);
  RecordingListener listener;
  manager.addDiskMountListener(&listener);
  manager.startMountWatching();
  manager.onMount(L"/media/first", L"SAME");
  manager.onMount(L"/media/second", L"SAME");
  manager.onMount(L"/media/second", L"SAME");
  manager.onMount(L"/media/first", L"SAME");

  EXPECT_EQ(manager.getDuplicateVolumeCount(), 1u);
  std::multimap<std::wstring, std::wstring> pairs;
  manager.getDuplicateVolumes(pairs);
  EXPECT_EQ(pairs, (std::multimap<std::wstring, std::wstring>{{L"/media/first", L"/media/second"}}));
  // The duplicate root path got no alias.
  int32_t alias = -1;
  std::wstring relative;
  EXPECT_FALSE(manager.splitPath(L"/media/second/x", alias, relative));
  manager.onMount(L"/media/third", L"OTHER");
  ASSERT_TRUE(listener.waitForCount(2));
  EXPECT_EQ(listener.events(), (std::vector<std::wstring>{L"+SAME", L"+OTHER"}));
}

TEST_F(ZrFsDiskManagerTest, AnotherVolumeAtARegisteredRootReplacesItWithoutNotice) {
  addDisk(30, 1, "vol", L"first");
  ZrFsDiskManager manager(m_probe);
  RecordingListener listener;
  manager.addDiskMountListener(&listener);
  manager.startMountWatching();

  // The first volume left unseen and another came at its mount point.
  m_probe.setTable(FakeDiskProbe::line(31, "8:2", point("vol"), "ext4"));
  m_probe.setUuid(8, 2, L"second");
  std::unique_ptr<ZrFsDiskInfo> info = createDiskInfo(wpoint("vol"), m_probe);
  manager.verifyRootPath(*info);
  EXPECT_FALSE(manager.hasRootPath(0));
  int32_t alias = -1;
  std::wstring relative;
  EXPECT_FALSE(manager.splitPath(wpoint("vol") + L"/a", alias, relative));

  manager.onMount(wpoint("vol"), L"SECOND");
  ASSERT_TRUE(listener.waitForCount(1));
  EXPECT_EQ(listener.events(), std::vector<std::wstring>{L"+SECOND"});
}

// A listener that calls back into the disk manager from its notification:
// look-ups, a manual mount (which writes a tag and queues the watcher's own
// report), and changes of the listener set. None may wait for a lock its
// caller holds.
TEST_F(ZrFsDiskManagerTest, ListenersMayCallBackIntoTheDiskManager) {
  m_probe.addMount(FakeDiskProbe::line(30, "0:40", point("mem"), "tmpfs"));
  addDisk(31, 1, "vol", L"v1");
  ZrFsDiskManager manager(m_probe);
  RecordingListener first;
  RecordingListener second;
  RecordingListener late;
  manager.addDiskMountListener(&first);
  manager.addDiskMountListener(&second);
  manager.startMountWatching();

  bool mountedByHand = false;
  bool done = false;
  // Whichever listener is called first removes both.
  auto hook = [&](const std::wstring& event) {
    if (event != L"+NEW" || done) return;
    done = true;
    int32_t alias = -1;
    std::wstring relative;
    manager.splitPath(wpoint("vol") + L"/x", alias, relative);
    manager.getAlias(L"NEW");
    std::multimap<std::wstring, std::wstring> pairs;
    manager.getDuplicateVolumes(pairs);
    mountedByHand = manager.mountManually(wpoint("mem") + L"/Docs");
    manager.removeDiskMountListener(&second);
    manager.removeDiskMountListener(&first);
    manager.addDiskMountListener(&late);
  };
  first.hook = hook;
  second.hook = hook;
  manager.onMount(L"/media/new", L"NEW");
  manager.onUnmount(L"/media/new");

  ASSERT_TRUE(late.waitForCount(1));
  EXPECT_TRUE(mountedByHand);
  // The one removed before its turn came heard nothing.
  EXPECT_EQ(first.events().size() + second.events().size(), 1u);
  EXPECT_EQ(late.events(), std::vector<std::wstring>{L"-NEW"});

  // The tmpfs got a tag and its root path; the manual mount notified nobody.
  std::wstring tag;
  ASSERT_TRUE(ZrFsVolumeTagManager::instance()->readTag(wpoint("mem"), tag));
  int32_t alias = -1;
  std::wstring relative;
  ASSERT_TRUE(manager.splitPath(wpoint("mem") + L"/Docs", alias, relative));
  std::wstring id;
  ASSERT_TRUE(manager.getVolumeId(alias, id));
  EXPECT_EQ(id, tag);
  EXPECT_EQ(relative, L"Docs");
  EXPECT_TRUE(manager.hasRootPath(alias));
}

TEST_F(ZrFsDiskManagerTest, ManualMountOfARemovableStickOnlyInRemovableDriveTestMode) {
  m_probe.addMount(FakeDiskProbe::line(31, "8:17", point("stick"), "vfat"));
  m_probe.setDevice(8, 17, ZrFsBlockDevice{L"sdb", L"", true, ZrFsBusType::kUsb});
  m_probe.setUuid(8, 17, L"ABCD-1234");
  ZrFsDiskManager manager(m_probe);
  manager.setRemovableDriveTest(false);
  manager.startMountWatching();
  EXPECT_FALSE(manager.mountManually(wpoint("stick") + L"/Root"));
  EXPECT_FALSE(zrtest::exists(m_dir.path("stick/NimbularkVolumeTagFile.txt")));

  manager.setRemovableDriveTest(true);
  ASSERT_TRUE(manager.mountManually(wpoint("stick") + L"/Root"));
  const std::string tag = zrtest::readFile(m_dir.path("stick/NimbularkVolumeTagFile.txt"));
  ASSERT_EQ(tag.size(), 36u);
  EXPECT_EQ(tag.find_first_of("abcdef"), std::string::npos);
  std::wstring root;
  ASSERT_TRUE(manager.getRootPath(0, root));
  EXPECT_EQ(root, wpoint("stick"));
  std::wstring id;
  ASSERT_TRUE(manager.getVolumeId(0, id));
  EXPECT_EQ(zr::toStandardUtf8(id), tag);
}

// Each manager stands for one start of the engine over the same data.
TEST_F(ZrFsDiskManagerTest, AVolumeKeepsItsAliasAcrossStartsWhateverIsMetFirst) {
  const std::wstring table = zr::fromSystemPath(m_dir.path("fslink.aliases"));
  const auto aliasAt = [](ZrFsDiskManager& manager, const std::wstring& path) {
    int32_t alias = ZrFsDiskManager::kNoAlias;
    std::wstring relative;
    return manager.splitPath(path, alias, relative) ? alias : ZrFsDiskManager::kNoAlias;
  };
  {
    ZrFsDiskManager first(m_probe);
    const ZrFsDiskManager::AliasTableUse use = first.useAliasTable(table);
    EXPECT_EQ(use.taken, 0u);
    EXPECT_EQ(use.refused, 0u);
    first.onMount(L"/media/x", L"X");
    // Written before the mount call returns, so no record is keyed by an
    // alias the table lacks.
    ZrFsVolumeAliasTable::Contents stored;
    ASSERT_TRUE(ZrFsVolumeAliasTable(table).load(stored));
    EXPECT_EQ(stored.aliases, (std::map<int32_t, std::wstring>{{0, L"X"}}));
    EXPECT_EQ(aliasAt(first, L"/media/x/Docs/a.txt"), 0);
  }
  {
    // A foreign volume comes first this time.
    ZrFsDiskManager second(m_probe);
    const ZrFsDiskManager::AliasTableUse use = second.useAliasTable(table);
    EXPECT_EQ(use.taken, 1u);
    second.onMount(L"/media/y", L"Y");
    second.onMount(L"/media/x", L"X");
    EXPECT_EQ(aliasAt(second, L"/media/x/Docs/a.txt"), 0);
    EXPECT_EQ(aliasAt(second, L"/media/y/b.txt"), 1);
    std::wstring id;
    ASSERT_TRUE(second.getVolumeId(0, id));
    EXPECT_EQ(id, L"X");
  }
  {
    // X and Y are not mounted yet, but their aliases are theirs; an id met
    // for the first time takes the next one.
    ZrFsDiskManager third(m_probe);
    EXPECT_EQ(third.useAliasTable(table).taken, 2u);
    EXPECT_EQ(third.getAlias(L"Z"), 2);
    third.onMount(L"/media/y", L"Y");
    EXPECT_EQ(aliasAt(third, L"/media/y/b.txt"), 1);
    EXPECT_FALSE(third.hasRootPath(0));
    ZrFsVolumeAliasTable::Contents stored;
    ASSERT_TRUE(ZrFsVolumeAliasTable(table).load(stored));
    EXPECT_EQ(stored.aliases, (std::map<int32_t, std::wstring>{{0, L"X"}, {1, L"Y"}, {2, L"Z"}}));
    EXPECT_EQ(stored.nextAlias, 3);
  }
}

TEST_F(ZrFsDiskManagerTest, RefusedTableEntriesAreNotTakenAndTheirAliasesNeverGoToAnotherId) {
  zrtest::LogCapture capture(zrGetLogger(L"fs.disk_manager"), ZR_LOG_INFO);
  const std::string file = m_dir.path("fslink.aliases");
  const std::wstring table = zr::fromSystemPath(file);
  zrtest::writeFile(file, "0 X\n1 Q\n1 R\n2 S%\n3 W\nnext 4\n");
  ZrFsDiskManager manager(m_probe);
  // This process gave W an alias before the table came (another engine's
  // data, or a path placed too early): W keeps it, the table's entry is
  // not taken, and W's alias goes into the table.
  EXPECT_EQ(manager.getAlias(L"W"), 0);
  const ZrFsDiskManager::AliasTableUse use = manager.useAliasTable(table);
  EXPECT_EQ(use.taken, 0u);
  // Q and R name one alias, S is damaged, X's alias is W's, W has another.
  EXPECT_EQ(use.refused, 5u);
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L"alias 0 of volume id X stands for volume id W"));
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L"volume id W has alias 0 in this process, not 3"));
  // No alias the table named goes to an id it did not give it to.
  EXPECT_EQ(manager.getAlias(L"Q"), 4);
  EXPECT_EQ(manager.getAlias(L"X"), 5);
  std::wstring id;
  EXPECT_FALSE(manager.getVolumeId(1, id));
  EXPECT_FALSE(manager.getVolumeId(3, id));
  ZrFsVolumeAliasTable::Contents stored;
  ASSERT_TRUE(ZrFsVolumeAliasTable(table).load(stored));
  EXPECT_EQ(stored.aliases, (std::map<int32_t, std::wstring>{{0, L"W"}, {4, L"Q"}, {5, L"X"}}));
  EXPECT_EQ(stored.nextAlias, 6);
}

TEST_F(ZrFsDiskManagerTest, AliasesHandedOutOnManyThreadsAreAllInTheTableWhenTheirCallsReturn) {
  const std::wstring table = zr::fromSystemPath(m_dir.path("fslink.aliases"));
  ZrFsDiskManager manager(m_probe);
  manager.useAliasTable(table);
  constexpr int kThreads = 6;
  constexpr int kIdsPerThread = 10;
  std::vector<std::thread> threads;
  // What each thread saw in the table right after each of its calls.
  std::vector<int> missing(kThreads, 0);
  std::vector<std::map<int32_t, std::wstring>> got(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIdsPerThread; ++i) {
        const std::wstring id = L"T" + std::to_wstring(t) + L"-" + std::to_wstring(i);
        const int32_t alias = manager.getAlias(id);
        got[static_cast<size_t>(t)][alias] = id;
        ZrFsVolumeAliasTable::Contents stored;
        if (!ZrFsVolumeAliasTable(table).load(stored) || stored.aliases.count(alias) == 0 ||
            stored.aliases.at(alias) != id) {
          ++missing[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::map<int32_t, std::wstring> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(missing[static_cast<size_t>(t)], 0) << t;
    all.insert(got[static_cast<size_t>(t)].begin(), got[static_cast<size_t>(t)].end());
  }
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kIdsPerThread));
  EXPECT_EQ(all.rbegin()->first, kThreads * kIdsPerThread - 1);
  ZrFsVolumeAliasTable::Contents stored;
  ASSERT_TRUE(ZrFsVolumeAliasTable(table).load(stored));
  EXPECT_EQ(stored.aliases, all);
}

}  // namespace
}  // namespace zrfsdiskmanager_test
