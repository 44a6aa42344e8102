#include "vdcache/zrfsvirtualdrivecleaner.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "config/zrconfigelement.h"
#include "config/zrconfigmanager.h"
#include "engine/zrfsfileobjecthelpers.h"
#include "fs/zrfilestat.h"
#include "fsdb/zrfsdb.h"
#include "fsdb/zrfsdbenumlistener.h"
#include "fsinfo/zrfsinfo.h"
#include "fsutil/zrfsfileutilities.h"
#include "log/zrlog.h"
#include "recycle/zrfsrecycler.h"
#include "util/zrclock.h"
#include "vdcache/zrvirtualdrivecleanlistener.h"
#include "watch/zrfsexpectedevents.h"

namespace {

ZrLogger* vdCleanerLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.virtualdrivecleaner");
  return s_log;
}

constexpr int64_t kCleanerMillisPerSecond = 1000;

// Seconds apart that a file's write time and its record's may be while the
// file is the version the record names: a file adopted as a version may
// carry the version's time in its record, as the engine's handlers allow.
constexpr int64_t kCleanerSameTimeSlack = 2;

// Whether the file on disk is still the version its record names. One
// written since holds an edit the engine has not taken in yet (the event
// still queued, the client stopped before it came): the record's version
// is on the server, the edit is not. So does a file removed and written
// again at the name: the file system hands the removed file's id straight
// to the new one, born later, or to a folder made at the name, which is
// never the file whatever its size and time.
bool cleanerFileIsAsRecorded(const ZrFsInfo& record, ZrFsDiskManager* disks) {
  ZrFsInfo onDisk;
  if (ZrFsFileUtilities::lstatFsPath(record.getPath(), onDisk, disks) != ZR_FS_OK || !onDisk.isFile()) return false;
  return (record.getFsId() == 0 ||
          (onDisk.getFsId() == record.getFsId() && !ZrFsInfo::isOtherItemExactly(onDisk, record))) &&
         onDisk.getFileSize() == record.getFileSize() &&
         std::llabs(onDisk.getLastWriteTime() - record.getLastWriteTime()) <= kCleanerSameTimeSlack;
}

}  // namespace

// One file of the cache: when it was last used and its record.
struct ZrFsVirtualDriveCleaner::CachedFile {
  int64_t accessTime = 0;
  std::unique_ptr<ZrFsInfo> info;
};

// Keeps the records of the cache's files (attributes read, no directory
// bit) as the database hands them over.
class ZrFsVirtualDriveCleaner::FileSorter : public ZrFsDbEnumListener {
 public:
  void onFsInfo(std::unique_ptr<ZrFsInfo> info) override {
    if (info->isFile()) files.push_back(std::move(info));
  }
  std::vector<std::unique_ptr<ZrFsInfo>> files;
};

ZrFsVirtualDriveCleaner::ZrFsVirtualDriveCleaner(Context context)
    : m_context(std::move(context)), m_accessTimes(m_context.accessTimesFile) {
  if (ZrConfigElement* root = ZrConfigManager::instance()->getRootElement()) readConfiguration(*root);
  {
    ZrMutexLock lock(m_lock);
    m_accessTimes.load();
  }
}

ZrFsVirtualDriveCleaner::~ZrFsVirtualDriveCleaner() {
  // What the virtual drive used since the last run.
  ZrFsCacheAccessTimes times(m_context.accessTimesFile);
  {
    ZrMutexLock lock(m_lock);
    times = m_accessTimes;
  }
  times.save();
}

void ZrFsVirtualDriveCleaner::readConfiguration(ZrConfigElement& root) {
  const std::wstring base = std::wstring(kConfigElement) + L"/";
  if (const auto scan = root.getChild(base + kScanElement, false)) {
    m_scanPeriod = scan->getIntAttribute(kTimeoutAttribute, false, static_cast<int32_t>(m_scanPeriod));
  }
  if (const auto access = root.getChild(base + kAccessElement, false)) {
    m_accessAgeOut = access->getIntAttribute(kTimeoutAttribute, false, static_cast<int32_t>(m_accessAgeOut));
  }
  ZR_LOG(vdCleanerLog(), ZR_LOG_INFO,
         L"Virtual Drive file cache limits: low=" << getLowLimit() << L"b; " << L"high=" << getHighLimit() << L"b; "
                                                  << L"Scan period=" << m_scanPeriod << L"s; " << L"access age-out="
                                                  << m_accessAgeOut << L"s");
}

void ZrFsVirtualDriveCleaner::setLimits(int64_t low, int64_t high) {
  if (low == 0 || high == 0) low = high = 0;
  m_lowLimit.store(low);
  m_highLimit.store(high);
}

