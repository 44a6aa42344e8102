#pragma once
// ZrFsDiskManager: the sync engine's register of the mounted local volumes.
// The engine never keeps a mount point in its paths or records: a path is a
// volume alias (a small integer) and the path below that volume's root. The
// disk manager hands out the aliases and translates between
//   - the root path of a mounted volume: its mount point ("/", "/media/u/X");
//   - the volume id, the text that names one volume wherever it is mounted
//     (ZrFsDiskInfo says how it is found);
//   - the volume alias: aliases run 0, 1, 2 ... in the order ids are first
//     met and stand for their id for the life of the process; -1 is none.
//
// Aliases kept across starts (a departure from handing them out in the
// first-met order alone): the engine's records are keyed by alias, so an id
// must keep its alias from one start of the engine to the next, and on
// Linux the first-met order is not stable: the mount watcher meets volumes
// in the order of the mount table, which changes whenever another mount
// (another program's tmpfs, a USB disk plugged in before the start, a
// container's overlay) comes in front, and the host may place folders by
// hand. So an engine hands the disk manager the table it keeps beside its
// database (useAliasTable, ZrFsVolumeAliasTable) before the first
// enumeration and before any path is parsed: the ids it names take their
// aliases from it, an id met for the first time takes the next alias no
// start has used, and the table is written again (durably) before a new
// alias is handed to anyone. An alias is never given to another id, in the
// process or across starts; aliases below the next one that no id holds
// stay unused. Without a table (tests, a process with no engine yet) the
// first-met order alone counts, as before.
//
// It learns of mounts as the listener of its own mount watcher, decides
// which volumes may hold synced folders (checkDrive), parks a volume whose
// id another mounted root already holds as a duplicate, and tells its
// disk-mount listeners when a volume comes or goes, in order, on the one
// thread of its "ZrFsDiskManager" pool. A root path that was unmounted keeps
// resolving (splitPath) to the volume last seen there, whose root path is
// then unknown (getRootPath fails): paths on a volume that went away are
// held, never taken for paths of the volume the mount point lies on.
//
// Locks: the maps' lock, the duplicates' lock and the listeners' lock, each
// taken for a short step and released before any call out of the class, any
// file-system question, any log line and any wait; where two are held the
// maps' lock is the outer one. So every operation may be called from a
// disk-mount listener's notification, and the mount calls never take a lock
// their caller holds.
//
// Thread safety: any thread, except that startMountWatching must not run
// on the watcher's or the notification pool's threads. Logs through
// "fs.disk_manager".

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "disk/zrfsmountlistener.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "task/zrcountdown.h"

class ZrAuditDump;
class ZrFsDiskInfo;
class ZrFsDiskMountListener;
class ZrFsDiskProbe;
class ZrFsMountWatcher;
class ZrTaskGroup;
class ZrThreadTaskManager;

class ZrFsDiskManager : public ZrFsMountListener {
 public:
  static constexpr int32_t kNoAlias = -1;
  static constexpr wchar_t kPoolName[] = L"ZrFsDiskManager";
  static constexpr wchar_t kRemovableDriveTestElement[] = L"removable_drive_test";

  // Drive-acceptance codes of checkDrive.
  static constexpr int kDriveAccepted = 0;
  static constexpr int kDriveNotMounted = 1;
  static constexpr int kDriveRemovable = 2;
  static constexpr int kDriveCdrom = 3;
  static constexpr int kDriveVirtual = 4;
  static constexpr int kDriveNetwork = 5;
  static constexpr int kDriveNotWritable = 6;

  // The process's disk manager over this machine's volumes, created on
  // first use, never destroyed.
  static ZrFsDiskManager* instance();

  // A disk manager over the volumes the probe shows (tests hand in their
  // own). Its pool runs from here on; watching starts in startMountWatching.
  explicit ZrFsDiskManager(ZrFsDiskProbe& probe);
  // Stops the watcher, drops the notifications not yet made, stops the pool.
  ~ZrFsDiskManager();
  ZrFsDiskManager(const ZrFsDiskManager&) = delete;
  ZrFsDiskManager& operator=(const ZrFsDiskManager&) = delete;

  // ZrFsMountListener (the watcher's event thread).
  void onMount(const std::wstring& rootPath, const std::wstring& volumeId) override ZR_EXCLUDES(m_mapsLock);
  void onUnmount(const std::wstring& rootPath) override ZR_EXCLUDES(m_mapsLock);
  void onUnmountVolume(const std::wstring& volumeId) override ZR_EXCLUDES(m_mapsLock);
  void onMountEnumerationComplete() override;

