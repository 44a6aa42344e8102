#include "disk/zrfsmountwatcher.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <string>
#include <vector>

#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsdiskmountlistener.h"
#include "disk/zrfsdiskprobe.h"
#include "disk/zrfsfakediskprobe.h"
#include "disk/zrfsmountlistener.h"
#include "disk/zrfstestmount.h"
#include "platform/zrmutex.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"

ZR_THREADED_SUITE(ZrFsMountWatcherTest);

namespace zrfsmountwatcher_test {
namespace {

using zrtest::FakeDiskProbe;

// Records the raw reports as "mount <root> <id>", "unmount <root>", "done".
class ReportRecorder : public ZrFsMountListener {
 public:
  void onMount(const std::wstring& rootPath, const std::wstring& volumeId) override {
    add(L"mount " + rootPath + L" " + volumeId);
  }
  void onUnmount(const std::wstring& rootPath) override { add(L"unmount " + rootPath); }
  void onUnmountVolume(const std::wstring& volumeId) override { add(L"unmount volume " + volumeId); }
  void onMountEnumerationComplete() override { add(L"done"); }

  std::vector<std::wstring> reports() {
    ZrMutexLock lock(m_lock);
    return m_reports;
  }

 private:
  void add(const std::wstring& report) {
    ZrMutexLock lock(m_lock);
    m_reports.push_back(report);
  }
  ZrMutex m_lock;
  std::vector<std::wstring> m_reports ZR_GUARDED_BY(m_lock);
};

// Keeps the disk-mount notifications of one volume id.
class VolumeEvents : public ZrFsDiskMountListener {
 public:
  explicit VolumeEvents(std::wstring id) : m_id(std::move(id)) {}
  void onDiskMounted(const std::wstring& volumeId) override { add(L"+", volumeId); }
  void onDiskUnmounted(const std::wstring& volumeId) override { add(L"-", volumeId); }
  std::vector<std::wstring> events() {
    ZrMutexLock lock(m_lock);
    return m_events;
  }

 private:
  void add(const wchar_t* sign, const std::wstring& volumeId) {
    if (volumeId != m_id) return;
    ZrMutexLock lock(m_lock);
    m_events.push_back(sign + volumeId);
  }
  const std::wstring m_id;
  ZrMutex m_lock;
  std::vector<std::wstring> m_events ZR_GUARDED_BY(m_lock);
};

TEST(ZrFsMountWatcherTest, ReportsTheEnumerationBeforeItsEndAndChangesInOrder) {
  zrtest::TempDir dir;
  FakeDiskProbe probe;
  probe.setTable(FakeDiskProbe::line(30, "0:40", dir.path(), "tmpfs"));
  zrtest::writeFile(dir.file("NimbularkVolumeTagFile.txt"), "T1");
  ReportRecorder recorder;
  ZrFsMountWatcher watcher(&recorder, nullptr, probe);
  watcher.start();
  // A mount inside the first, and a kernel file system nobody syncs.
  ::mkdir(dir.path("in").c_str(), 0700);
  zrtest::writeFile(dir.path("in/NimbularkVolumeTagFile.txt"), "T2");
  probe.addMount(FakeDiskProbe::line(31, "0:41", dir.path("in"), "tmpfs"));
  probe.addMount(FakeDiskProbe::line(32, "0:42", dir.path("proc"), "proc"));
  watcher.checkNow();
  probe.setTable("");
  watcher.checkNow();

  const std::wstring top = dir.wpath();
  const std::wstring in = dir.wpath("in");
  const std::vector<std::wstring> expected = {
      L"mount " + top + L" T1",        L"done",          L"mount " + in + L" T2",
      L"unmount " + dir.wpath("proc"), L"unmount " + in, L"unmount " + top,
  };
  ASSERT_TRUE(zrtest::waitUntil([&] { return recorder.reports().size() >= expected.size(); }));
  EXPECT_EQ(recorder.reports(), expected);
}

TEST(ZrFsMountWatcherTest, ManualMountWritesATagOnlyWhereOneIsNeeded) {
  zrtest::TempDir dir;
  FakeDiskProbe probe;
  ::mkdir(dir.path("mem").c_str(), 0700);
  ::mkdir(dir.path("disk").c_str(), 0700);
  probe.setTable(FakeDiskProbe::line(30, "0:40", dir.path("mem"), "tmpfs") +
                 FakeDiskProbe::line(31, "8:1", dir.path("disk"), "ext4"));
  ReportRecorder recorder;
  ZrFsMountWatcher watcher(&recorder, nullptr, probe);

  // A memory file system has no UUID: its id comes from a tag, written now.
  std::wstring id;
  ASSERT_TRUE(watcher.manualMount(dir.wpath("mem"), id));
  EXPECT_EQ(zrtest::readFile(dir.path("mem/NimbularkVolumeTagFile.txt")), zr::toStandardUtf8(id));
  // Asked again, it reads the same id and reports nothing more.
  std::wstring again;
  ASSERT_TRUE(watcher.manualMount(dir.wpath("mem"), again));
  EXPECT_EQ(again, id);

  // A volume with a UUID keeps it and gets no tag.
  probe.setUuid(8, 1, L"u1");
  ASSERT_TRUE(watcher.manualMount(dir.wpath("disk"), again));
  EXPECT_EQ(again, L"U1");
  EXPECT_FALSE(zrtest::exists(dir.path("disk/NimbularkVolumeTagFile.txt")));
  // Read-only and unmounted volumes get none.
  probe.setTable(FakeDiskProbe::line(30, "0:40", dir.path("mem"), "tmpfs", "x", "/", "ro"));
  ::unlink(dir.path("mem/NimbularkVolumeTagFile.txt").c_str());
  EXPECT_FALSE(watcher.manualMount(dir.wpath("mem"), again));
  EXPECT_FALSE(watcher.manualMount(dir.wpath("nowhere"), again));

  ASSERT_TRUE(zrtest::waitUntil([&] { return !recorder.reports().empty(); }));
  EXPECT_EQ(recorder.reports(), std::vector<std::wstring>{L"mount " + dir.wpath("mem") + L" " + id});
}

// Unmounts what the test mounted, whatever happens to the test.
class MountGuard {
 public:
  explicit MountGuard(std::string point) : m_point(std::move(point)) {}
  ~MountGuard() {
    if (m_mounted) ::umount2(m_point.c_str(), MNT_DETACH);
  }
  bool m_mounted = false;

