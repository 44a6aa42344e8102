#include "reconcile/zrfsenginereconciliator.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "db/zrdatabaselistener.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "engine/zrfscloudmoves.h"
#include "engine/zrfsscanscheduler.h"
#include "engine/zrfssyncretries.h"
#include "engine/zrfswatcherlistener.h"
#include "exception/zrexception.h"
#include "fs/zrfilestat.h"
#include "fsdb/zrfsdbenumlistener.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "fsutil/zrfsfileutilities.h"
#include "log/zrlog.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "query/zrfsremotechangehandler.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "query/zrtestop.h"
#include "record/zrrecord.h"
#include "rootmap/zrfsrootfoldermap.h"
#include "session/zrdatastoresession.h"
#include "sync/zrfssyncengine.h"
#include "task/zrthreadtaskmanager.h"
#include "text/zrunicode.h"
#include "util/zrsystemtext.h"

namespace {

ZrLogger* reconcileLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.reconcile");
  return s_log;
}

// The reco_flags bits reconciliation acts on.
constexpr uint32_t kRefreshBits = ZrFsInfo::kRefreshFromDatastore | ZrFsInfo::kRefreshInProgress;
constexpr uint32_t kMountedDiskBits = ZrFsInfo::kMoveToCache | kRefreshBits;
// The bits of unfinished work that an unchanged item is handed on for.
constexpr uint32_t kHandedOnBits = ZrFsInfo::kFirstSavePending | ZrFsInfo::kReconcileChildren | ZrFsInfo::kMoveToCache |
                                   ZrFsInfo::kRetryUpdate | ZrFsInfo::kRetryRemove | ZrFsInfo::kUploadPending;
// The stat results of an item that is not there.
constexpr int kStatNotFound = 2;
constexpr int kStatPathNotFound = 3;

const wchar_t* reconcileKind(const ZrFsInfo& info) { return info.isFile() ? L"file" : L"folder"; }

// A birth time as seconds, with its nanoseconds where they are known.
std::wstring reconcileBirthText(const ZrFsInfo& info) {
  std::wstring text = std::to_wstring(info.getCreationTime());
  if (info.getCreationNanos() == ZrFsInfo::kUnknownCreationNanos) return text;
  std::wstring nanos = std::to_wstring(info.getCreationNanos());
  constexpr size_t kNanosDigits = 9;
  if (nanos.size() < kNanosDigits) nanos.insert(0, kNanosDigits - nanos.size(), L'0');
  return text + L"." + nanos;
}

// The file system gave the recorded item's inode number to another item
// since (the recorded one deleted, a new one made, often within the same
// second): one is a file and the other a folder, or their birth times
// differ. Two of one kind where the file system keeps no birth times are
// taken for one.
bool isOtherFileOfSameFsId(const ZrFsInfo& record, const ZrFsInfo& disk) {
  if (!ZrFsInfo::isOtherItem(record, disk)) return false;
  ZR_LOG(reconcileLog(), ZR_LOG_INFO,
         L"fsid " << disk.getFsId() << L" of " << reconcileKind(record) << L" " << record.getDsId() << L" at \""
                  << record.getPath() << L"\" now names another item, a " << reconcileKind(disk) << L" at \""
                  << disk.getPath() << L"\" (created " << reconcileBirthText(disk) << L", recorded "
                  << reconcileBirthText(record) << L")");
  return true;
}

// A record whose item is not on disk yet (being downloaded, a folder not
// made yet): never a deletion.
bool reconcileNotOnDiskYet(const ZrFsInfo& record) {
  return record.getFsId() == ZrFsInfo::kStubFsId || record.getFsId() == ZrFsInfo::kFolderNotCreatedFsId;
}

// The record names another folder than the one on disk: another file id or
// device, or another birth time. A record that names no folder yet (no file
// id, or one not made) names none.
bool isOtherFolderThanRecorded(const ZrFsInfo& record, const ZrFsInfo& disk) {
  return record.getFsId() > 0 &&
         (record.getFsId() != disk.getFsId() || (record.getFsDev() != 0 && record.getFsDev() != disk.getFsDev()) ||
          ZrFsInfo::isOtherItemExactly(record, disk));
}

// What is on disk, with the file id (and device) and the birth time of the
// folder recorded: an edit handed it leaves the folder the record names.
ZrFsInfo withRecordedIdentity(const ZrFsInfo& disk, const ZrFsInfo& record) {
  ZrFsInfo kept = disk;
  ZrFsInfo::copyFields(record, kept, ZrFsInfo::kFieldFsId | ZrFsInfo::kFieldCreationTime);
  return kept;
}

// The last component of a record's munged path.
std::wstring_view reconcileNameOf(const ZrFsInfo& record) {
  const std::wstring& munged = record.getPath().getMungedRelativePath();
  const size_t slash = munged.rfind(ZrFsFilePath::kSeparator);
  return slash == std::wstring::npos ? std::wstring_view(munged) : std::wstring_view(munged).substr(slash + 1);
}

// The updates and removals of the object a refresh query asks for.
// Its callbacks run on the default pool: the session's callbacks may run
// on the "fs" pool, whose one thread waits in the query's execution.
class ReconcileRefreshListener : public ZrQueryListener {
 public:
  explicit ReconcileRefreshListener(const ZrDsId& id) : ZrQueryListener(ZrThreadTaskManager::getDefault()), m_id(id) {}

  using ZrQueryListener::handleRemove;
  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges>, bool) override {
    if (object != nullptr && object->getDsId() == m_id) {
      updated = std::move(object);
      removed.reset();
    }
  }
  void handleRemove(std::unique_ptr<ZrDatastoreObject> object, bool) override {
    if (object != nullptr && object->getDsId() == m_id) {
      removed = std::move(object);
      updated.reset();
    }
  }
  void handleError() override { failed = true; }

  std::unique_ptr<ZrDatastoreObject> updated;
  std::unique_ptr<ZrDatastoreObject> removed;
  bool failed = false;

 private:
  const ZrDsId m_id;
};

}  // namespace

// The unreconciled records, each treated as the query hands it over.
class ZrFsEngineReconciliator::FsdbListener : public ZrFsDbEnumListener {
 public:
  explicit FsdbListener(ZrFsEngineReconciliator& owner) : m_owner(owner) {}
  void onFsInfo(std::unique_ptr<ZrFsInfo> info) override {
    if (info != nullptr) m_owner.reconcileUnreached(*info);
  }

