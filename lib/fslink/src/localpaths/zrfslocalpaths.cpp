/*
 * Ties files on disk to their database records and to the versions in file groups. The set-up
 * methods create the temporary areas and register them with the watcher. Taking a file already in
 * place as a finished download runs in a fixed order: its contents are proved by hash, a clone of
 * the group is marked, the file's time is set, the storage key is made, and the group is saved
 * last. A time change made here is announced to the watcher beforehand and then copied into the
 * file's record. Stub records stand for items that are still to be created.
 */
#include "localpaths/zrfslocalpaths.h"

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "engine/zrfsdownloadscheduler.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrfilehash.h"
#include "fs/zrfileop.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "fsutil/zrfsfileutilities.h"
#include "fsutil/zrfsversioncontents.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "query/zrfsquerymanager.h"
#include "query/zrquerylistener.h"
#include "query/zrrecordchanges.h"
#include "storageprovider/zrstoragemanager.h"
#include "task/zrthreadtaskmanager.h"
#include "text/zrunicode.h"
#include "upload/zrfssyncstorageprovider.h"
#include "util/zrsystemtext.h"
#include "watch/zrfsexpectedevents.h"
#include "watch/zrfsmonitoredvolume.h"
#include "watch/zrfswatcher.h"

namespace {

ZrLogger* localPathsLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.sync");
  return s_log;
}

// The file groups of the "fs-tempmon" query, kept for the caller. Its
// callbacks run on the default pool: the engine's one "fs" thread waits in
// the query's execution; closing the query waits for them.
class TempMonGroups : public ZrQueryListener {
 public:
  TempMonGroups() : ZrQueryListener(ZrThreadTaskManager::getDefault()) {}

  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges>, bool) override {
    auto* group = dynamic_cast<ZrFileGroup*>(object.get());
    if (group == nullptr) return;
    // Ownership passes to the vector only after the cast has succeeded; an object of another type
    // stays with its pointer and is freed on return.
    object.release();
    groups.emplace_back(group);
  }

  std::vector<std::unique_ptr<ZrFileGroup>> groups;
};

// Gives the caller its own copy to change, or null when the clone is not a file group. The
// const_cast is there because the lookup and clone calls are not used through a const group in
// this code.
std::unique_ptr<ZrFileGroup> cloneLocalPathsGroup(const ZrFileGroup& group) {
  std::unique_ptr<ZrDatastoreObject> copy = const_cast<ZrFileGroup&>(group).clone();
  auto* made = dynamic_cast<ZrFileGroup*>(copy.get());
  if (made == nullptr) return nullptr;
  copy.release();
  return std::unique_ptr<ZrFileGroup>(made);
}

}  // namespace

ZrFsLocalPaths::ZrFsLocalPaths(ZrFsLocalPathsContext context) : m_context(std::move(context)) {}

bool ZrFsLocalPaths::initArea(const std::wstring& area, const wchar_t* failure) {
  if (area.empty()) return false;
  const int made = ZrFileOp::mkdir(area, true);
  // A folder that already exists counts as made, so this can run at each start.
  if (made != 0 && made != zr::kEexist) {
    ZR_LOG_LOC(localPathsLog(), ZR_LOG_ERROR,
               failure << L" " << area << L" with err " << made << L": " << zr::systemErrorText(made));
    return false;
  }
  // The result of adding the folder is dropped: the area counts as ready once its folder exists.
  if (m_context.watcher != nullptr) {
    (void)m_context.watcher->addSyncedFolder(ZrFsFilePath(area, m_context.disks), {});
  }
  return true;
}

bool ZrFsLocalPaths::initTempMonArea() { return initArea(m_context.tempMonArea, L"failed mkdir temp mon area at"); }

bool ZrFsLocalPaths::initTempMappedFoldersArea() {
  return initArea(m_context.tempMappedFolders, L"failed mkdir temp mapped folders area at");
}

