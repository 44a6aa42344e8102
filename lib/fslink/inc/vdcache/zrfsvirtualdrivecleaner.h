#pragma once
// ZrFsVirtualDriveCleaner: keeps the virtual drive's local cache small. The
// cache is the sync engine's temporary mapped-folder root, whose files the
// engine tracks in its database like synced files. From time to time
// (cleanup) the files not used for the access age-out go to the trash, and,
// when the cache was at or above its high limit, the least recently used
// ones too until it is below its low limit; clear empties the cache on the
// user's request. A file goes only when its contents are on the server and
// never while the virtual drive holds it open (lockFile); its datastore
// object is then marked not local and its engine record removed, so the
// virtual drive downloads it again when it is next opened.
//
// When a file was last used is the client's own record
// (ZrFsCacheAccessTimes): opening and closing it through the virtual drive
// (lockFile, unlockFile) stamp it, and a file first seen in the cache is
// stamped then; file-system access times are not read.
//
// The sync engine creates one and sets its limits from the user's cache
// size; the engine's handler of remote changes calls cleanup with the path
// of the file whose newer version arrives (that file stays in that run); the
// application's clean-cache task calls clear; the virtual drive calls
// lockFile and unlockFile for every file it holds open. Logs through
// "fs.virtualdrivecleaner".
//
// Thread safety: any thread. Runs (cleanup, clear) go one at a time; a run
// decides under the lock whether a file may go and marks it, and lockFile of
// that file waits until its removal is over, so a file is never locked in
// the middle of its own removal. The trash, the database and the datastore
// are reached without the lock held; the listener is called without it.
// The limits may be set from any thread at any time.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "fspath/zrfsfilepath.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "vdcache/zrfscacheaccesstimes.h"

class ZrConfigElement;
class ZrFsDb;
class ZrFsDiskManager;
class ZrFsFileObjectHelpers;
class ZrFsInfo;
class ZrFsWatcher;
class ZrVirtualDriveCleanListener;

class ZrFsVirtualDriveCleaner {
 public:
  static constexpr int64_t kDefaultScanPeriodSeconds = 300;
  static constexpr int64_t kDefaultAccessAgeOutSeconds = 2592000;  // 30 days
  // The low limit is this share of the high one.
  static constexpr int64_t kLowLimitPercent = 80;
  static constexpr int kCacheSizeShift = 30;  // GiB to bytes

  // The configuration: "virtual_drive_config" / "scan" / "timeout" and
  // "virtual_drive_config" / "access" / "timeout", in seconds.
  static constexpr wchar_t kConfigElement[] = L"virtual_drive_config";
  static constexpr wchar_t kScanElement[] = L"scan";
  static constexpr wchar_t kAccessElement[] = L"access";
  static constexpr wchar_t kTimeoutAttribute[] = L"timeout";

  // What the cleaner works on; none of it is owned, all of it outlives the
  // cleaner.
  struct Context {
    ZrFsDb* db = nullptr;
    // Told of each removal before it is made; null: nobody is told.
    ZrFsWatcher* watcher = nullptr;
    ZrFsFileObjectHelpers* helpers = nullptr;
    // The temporary mapped-folder root.
    ZrFsFilePath cacheRoot;
    // Where the access times are kept; empty: in memory only.
    std::wstring accessTimesFile;
    // Places paths; null: the process's.
    ZrFsDiskManager* disks = nullptr;
  };

  // Limits 0 (nothing is cleaned by cleanup until they are set); reads the
  // configuration's root element, logs the limits and loads the access
  // times.
  explicit ZrFsVirtualDriveCleaner(Context context);
  ~ZrFsVirtualDriveCleaner();
  ZrFsVirtualDriveCleaner(const ZrFsVirtualDriveCleaner&) = delete;
  ZrFsVirtualDriveCleaner& operator=(const ZrFsVirtualDriveCleaner&) = delete;

  // Reads the scan period and the access age-out below root (a missing
  // element keeps its value).
  void readConfiguration(ZrConfigElement& root);

  // One age- and size-driven run, at most once per scan period; keep is
  // never removed by it. Returns 0.
  int cleanup(const ZrFsFilePath& keep);
  // Removes every file that may go; progress to the listener (may be null).
  // Returns 0.
  int clear(ZrVirtualDriveCleanListener* listener);

  void lockFile(const ZrDsId& dsId);
  void unlockFile(const ZrDsId& dsId);
  bool isFileLocked(const ZrDsId& dsId);

  // Both limits in bytes; a pair with a 0 in it is taken as 0 and 0.
  void setLimits(int64_t low, int64_t high);
  // A cache of gibibytes: high = the size in bytes, low = 80 % of it.
  void setCacheSize(int64_t gibibytes);
  int64_t getLowLimit() const { return m_lowLimit.load(); }
  int64_t getHighLimit() const { return m_highLimit.load(); }
  int64_t getScanPeriod() const { return m_scanPeriod; }
  int64_t getAccessAgeOut() const { return m_accessAgeOut; }

 private:
  struct CachedFile;
  class FileSorter;

  // The cache's files that are on disk, least recently used first (equal
  // times in database order), and the sum of their sizes.
  void collect(std::vector<CachedFile>& files, int64_t& total) ZR_EXCLUDES(m_lock);
  // Not locked and its contents on the server.
  bool isCleanable(const ZrFsInfo& info) ZR_EXCLUDES(m_lock);
  // Moves the file to the trash and forgets it; false when it stayed.
  bool removeFile(const ZrFsInfo& info) ZR_EXCLUDES(m_lock);
  // Waits for the run before to end and starts one.
  void beginRun() ZR_EXCLUDES(m_lock);
  // Ends the run and saves the access times.
  void endRun() ZR_EXCLUDES(m_lock);
  int64_t nowSeconds() const;

  const Context m_context;
  std::atomic<int64_t> m_lowLimit{0};
  std::atomic<int64_t> m_highLimit{0};
  // Set in the constructor.
  int64_t m_scanPeriod = kDefaultScanPeriodSeconds;
  int64_t m_accessAgeOut = kDefaultAccessAgeOutSeconds;

  ZrMutex m_lock;
  // Signalled when a run ends and when a removal ends.
  std::condition_variable m_changed;
  int64_t m_lastScanTime ZR_GUARDED_BY(m_lock) = 0;
  bool m_running ZR_GUARDED_BY(m_lock) = false;
  std::set<ZrDsId> m_lockedFiles ZR_GUARDED_BY(m_lock);
  // The file a run is removing now.
  std::optional<ZrDsId> m_removing ZR_GUARDED_BY(m_lock);
  ZrFsCacheAccessTimes m_accessTimes ZR_GUARDED_BY(m_lock);
};