 private:
  ZrFsEngineReconciliator& m_owner;
};

// The paths below a remounted volume that need a look: marked for work or
// not reached since the change id was raised.
class ZrFsEngineReconciliator::ReconcileAggregator : public ZrDatabaseListener {
 public:
  explicit ReconcileAggregator(uint64_t chid) : m_chid(chid) {}
  void handleStatus(ZrDatabaseStatus status) override { this->status = status; }
  void handleRecord(ZrQuery*, std::unique_ptr<ZrRecord> record) override {
    if (record == nullptr) return;
    ZrFsInfo info;
    try {
      info.load(*record);
    } catch (const ZrException&) {
      return;
    }
    if ((info.getRecoFlags() & kMountedDiskBits) != 0 || info.getRecoChid() < m_chid) paths.push_back(info.getPath());
  }

  std::vector<ZrFsFilePath> paths;
  ZrDatabaseStatus status = DBS_SUCCESS;

 private:
  const uint64_t m_chid;
};

ZrFsEngineReconciliator::ZrFsEngineReconciliator(const ZrFsReconcileContext& context) : m_context(context) {}

ZrFsEngineReconciliator::~ZrFsEngineReconciliator() = default;

void ZrFsEngineReconciliator::reconcileScannedEntry(const ZrFsFilePath& entry, const ZrFileStat& stat) {
  reconcileItem(entry, stat);
}

void ZrFsEngineReconciliator::reconcileListedEntry(const ZrFsFilePath& entry, const ZrFileStat& stat,
                                                   const std::function<bool()>& canOpen) {
  reconcileItem(entry, stat, &canOpen);
}

void ZrFsEngineReconciliator::queryUnreconciledFiles() { reconcileMissingFiles(); }

uint32_t ZrFsEngineReconciliator::compareFsInfo(const ZrFsInfo& disk, const ZrFsInfo& stored) {
  constexpr uint32_t kContent = ZrFsInfo::kFieldLastWriteTime | ZrFsInfo::kFieldFileAttr | ZrFsInfo::kFieldFileSize;
  if (disk.isFile() || stored.isFile()) return ZrFsInfo::diff(disk, stored, kContent);
  return disk.getAttributes() != stored.getAttributes() ? static_cast<uint32_t>(ZrFsInfo::kFieldFileAttr) : 0;
}

void ZrFsEngineReconciliator::endOfFolder(const ZrFsFilePath& /*folder*/) {
  // The folder's listing has found by now the files recorded at the names
  // of those held back that were renamed within it.
  reconcileMovedOntoRecordedNames();
  forgetFolder();
}

void ZrFsEngineReconciliator::forgetFolder() {
  m_folder.loaded = false;
  m_folder.oneByOne = false;
  m_folder.records.clear();
  m_folder.stale.clear();
}

void ZrFsEngineReconciliator::loadFolder(const ZrFsFilePath& path, std::wstring_view folder) {
  ZrFsDb& db = *m_context.db;
  const ZrFsFilePath parent = path.getParent();
  m_folder.records.clear();
  m_folder.stale.clear();
  m_folder.alias = path.getAlias();
  m_folder.folder.assign(folder);
  m_folder.prefix = parent.getMungedText() + ZrFsFilePath::kSeparator;
  m_folder.readAt = db.getWriteSequence();
  m_folder.checkedAt = m_folder.readAt;
  m_folder.loaded = true;
  m_folder.oneByOne = false;
  const ZrDatabaseStatus status = db.getChildren(parent, m_folder.records, kFolderRecordsLimit);
  if (status != DBS_SUCCESS) {
    ZR_LOG(reconcileLog(), ZR_LOG_INFO, L"reading the records of \"" << parent << L"\" failed with status " << status);
    m_folder.oneByOne = true;
  } else if (m_folder.records.size() > kFolderRecordsLimit) {
    ZR_LOG(reconcileLog(), ZR_LOG_DEBUG1,
           L"\"" << parent << L"\" holds more than " << kFolderRecordsLimit << L" records: looked up one by one");
    m_folder.oneByOne = true;
  }
  if (m_folder.oneByOne) {
    m_folder.records.clear();
    m_folder.records.shrink_to_fit();
    return;
  }
  const auto byKey = [](const ZrFsInfo& a, const ZrFsInfo& b) {
    return zr::compareUtf16Units(a.getPath().getMungedRelativePath(), b.getPath().getMungedRelativePath()) < 0;
  };
  if (!std::is_sorted(m_folder.records.begin(), m_folder.records.end(), byKey)) {
    std::sort(m_folder.records.begin(), m_folder.records.end(), byKey);
  }
}

bool ZrFsEngineReconciliator::catchUpFolder() {
  ZrFsDb& db = *m_context.db;
  const uint64_t now = db.getWriteSequence();
  if (now == m_folder.checkedAt) return true;
  std::vector<std::wstring> keys;
  std::vector<std::wstring> subtrees;
  if (!db.getWritesSince(m_folder.checkedAt, keys, subtrees)) return false;
  const std::wstring& prefix = m_folder.prefix;
  for (const std::wstring& root : subtrees) {
    // A walk below a folder at or above this one rewrote its children.
    if (prefix.compare(0, root.size(), root) == 0 && (prefix.size() == root.size() || prefix[root.size()] == L'/')) {
      return false;
    }
  }
  for (std::wstring& key : keys) {
    if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
    if (key.find(ZrFsFilePath::kSeparator, prefix.size()) != std::wstring::npos) continue;
    m_folder.stale.push_back(key.substr(prefix.size()));
  }
  m_folder.checkedAt = now;
  return true;
}