// Does nothing without a watcher, a temp mon area or a volume found for that area.
void ZrFsLocalPaths::initAppDataVolume() {
  if (m_context.watcher == nullptr || m_context.tempMonArea.empty()) return;
  const ZrFsFilePath monArea(m_context.tempMonArea, m_context.disks);
  const std::shared_ptr<ZrFsMonitoredVolume> volume = m_context.watcher->findVolume(monArea, false);
  if (volume == nullptr) return;
  const ZrFsFilePath mappedArea(m_context.tempMappedFolders, m_context.disks);
  // Both areas are passed relative to the volume's own path, and before the volume is marked, so
  // they are known by the time the mark is set.
  ZrFsMonitoredVolume::setAppDataAreas(volume->getPath().getRelativePath(monArea),
                                       volume->getPath().getRelativePath(mappedArea));
  volume->setAppData(true);
}

// Takes groups out of temporary monitoring and lets their versions upload again. Returns the
// number of groups saved, which can be lower than the number found.
size_t ZrFsLocalPaths::cleanTempMonArea() {
  if (m_context.query == nullptr) return 0;
  TempMonGroups found;
  m_context.query->executeTempMonQuery(&found);
  // Must come before groups is read: until the callbacks have ended, a pool thread may still be
  // appending to it.
  found.shutdown();
  size_t saved = 0;
  for (const std::unique_ptr<ZrFileGroup>& group : found.groups) {
    ZR_LOG(localPathsLog(), ZR_LOG_DEBUG1, L"cleaning " << group->getDsId() << L" from temp mon area");
    group->setMonitoredTemporary(false);
    // A chain that comes back on itself ends at the first key seen again.
    std::set<std::wstring> seen;
    std::wstring key = group->getLastKey();
    // Walks from the newest version backwards. With a last key of C, whose previous is B, whose
    // previous is A, all three are released, and the empty key before A ends the loop.
    while (!key.empty() && seen.insert(key).second) {
      ZrFileInfo* version = group->getFileInfoByKey(key.c_str());
      // A key without a version ends the walk, since the link to older versions is gone with it.
      if (version == nullptr) break;
      version->setDeferUpload(false);
      key = version->getEffectivePreviousKey();
    }
    if (m_context.query->saveToLocalVolume(*group)) ++saved;
  }
  return saved;
}

// Looks up the record by id and turns its path into a full one. Fails when there is no record or
// its path is not valid, and, with includeTempAreas false, also when the path lies in the temp mon
// area.
bool ZrFsLocalPaths::getMappedFsPath(std::wstring& out, const ZrDsId& id, bool includeTempAreas) {
  std::unique_ptr<ZrFsInfo> record;
  if (m_context.db->getByDsId(id, record) != 0 || record == nullptr) return false;
  if (!record->getPath().isValid()) return false;
  if (!includeTempAreas && !m_context.tempMonArea.empty() &&
      ZrFsFilePath(m_context.tempMonArea, m_context.disks).isPathPrefixOf(record->getPath())) {
    return false;
  }
  return record->getPath().getCanonicalPath(out, m_context.disks);
}

// Says yes only on a proven match. A file that cannot be read compares as unknown and is refused
// just like one that differs, though without a log line.
bool ZrFsLocalPaths::isLocalCopyOf(const ZrFsFilePath& path, const ZrFileGroup& group, const std::wstring& key) {
  const ZrFileInfo* version = const_cast<ZrFileGroup&>(group).getFileInfoByKey(key.c_str());
  if (version == nullptr) return false;
  // The comparison would end as unknown for such a version anyway; testing first lets the log name
  // the reason.
  if (!ZrFsVersionContents::hasHash(*version)) {
    ZR_LOG(localPathsLog(), ZR_LOG_INFO,
           group.getDsId() << L":" << key << L" has no hash: \"" << path << L"\" not taken as its copy");
    return false;
  }
  std::wstring full;
  if (!path.getCanonicalPath(full, m_context.disks)) return false;
  const ZrFsVersionContents::Match match = ZrFsVersionContents::compare(full, *version);
  if (match == ZrFsVersionContents::Match::kDifferent) {
    ZR_LOG(localPathsLog(), ZR_LOG_INFO,
           L"\"" << path << L"\" differs from " << group.getDsId() << L":" << key << L" in its contents");
  }
  return match == ZrFsVersionContents::Match::kSame;
}

