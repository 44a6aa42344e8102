/*
 * Turns a changed file on disk into a new version in its file group. It loads or creates the
 * group, picks the version the edit builds on, adds the new version, links it to the file's
 * content through the sync storage provider, and saves everything. The steps share one ZrFileGroup
 * held in memory, which reaches the volume late in linkAndSave, between two writes of the fsdb
 * record. The key that createVersion hands back must go to linkAndSave together with the same
 * group. Lookups and links that fail give null or false, while a failed save throws, so a caller
 * has to handle both.
 */
#include "upload/zrfsuploadversionpreparation.h"

#include <optional>
#include <utility>

#include "db/zrdatabasestatus.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "fsutil/zrfsfileutilities.h"
#include "log/zrlog.h"
#include "session/zrdatastoresession.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrextensionfileinspector.h"
#include "storageprovider/zrstoragemanager.h"
#include "upload/zrfssyncstorageprovider.h"
#include "upload/zrfsuploadengine.h"
#include "util/zrpath.h"
#include "volume/zrvolume.h"

namespace {

ZrLogger* uploadPreparationLog() {
  // The function-local static is initialised once, on the first call, even if several threads
  // arrive together.
  static ZrLogger* const s_log = zrGetLogger(L"fs.sync.upload.queue");
  return s_log;
}

// The record bits a saved version leaves behind none of.
constexpr uint32_t kUploadSavedClears =
    ZrFsInfo::kFirstSavePending | ZrFsInfo::kDownloadNameConflict | ZrFsInfo::kUploadPending;

}  // namespace

// A null storage selects the shared ZrStorageManager::instance(). disks has no such fallback and
// is handed on as it is to getMungedPath.
ZrFsUploadVersionPreparation::ZrFsUploadVersionPreparation(ZrFsUploadEngine& engine, ZrDatastoreSession& session,
                                                           ZrFsDb& db, ZrStorageManager* storage,
                                                           ZrFsDiskManager* disks)
    : m_engine(engine),
      m_session(session),
      m_db(db),
      m_storage(storage != nullptr ? storage : ZrStorageManager::instance()),
      m_disks(disks) {}

ZrFsUploadVersionPreparation::~ZrFsUploadVersionPreparation() = default;

// Searches the local map before the global one, so a key present in both resolves to its local
// entry. The result points into the group's own map: changes made through it are changes to the
// group, and it must not be used after the group is gone. An empty key gives null without a
// search.
ZrFileInfo* ZrFsUploadVersionPreparation::findVersion(ZrFileGroup& group, const std::wstring& key) {
  if (key.empty()) return nullptr;
  if (auto found = group.getLocalMap().find(key); found != group.getLocalMap().end()) return &found->second;
  if (auto found = group.getGlobalMap().find(key); found != group.getGlobalMap().end()) return &found->second;
  return nullptr;
}

// Callers treat a null provider differently: findLastLocalKey reports that it found no key,
// linkToStorageKey throws.
ZrStorageProvider* ZrFsUploadVersionPreparation::syncProvider() {
  return m_storage->getProvider(ZrFsSyncStorageProvider::kName);
}

// A failed read, a missing object and an object of another type all end in the same null result.
std::unique_ptr<ZrFileGroup> ZrFsUploadVersionPreparation::getFileGroup(const ZrFsInfo& record) {
  std::unique_ptr<ZrDatastoreObject> object;
  if (m_session.getObject(object, record.getDsId()) != ZrVolume::OK || !object) return nullptr;
  auto* group = dynamic_cast<ZrFileGroup*>(object.get());
  if (group == nullptr) return nullptr;
  // Ownership moves only after the cast has succeeded. On the early return above, the first
  // pointer still owns the object and deletes it.
  object.release();
  return std::unique_ptr<ZrFileGroup>(group);
}

// The parent folder's record must already be in fsdb, because its id tells the engine where to
// create the file object. The new group is not saved here.
std::unique_ptr<ZrFileGroup> ZrFsUploadVersionPreparation::createFileGroup(const ZrFsInfo& record,
                                                                           const ZrFsFilePath& path) {
  const std::unique_ptr<ZrFsInfo> parent = m_db.getParentFsInfo(path);
  if (!parent) {
    ZR_LOG_LOC(uploadPreparationLog(), ZR_LOG_WARNING,
               L"parent of " << record.getDsId() << L" at \"" << path << L"\" not found in fsdb");
    return nullptr;
  }
  std::unique_ptr<ZrFileGroup> group;
  if (!m_engine.createFileObject(path.getFileName(), group, parent->getDsId(), record.getDsId()) || !group) {
    return nullptr;
  }
  group->setHidden((record.getAttributes() & ZrFsFileUtilities::kAttributeHidden) != 0);
  return group;
}

