#include "upload/zrfsuploadqueue.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <utility>

#include "audit/zrauditdump.h"
#include "db/zrdatabasestatus.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zrplatformevents.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "fs/zrfilestat.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "fsutil/zrfsfileutilities.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "record/zrobjecttype.h"
#include "session/zrdatastoresession.h"
#include "task/zrclosuretask.h"
#include "upload/zrfslockedfilemessages.h"
#include "upload/zrfsuploadengine.h"
#include "util/zrclock.h"
#include "util/zrpath.h"
#include "util/zrsystemtext.h"
#include "volume/zrvolume.h"

namespace {

ZrLogger* uploadQueueLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.sync.upload.queue");
  return s_log;
}

ZrLogger* withheldDataLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.sync.upload.withheld_data");
  return s_log;
}

// Times in log lines and the audit: local time with milliseconds.
std::wstring uploadQueueTime(int64_t millis) { return zr::formatTime(millis, true, ZrAuditDump::kTimeFormat); }

// The state of the disk a withheld file's version is made from.
constexpr uint32_t kUploadQueueDiskFields = ZrFsInfo::kFieldFsPath | ZrFsInfo::kFieldFsId |
                                            ZrFsInfo::kFieldCreationTime | ZrFsInfo::kFieldLastWriteTime |
                                            ZrFsInfo::kFieldFileSize | ZrFsInfo::kFieldFileAttr;
// What tells that the file changed.
constexpr uint32_t kUploadQueueChangeFields = ZrFsInfo::kFieldLastWriteTime | ZrFsInfo::kFieldFileSize;

// What became of a withheld file the engine could not read.
enum class UnreadFile { kRetry, kDrop };

// A status that is not OK drops the file only when it is really gone: the
// engine reads an unreadable file as NOT_FOUND too, so NOT_FOUND and ERROR
// are checked against the disk. A volume that went away and an item the
// engine does not sync drop the file (reconciliation picks up what was
// saved).
UnreadFile unreadWithheldFile(ZrFsStatus status, const ZrFsFilePath& path, ZrFsDiskManager* disks) {
  switch (status) {
    case ZR_FS_ACCESS_DENIED:
      return UnreadFile::kRetry;
    case ZR_FS_NOT_FOUND:
    case ZR_FS_ERROR: {
      ZrFileStat stat;
      const int code = ZrFsFileUtilities::statFsPath(path, stat, disks);
      const bool gone = code == zr::kErrorFileNotFound || code == zr::kErrorPathNotFound ||
                        code == ZrFsFileUtilities::kDriveNotMounted;
      return gone ? UnreadFile::kDrop : UnreadFile::kRetry;
    }
    default:
      return UnreadFile::kDrop;
  }
}

}  // namespace

struct ZrFsUploadQueue::WithheldUploadData {
  int64_t m_inserted = 0;
  int64_t m_expiring = 0;
  int32_t m_numberUpdates = 1;
  std::unique_ptr<ZrFsInfo> m_fsInfo;
  ZrFsFilePath m_path;

  ZrDsId getDsId() const { return m_fsInfo->getDsId(); }
  const std::wstring& idText() const { return m_fsInfo->getDsId().getPath(); }
  const std::wstring& key() const { return m_fsInfo->getFileKey(); }
};

struct ZrFsUploadQueue::ExpiryMove {
  int64_t expiring = 0;
  int64_t delta = 0;
  ZrFsFilePath path;
  ZrDsId id;
  std::wstring key;
};

struct ZrFsUploadQueue::RecentUpload {
  ZrDsId m_dsId;
  int64_t m_expires = 0;
};

bool ZrFsUploadQueue::ExpiryLess::operator()(const WithheldUploadData* a, const WithheldUploadData* b) const {
  if (a->m_expiring != b->m_expiring) return a->m_expiring < b->m_expiring;
  return zr::compareUtf16(a->idText(), b->idText()) < 0;
}

