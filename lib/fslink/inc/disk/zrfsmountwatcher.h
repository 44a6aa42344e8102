#pragma once
// ZrFsMountWatcher: tells its listener (the disk manager) which volumes are
// mounted when it starts and which arrive and leave afterwards, and mounts
// by hand a volume that has no id yet by writing a volume tag on it.
//
// start reports every mounted volume the disk manager accepts and that has
// an id, then that the enumeration is complete, and from then on watches
// the mount table: a thread of the "ZrFsMountWatcher" pool polls
// /proc/self/mountinfo, which the kernel flags when the table changes, reads
// the table again and compares it with the last one by mount point and
// st_dev. A mount point that is gone or now shows another device is reported
// as removed (whether or not its volume was accepted), one that is new or
// shows another device as arrived (when accepted and with an id). Removals
// come before arrivals, deeper mount points before the ones they lie in.
// Every report reaches the listener on the one thread of the
// "ZrFsMountWatcher_events" pool, in the order it was made.
//
// An unmounted volume is only ever reported as removed: the folder it was
// mounted on, now empty, is never taken for its content.
//
// The same thread follows this process's login session (ZrFsSessionWatch)
// and posts "ZrFsUserDisconnectEvent" and "ZrFsUserReconnectEvent" when the
// session loses and regains the console of its seat.
//
// Thread safety: start and stop from the thread that owns the watcher (not
// one of its pools); manualMount, needsVolumeTag and createUniqueId from any
// thread. Logs through "fs.mount_watcher".

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrFsDiskInfo;
class ZrFsDiskManager;
class ZrFsDiskProbe;
class ZrFsMountListener;
class ZrFsMountTable;
class ZrFsSessionWatch;
class ZrTaskGroup;
class ZrThreadTaskManager;

class ZrFsMountWatcher {
 public:
  static constexpr wchar_t kWatcherPoolName[] = L"ZrFsMountWatcher";
  static constexpr wchar_t kEventPoolName[] = L"ZrFsMountWatcher_events";

  // listener may be null (nothing is then reported). diskManager decides
  // which volumes are accepted and drops stale registrations; without one
  // every volume with an id is reported. Both pools run from here on.
  ZrFsMountWatcher(ZrFsMountListener* listener, ZrFsDiskManager* diskManager, ZrFsDiskProbe& probe);
  // Stops watching, then drops the reports not yet delivered.
  virtual ~ZrFsMountWatcher();
  ZrFsMountWatcher(const ZrFsMountWatcher&) = delete;
  ZrFsMountWatcher& operator=(const ZrFsMountWatcher&) = delete;

  // Reports the volumes present (queued from the calling thread), then the
  // end of the enumeration, then starts watching. Once.
  void start();
  // Ends the watching thread's loop. Later changes go unreported.
  void stop();

  // Gives the volume at path (its mount point) an id: the one it has, or,
  // for a volume that needs a tag (needsVolumeTag), a new unique id written
  // as its tag and then reported as mounted. False when it has none.
  bool manualMount(const std::wstring& path, std::wstring& volumeId);
  // A new unique id: 36 lower-case hexadecimal digits and hyphens.
  bool createUniqueId(std::wstring& out);
  // Lets the disk manager drop a registration of the disk's root path that
  // belongs to another volume.
  void verifyDisk(ZrFsDiskInfo& info);
  // Whether the volume at path gets its id from a tag: a writable, local
  // volume that is removable FAT or exFAT, or has no file-system UUID.
  bool needsVolumeTag(const std::wstring& path);

  void notifyMount(const std::wstring& rootPath, const std::wstring& volumeId);
  void notifyUnmount(const std::wstring& rootPath);
  void notifyMountEnumerationComplete();

  // Reads the mount table again on the watcher thread and queues the
  // reports of what changed; returns when they are queued. For a probe that
  // offers no change descriptor (the watching thread does this itself).
  void checkNow();

 private:
  // mount point -> st_dev (major, minor) of the visible mount there.
  using Snapshot = std::map<std::wstring, std::pair<uint32_t, uint32_t>>;

  void enumerateVolumes(const ZrFsMountTable& table);
  // Reads the table, reports the differences with the last one.
  void checkMountTable();
  void reportArrival(const std::wstring& rootPath);
  int checkDrive(const std::wstring& rootPath);
  bool getVolumeIdForRootPath(const std::wstring& rootPath, std::wstring& volumeId);
  static Snapshot snapshotOf(const ZrFsMountTable& table);

  // Platform part: startWatching posts the watching loop on the watcher
  // pool (when the probe offers a change descriptor), stopWatching tells it
  // to end, closeWatch closes its descriptors once the pool has stopped.
  void startWatching();
  void stopWatching();
  void closeWatch();
  void watchLoop();

  ZrFsMountListener* const m_listener;
  ZrFsDiskManager* const m_diskManager;
  ZrFsDiskProbe& m_probe;
  const std::unique_ptr<ZrThreadTaskManager> m_watcherPool;
  const std::unique_ptr<ZrTaskGroup> m_watcherGroup;
  const std::unique_ptr<ZrThreadTaskManager> m_eventPool;
  const std::unique_ptr<ZrTaskGroup> m_eventGroup;

  ZrMutex m_lock;
  Snapshot m_known ZR_GUARDED_BY(m_lock);
  bool m_started ZR_GUARDED_BY(m_lock) = false;
  // The descriptors of the watching loop: the mount table and the stop
  // signal (an eventfd); -1 while none.
  int m_tableFd ZR_GUARDED_BY(m_lock) = -1;
  int m_stopFd ZR_GUARDED_BY(m_lock) = -1;
  // Made by startWatching before the loop is posted, then used by the loop
  // alone; released by closeWatch once the pool has stopped.
  std::unique_ptr<ZrFsSessionWatch> m_session;
};