// Tries base versions from best to weakest and stops at the first that fits. True with an empty
// baseKey means the edit starts a chain of its own; false means no base was found, and baseKey is
// then left untouched. Example: the record names k5, which the group lacks, and neither mark below
// is set. The last key k7 has no local copy, but its predecessor k6 has one the provider accepts,
// so k6 is chosen.
bool ZrFsUploadVersionPreparation::chooseBaseKey(const ZrFsInfo& record, ZrFileGroup& group, std::wstring& baseKey) {
  const std::wstring& fileKey = record.getFileKey();
  if (findVersion(group, fileKey) != nullptr) {
    baseKey = fileKey;
    return true;
  }
  // With either mark set, a key the group does not know is no error, so no substitute is searched
  // for.
  if ((record.getRecoFlags() & (ZrFsInfo::kFirstSavePending | ZrFsInfo::kDownloadNameConflict)) != 0) {
    baseKey.clear();
    return true;
  }
  std::wstring local;
  if (findLastLocalKey(group, local)) {
    ZR_LOG(
        uploadPreparationLog(), ZR_LOG_INFO,
        L"Could not get " << record.getDsId() << L":" << fileKey << L". Use last key that has a local copy: " << local);
    baseKey = local;
    return true;
  }
  const std::wstring& lastKey = group.getLastKey();
  // The last key is accepted even without a local copy, provided its version came from this
  // workspace. An empty last key finds no version and falls through to the error.
  const ZrFileInfo* head = findVersion(group, lastKey);
  if (head != nullptr && head->getOriginWorkspace() == m_engine.getWorkspace()) {
    ZR_LOG(uploadPreparationLog(), ZR_LOG_INFO,
           L"Could not get " << record.getDsId() << L":" << fileKey
                             << L". Use last key, which is also from this workspace: " << lastKey);
    baseKey = lastKey;
    return true;
  }
  ZR_LOG_LOC(uploadPreparationLog(), ZR_LOG_ERROR,
             L"Could not get " << record.getDsId() << L":" << fileKey
                               << L". Also unable to find a file version that has a local copy.");
  return false;
}

// Walks from the group's last key back through the previous keys and returns the first version
// that qualifies. key is written only on success.
bool ZrFsUploadVersionPreparation::findLastLocalKey(ZrFileGroup& group, std::wstring& key) {
  ZrStorageProvider* const provider = syncProvider();
  if (provider == nullptr) {
    ZR_LOG_LOC(uploadPreparationLog(), ZR_LOG_ERROR, L"ZrFsSyncStorageProvider not configured.");
    return false;
  }
  std::wstring candidate = group.getLastKey();
  // A chain that comes back on itself (damaged data) ends the walk.
  for (int step = 0; step < ZrFileGroup::kMaxChainSteps && !candidate.empty(); ++step) {
    const ZrFileInfo* version = findVersion(group, candidate);
    // A link to a version the group does not hold ends the search, since there is no entry to read
    // the next previous key from.
    if (version == nullptr) return false;
    // Both tests are needed: a local copy whose storage key belongs to another provider does not
    // count.
    if (version->hasLocalCopy() && provider->acceptKey(version->getStorageKey())) {
      key = candidate;
      return true;
    }
    candidate = version->getPreviousKey();
  }
  return false;
}

// Heads form a set, so a key can be a head without being the group's last key.
bool ZrFsUploadVersionPreparation::isHeadRevision(ZrFileGroup& group, const std::wstring& key) {
  const ZrFileGroup::KeySet heads = ZrFileGroup::getHeadRevisions(group.getRecord());
  return heads.find(key) != heads.end();
}