// Holds the claim on one file's id until it goes.
class ZrFsUploadQueue::FileClaim {
 public:
  // Waits until no one else works on the file, then claims it.
  FileClaim(ZrFsUploadQueue& queue, std::wstring id) : m_queue(queue), m_id(std::move(id)) { m_queue.claimFile(m_id); }
  // Takes over a claim already made.
  struct Adopt {};
  FileClaim(ZrFsUploadQueue& queue, std::wstring id, Adopt) : m_queue(queue), m_id(std::move(id)) {}
  ~FileClaim() { m_queue.releaseFile(m_id); }
  FileClaim(const FileClaim&) = delete;
  FileClaim& operator=(const FileClaim&) = delete;

 private:
  ZrFsUploadQueue& m_queue;
  const std::wstring m_id;
};

// ---------------------------------------------------------------- listener

ZrFsUploadQueue::ZrFsUploadFailedListener::ZrFsUploadFailedListener(ZrFsUploadQueue& queue, ZrWeakHandle queueHandle,
                                                                    ZrTaskManager* fsPool)
    : ZrPlatformEventListener(fsPool), m_queue(&queue), m_queueHandle(std::move(queueHandle)) {
  startListening();
}

ZrFsUploadQueue::ZrFsUploadFailedListener::~ZrFsUploadFailedListener() { stopListening(); }

bool ZrFsUploadQueue::ZrFsUploadFailedListener::accepts(ZrPlatformEvent* event) {
  return dynamic_cast<ZrFileUploadFailedEvent*>(event) != nullptr ||
         dynamic_cast<ZrFileUploadRefusedEvent*>(event) != nullptr;
}

void ZrFsUploadQueue::ZrFsUploadFailedListener::handle(ZrPlatformEvent* event) {
  if (const auto* refused = dynamic_cast<ZrFileUploadRefusedEvent*>(event)) {
    m_queueHandle.runIfAlive([&] { m_queue->handleUploadRefused(refused->m_dsId, refused->m_key); });
    return;
  }
  const auto* failed = dynamic_cast<ZrFileUploadFailedEvent*>(event);
  if (failed == nullptr) return;
  m_queueHandle.runIfAlive([&] { m_queue->handleUploadFailed(failed->m_dsId, failed->m_key); });
}

// ---------------------------------------------------------------- life

ZrFsUploadQueue::ZrFsUploadQueue(ZrFsUploadEngine& engine, ZrDatastoreSession& session, ZrFsDb& db,
                                 ZrTaskManager* fsPool, ZrStorageManager* storage, ZrFsDiskManager* disks)
    : ZrFsUploadVersionPreparation(engine, session, db, storage, disks), m_fsPool(fsPool) {}

ZrFsUploadQueue::~ZrFsUploadQueue() {
  // A running pass or handler is waited for; later ones do nothing.
  m_anchor.invalidate();
  m_uploadFailedListener.reset();
  ZrTaskGroupPtr group;
  {
    ZrMutexLock lock(m_lock);
    group = std::move(m_taskGroup);
  }
  if (group) {
    m_timer.unwatch(group.get());
    group->cancelAll(false);
  }
}

void ZrFsUploadQueue::start() {
  ZrTaskGroupPtr made;
  {
    ZrMutexLock lock(m_lock);
    if (!m_taskGroup) made = m_taskGroup = ZrTaskGroup::create(m_fsPool, false);
  }
  if (made) {
    made->setName(L"fs.sync.upload.queue");
    made->start();
    m_timer.watch(made.get());
    scheduleProcessing(kPassPeriod, PassKind::kPeriodic);
  }
  m_uploadFailedListener.reset();
  m_uploadFailedListener = std::make_unique<ZrFsUploadFailedListener>(*this, m_anchor.handle(), m_fsPool);
}

int64_t ZrFsUploadQueue::nowMillis() const { return m_timer.clock().wallMillis(); }

// ---------------------------------------------------------------- claims

void ZrFsUploadQueue::claimFile(const std::wstring& id) {
  ZrMutexLock lock(m_lock);
  if (m_claimed.count(id) != 0) {
    ++m_claimWaiters;
    m_claimReleased.wait(lock.unique(), [&] {
      m_lock.assertHeld();
      return m_claimed.count(id) == 0;
    });
    --m_claimWaiters;
  }
  m_claimed.insert(id);
}