ZrFsInfo* ZrFsEngineReconciliator::findRecord(const ZrFsFilePath& path, std::unique_ptr<ZrFsInfo>& read,
                                              uint64_t& readAt) {
  ZrFsDb& db = *m_context.db;
  const std::wstring& munged = path.getMungedRelativePath();
  const size_t slash = munged.rfind(ZrFsFilePath::kSeparator);
  const std::wstring_view folder =
      slash == std::wstring::npos ? std::wstring_view() : std::wstring_view(munged).substr(0, slash);
  const std::wstring_view name =
      slash == std::wstring::npos ? std::wstring_view(munged) : std::wstring_view(munged).substr(slash + 1);
  bool current = m_folder.loaded && m_folder.alias == path.getAlias() && m_folder.folder == folder;
  if (current && !m_folder.oneByOne && !catchUpFolder()) current = false;
  if (!current && !path.isEmpty() && !munged.empty()) {
    loadFolder(path, folder);
    current = true;
  }
  const bool stale = current && std::find(m_folder.stale.begin(), m_folder.stale.end(), name) != m_folder.stale.end();
  if (!current || stale || m_folder.oneByOne) {
    readAt = db.getWriteSequence();
    if (db.get(path, read) != DBS_SUCCESS) read.reset();
    return read.get();
  }
  const auto found = std::lower_bound(m_folder.records.begin(), m_folder.records.end(), name,
                                      [](const ZrFsInfo& record, std::wstring_view wanted) {
                                        return zr::compareUtf16Units(reconcileNameOf(record), wanted) < 0;
                                      });
  if (found == m_folder.records.end() || reconcileNameOf(*found) != name) return nullptr;
  readAt = m_folder.readAt;
  return &*found;
}

void ZrFsEngineReconciliator::reconcileItem(const ZrFsFilePath& path, const ZrFileStat& stat,
                                            const std::function<bool()>* canOpen) {
  ZrFsDb& db = *m_context.db;
  std::unique_ptr<ZrFsInfo> read;
  uint64_t readAt = 0;
  ZrFsInfo* record = findRecord(path, read, readAt);
  // The listing's status lacks the bits kept beside it: completed as a
  // stat of the path gives them, so that it compares with the record.
  ZrFsInfo disk;
  ZrFileStat entry = stat;
  std::wstring full;
  bool onDisk = path.getCanonicalPath(full, m_context.disks);
  if (onDisk) {
    ZrFsFileUtilities::completeEntryAttributes(full, entry);
    onDisk = ZrFsFileUtilities::translateFileStat(path, entry, disk, m_context.disks);
  }
  // An item that does not open is left to the pass over the records not
  // reached, which treats one recorded here and unchanged just as this
  // pass would: only for the others does the check change anything.
  const bool unchanged = record != nullptr && onDisk &&
                         (record->getAttributes() == 0 || disk.isFile() == record->isFile()) &&
                         compareFsInfo(disk, *record) == 0;
  if (canOpen != nullptr && !unchanged && !(*canOpen)()) {
    // Not acted on, but a record found for it by file id (the item renamed)
    // counts as reached: its old path is not there, and the pass over the
    // records not reached would take it for deleted.
    // An item gone since the listing (deleted meanwhile) is no item that
    // does not open: its old record is left to that pass, which finds it
    // gone.
    ZrFileStat now;
    if (record == nullptr && onDisk && ZrFsFileUtilities::statItem(full, now) == 0) keepRecordOfUnopened(path, disk);
    return;
  }
  if (record != nullptr && (record->getRecoFlags() & kRefreshBits) != 0) {
    flushStampsSeenByHandlers();
    readAt = db.getWriteSequence();
    read = refreshFromDatastore(*record);
    record = read.get();
    // Gone or moved by the refresh: what is at the path is new to it.
    if (record != nullptr && record->getPath() != path) {
      read.reset();
      record = nullptr;
    }
  }
  if (record != nullptr) {
    if (onDisk && m_deferMovedOnto && holdsOtherRecordedFile(path, *record, disk)) {
      ZR_LOG(reconcileLog(), ZR_LOG_DEBUG2,
             L"\"" << path << L"\" holds another recorded file than " << record->getDsId()
                   << L": looked at again at the end of its folder's listing");
      m_movedOnto.push_back(path);
      return;
    }
    if (onDisk) reconcileExisting(disk, *record, path, readAt);
  } else if (onDisk) {
    // A stamp still pending may give a record the file id asked for, or take
    // it away.
    flushStampsSeenByHandlers();
    if (disk.getFsId() != 0) {
      std::unique_ptr<ZrFsInfo> byFsId;
      if (db.getByFsId(disk.getFsDev(), disk.getFsId(), byFsId) == DBS_SUCCESS && byFsId != nullptr &&
          !isOtherFileOfSameFsId(*byFsId, disk)) {
        reconcileMoved(*byFsId, path, disk);
      } else {
        reconcileAdded(path, disk);
      }
    } else {
      ZR_LOG_LOC(reconcileLog(), ZR_LOG_ERROR, L"found file at \"" << path << L"\" with null fsid");
      reconcileAdded(path, disk);
    }
  }
  if (stat.isDirectory() && !stat.isSymbolicLink() && m_context.scanner != nullptr) {
    m_context.scanner->scheduleScan(path);
  }
  if (m_stamps.size() >= kStampBatch) flushStamps();
}

bool ZrFsEngineReconciliator::holdsOtherRecordedFile(const ZrFsFilePath& path, const ZrFsInfo& record,
                                                     const ZrFsInfo& disk) {
  // Where file ids are made up at each mount, one that differs proves
  // nothing.
  if (!ZrFsSyncEngine::isOtherFileThanRecorded(disk, record) || !m_context.stableFileIds ||
      !m_context.stableFileIds(path.getAlias())) {
    return false;
  }
  // A stamp still pending may give a record the file id asked for.
  flushStampsSeenByHandlers();
  std::unique_ptr<ZrFsInfo> byFsId;
  return m_context.db->getByFsId(disk.getFsDev(), disk.getFsId(), byFsId) == DBS_SUCCESS && byFsId != nullptr &&
         byFsId->getDsId() != record.getDsId() && !isOtherFileOfSameFsId(*byFsId, disk);
}

void ZrFsEngineReconciliator::reconcileMovedOntoRecordedNames() {
  std::vector<ZrFsFilePath> movedOnto;
  movedOnto.swap(m_movedOnto);
  m_deferMovedOnto = false;
  for (const ZrFsFilePath& path : movedOnto) {
    std::wstring full;
    ZrFileStat stat;
    // Gone since the listing: its record, and the moved file's, are left to
    // the pass over the records not reached.
    if (!path.getCanonicalPath(full, m_context.disks) || ZrFsFileUtilities::statItem(full, stat) != 0) continue;
    reconcileItem(path, stat);
  }
  m_deferMovedOnto = true;
}