void ZrFsVirtualDriveCleaner::setCacheSize(int64_t gibibytes) {
  const int64_t high = gibibytes << kCacheSizeShift;
  setLimits(high * kLowLimitPercent / 100, high);
}

void ZrFsVirtualDriveCleaner::lockFile(const ZrDsId& dsId) {
  ZrMutexLock lock(m_lock);
  m_changed.wait(lock.unique(), [&] {
    m_lock.assertHeld();
    return m_removing != dsId;
  });
  m_lockedFiles.insert(dsId);
  m_accessTimes.record(dsId, nowSeconds());
}

void ZrFsVirtualDriveCleaner::unlockFile(const ZrDsId& dsId) {
  ZrMutexLock lock(m_lock);
  if (m_lockedFiles.erase(dsId) != 0) m_accessTimes.record(dsId, nowSeconds());
}

bool ZrFsVirtualDriveCleaner::isFileLocked(const ZrDsId& dsId) {
  ZrMutexLock lock(m_lock);
  return m_lockedFiles.count(dsId) != 0;
}

int64_t ZrFsVirtualDriveCleaner::nowSeconds() const {
  return ZrClock::current().wallMillis() / kCleanerMillisPerSecond;
}

void ZrFsVirtualDriveCleaner::beginRun() {
  ZrMutexLock lock(m_lock);
  m_changed.wait(lock.unique(), [&] {
    m_lock.assertHeld();
    return !m_running;
  });
  m_running = true;
}

void ZrFsVirtualDriveCleaner::endRun() {
  // Saved while the run still counts as running, so two saves never
  // overlap.
  ZrFsCacheAccessTimes times(m_context.accessTimesFile);
  {
    ZrMutexLock lock(m_lock);
    times = m_accessTimes;
  }
  if (const int code = times.save()) {
    ZR_LOG_LOC(vdCleanerLog(), ZR_LOG_ERROR,
               L"Failed saving the cache's access times to \"" << times.file() << L"\" with error " << code);
  }
  {
    ZrMutexLock lock(m_lock);
    m_running = false;
  }
  m_changed.notify_all();
}

void ZrFsVirtualDriveCleaner::collect(std::vector<CachedFile>& files, int64_t& total) {
  files.clear();
  total = 0;
  FileSorter sorter;
  const ZrDatabaseStatus status = m_context.db->enumerateDescendants(m_context.cacheRoot, sorter);
  if (status != DBS_SUCCESS && status != DBS_NOT_FOUND) {
    ZR_LOG_LOC(vdCleanerLog(), ZR_LOG_ERROR,
               L"Failed listing the cache's records under \"" << m_context.cacheRoot << L"\", status = " << status);
  }
  std::vector<std::unique_ptr<ZrFsInfo>> present;
  for (std::unique_ptr<ZrFsInfo>& info : sorter.files) {
    ZrFileStat stat;
    if (ZrFileStat::stat(stat, info->getFullPath(m_context.disks)) == 0) present.push_back(std::move(info));
  }
  const int64_t now = nowSeconds();
  {
    ZrMutexLock lock(m_lock);
    for (std::unique_ptr<ZrFsInfo>& info : present) {
      std::optional<int64_t> seen = m_accessTimes.find(info->getDsId());
      if (!seen) {
        // First seen in the cache: counts as used now.
        m_accessTimes.record(info->getDsId(), now);
        seen = now;
      }
      if (info->getFileSize() > 0) total += info->getFileSize();
      files.push_back(CachedFile{*seen, std::move(info)});
    }
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const CachedFile& a, const CachedFile& b) { return a.accessTime < b.accessTime; });
}

bool ZrFsVirtualDriveCleaner::isCleanable(const ZrFsInfo& info) {
  if (isFileLocked(info.getDsId())) return false;
  return m_context.helpers->isKeyPresentOnServer(info.getDsId(), info.getFileKey()) &&
         cleanerFileIsAsRecorded(info, m_context.disks);
}

bool ZrFsVirtualDriveCleaner::removeFile(const ZrFsInfo& info) {
  {
    ZrMutexLock lock(m_lock);
    // Locked since it was found cleanable: it stays.
    if (m_lockedFiles.count(info.getDsId()) != 0) return false;
    m_removing = info.getDsId();
  }
  const ZrFsExpectation expectation =
      m_context.watcher != nullptr ? expectFsDelete(*m_context.watcher, info.getPath()) : ZrFsExpectation();
  const bool recycled = ZrFsRecycler::moveToRecycleBin(info.getFullPath(m_context.disks), false);
  if (recycled) {
    m_context.helpers->markFileObjectAsNotLocal(info.getDsId());
    const ZrDatabaseStatus removed = m_context.db->remove(info.getPath());
    if (removed != DBS_SUCCESS && removed != DBS_NOT_FOUND) {
      ZR_LOG_LOC(vdCleanerLog(), ZR_LOG_ERROR,
                 L"Failed to remove FsDb record for \"" << info.getPath() << L"\", status = " << removed);
    }
    ZR_LOG(vdCleanerLog(), ZR_LOG_INFO, L"Cleaned file: \"" << info.getPath() << L"\"; recycled and set as not local");
  } else {
    withdrawExpectedFsEvent(expectation);
    ZR_LOG_LOC(vdCleanerLog(), ZR_LOG_ERROR, L"Failed to clean file: \"" << info.getPath() << L"\"");
  }
  {
    ZrMutexLock lock(m_lock);
    m_removing.reset();
    if (recycled) m_accessTimes.forget(info.getDsId());
  }
  m_changed.notify_all();
  return recycled;
}