void ZrFsUploadQueue::releaseFile(const std::wstring& id) {
  {
    ZrMutexLock lock(m_lock);
    m_claimed.erase(id);
  }
  m_claimReleased.notify_all();
}

// ---------------------------------------------------------------- enqueue

void ZrFsUploadQueue::enqueue(const ZrFsInfo& record, const ZrFsFilePath& path) {
  const ZrDsId& id = record.getDsId();
  FileClaim claim(*this, id.getPath());
  enum class Route { kRecent, kNow, kWithheld } route;
  {
    ZrMutexLock lock(m_lock);
    if (m_recentMap.count(id.getPath()) != 0) {
      route = Route::kRecent;
    } else if (m_withheldMap.count(id.getPath()) == 0) {
      route = Route::kNow;
    } else {
      route = Route::kWithheld;
    }
  }
  switch (route) {
    case Route::kRecent:
      ZR_LOG(uploadQueueLog(), ZR_LOG_DEBUG1,
             L"enqueue: " << path << L" at " << id << L". Recently uploaded. Withhold upload.");
      withholdRecentUpload(record, path);
      break;
    case Route::kNow:
      ZR_LOG(uploadQueueLog(), ZR_LOG_DEBUG1,
             L"enqueue: " << path << L" at " << id
                          << L". Upload file immediately. Will remember that this file is recently uploaded.");
      uploadNow(record, path);
      break;
    case Route::kWithheld:
      ZR_LOG(
          uploadQueueLog(), ZR_LOG_DEBUG1,
          L"enqueue: " << path << L" at " << id << L". Being withheld. Update bookkeeping data for the withheld file.");
      updateWithheld(record, path);
      break;
  }
}

void ZrFsUploadQueue::uploadNow(const ZrFsInfo& record, const ZrFsFilePath& path) {
  std::unique_ptr<ZrFileGroup> group = getFileGroup(record);
  if (!group && (record.getRecoFlags() & ZrFsInfo::kFirstSavePending) != 0) group = createFileGroup(record, path);
  if (!group) {
    ZR_LOG(uploadQueueLog(), ZR_LOG_INFO, L"Unable to create or get file group object. dsid = " << record.getDsId());
    return;
  }
  std::wstring baseKey;
  if (!chooseBaseKey(record, *group, baseKey)) return;
  engine().clearLocalCopyMarks(*group, std::wstring());
  std::wstring key;
  if (!createVersion(key, baseKey, record, *group)) return;
  try {
    if (linkAndSave(path, record, *group, key)) {
      insertRecent(record.getDsId(), nowMillis() + kRecentWindow);
      return;
    }
    withholdUpload(record, *group, path, key);
  } catch (const ZrException&) {
    // Logged where it was thrown; what was saved stays for reconciliation.
  }
}

void ZrFsUploadQueue::withholdRecentUpload(const ZrFsInfo& record, const ZrFsFilePath& path) {
  std::unique_ptr<ZrFileGroup> group = getFileGroup(record);
  if (!group) {
    ZR_LOG(uploadQueueLog(), ZR_LOG_INFO, L"Unable to get file group object. dsid = " << record.getDsId());
    return;
  }
  engine().clearLocalCopyMarks(*group, std::wstring());
  std::wstring key;
  if (!createVersion(key, record.getFileKey(), record, *group)) return;
  ZrFileInfo* const version = findVersion(*group, key);
  if (version == nullptr) {
    ZR_LOG_LOC(uploadQueueLog(), ZR_LOG_ERROR, record.getDsId() << L":" << key << L" cannot be found");
    return;
  }
  try {
    // A link that fails now is made again when the file falls due.
    linkToStorageKey(path, *group, *version, key);
    withholdUpload(record, *group, path, key);
  } catch (const ZrException&) {
    // Logged where it was thrown; nothing is withheld.
  }
}