void ZrFsEngineReconciliator::keepRecordOfUnopened(const ZrFsFilePath& path, const ZrFsInfo& disk) {
  if (disk.getFsId() == 0) return;
  ZrFsDb& db = *m_context.db;
  flushStampsSeenByHandlers();
  const uint64_t readAt = db.getWriteSequence();
  std::unique_ptr<ZrFsInfo> byFsId;
  if (db.getByFsId(disk.getFsDev(), disk.getFsId(), byFsId) != DBS_SUCCESS || byFsId == nullptr ||
      isOtherFileOfSameFsId(*byFsId, disk)) {
    return;
  }
  ZR_LOG(reconcileLog(), ZR_LOG_INFO,
         byFsId->getDsId() << L" previously at \"" << byFsId->getPath() << L"\" was found at \"" << path
                           << L"\", which does not open: its record is kept");
  stampLater(*byFsId, disk, readAt);
}

void ZrFsEngineReconciliator::reconcileExisting(const ZrFsInfo& disk, ZrFsInfo& record, const ZrFsFilePath& path,
                                                uint64_t readAt) {
  ZrFsWatcherListener& handlers = *m_context.handlers;
  const ZrDsId& id = record.getDsId();
  // A record whose attributes were never read tells no type.
  const bool replaced = record.getAttributes() != 0 && disk.isFile() != record.isFile();
  const bool changed = !replaced && compareFsInfo(disk, record) != 0;
  // Another file put at the name while the engine was stopped (swapped
  // with it by name, or renamed over it) has the recorded size, write time
  // and attributes when both were written in the same second: only its
  // file id tells, where the volume keeps file ids. The edit handler then
  // compares the contents with the recorded version's.
  const bool otherFile = !replaced && !changed && m_context.stableFileIds &&
                         ZrFsSyncEngine::isOtherFileThanRecorded(disk, record) &&
                         m_context.stableFileIds(path.getAlias());
  const bool edited = changed || otherFile;
  // Whatever a handler or the engine is handed on sees the records' file
  // ids as the pending stamps leave them.
  if (replaced || edited || (record.getRecoFlags() & kHandedOnBits) != 0) flushStampsSeenByHandlers();
  if (replaced) {
    ZR_LOG(reconcileLog(), ZR_LOG_INFO,
           reconcileKind(record) << L" previously at \"" << path << L"\" was replaced by a " << reconcileKind(disk));
    handlers.remove(path, &record);
    handlers.add(path, disk, nullptr);
    return;
  }
  if (edited) {
    if (record.getFsId() == ZrFsInfo::kStubFsId) {
      ZR_LOG(reconcileLog(), ZR_LOG_DEBUG1,
             id << L" being downloaded to \"" << path << L"\" name conflicts with " << disk);
      record.setRecoFlags(record.getRecoFlags() | ZrFsInfo::kDownloadNameConflict);
    }
    if (otherFile) {
      ZR_LOG(reconcileLog(), ZR_LOG_INFO,
             id << L" at \"" << path << L"\" is another file than the one recorded (fsid " << disk.getFsId()
                << L", recorded " << record.getFsId() << L")");
    } else {
      ZR_LOG(reconcileLog(), ZR_LOG_DEBUG2, id << L" was edited at \"" << path << L"\"");
    }
    // A folder made anew whose attributes differ (an empty mount point made
    // read-only) is edited as the folder recorded: see the folder whose
    // items are being fetched below.
    const bool otherFolder = !record.isFile() && keepOtherFolder(record, disk, path);
    handlers.edit(path, otherFolder ? withRecordedIdentity(disk, record) : disk, &record);
    return;
  }
  const uint32_t flags = record.getRecoFlags();
  if ((flags & ZrFsInfo::kFirstSavePending) != 0) {
    ZR_LOG(reconcileLog(), ZR_LOG_INFO, id << L" was never saved at \"" << path << L"\"");
    handlers.edit(path, disk, &record);
  } else if ((flags & ZrFsInfo::kReconcileChildren) != 0) {
    ZR_LOG(reconcileLog(), ZR_LOG_INFO, id << L" at \"" << path << L"\" needs to be reconciled with db");
    if (m_context.addMergedFolder) m_context.addMergedFolder(id);
    // A folder made anew while the engine was stopped, its items still
    // being fetched: the edit fetches them again, but the folder it names
    // is left to the end of the pass (see takeFoldersMadeAnew). Taking the
    // new folder's file id now, the edit would make it look intact, and
    // the items missing from it would be deleted, those of an empty mount
    // point with them.
    handlers.edit(path, keepOtherFolder(record, disk, path) ? withRecordedIdentity(disk, record) : disk, &record);
  } else if ((flags & ZrFsInfo::kMoveToCache) != 0) {
    ZR_LOG(reconcileLog(), ZR_LOG_INFO, id << L" at \"" << path << L"\" needs move to cache");
    runCloudMover(record);
  } else if ((flags & ZrFsInfo::kRetryUpdate) != 0) {
    ZR_LOG(reconcileLog(), ZR_LOG_INFO, id << L" needs retry update at \"" << path << L"\"");
    // A folder made anew while the engine was stopped, whose update (a
    // rename or a move from elsewhere) waits for its replacement to be
    // handed on: only this pass hands it on, at its end.
    (void)keepOtherFolder(record, disk, path);
    // An upload withheld when the last run ended is queued again first: the
    // update waits until the local edit is uploaded, and nothing else would
    // queue it, so neither would ever happen.
    if ((flags & ZrFsInfo::kUploadPending) != 0) {
      ZR_LOG(reconcileLog(), ZR_LOG_DEBUG2, id << L" was pending upload in the upload queue at \"" << path << L"\"");
      handlers.edit(path, disk, &record);
    }
    if (m_context.retries != nullptr) m_context.retries->retryUpdate(record);
  } else if ((flags & ZrFsInfo::kRetryRemove) != 0) {
    ZR_LOG(reconcileLog(), ZR_LOG_INFO, id << L" needs retry remove at \"" << path << L"\"");
    // A folder made anew while the engine was stopped, whose removal from
    // elsewhere waits for its replacement to be handed on: only this pass
    // hands it on, at its end.
    (void)keepOtherFolder(record, disk, path);
    if (m_context.retries != nullptr) m_context.retries->retryRemove(record);
  } else if ((flags & ZrFsInfo::kUploadPending) != 0) {
    ZR_LOG(reconcileLog(), ZR_LOG_DEBUG2, id << L" was pending upload in the upload queue at \"" << path << L"\"");
    handlers.edit(path, disk, &record);
  } else if (!keepOtherFolder(record, disk, path)) {
    const uint64_t current = m_context.reconcileChid ? m_context.reconcileChid() : 0;
    if (record.getRecoChid() != current) {
      ZR_LOG(reconcileLog(), ZR_LOG_DEBUG2,
             L"updating recochid of " << id << L" at \"" << path << L"\" from " << record.getRecoChid() << L" to "
                                      << current);
      stampLater(record, disk, readAt);
    } else {
      ZR_LOG(reconcileLog(), ZR_LOG_DEBUG2,
             id << L" is in sync at \"" << path << L"\" with recochid " << record.getRecoChid());
    }
  }
}