int ZrFsVirtualDriveCleaner::cleanup(const ZrFsFilePath& keep) {
  const int64_t low = getLowLimit();
  const int64_t high = getHighLimit();
  if (low == 0 || high == 0) return 0;
  beginRun();
  const int64_t now = nowSeconds();
  {
    ZrMutexLock lock(m_lock);
    const bool due = m_lastScanTime <= 0 || now - m_lastScanTime > m_scanPeriod;
    if (due) m_lastScanTime = now;
    if (!due) {
      m_running = false;
      m_changed.notify_all();
      return 0;
    }
  }
  ZR_LOG(vdCleanerLog(), ZR_LOG_DEBUG2, L"ZrFsVirtualDriveCleaner::cleanup - cleanup is running...");
  std::vector<CachedFile> files;
  int64_t total = 0;
  collect(files, total);
  ZR_LOG(vdCleanerLog(), ZR_LOG_DEBUG2,
         L"ZrFsVirtualDriveCleaner::cleanup - starting tempmappedfolder size is: " << total);
  const bool over = total >= high;
  for (const CachedFile& file : files) {
    const ZrFsInfo& info = *file.info;
    if (info.getPath() == keep) continue;
    // Files come least recently used first: past the first young one that
    // may not go, none may (skipping a file changes nothing of this).
    const bool young = m_accessAgeOut <= 0 || now - file.accessTime < m_accessAgeOut;
    if (young && (!over || total < low)) break;
    if (!isCleanable(info)) continue;
    if (removeFile(info) && info.getFileSize() > 0) total -= info.getFileSize();
  }
  ZR_LOG(vdCleanerLog(), ZR_LOG_DEBUG2,
         L"ZrFsVirtualDriveCleaner::cleanup - ending tempmappedfolder size is: " << total);
  ZR_LOG(vdCleanerLog(), ZR_LOG_DEBUG2, L"ZrFsVirtualDriveCleaner::cleanup - cleanup is done.");
  endRun();
  return 0;
}

int ZrFsVirtualDriveCleaner::clear(ZrVirtualDriveCleanListener* listener) {
  beginRun();
  {
    ZrMutexLock lock(m_lock);
    m_lastScanTime = nowSeconds();
  }
  ZR_LOG(vdCleanerLog(), ZR_LOG_DEBUG2, L"ZrFsVirtualDriveCleaner::clear - removing all files from the cache...");
  std::vector<CachedFile> files;
  int64_t total = 0;
  collect(files, total);
  ZR_LOG(vdCleanerLog(), ZR_LOG_DEBUG2,
         L"ZrFsVirtualDriveCleaner::clear - starting tempmappedfolder size is: " << total);
  int count = 0;
  for (const CachedFile& file : files) {
    if (!isCleanable(*file.info)) continue;
    ++count;
    if (listener != nullptr) listener->progress(0, count);
  }
  int64_t size = total;
  collect(files, total);
  int cleaned = 0;
  for (const CachedFile& file : files) {
    const ZrFsInfo& info = *file.info;
    if (isFileLocked(info.getDsId())) continue;
    if (!m_context.helpers->isKeyPresentOnServer(info.getDsId(), info.getFileKey()) ||
        !cleanerFileIsAsRecorded(info, m_context.disks)) {
      ZR_LOG(vdCleanerLog(), ZR_LOG_INFO, L"Skipped file: \"" << info.getPath() << L"\"; file needs to be uploaded");
      continue;
    }
    if (!removeFile(info)) continue;
    if (info.getFileSize() > 0) size -= info.getFileSize();
    ++cleaned;
    if (listener != nullptr) listener->progress(cleaned, count);
  }
  ZR_LOG(vdCleanerLog(), ZR_LOG_DEBUG2, L"ZrFsVirtualDriveCleaner::clear - ending tempmappedfolder size is: " << size);
  ZR_LOG(vdCleanerLog(), ZR_LOG_DEBUG2, L"ZrFsVirtualDriveCleaner::clear - finished clean the cache.");
  if (listener != nullptr) listener->progress(count, count);
  endRun();
  return 0;
}