void ZrFsUploadQueue::updateWithheld(const ZrFsInfo& record, const ZrFsFilePath& path) {
  const int64_t now = nowMillis();
  Entry heldTooLong;
  std::optional<ExpiryMove> moved;
  {
    ZrMutexLock lock(m_lock);
    auto found = m_withheldMap.find(record.getDsId().getPath());
    if (found == m_withheldMap.end()) return;  // the claim keeps it there; never met
    WithheldUploadData& entry = *found->second;
    if (path != entry.m_path) {
      // Moved or renamed while held.
      entry.m_path = path;
      entry.m_fsInfo->setPath(path);
    }
    // The state of this change, against which the file is found settled.
    ZrFsInfo::copyFields(record, *entry.m_fsInfo, kUploadQueueChangeFields);
    if (now <= entry.m_inserted + kLongestTotalHold) {
      moved = moveExpiry(entry, now);
    } else {
      heldTooLong = takeWithheld(record.getDsId().getPath());
    }
  }
  if (moved) {
    logExpiryMove(*moved);
    return;
  }
  ZR_LOG(uploadQueueLog(), ZR_LOG_DEBUG2,
         L"Upload withheld for too long. Immediately upload file "
             << heldTooLong->m_path << L" at " << heldTooLong->getDsId() << L":" << heldTooLong->key());
  uploadWithheld(std::move(heldTooLong), WithheldRun::kHeldTooLong);
}

ZrFsUploadQueue::ExpiryMove ZrFsUploadQueue::moveExpiry(WithheldUploadData& entry, int64_t now) {
  // The sort key changes: out of the set and back in.
  m_withheldSet.erase(&entry);
  int64_t delta = (entry.m_expiring - now) + kAddedHoldPerChange;
  if (delta <= kShortestHoldAfterChange) delta = kShortestHoldAfterChange;
  if (delta >= kLongestHoldAfterChange) delta = kLongestHoldAfterChange;
  ++entry.m_numberUpdates;
  entry.m_expiring = now + delta;
  m_withheldSet.insert(&entry);
  return ExpiryMove{entry.m_expiring, delta, entry.m_path, entry.getDsId(), entry.key()};
}

void ZrFsUploadQueue::logExpiryMove(const ExpiryMove& move) {
  ZR_LOG(withheldDataLog(), ZR_LOG_DEBUG2,
         L"Expire time changed to " << uploadQueueTime(move.expiring) << L" with a delta of " << move.delta
                                    << L" for file " << move.path << L" at " << move.id << L":" << move.key);
}

bool ZrFsUploadQueue::withholdUpload(const ZrFsInfo& record, ZrFileGroup& group, const ZrFsFilePath& path,
                                     const std::wstring& key) {
  auto held = std::make_unique<ZrFsInfo>(record);
  held->setFileKey(key);
  held->setRecoFlags(held->getRecoFlags() | ZrFsInfo::kUploadPending);
  const ZrDatabaseStatus status = db().saveFileRecord(*held);
  const ZrDsId& id = record.getDsId();
  if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(uploadQueueLog(), ZR_LOG_ERROR,
               L"Saving to fsdb failed. File = " << id << L":" << key << L". Status = " << static_cast<int>(status));
    return false;
  }
  ZrFileInfo* const version = findVersion(group, key);
  if (version == nullptr) {
    ZR_LOG_LOC(uploadQueueLog(), ZR_LOG_ERROR, id << L":" << key << L" cannot be found");
    return false;
  }
  version->setDeferUpload(true);
  if (!engine().saveToVolume(group, session())) {
    ZR_LOG_LOC(uploadQueueLog(), ZR_LOG_ERROR, L"Saving to local volume failed. File = " << id << L":" << key);
    return false;
  }
  removeRecent(id);
  if (!path.isVolumeMounted(disks())) {
    ZR_LOG(uploadQueueLog(), ZR_LOG_INFO,
           L"Unable to upload file " << path << L" at " << id << L":" << key << L". disk is unmounted");
    return true;
  }
  auto entry = std::make_unique<WithheldUploadData>();
  entry->m_fsInfo = std::move(held);
  entry->m_path = path;
  insertWithheld(std::move(entry));
  ZR_LOG(uploadQueueLog(), ZR_LOG_DEBUG2, L"Withhold upload file " << path << L" at " << id << L":" << key);
  return true;
}