bool ZrFsEngineReconciliator::keepOtherFolder(const ZrFsInfo& record, const ZrFsInfo& disk, const ZrFsFilePath& path) {
  // A record that names no folder yet (no file id, or one not made) takes
  // the one on disk.
  if (record.isFile() || !isOtherFolderThanRecorded(record, disk)) return false;
  // The folder's record keeps the folder it names (a root's, or one below
  // it: the empty mount point of a file system not mounted): taking the new
  // folder's file id would make it look intact at the next pass, and the
  // files missing from the new folder would then be deleted.
  const bool root = m_context.roots != nullptr && m_context.roots->isRoot(path);
  ZR_LOG(reconcileLog(), ZR_LOG_INFO,
         (root ? L"root " : L"folder ") << record.getDsId() << L" at \"" << path
                                        << L"\" is another folder than the one recorded: its record is kept");
  // One made anew on the device of the folder recorded (not the empty mount
  // point of another file system) is settled at the end of the pass, once
  // its missing items are known: see takeFoldersMadeAnew.
  if (!root && record.getFsDev() != 0 && record.getFsDev() == disk.getFsDev()) {
    m_foldersMadeAnew.emplace(path.getMungedText(), path);
  }
  return true;
}

void ZrFsEngineReconciliator::reconcileMoved(ZrFsInfo& record, const ZrFsFilePath& path, const ZrFsInfo& disk) {
  const ZrFsFilePath old = record.getPath();
  ZrFileStat oldStat;
  const int status = ZrFsFileUtilities::statFsPath(old, oldStat, m_context.disks);
  if (status == 0 && oldStat.getFileIndex() == disk.getFsId() && oldStat.getDevice() == disk.getFsDev()) {
    ZR_LOG(reconcileLog(), ZR_LOG_INFO,
           L"found hard link of \"" << old << L"\" at \"" << path << L"\" with fsid " << disk.getFsId()
                                    << L": adding as new file");
    m_context.handlers->add(path, disk, nullptr);
    return;
  }
  if (status != 0 && status != kStatNotFound && status != kStatPathNotFound) {
    ZR_LOG(reconcileLog(), ZR_LOG_INFO,
           L"failed stat \"" << old << L"\" with status " << status << L": " << zr::systemErrorText(status));
  }
  ZR_LOG(reconcileLog(), ZR_LOG_DEBUG2,
         record.getDsId() << L" previously at \"" << old << L"\" was found at \"" << path << L"\" with fsid "
                          << disk.getFsId());
  const bool edited = compareFsInfo(disk, record) != 0;
  // An upload withheld when the last run ended (its version held back while
  // the file kept changing) is queued again by an edit, as for a file found
  // where it was: nothing else would let the version go.
  const bool uploadPending = (record.getRecoFlags() & ZrFsInfo::kUploadPending) != 0;
  m_context.handlers->move(old, path, disk, &record);
  if (m_context.foundMove) m_context.foundMove(old, path);
  if (!edited && !uploadPending) return;
  std::unique_ptr<ZrFsInfo> moved;
  const ZrDatabaseStatus found = m_context.db->get(path, moved);
  if (found == DBS_SUCCESS && moved != nullptr) {
    ZR_LOG(reconcileLog(), ZR_LOG_DEBUG2,
           L"in addition to being moved, " << record.getDsId() << L" was "
                                           << (edited ? L"edited" : L"pending upload in the upload queue") << L" at \""
                                           << path << L"\"");
    if (uploadPending) moved->setRecoFlags(moved->getRecoFlags() | ZrFsInfo::kUploadPending);
    m_context.handlers->edit(path, disk, moved.get());
  } else {
    ZR_LOG_LOC(
        reconcileLog(), ZR_LOG_ERROR,
        L"after move, couldn't find " << record.getDsId() << L" in fsdb at \"" << path << L"\"': status " << found);
  }
}

void ZrFsEngineReconciliator::reconcileAdded(const ZrFsFilePath& path, const ZrFsInfo& disk) {
  ZR_LOG(reconcileLog(), ZR_LOG_DEBUG2, L"new " << reconcileKind(disk) << L" was found at \"" << path << L"\" (add)");
  m_context.handlers->add(path, disk, nullptr);
}

void ZrFsEngineReconciliator::reconcileMissing(const ZrFsInfo& record) {
  flushStampsSeenByHandlers();
  const ZrDsId& id = record.getDsId();
  const ZrFsFilePath& path = record.getPath();
  if ((record.getRecoFlags() & ZrFsInfo::kMoveToCache) != 0) {
    ZR_LOG(reconcileLog(), ZR_LOG_INFO,
           L"unreconciled folder " << id << L" missing at \"" << path << L"\" was being moved to cache; resuming");
    runCloudMover(record);
    return;
  }
  if (reconcileNotOnDiskYet(record)) {
    ZR_LOG(reconcileLog(), ZR_LOG_DEBUG2,
           L"unreconciled file " << id << L" at \"" << path << L"\" hasn't finished downloading");
    return;
  }
  // Kept or deleted below here, it stands in the way of its folders taking
  // another folder's file id (takeFoldersMadeAnew).
  for (ZrFsFilePath above = path.getParent(); !above.isEmpty(); above = above.getParent()) {
    if (!m_foldersHoldingMissing.insert(above.getMungedText()).second) break;
  }
  if (!path.isVolumeMounted(m_context.disks)) {
    ZR_LOG(reconcileLog(), ZR_LOG_INFO,
           L"unreconciled file " << id << L" at \"" << path << L"\" is in a drive that is not mounted");
    // Nor may its folders count as deleted, which would take it along.
    markHoldingKept(path.getParent());
    return;
  }
  if (!isRootIntact(path)) {
    ZR_LOG(reconcileLog(), ZR_LOG_INFO,
           L"unreconciled " << reconcileKind(record) << L" " << id << L" at \"" << path
                            << L"\" is in a root that is not the folder recorded: kept");
    // A root nested in a folder made anew: the folder is not deleted.
    markHoldingKept(path.getParent());
    return;
  }
  if (!isFolderIntact(path.getParent())) {
    ZR_LOG(reconcileLog(), ZR_LOG_INFO,
           L"unreconciled " << reconcileKind(record) << L" " << id << L" at \"" << path
                            << L"\" is in a folder that is not the folder recorded: kept");
    return;
  }
  ZR_LOG(reconcileLog(), ZR_LOG_INFO,
         (record.isFile() ? L"file " : L"folder ")
             << id << L" previously at \"" << path << L"\" was not found on disk");
  m_context.handlers->remove(path, &record);
}