  // Listeners are not owned; one already registered is not added again.
  // After removeDiskMountListener returns the listener is not called any
  // more: from another thread it waits for a call in progress to end.
  void addDiskMountListener(ZrFsDiskMountListener* listener) ZR_EXCLUDES(m_listenersLock);
  void removeDiskMountListener(ZrFsDiskMountListener* listener) ZR_EXCLUDES(m_listenersLock);

  // The volume alias and the path below its root of a full path: the root
  // path with the most components that the path lies within (whole
  // components, case-sensitive), unmounted roots included. An id met for
  // the first time gets its alias here (in the table in use before this
  // returns). False when no root path holds it.
  bool splitPath(const std::wstring& fullPath, int32_t& alias, std::wstring& relativePath) ZR_EXCLUDES(m_mapsLock);
  // The root path of a mounted volume; false when the alias has none.
  bool getRootPath(int32_t alias, std::wstring& rootPath) ZR_EXCLUDES(m_mapsLock);
  // Whether the alias's volume is mounted (it has a root path).
  bool hasRootPath(int32_t alias) ZR_EXCLUDES(m_mapsLock);
  bool getVolumeId(int32_t alias, std::wstring& volumeId) ZR_EXCLUDES(m_mapsLock);
  // The id's alias, created on first sight (as splitPath does).
  int32_t getAlias(const std::wstring& volumeId) ZR_EXCLUDES(m_mapsLock);

  // What useAliasTable made of a table.
  struct AliasTableUse {
    // Entries whose id has the table's alias now.
    size_t taken = 0;
    // Lines the table refused, and entries this process's aliases
    // contradict (the id, or the alias, already stands for another).
    size_t refused = 0;
  };
  // Keeps the aliases in the table file from here on: reads it, gives its
  // ids their aliases (where this process has not given them others), keeps
  // every alias below its next alias from being handed out afresh, writes
  // it again when this process holds aliases it lacks, and from then on
  // writes it before a new alias is returned or registered. Replaces the
  // table used before. Any thread; I/O without the locks.
  AliasTableUse useAliasTable(const std::wstring& file) ZR_EXCLUDES(m_mapsLock);
  // Stops writing the file when it is the table in use.
  void dropAliasTable(const std::wstring& file) ZR_EXCLUDES(m_mapsLock);

  // The names the sync engine's core knows these by.
  bool parsePath(const std::wstring& fullPath, int32_t& alias, std::wstring& relativePath) ZR_EXCLUDES(m_mapsLock) {
    return splitPath(fullPath, alias, relativePath);
  }
  bool getRootPathForAlias(int32_t alias, std::wstring& rootPath) ZR_EXCLUDES(m_mapsLock) {
    return getRootPath(alias, rootPath);
  }
  bool getVolumeIdForAlias(int32_t alias, std::wstring& volumeId) ZR_EXCLUDES(m_mapsLock) {
    return getVolumeId(alias, volumeId);
  }
  void addMountListener(ZrFsDiskMountListener* listener) ZR_EXCLUDES(m_listenersLock) {
    addDiskMountListener(listener);
  }

  // The "removable_drive_test" element of the configuration's root, read
  // once.
  bool isRemovableDriveTest();
  // Sets the value as if it had been read (tests).
  void setRemovableDriveTest(bool on);
  // The acceptance code of the volume at rootPath, logged with its dump.
  int checkDrive(const std::wstring& rootPath);
  // The acceptance code of a disk information, without logging.
  static int classifyDrive(ZrFsDiskInfo& info, bool removableDriveTest);

  // Drops the registration of the disk's root path when it belongs to
  // another volume (or the disk now has no id). Notifies nobody.
  void verifyRootPath(ZrFsDiskInfo& info) ZR_EXCLUDES(m_mapsLock);
  // Registers, without notifying, the volume that holds path (its mount
  // point is looked up) when no report covered it: in removable-drive-test
  // mode any volume, otherwise an accepted volume without a file-system
  // UUID. The watcher's manual mount finds or writes its id. True when the
  // volume's root path is registered afterwards.
  bool mountManually(const std::wstring& path) ZR_EXCLUDES(m_mapsLock);

  size_t getDuplicateVolumeCount() ZR_EXCLUDES(m_duplicatesLock);
  // Pairs (root path holding the volume's alias, duplicate root path).
  void getDuplicateVolumes(std::multimap<std::wstring, std::wstring>& out) ZR_EXCLUDES(m_mapsLock, m_duplicatesLock);

  void audit(ZrAuditDump& dump) ZR_EXCLUDES(m_mapsLock, m_duplicatesLock);