// ---------------------------------------------------------------- passes

void ZrFsUploadQueue::scheduleProcessing(int64_t delayMillis, PassKind kind) {
  ZrTaskGroupPtr group;
  {
    ZrMutexLock lock(m_lock);
    group = m_taskGroup;
  }
  if (!group) return;
  auto task = std::make_unique<ZrClosureTask>(
      [this, kind, handle = m_anchor.handle()] { handle.runIfAlive([this, kind] { runPass(kind); }); });
  if (delayMillis == 0) {
    group->addTask(std::move(task));
  } else {
    m_timer.schedule(group.get(), std::move(task), m_timer.clock().now() + std::chrono::milliseconds(delayMillis));
  }
}

void ZrFsUploadQueue::runPass(PassKind kind) {
  processWithheld();
  // The next pass is on the timer before the pass counts as ended, so a
  // test that moves the clock after it is sure to start it.
  if (kind == PassKind::kPeriodic) scheduleProcessing(kPassPeriod, PassKind::kPeriodic);
  ZrMutexLock lock(m_lock);
  ++m_completedPasses;
}

void ZrFsUploadQueue::processWithheld() {
  const int64_t now = nowMillis();
  std::vector<Entry> taken;
  bool cutShort = false;
  {
    ZrMutexLock lock(m_lock);
    for (auto it = m_recentMap.begin(); it != m_recentMap.end();) {
      it = it->second->m_expires < now ? m_recentMap.erase(it) : std::next(it);
    }
    for (auto it = m_withheldSet.begin(); it != m_withheldSet.end() && (*it)->m_expiring < now;) {
      const std::wstring id = (*it)->idText();
      // Being changed or removed right now: its turn comes with a later
      // pass.
      if (m_claimed.count(id) != 0) {
        ++it;
        continue;
      }
      if (taken.size() >= kBatchLimit) {
        cutShort = true;
        break;
      }
      it = m_withheldSet.erase(it);
      auto node = m_withheldMap.extract(id);
      m_claimed.insert(id);
      taken.push_back(std::move(node.mapped()));
    }
  }
  // The claims made above end with their files' work (or with this pass).
  std::vector<std::unique_ptr<FileClaim>> claims;
  claims.reserve(taken.size());
  for (const Entry& entry : taken) {
    claims.push_back(std::make_unique<FileClaim>(*this, entry->idText(), FileClaim::Adopt{}));
  }
  if (cutShort) {
    ZR_LOG(uploadQueueLog(), ZR_LOG_DEBUG2, L"Deferring upload processing due to large batch of uploads");
  }
  for (size_t i = 0; i < taken.size(); ++i) {
    uploadWithheld(std::move(taken[i]), WithheldRun::kDue);
    claims[i].reset();
  }
  if (cutShort) scheduleProcessing(0, PassKind::kExtra);
}