bool ZrFsEngineReconciliator::isRootIntact(const ZrFsFilePath& path) {
  ZrDsId rootId;
  ZrFsFilePath rootPath;
  if (m_context.roots == nullptr || !m_context.roots->getEnclosingRoot(path, rootId, rootPath)) {
    ZR_LOG(reconcileLog(), ZR_LOG_INFO, L"\"" << path << L"\" lies in no synced root");
    return false;
  }
  const std::wstring key = rootPath.getMungedKey().getPath();
  const auto known = m_rootChecks.find(key);
  if (known != m_rootChecks.end()) return known->second;

  bool intact = false;
  ZrFileStat stat;
  ZrFsInfo onDisk;
  std::unique_ptr<ZrFsInfo> record;
  const int status = ZrFsFileUtilities::statFsPath(rootPath, stat, m_context.disks);
  onDisk.setCreationTimeOf(stat);
  if (status != 0 || !stat.isDirectory() || stat.isSymbolicLink()) {
    ZR_LOG(reconcileLog(), ZR_LOG_INFO,
           L"root " << rootId << L" at \"" << rootPath << L"\" is not a folder on disk (status " << status << L")");
  } else if (m_context.db->get(rootPath, record) != DBS_SUCCESS || record == nullptr || record->getDsId() != rootId) {
    ZR_LOG(reconcileLog(), ZR_LOG_INFO, L"root " << rootId << L" at \"" << rootPath << L"\" has no record");
  } else if (record->getFsId() != stat.getFileIndex() ||
             (record->getFsDev() != 0 && record->getFsDev() != stat.getDevice())) {
    ZR_LOG(reconcileLog(), ZR_LOG_INFO,
           L"root " << rootId << L" at \"" << rootPath << L"\" is another folder than the one recorded (fsid "
                    << record->getFsDev() << L":" << record->getFsId() << L", on disk " << stat.getDevice() << L":"
                    << stat.getFileIndex() << L"): its missing items are kept");
  } else if (ZrFsInfo::isOtherItemExactly(*record, onDisk)) {
    // A folder made anew may take the number of the one removed.
    ZR_LOG(reconcileLog(), ZR_LOG_INFO,
           L"root " << rootId << L" at \"" << rootPath << L"\" is another folder than the one recorded (created "
                    << reconcileBirthText(onDisk) << L", recorded " << reconcileBirthText(*record)
                    << L"): its missing items are kept");
  } else {
    intact = true;
  }
  m_rootChecks[key] = intact;
  return intact;
}

bool ZrFsEngineReconciliator::isFolderIntact(const ZrFsFilePath& folder) {
  if (folder.isEmpty() || folder.getMungedRelativePath().empty() || m_context.roots == nullptr ||
      m_context.roots->isRoot(folder)) {
    return true;
  }
  const std::wstring key = folder.getMungedText();
  const auto known = m_folderChecks.find(key);
  if (known != m_folderChecks.end()) return known->second;

  bool intact = true;
  ZrFileStat stat;
  std::unique_ptr<ZrFsInfo> record;
  const int status = ZrFsFileUtilities::statFsPath(folder, stat, m_context.disks);
  if (m_context.db->get(folder, record) == DBS_SUCCESS && record != nullptr && !record->isFile()) {
    const uint64_t current = m_context.reconcileChid ? m_context.reconcileChid() : 0;
    if (status == 0 && stat.isDirectory() && !stat.isSymbolicLink()) {
      ZrFsInfo onDisk;
      onDisk.setFsId(stat.getFileIndex());
      onDisk.setFsDev(stat.getDevice());
      onDisk.setCreationTimeOf(stat);
      if (isOtherFolderThanRecorded(*record, onDisk)) {
        ZR_LOG(reconcileLog(), ZR_LOG_INFO,
               L"folder " << record->getDsId() << L" at \"" << folder
                          << L"\" is another folder than the one recorded (fsid " << record->getFsDev() << L":"
                          << record->getFsId() << L", on disk " << stat.getDevice() << L":" << stat.getFileIndex()
                          << L"): its missing items are kept");
        intact = false;
      }
    } else if ((status == kStatNotFound || status == kStatPathNotFound) && record->getRecoChid() == current) {
      // Reached by this pass under another name that does not open: its
      // items were not looked at.
      ZR_LOG(reconcileLog(), ZR_LOG_INFO,
             L"folder " << record->getDsId() << L" previously at \"" << folder
                        << L"\" was found under another name: its missing items are kept");
      intact = false;
      markHoldingKept(folder);
    }
  }
  if (intact) intact = isFolderIntact(folder.getParent());
  m_folderChecks[key] = intact;
  return intact;
}