 private:
  std::string m_point;
};

// A real tmpfs, already tagged when it appears, is reported as mounted and
// then as unmounted; a root on it is held while it is gone: its path keeps
// leading to the volume that left, never to the empty folder beneath.
TEST(ZrFsMountWatcherTest, ARealMountArrivesAndLeavesAndARootOnItIsHeld) {
  zrtest::TempDir dir;
  const std::string mnt = dir.path("mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  std::wstring id;
  ZrFsDiskManager manager(*ZrFsDiskProbe::system());
  ASSERT_TRUE(manager.getMountWatcher()->createUniqueId(id));
  VolumeEvents events(id);
  manager.addDiskMountListener(&events);
  manager.startMountWatching();

  MountGuard guard(mnt);
  const std::string error = zrtest::mountTmpfsWith(mnt, {{"NimbularkVolumeTagFile.txt", zr::toStandardUtf8(id)}});
  if (!error.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << error;
  guard.m_mounted = true;
  ASSERT_TRUE(zrtest::waitUntil([&] { return events.events().size() == 1; }));

  const std::wstring root = zr::fromSystemPath(mnt);
  int32_t alias = -1;
  std::wstring relative;
  ASSERT_TRUE(manager.splitPath(root + L"/Root/a.txt", alias, relative));
  EXPECT_EQ(relative, L"Root/a.txt");
  std::wstring rootPath;
  ASSERT_TRUE(manager.getRootPath(alias, rootPath));
  EXPECT_EQ(rootPath, root);
  ASSERT_EQ(::mkdir((mnt + "/Root").c_str(), 0700), 0);
  zrtest::writeFile(mnt + "/Root/a.txt", "content");

  ASSERT_TRUE(zrtest::unmount(mnt));
  guard.m_mounted = false;
  ASSERT_TRUE(zrtest::waitUntil([&] { return events.events().size() == 2; }));
  EXPECT_EQ(events.events(), (std::vector<std::wstring>{L"+" + id, L"-" + id}));

  // The mount point is an empty folder again, but the root stays on the
  // volume that left.
  EXPECT_TRUE(dir.names() == std::vector<std::string>{"mnt"});
  EXPECT_FALSE(zrtest::exists(mnt + "/Root"));
  int32_t after = -1;
  ASSERT_TRUE(manager.splitPath(root + L"/Root/a.txt", after, relative));
  EXPECT_EQ(after, alias);
  EXPECT_EQ(relative, L"Root/a.txt");
  EXPECT_FALSE(manager.hasRootPath(alias));
}

}  // namespace
}  // namespace zrfsmountwatcher_test