void ZrFsUploadQueue::uploadWithheld(Entry entry, WithheldRun run) {
  const ZrDsId id = entry->getDsId();
  ZR_LOG(uploadQueueLog(), ZR_LOG_DEBUG1,
         L"Upload withheld file " << entry->m_path << L" at " << id << L":" << entry->key());
  // The file's record follows it when it moves (a folder above renamed
  // here or elsewhere, a root moved): the place it was queued at may hold
  // nothing now, or another file by then.
  std::unique_ptr<ZrFsInfo> current;
  const ZrDatabaseStatus found = db().getFsInfoByDsId(id, current);
  if (found == DBS_NOT_FOUND || (found == DBS_SUCCESS && current == nullptr)) {
    // Deleted here: the engine knows no file of the group any more. A file
    // at its old place now is another one, with its own object; the link
    // would be refused at every pass.
    ZR_LOG(uploadQueueLog(), ZR_LOG_INFO,
           L"Withheld file " << entry->m_path << L" at " << id << L" has no record any more; drop upload");
    return;
  }
  if (found == DBS_SUCCESS && current->isFile() && current->getPath() != entry->m_path) {
    ZR_LOG(uploadQueueLog(), ZR_LOG_INFO,
           L"Withheld file " << entry->m_path << L" at " << id << L" moved to " << current->getPath());
    entry->m_path = current->getPath();
    entry->m_fsInfo->setPath(current->getPath());
  }
  ZrFsInfo fresh;
  const ZrFsStatus status = engine().getExtendedFileInfo(entry->m_path, fresh);
  if (status != ZR_FS_OK) {
    if (unreadWithheldFile(status, entry->m_path, disks()) == UnreadFile::kRetry) {
      ZR_LOG(uploadQueueLog(), ZR_LOG_INFO,
             L"Could not fetch filesystem info for " << id << L" with status " << static_cast<int>(status)
                                                     << L"; will retry later");
      insertWithheld(std::move(entry));
    } else if (sendCachedVersion(*entry)) {
      ZR_LOG(uploadQueueLog(), ZR_LOG_INFO,
             L"Could not fetch filesystem info for " << id << L" with status " << static_cast<int>(status)
                                                     << L"; version " << entry->key()
                                                     << L" is in the file cache: it goes up from there");
    } else {
      ZR_LOG(uploadQueueLog(), ZR_LOG_INFO,
             L"Could not fetch filesystem info for " << id << L" with status " << static_cast<int>(status)
                                                     << L"; assume moved; drop upload");
    }
    return;
  }
  if (run == WithheldRun::kDue && nowMillis() <= entry->m_inserted + kLongestTotalHold &&
      ZrFsInfo::diff(fresh, *entry->m_fsInfo, kUploadQueueChangeFields) != 0) {
    // Written to after the last change the queue heard of: the change is on
    // its way, and the file is not settled yet.
    ZR_LOG(uploadQueueLog(), ZR_LOG_DEBUG2,
           L"Withheld file " << entry->m_path << L" at " << id << L":" << entry->key()
                             << L" changed since its last change was queued. Withhold upload.");
    ZrFsInfo::copyFields(fresh, *entry->m_fsInfo, kUploadQueueChangeFields);
    holdChangingFile(std::move(entry));
    return;
  }
  entry->m_path = entry->m_fsInfo->getPath();
  ZrFsInfo::copyFields(fresh, *entry->m_fsInfo, kUploadQueueDiskFields);
  try {
    std::unique_ptr<ZrFileGroup> group = getFileGroup(*entry->m_fsInfo);
    if (!group) {
      ZR_LOG(uploadQueueLog(), ZR_LOG_INFO, L"Unable to get file group object. dsid = " << id);
      return;
    }
    const std::wstring key = entry->key();
    if (linkAndSave(entry->m_path, *entry->m_fsInfo, *group, key)) return;
    const ZrFileInfo* const version = findVersion(*group, key);
    if (version != nullptr && version->isLockedByUser()) {
      publishLockedFileUploadMessage(entry->m_path.getPath(disks()), engine().getUiMessagePublisher());
    }
    insertWithheld(std::move(entry));
  } catch (const ZrException&) {
    // Logged where it was thrown; the entry is dropped.
  }
}

bool ZrFsUploadQueue::sendCachedVersion(const WithheldUploadData& entry) {
  // The file went into the file cache with its version still held back
  // here (its folder removed for a delete made elsewhere, or moved out of
  // the synced folders): the cache holds the only copy of the bytes, and
  // no change of the file will ever come to let the upload go. Left held,
  // the version would never reach the service, and every computer holding
  // the group would wait for it for ever.
  try {
    std::unique_ptr<ZrFileGroup> group = getFileGroup(*entry.m_fsInfo);
    if (!group) return false;
    ZrFileInfo* const version = findVersion(*group, entry.key());
    if (version == nullptr || !version->isUploadDeferred() || !version->hasLocalCopy() ||
        version->isPresentOnServer() || version->getCacheName() == ZrFileInfo::kCacheNone) {
      return false;
    }
    version->setDeferUpload(false);
    return engine().saveToVolume(*group, session());
  } catch (const ZrException&) {
    // Logged where it was thrown.
    return false;
  }
}