std::unique_ptr<ZrFsInfo> ZrFsEngineReconciliator::refreshFromDatastore(const ZrFsInfo& record) {
  flushStampsSeenByHandlers();
  ZrFsDb& db = *m_context.db;
  const ZrDsId id = record.getDsId();
  if (!record.getPath().isVolumeMounted(m_context.disks)) return std::make_unique<ZrFsInfo>(record);
  ZrFsInfo marked = record;
  marked.setRecoFlags((marked.getRecoFlags() & ~ZrFsInfo::kRefreshFromDatastore) | ZrFsInfo::kRefreshInProgress);
  (void)db.saveFileRecord(marked);

  bool failed = false;
  if (m_context.session == nullptr || m_context.dispatcher == nullptr) {
    ZR_LOG(reconcileLog(), ZR_LOG_INFO, L"no datastore to refresh " << id << L" from");
  } else {
    ZrQuery query(m_context.session);
    query.setName(kRefreshQueryPrefix + id.getPath());
    query.setPath(id);
    ZrObjectManager& objects = ZrObjectManager::instance();
    for (const wchar_t* type : {L"ZrFileGroup", L"ZrFolder"}) {
      query.addTest(objects.getFactory(type).getObjectType(), nullptr);
    }
    ReconcileRefreshListener listener(id);
    try {
      query.execute(&listener, ZrQuery::kNotifyLive | ZrQuery::kNotifyRemovedExecute);
      query.close();
    } catch (const ZrException& e) {
      ZR_LOG_LOC(reconcileLog(), ZR_LOG_ERROR, L"refresh query for " << id << L" failed: " << e);
      failed = true;
    }
    failed = failed || listener.failed;
    if (failed) {
      ZR_LOG(reconcileLog(), ZR_LOG_INFO,
             L"refresh of " << id << L" failed: it is tried again at the next reconciliation");
    } else if (listener.updated != nullptr) {
      m_context.dispatcher->handleUpdate(std::move(listener.updated));
    } else if (listener.removed != nullptr) {
      m_context.dispatcher->handleRemove(std::move(listener.removed));
    }
  }
  // Read by id: an update may have moved it.
  std::unique_ptr<ZrFsInfo> after;
  if (db.getByDsId(id, after) != DBS_SUCCESS || after == nullptr) return nullptr;
  // A failed refresh keeps its mark: the change it stands for (one that
  // came while the disk was away, say) is not delivered again otherwise.
  const uint32_t flags = after->getRecoFlags();
  const uint32_t wanted =
      (flags & ~ZrFsInfo::kRefreshInProgress) | (failed ? uint32_t(ZrFsInfo::kRefreshFromDatastore) : 0u);
  if (wanted != flags) {
    after->setRecoFlags(wanted);
    (void)db.saveFileRecord(*after);
  }
  return after;
}

void ZrFsEngineReconciliator::runCloudMover(const ZrFsInfo& record) {
  flushStampsSeenByHandlers();
  if (m_context.cloudMover == nullptr) {
    ZR_LOG(reconcileLog(), ZR_LOG_INFO, L"no cloud mover: " << record.getDsId() << L" stays where it is");
    return;
  }
  m_context.cloudMover->execute(record);
}

void ZrFsEngineReconciliator::stampLater(const ZrFsInfo& record, const ZrFsInfo& disk, uint64_t readAt) {
  m_stamps.emplace_back();
  ZrFsDb::Reconciled& item = m_stamps.back();
  item.record = record;
  item.readAt = readAt;
  item.diskFsId = disk.getFsId();
  item.diskFsDev = disk.getFsDev();
  // The record takes the birth time on disk with the file id, written with
  // the stamp: a record of an earlier version gains the nanoseconds.
  const bool reborn = disk.getCreationTime() != 0 && (disk.getCreationTime() != record.getCreationTime() ||
                                                      disk.getCreationNanos() != record.getCreationNanos());
  if (reborn) ZrFsInfo::copyFields(disk, item.record, ZrFsInfo::kFieldCreationTime);
  // What a look-up by file id tells apart changes (nanoseconds only gained
  // do not change it).
  if (item.diskFsId != record.getFsId() || item.diskFsDev != record.getFsDev() ||
      (reborn && disk.getCreationTime() != record.getCreationTime())) {
    m_stampsChangeFileIds = true;
  }
}

void ZrFsEngineReconciliator::flushStampsSeenByHandlers() {
  if (m_stampsChangeFileIds) flushStamps();
}

void ZrFsEngineReconciliator::flushStamps() {
  m_stampsChangeFileIds = false;
  if (m_stamps.empty()) return;
  const uint64_t current = m_context.reconcileChid ? m_context.reconcileChid() : 0;
  const int64_t stamped = m_context.db->stampReconciled(m_stamps, current);
  ZR_LOG(reconcileLog(), ZR_LOG_DEBUG1,
         L"stamped " << stamped << L" of " << m_stamps.size() << L" records in sync with recochid " << current);
  m_stamps.clear();
}

void ZrFsEngineReconciliator::reconcileUnreached(const ZrFsInfo& stored) {
  const ZrFsFilePath& path = stored.getPath();
  if (!path.isValid() || path.isEmpty()) {
    ZR_LOG(reconcileLog(), ZR_LOG_INFO,
           L"fsdb record has invalid path. most likely it's on a removable drive that is currently unmounted. skip "
           L"reconciling this record. dsid = \""
               << stored.getDsId() << L"\", key = \"" << stored.getFileKey() << L"\"");
    return;
  }
  std::unique_ptr<ZrFsInfo> record = std::make_unique<ZrFsInfo>(stored);
  if ((record->getRecoFlags() & kRefreshBits) != 0) {
    record = refreshFromDatastore(*record);
    if (record == nullptr) return;
  }
  ZrFileStat stat;
  const int status = ZrFsFileUtilities::statFsPath(record->getPath(), stat, m_context.disks);
  if (status == 0) {
    std::wstring canonical;
    ZrFsInfo disk;
    if (!record->getPath().getCanonicalPath(canonical, m_context.disks)) {
      ZR_LOG_LOC(reconcileLog(), ZR_LOG_ERROR,
                 L"failed getting cannonical path for \"" << record->getPath() << L"\": skipping reconciliation");
      return;
    }
    const ZrFsFilePath here(canonical, m_context.disks);
    if (ZrFsFileUtilities::translateFileStat(here, stat, disk, m_context.disks)) {
      reconcileExisting(disk, *record, here);
    } else if (stat.isSymbolicLink() || (!stat.isRegularFile() && !stat.isDirectory())) {
      // A link (or an item neither file nor folder) at the place is never
      // synced, and never the item recorded: that one left (deleted, or a
      // folder moved elsewhere with a link left in its place), as the
      // watcher hands on an item never synced put at a recorded name.
      // Kept, its record would stay for good, and a folder's files would
      // be looked for through the link.
      ZR_LOG(reconcileLog(), ZR_LOG_INFO,
             reconcileKind(*record) << L" " << record->getDsId() << L" at \"" << record->getPath()
                                    << L"\" was replaced by an item never synced");
      reconcileMissing(*record);
    }
  } else if (status == kStatNotFound || status == kStatPathNotFound) {
    reconcileMissing(*record);
  } else {
    ZR_LOG(reconcileLog(), ZR_LOG_INFO,
           L"failed stat unreconciled file \"" << record->getPath() << L"\" with error " << status << L": "
                                               << zr::systemErrorText(status));
  }
}