// Adds the version to the group in memory and returns its key in newKey; nothing is written to the
// volume or fsdb here.
bool ZrFsUploadVersionPreparation::createVersion(std::wstring& newKey, const std::wstring& baseKey,
                                                 const ZrFsInfo& record, ZrFileGroup& group) {
  const ZrDsId& groupId = group.getDsId();
  // A mismatch is logged and nothing more. The new version is still built on baseKey, not on the
  // group's last key.
  if (group.getLastKey() != baseKey) {
    ZR_LOG(uploadPreparationLog(), ZR_LOG_INFO,
           L"Last key in file group " << groupId << L", " << group.getLastKey()
                                      << L", is not the last key we know about, " << baseKey);
  }
  const ZrDsId workspace = m_engine.getWorkspace();
  std::wstring base = baseKey;
  // The conflict mark matters only when there is a base to reconsider. A base from another
  // workspace is kept, and so is one made here that is still a head. One made here that already
  // has a successor is dropped, so the edit starts a new chain.
  if (!base.empty() && (record.getRecoFlags() & ZrFsInfo::kDownloadNameConflict) != 0) {
    const ZrFileInfo* baseVersion = findVersion(group, base);
    if (baseVersion == nullptr) {
      ZR_LOG_LOC(uploadPreparationLog(), ZR_LOG_ERROR,
                 L"Could not get file info. File group dsid = " << groupId << L". Version key = " << base);
      return false;
    }
    if (baseVersion->getOriginWorkspace() != workspace) {
      ZR_LOG(uploadPreparationLog(), ZR_LOG_INFO,
             L"Conflict file. File group dsid = " << groupId << L". Use base key " << base);
    } else if (isHeadRevision(group, base)) {
      // A head of this computer's own (the conflict's first version, saved
      // before a restart cut off the clearing of the mark): a new chain
      // beside it would be a second head of this computer, which the
      // group's check refuses, for this edit and every later one.
      ZR_LOG(uploadPreparationLog(), ZR_LOG_INFO,
             L"Conflict file. Base key " << base << L" is a head made here: use it. File group dsid = " << groupId);
    } else {
      ZR_LOG(uploadPreparationLog(), ZR_LOG_INFO, L"Conflict file. Use empty base key. File group dsid = " << groupId);
      base.clear();
    }
  }
  ZrFileInfo version(workspace);
  version.setLastModified(record.getLastWriteTime());
  version.setAutoUploadPriority(true);
  if (!group.updateFile(version, base, newKey)) {
    ZR_LOG_LOC(uploadPreparationLog(), ZR_LOG_ERROR, L"Could not create new file info for " << record);
    return false;
  }
  // The group's own time stands in for the version's in updateFile; the
  // version is the file's as it was read.
  if (ZrFileInfo* added = findVersion(group, newKey)) added->setLastModified(record.getLastWriteTime());
  return true;
}

// Returns false for failures worth another attempt and throws only when no sync provider is
// configured. The version's locked-by-user mark carries state between attempts.
bool ZrFsUploadVersionPreparation::linkToStorageKey(const ZrFsFilePath& path, ZrFileGroup& group, ZrFileInfo& version,
                                                    const std::wstring& key) {
  ZrStorageProvider* const provider = syncProvider();
  if (provider == nullptr) {
    ZR_THROW(uploadPreparationLog(),
             ZrStorageException(ZrStorageException::kIoError, L"ZrFsSyncStorageProvider not configured."));
  }
  const ZrDsId& groupId = group.getDsId();
  std::wstring storageKey;
  std::wstring storageClass;
  int32_t status = ZrStorageException::kSuccess;
  try {
    // An exception from the provider is folded into the same status as a returned error, so both
    // are logged and end in one place.
    status = provider->createStorageKey(group, key, &m_session, storageKey, storageClass);
  } catch (const ZrStorageException& e) {
    status = e.getStatus();
  }
  if (status != ZrStorageException::kSuccess) {
    ZR_LOG_LOC(uploadPreparationLog(), ZR_LOG_ERROR,
               L"Failed to create storage key for " << groupId << L":" << key << L". Status = " << status
                                                    << L", will retry later");
    return false;
  }
  ZrExtensionFileInspector inspector;
  const ZrMediaType mediaType = inspector.mediaType(ZrPath(path.getFileName(), L'/'));
  try {
    // The record names the version only once it is saved: until then the
    // provider serves the new key for this link alone.
    std::optional<ZrFsSyncStorageProvider::PendingLink> pending;
    // The pending link lasts until the try block is left, by success or by exception. A provider
    // of another class is used without one.
    if (auto* sync = dynamic_cast<ZrFsSyncStorageProvider*>(provider)) pending.emplace(*sync, groupId, key);
    version.linkToFile(storageKey, storageClass, mediaType);
  } catch (const ZrIoException& e) {
    version.setLockedByUser(false);
    ZR_LOG(uploadPreparationLog(), ZR_LOG_INFO,
           L"IOException ocurred while linking to file for " << groupId << L":" << key << L". Message = " << e.message()
                                                             << L", retrying later");
    return false;
  } catch (const ZrStorageException& e) {
    // A file deleted in the meantime leaves the lock mark as it was. An I/O error sets the mark
    // and logs the first time; while it stays set, further I/O errors return false without another
    // log line.
    if (e.getStatus() == ZrStorageException::kNotFound) {
      ZR_LOG(uploadPreparationLog(), ZR_LOG_INFO,
             L"ZrStorageException ocurred while linking a deleted file for "
                 << groupId << L":" << key << L". Message = " << e.message() << L". Status = " << e.getStatus());
    } else if (e.getStatus() == ZrStorageException::kIoError && !version.isLockedByUser()) {
      version.setLockedByUser(true);
      ZR_LOG(uploadPreparationLog(), ZR_LOG_INFO,
             L"ZrStorageException ocurred while linking to file for "
                 << groupId << L":" << key << L". Message = " << e.message() << L". Status = " << e.getStatus()
                 << L", possibly locked by another app, retrying later");
    }
    return false;
  }
  // The mark is dropped before the caller saves the group, so a linked version is not stored as
  // locked.
  if (version.isLockedByUser()) {
    version.setLockedByUser(false);
    ZR_LOG(uploadPreparationLog(), ZR_LOG_INFO,
           L"Successfully linked a previously locked file for " << groupId << L":" << key);
  }
  return true;
}