// ---------------------------------------------------------------- containers

void ZrFsUploadQueue::insertWithheld(Entry entry) {
  const int64_t now = nowMillis();
  const ZrDsId id = entry->getDsId();
  Entry replaced;
  {
    ZrMutexLock lock(m_lock);
    replaced = takeWithheld(id.getPath());
    entry->m_inserted = now;
    entry->m_expiring = now + kFirstHold;
    m_withheldSet.insert(entry.get());
    m_withheldMap.emplace(id.getPath(), std::move(entry));
  }
  if (replaced) {
    ZR_LOG_LOC(uploadQueueLog(), ZR_LOG_ERROR, L"Entry already exists in the withheld upload set for " << id);
  }
}

void ZrFsUploadQueue::holdChangingFile(Entry entry) {
  const int64_t now = nowMillis();
  WithheldUploadData* const held = entry.get();
  ExpiryMove move;
  {
    ZrMutexLock lock(m_lock);
    const std::wstring id = held->idText();
    m_withheldMap.emplace(id, std::move(entry));
    m_withheldSet.insert(held);
    move = moveExpiry(*held, now);
  }
  logExpiryMove(move);
}

ZrFsUploadQueue::Entry ZrFsUploadQueue::takeWithheld(const std::wstring& id) {
  auto found = m_withheldMap.find(id);
  if (found == m_withheldMap.end()) return nullptr;
  Entry entry = std::move(found->second);
  m_withheldMap.erase(found);
  m_withheldSet.erase(entry.get());
  return entry;
}

void ZrFsUploadQueue::insertRecent(const ZrDsId& id, int64_t expires) {
  auto recent = std::make_unique<RecentUpload>();
  recent->m_dsId = id;
  recent->m_expires = expires;
  bool replaced = false;
  {
    ZrMutexLock lock(m_lock);
    std::unique_ptr<RecentUpload>& slot = m_recentMap[id.getPath()];
    replaced = slot != nullptr;
    slot = std::move(recent);
  }
  if (replaced) {
    ZR_LOG_LOC(uploadQueueLog(), ZR_LOG_ERROR, L"Entry already exists in the recent upload set for " << id);
  }
}

void ZrFsUploadQueue::removeRecent(const ZrDsId& id) {
  bool removed = false;
  {
    ZrMutexLock lock(m_lock);
    removed = m_recentMap.erase(id.getPath()) != 0;
  }
  if (!removed) {
    ZR_LOG(uploadQueueLog(), ZR_LOG_DEBUG2, L"Cannot find in the recent upload lookup table for " << id);
  }
}