void ZrFsEngineReconciliator::reconcileMissingFiles() {
  reconcileMovedOntoRecordedNames();
  flushStamps();
  forgetFolder();
  m_rootChecks.clear();
  m_folderChecks.clear();
  ZR_LOG(reconcileLog(), ZR_LOG_INFO, L"query for unreconciled files");
  const uint64_t current = m_context.reconcileChid ? m_context.reconcileChid() : 0;
  FsdbListener listener(*this);
  const ZrDatabaseStatus status = m_context.db->queryUnreconciledFiles(listener, current);
  if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(reconcileLog(), ZR_LOG_ERROR, L"query for unreconciled files failed with status " << status);
  }
  flushStamps();
  takeFoldersMadeAnew();
  ZR_LOG(reconcileLog(), ZR_LOG_INFO, L"done with " << listener.getCount() << L" unreconciled files");
}

void ZrFsEngineReconciliator::markHoldingKept(const ZrFsFilePath& folder) {
  for (ZrFsFilePath above = folder; !above.isEmpty(); above = above.getParent()) {
    if (!m_foldersHoldingKept.insert(above.getMungedText()).second) break;
  }
}

void ZrFsEngineReconciliator::takeFoldersMadeAnew() {
  std::map<std::wstring, ZrFsFilePath> madeAnew;
  madeAnew.swap(m_foldersMadeAnew);
  std::set<std::wstring> holdingMissing;
  holdingMissing.swap(m_foldersHoldingMissing);
  std::set<std::wstring> holdingKept;
  holdingKept.swap(m_foldersHoldingKept);
  ZrFsDb& db = *m_context.db;
  // In path order, a folder before the folders below it: one that counts
  // as deleted took their records along.
  for (const auto& folder : madeAnew) {
    // A missing item below it that stays whatever its folders are keeps
    // the folder's record too.
    if (holdingKept.count(folder.first) != 0) continue;
    const bool missing = holdingMissing.count(folder.first) != 0;
    const ZrFsFilePath& path = folder.second;
    const uint64_t readAt = db.getWriteSequence();
    std::unique_ptr<ZrFsInfo> record;
    if (db.get(path, record) != DBS_SUCCESS || record == nullptr || record->isFile()) continue;
    ZrFsInfo disk;
    if (ZrFsFileUtilities::lstatFsPath(path, disk, m_context.disks) != ZR_FS_OK || disk.isFile() ||
        disk.getAttributes() == 0 || disk.getFsDev() != record->getFsDev() ||
        !isOtherFolderThanRecorded(*record, disk)) {
      continue;
    }
    if (!missing) {
      // Everything it held was found in it, or nothing was recorded there:
      // it is the folder now. Kept at the old file id, it would look
      // replaced for good, and every change of the folder from elsewhere (a
      // rename, a move, a delete) would wait for a replacement no event
      // tells of.
      ZR_LOG(reconcileLog(), ZR_LOG_INFO,
             L"folder " << record->getDsId() << L" at \"" << path
                        << L"\" was made anew and holds every item recorded in it: it takes the new folder's file id");
      stampLater(*record, disk, readAt);
      continue;
    }
    // Items recorded in it are gone with it: the user deleted the folder
    // and made another of its name, on the same device (no empty mount
    // point), below a root and folders that are the ones recorded. As the
    // watcher would have handed it on: the folder is deleted, its items
    // with it (to the deleted items), and the new one is added with what it
    // holds. Its record kept, the folder would look replaced for good.
    if (!isRootIntact(path) || !isFolderIntact(path.getParent())) continue;
    ZR_LOG(reconcileLog(), ZR_LOG_INFO,
           L"folder " << record->getDsId() << L" at \"" << path
                      << L"\" was made anew without items recorded in it: deleted, and the new one added");
    flushStampsSeenByHandlers();
    m_context.handlers->remove(path, record.get());
    m_context.handlers->add(path, disk, nullptr);
  }
  flushStamps();
}

void ZrFsEngineReconciliator::reconcileMountedDisk(const ZrFsFilePath& volumeRoot) {
  reconcileMovedOntoRecordedNames();
  flushStamps();
  forgetFolder();
  m_rootChecks.clear();
  m_folderChecks.clear();
  const uint64_t current = m_context.reconcileChid ? m_context.reconcileChid() : 0;
  ReconcileAggregator kept(current);
  ZrFsDb& db = *m_context.db;
  const ZrDatabaseStatus status = db.getDescendants(volumeRoot, kept);
  const ZrDatabaseStatus delivered = status != DBS_SUCCESS ? status : kept.status;
  if (delivered != DBS_SUCCESS && delivered != DBS_NOT_FOUND) {
    ZR_LOG(reconcileLog(), ZR_LOG_INFO,
           L"error processing descendents for \"" << volumeRoot << L"\". status = " << delivered);
    return;
  }
  for (const ZrFsFilePath& path : kept.paths) {
    std::unique_ptr<ZrFsInfo> record;
    if (db.get(path, record) != DBS_SUCCESS || record == nullptr) {
      ZR_LOG(reconcileLog(), ZR_LOG_INFO,
             L"skipped unreconciled file or folder which is no longer in fs and fsdb. path = \"" << path << L"\"");
      continue;
    }
    if ((record->getRecoFlags() & kRefreshBits) != 0) {
      (void)refreshFromDatastore(*record);
    } else if ((record->getRecoFlags() & ZrFsInfo::kMoveToCache) != 0) {
      ZR_LOG(reconcileLog(), ZR_LOG_INFO,
             record->getDsId() << L" at \"" << path << L"\" needs move to cache after volume remount");
      runCloudMover(*record);
    } else {
      ZrFileStat stat;
      const int found = ZrFsFileUtilities::statFsPath(path, stat, m_context.disks);
      if (found == kStatNotFound || found == kStatPathNotFound) reconcileMissing(*record);
    }
  }
}