// Changes the version in memory only, so the caller has to save the group afterwards. The path
// serves the log text and takes no part in making the key.
bool ZrFsLocalPaths::linkToSyncedFile(ZrFileGroup& group, const std::wstring& key, const std::wstring& path) {
  // A storage manager given in the context goes before the shared instance.
  ZrStorageManager& storage = m_context.storage != nullptr ? *m_context.storage : *ZrStorageManager::instance();
  ZrStorageProvider* provider = storage.getProvider(ZrFsSyncStorageProvider::kName);
  ZrFileInfo* version = group.getFileInfoByKey(key.c_str());
  if (provider == nullptr || version == nullptr) return false;
  try {
    std::wstring storageKey;
    std::wstring storageClass;
    const int32_t made =
        provider->createStorageKey(group, key, m_context.query->getFsSession(), storageKey, storageClass, nullptr);
    // The provider can fail by status or by exception. Both are logged and end as false, and with
    // a failing status the version keeps the storage key and class it had.
    if (made != 0) {
      ZR_LOG_LOC(localPathsLog(), ZR_LOG_ERROR,
                 L"exception creating storage key for" << group.getDsId() << L":" << key << L" status " << made
                                                       << L" at " << path);
      return false;
    }
    version->setStorageKey(storageKey);
    version->setStorageClass(storageClass);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(localPathsLog(), ZR_LOG_ERROR,
               L"exception creating storage key for" << group.getDsId() << L":" << key << L" " << e.text());
    return false;
  }
  return true;
}

bool ZrFsLocalPaths::simulateDownload(const ZrFsInfo& record, const ZrFileGroup& given, const std::wstring& key) {
  // Comes before the checks, so the download is cancelled even when the file is then not accepted
  // as the copy.
  if (m_context.downloads != nullptr) m_context.downloads->cancelDownload(given.getDsId(), false);
  // The work is done on a clone, since the given group is const. Each early return drops the
  // clone, and with it any marks that were set but not saved.
  std::unique_ptr<ZrFileGroup> group = cloneLocalPathsGroup(given);
  ZrFileInfo* version = group != nullptr ? group->getFileInfoByKey(key.c_str()) : nullptr;
  if (version == nullptr) {
    ZR_LOG(localPathsLog(), ZR_LOG_INFO,
           L"can't simulate download of" << given.getDsId() << L":" << key << L" file was pruned");
    return false;
  }
  // Only the version's own contents count as its copy.
  if (!isLocalCopyOf(record.getPath(), *group, key)) return false;
  // The contents have just matched by hash, so the version's total size is also the size of the
  // local copy.
  version->setLocalSize(version->getTotalSize());
  version->setHaveLocalCopy(true);
  version->setLocalCopyReleased(true);
  std::wstring full;
  if (!record.getPath().getCanonicalPath(full, m_context.disks)) return false;
  const int64_t modified = version->getLastModified();
  // A version without a usable time is still accepted: its contents are proved, and the file just
  // keeps the time it has. A failed stat or a failed time change below is likewise logged and
  // passed over.
  if (modified <= 0) {
    ZR_LOG_LOC(localPathsLog(), ZR_LOG_ERROR, L"has invalid last mod time " << modified);
  } else {
    ZrFsInfo onDisk;
    if (ZrFsFileUtilities::lstatFsPath(record.getPath(), onDisk, m_context.disks) != ZR_FS_OK) {
      ZR_LOG_LOC(localPathsLog(), ZR_LOG_ERROR, L"unable to stat " << record.getPath() << L" error: 1");
    } else if (onDisk.getLastWriteTime() != modified) {
      ZrFsExpectation expected;
      // Must be registered before the time is set, because the event may arrive as soon as the
      // call is made.
      if (m_context.watcher != nullptr) expected = expectFsDataChange(*m_context.watcher, record.getPath());
      const ZrFsStatus set = ZrFsFileUtilities::setLastModifiedTime(full, modified);
      if (set != ZR_FS_OK) {
        ZR_LOG_LOC(localPathsLog(), ZR_LOG_ERROR,
                   L"failed setting last modified time of" << full << L" to " << modified << L" with status "
                                                           << ZrFsFileUtilities::statusName(set));
        // No change took place, so no event will use up the expectation; left in place, it could
        // be matched by a later change made by someone else.
        withdrawExpectedFsEvent(expected);
      } else {
        recordSetTime(record);
      }
    }
  }
  // The storage key has to be on the clone before it is saved, as the save is what makes the marks
  // last.
  if (!linkToSyncedFile(*group, key, full)) return false;
  return m_context.query->saveToLocalVolume(*group);
}