bool ZrFsUploadQueue::remove(const ZrDsId& id) {
  FileClaim claim(*this, id.getPath());
  Entry removed;
  {
    ZrMutexLock lock(m_lock);
    removed = takeWithheld(id.getPath());
  }
  if (!removed) {
    ZR_LOG(uploadQueueLog(), ZR_LOG_DEBUG2, L"Unable to find in upload queue. dsid = " << id);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- failed uploads

void ZrFsUploadQueue::handleUploadFailed(const ZrPath& dsId, const std::wstring& key) {
  try {
    const ZrDsId id(dsId);
    // Claimed before the record is read: a change of the file meanwhile
    // would otherwise be saved over with the record as it was.
    FileClaim claim(*this, id.getPath());
    std::unique_ptr<ZrFsInfo> record;
    if (db().getFsInfoByDsId(id, record) != DBS_SUCCESS || !record) return;
    // On a mounted volume the sync manager retries the upload itself.
    if (record->getPath().isVolumeMounted(disks())) return;
    if (record->getFileKey() != key) {
      // An older version (the file has been changed since): the record
      // stays with the file's own version, which the next edit is based on.
      ZR_LOG(uploadQueueLog(), ZR_LOG_INFO,
             L"Upload of " << id << L":" << key << L" failed; the file is version " << record->getFileKey()
                           << L" now. Nothing to defer.");
      return;
    }
    std::unique_ptr<ZrDatastoreObject> object;
    if (session().getObject(object, id) != ZrVolume::OK || !object) return;
    auto* group = dynamic_cast<ZrFileGroup*>(object.get());
    if (group == nullptr) {
      std::wostringstream type;
      object->getObjectType().print(type);
      ZR_LOG_LOC(uploadQueueLog(), ZR_LOG_ERROR,
                 L"Not a file group. File = " << id << L":" << key << L". Object type = " << type.str());
      return;
    }
    withholdUpload(*record, *group, record->getPath(), key);
  } catch (const ZrException&) {
    // Logged where it was thrown; the sync manager keeps its retry.
  }
}

void ZrFsUploadQueue::handleUploadRefused(const ZrPath& dsId, const std::wstring& key) {
  std::wstring version;
  try {
    const ZrDsId id(dsId);
    ZR_LOG(uploadQueueLog(), ZR_LOG_INFO,
           L"Upload of " << id << L":" << key << L" refused by the service; it is not tried again");
    version = id.getPath() + L":" + key;
  } catch (const ZrException&) {
    return;  // logged where it was thrown
  }
  ZrMutexLock lock(m_lock);
  m_refused.insert(std::move(version));
}

bool ZrFsUploadQueue::isRefused(const ZrDsId& id, const std::wstring& key) {
  ZrMutexLock lock(m_lock);
  return m_refused.count(id.getPath() + L":" + key) != 0;
}

// ---------------------------------------------------------------- state

void ZrFsUploadQueue::audit(ZrAuditDump& dump) {
  struct Held {
    int64_t inserted;
    int64_t expiring;
    std::wstring id;
    int32_t updates;
  };
  std::vector<Held> held;
  {
    ZrMutexLock lock(m_lock);
    held.reserve(m_withheldSet.size());
    for (const WithheldUploadData* entry : m_withheldSet) {
      held.push_back({entry->m_inserted, entry->m_expiring, entry->idText(), entry->m_numberUpdates});
    }
  }
  dump.startElement(L"upload_queue");
  dump.writeAttribute(L"size", static_cast<uint64_t>(held.size()));
  for (const Held& entry : held) {
    dump.startElement(L"withheld upload data");
    const std::wstring inserted = uploadQueueTime(entry.inserted);
    if (!inserted.empty()) dump.writeAttribute(L"inserted", inserted);
    const std::wstring expiring = uploadQueueTime(entry.expiring);
    if (!expiring.empty()) dump.writeAttribute(L"expiring", expiring);
    dump.writeAttribute(L"file group dsid", entry.id);
    if (entry.updates != 0) dump.writeAttribute(L"number updates", entry.updates);
    dump.endElement();
  }
  dump.endElement();
}

size_t ZrFsUploadQueue::withheldCount() {
  ZrMutexLock lock(m_lock);
  return m_withheldSet.size();
}

bool ZrFsUploadQueue::isWithheld(const ZrDsId& id) {
  ZrMutexLock lock(m_lock);
  return m_withheldMap.count(id.getPath()) != 0;
}

int64_t ZrFsUploadQueue::withheldExpiry(const ZrDsId& id) {
  ZrMutexLock lock(m_lock);
  auto found = m_withheldMap.find(id.getPath());
  return found == m_withheldMap.end() ? 0 : found->second->m_expiring;
}

bool ZrFsUploadQueue::isRecent(const ZrDsId& id) {
  ZrMutexLock lock(m_lock);
  return m_recentMap.count(id.getPath()) != 0;
}

size_t ZrFsUploadQueue::claimWaiters() {
  ZrMutexLock lock(m_lock);
  return m_claimWaiters;
}

uint64_t ZrFsUploadQueue::completedPasses() {
  ZrMutexLock lock(m_lock);
  return m_completedPasses;
}