// The order of the steps matters: link, save the record as pending, save the group, then save the
// record with the marks cleared.
bool ZrFsUploadVersionPreparation::linkAndSave(const ZrFsFilePath& path, const ZrFsInfo& record, ZrFileGroup& group,
                                               const std::wstring& key) {
  std::wstring munged;
  // Acts as a gate before the group is touched; the resulting path is not used further.
  if (!path.getMungedPath(munged, m_disks) || munged.empty()) {
    ZR_LOG(uploadPreparationLog(), ZR_LOG_INFO, L"Unable to get munged path for \"" << path << L"\"");
    return false;
  }
  group.setAttributeWord(record.getAttributes());
  const ZrDsId& groupId = group.getDsId();
  ZrFileInfo* const version = findVersion(group, key);
  if (version == nullptr) {
    ZR_THROW(uploadPreparationLog(),
             ZrDatastoreException(ZR_MSG(L"Unable to get file info for " << groupId << L":" << key)));
  }
  if (!linkToStorageKey(path, group, *version, key)) return false;

  // Works on a copy, so the caller's record keeps its old key and flags.
  ZrFsInfo saved(record);
  // The pending mark and the new key are stored before the group. If work stops in between, the
  // record names a key the stored group lacks, a case chooseBaseKey can handle.
  saved.setRecoFlags(saved.getRecoFlags() | ZrFsInfo::kUploadPending);
  saved.setFileKey(key);
  if (m_db.saveFileRecord(saved) != DBS_SUCCESS) {
    ZR_THROW(uploadPreparationLog(),
             ZrDatastoreException(ZR_MSG(L"Saving fsInfo object (1st time) to fsdb failed for "
                                         << groupId << L":" << key
                                         << L". A new version should be uploaded on reconciliation.")));
  }
  // Must come before saveToVolume, so that the stored version carries the cleared setting.
  version->setDeferUpload(false);
  if (!m_engine.saveToVolume(group, m_session)) {
    ZR_THROW(uploadPreparationLog(),
             ZrDatastoreException(ZR_MSG(L"Saving datastore object failed for " << groupId << L":" << key)));
  }
  // Reached only once the volume holds the version. Example: a record with kFirstSavePending and
  // kUploadPending set loses both, while bits outside the mask stay. If this second save fails,
  // the stored record still carries the pending mark from the first.
  saved.setRecoFlags(saved.getRecoFlags() & ~kUploadSavedClears);
  if (m_db.saveFileRecord(saved) != DBS_SUCCESS) {
    ZR_THROW(uploadPreparationLog(),
             ZrDatastoreException(ZR_MSG(L"Saving fsInfo object (2nd time) to fsdb failed for "
                                         << groupId << L":" << key
                                         << L". A new version should be uploaded on reconciliation.")));
  }
  return true;
}