void ZrFsLocalPaths::recordSetTime(const ZrFsInfo& record) {
  // The time's own event is taken for this change and never reaches the
  // engine: left with the time the file had, the record would make the
  // engine's next look at the file (a later event, the start-up pass) take
  // it for an edit and send the same bytes up as a new version.
  ZrFsInfo onDisk;
  // Fetched afresh, because the record passed in may be out of date by now. Nothing is written
  // when the stored record is gone, belongs to another id or already has the time.
  std::unique_ptr<ZrFsInfo> stored;
  if (ZrFsFileUtilities::lstatFsPath(record.getPath(), onDisk, m_context.disks) != ZR_FS_OK ||
      m_context.db->get(record.getPath(), stored) != 0 || stored == nullptr || stored->getDsId() != record.getDsId() ||
      stored->getLastWriteTime() == onDisk.getLastWriteTime()) {
    return;
  }
  // Takes the time read back from the disk and not the one asked for, so the record agrees with
  // what the next look at the file will find.
  stored->setLastWriteTime(onDisk.getLastWriteTime());
  if (m_context.db->saveFileRecord(*stored) != 0) {
    ZR_LOG_LOC(localPathsLog(), ZR_LOG_ERROR,
               L"failed saving the time set on \"" << record.getPath() << L"\" in its record");
  }
}

// The target appears in the log line only; the scheduler is given the group and the key. Without a
// scheduler nothing is copied.
void ZrFsLocalPaths::importFromPath(const ZrFileGroup& group, const std::wstring& key, const ZrFsFilePath& target) {
  if (const_cast<ZrFileGroup&>(group).getFileInfoByKey(key.c_str()) == nullptr) {
    ZR_LOG(localPathsLog(), ZR_LOG_INFO,
           L"can't copy " << group.getDsId() << L":" << key << L" from import path: file was pruned");
    return;
  }
  // The version's contents are held locally: the download side releases a
  // copy of them into place through the target's temporary folder, so the
  // file lands whole and never over a file that is there.
  ZR_LOG(localPathsLog(), ZR_LOG_INFO,
         L"copying " << group.getDsId() << L":" << key << L" from its local copy to \"" << target << L"\"");
  if (m_context.downloads != nullptr) (void)m_context.downloads->scheduleDownload(group, key);
}

// Saves a record for a file that is yet to be downloaded, with the stub id in place of a real file
// system id and the key of the version wanted.
void ZrFsLocalPaths::addDownloadStub(const ZrFsFilePath& path, const ZrDsId& id, const std::wstring& key,
                                     bool forReconcile) {
  ZrFsInfo stub;
  stub.setPath(path);
  stub.setDsId(id);
  stub.setFsId(ZrFsInfo::kStubFsId);
  stub.setFileKey(key);
  stub.setAttributes(ZrFsFileUtilities::kAttributeNormal);
  // Set only on request here, whereas a folder stub always carries this flag.
  if (forReconcile) stub.setRecoFlags(ZrFsInfo::kRefreshFromDatastore);
  (void)m_context.db->saveFileRecord(stub);
}

// The folder form of the stub: it has no file key, and its file system id says that the folder has
// not been created yet.
void ZrFsLocalPaths::addFolderStub(const ZrFsFilePath& path, const ZrDsId& id) {
  ZrFsInfo stub;
  stub.setPath(path);
  stub.setDsId(id);
  stub.setFsId(ZrFsInfo::kFolderNotCreatedFsId);
  stub.setAttributes(ZrFsFileUtilities::kAttributeNormal);
  stub.setRecoFlags(ZrFsInfo::kRefreshFromDatastore);
  (void)m_context.db->saveFileRecord(stub);
}