  // Starts the notifications, reports the mounted volumes through the
  // watcher and waits for them to be registered, then notifies every later
  // change. Once.
  void startMountWatching();

  ZrFsMountWatcher* getMountWatcher() { return m_watcher.get(); }

 private:
  // Registers rootPath for the id (the alias reused or created); lock held.
  int32_t registerRootPath(const std::wstring& rootPath, const std::wstring& volumeId) ZR_REQUIRES(m_mapsLock);
  int32_t aliasOf(const std::wstring& volumeId) ZR_REQUIRES(m_mapsLock);
  // Whether the alias stands for an id (not an alias kept unused).
  bool isHeld(int32_t alias) ZR_REQUIRES(m_mapsLock);
  // Whether the alias must be written to the table before it is handed out.
  bool isUnsaved(int32_t alias) ZR_REQUIRES(m_mapsLock) {
    return !m_unsavedAliases.empty() && m_unsavedAliases.count(alias) != 0;
  }
  // Returns once the alias is written to the table (or the write failed, or
  // the table was dropped); writes it unless another thread is doing so.
  void saveAlias(int32_t alias) ZR_EXCLUDES(m_mapsLock);
  void removeRootPath(const std::wstring& rootPath) ZR_EXCLUDES(m_mapsLock);
  void addToDuplicateMap(const std::wstring& rootPath, const std::wstring& volumeId) ZR_EXCLUDES(m_duplicatesLock);
  // Queues the notification when started; lock held (queuing takes no lock
  // of ours).
  void queueNotification(const std::wstring& volumeId, bool mounted) ZR_REQUIRES(m_mapsLock);
  // Runs on the notification thread.
  void notifyListeners(const std::wstring& volumeId, bool mounted) ZR_EXCLUDES(m_listenersLock);

  ZrFsDiskProbe& m_probe;
  std::unique_ptr<ZrFsMountWatcher> m_watcher;

  ZrMutex m_mapsLock;
  std::map<std::wstring, std::wstring> m_rootPathToVolumeIdMap ZR_GUARDED_BY(m_mapsLock);
  std::map<std::wstring, int32_t> m_rootPathToAliasMap ZR_GUARDED_BY(m_mapsLock);
  std::map<std::wstring, int32_t> m_volumeIdToAliasMap ZR_GUARDED_BY(m_mapsLock);
  std::map<int32_t, std::wstring> m_aliasToRootPathMap ZR_GUARDED_BY(m_mapsLock);
  // Indexed by alias; an alias kept unused (below a table's next alias) has
  // an entry that does not lead back to it through m_volumeIdToAliasMap.
  std::vector<std::wstring> m_aliasToVolumeIdMap ZR_GUARDED_BY(m_mapsLock);
  // The table the aliases are kept in (empty: none), the aliases handed out
  // since it was last written, and whether a thread is writing it.
  std::wstring m_aliasTableFile ZR_GUARDED_BY(m_mapsLock);
  std::set<int32_t> m_unsavedAliases ZR_GUARDED_BY(m_mapsLock);
  bool m_savingAliases ZR_GUARDED_BY(m_mapsLock) = false;
  std::condition_variable m_aliasesSaved;
  // Root paths a manual mount is registering. A report of one waits until
  // the manual mount is done (and then finds it registered), so a manual
  // mount notifies nobody whichever thread comes first, and a report is
  // never dropped. The manual mount itself never waits for the reports.
  std::multiset<std::wstring> m_manualMounts ZR_GUARDED_BY(m_mapsLock);
  std::condition_variable m_manualMountEnded;
  bool m_started ZR_GUARDED_BY(m_mapsLock) = false;

  const std::unique_ptr<ZrThreadTaskManager> m_pool;
  const std::unique_ptr<ZrTaskGroup> m_group;

  ZrMutex m_listenersLock;
  std::set<ZrFsDiskMountListener*> m_listeners ZR_GUARDED_BY(m_listenersLock);
  // The listener being called by the notification thread, and that thread.
  ZrFsDiskMountListener* m_calling ZR_GUARDED_BY(m_listenersLock) = nullptr;
  std::thread::id m_notifyThread ZR_GUARDED_BY(m_listenersLock);
  std::condition_variable m_callEnded;

  ZrMutex m_duplicatesLock;
  std::multimap<std::wstring, std::wstring> m_duplicateVolumeIdMap ZR_GUARDED_BY(m_duplicatesLock);

  ZrCountdown m_enumerationLatch{0};
  std::atomic<bool> m_removableDriveTest{false};
  std::atomic<bool> m_removableDriveTestRead{false};
};
