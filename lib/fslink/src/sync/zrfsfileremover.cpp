/*
 * Takes a path out of the local workspace: it drops the path's fsdb rows and, depending on the
 * removal type, removes the datastore objects or keeps them without their local copies.
 * removeFiles drives the work: it looks up the root, walks the descendants, and handles the root
 * last. One Removal value is passed by reference through every step and carries the session, the
 * root and the state of the open batch. Descendants go through removeFsInfo, which batches fsdb
 * rows and, for some types, datastore removals too. An open batch must be closed by a call with
 * moreToCome false before the root itself is removed singly.
 */
#include "sync/zrfsfileremover.h"

#include <memory>
#include <vector>

#include "chid/zrclientchidmanager.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "engine/zrfsdownloadscheduler.h"
#include "engine/zrfsrootchanges.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "fsdb/zrfsdb.h"
#include "fsdb/zrfsdbaggregatorlite.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "fspath/zrfslocalexclusionset.h"
#include "log/zrlog.h"
#include "query/zrfsquerymanager.h"
#include "session/zrdatastoresession.h"
#include "sync/zrfssyncutil.h"
#include "volume/zrvolume.h"

namespace {

ZrLogger* fileRemoverLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.sync.remove");
  return s_log;
}

// True for the types that remove an object without loading it or asking whether the server has a
// version. The remaining types load each object and let keepOrRemoveGroup decide.
bool removesEveryObject(ZrFsFileRemover::RemovalType type) {
  return type == ZrFsFileRemover::kStopWellKnown || type == ZrFsFileRemover::kStopRemoveFiles ||
         type == ZrFsFileRemover::kStopDeletedObject;
}

}  // namespace

// State of a single removeFiles call, built on its stack, so nothing carries over from one removal
// to the next.
struct ZrFsFileRemover::Removal {
  ZrDatastoreSession* session = nullptr;
  ZrFsFilePath rootPath;
  ZrFsInfo root;
  // Stays empty when the root is not a directory; the descendant loop then ends at once.
  ZrFsDbAggregatorLite descendants;
  RemovalType type = kStopKeepFiles;
  // The objects removed in the open batch, and whether the batch failed.
  std::vector<ZrDsId> batched;
  // Once set it stays set for the rest of the removal, so later objects are removed one by one.
  bool batchFailed = false;
};

ZrFsFileRemover::ZrFsFileRemover(const ZrFsSyncContext& context) : m_context(context) {}

// Events go to the context's manager when it has one, otherwise to the process-wide instance. The
// count is narrowed to 32 bits.
void ZrFsFileRemover::postStatus(const std::wstring& path, const ZrDsId& id, int64_t count) {
  ZrPlatformEventManager* events = m_context.events != nullptr ? m_context.events : ZrPlatformEventManager::instance();
  events->postEvent(new ZrFsSyncStatusEvent(path, id, static_cast<int32_t>(count)));
}

bool ZrFsFileRemover::removeExcludedFiles(const ZrFsFilePath& path, const ZrDsId& id, bool deleteFromCloud) {
  return removeFiles(path, id, deleteFromCloud ? kStopRemoveFiles : kStopKeepFiles);
}

// Returns false only when the root cannot be read from fsdb. Failures on single objects or rows
// are logged and the walk goes on, so true does not mean that everything was removed.
bool ZrFsFileRemover::removeFiles(const ZrFsFilePath& path, const ZrDsId& id, RemovalType type) {
  ZR_LOG(fileRemoverLog(), ZR_LOG_INFO, L"removeFiles: removing \"" << path << L"\" with removal type " << type);
  Removal removal;
  removal.session = m_context.query->getFsSession();
  removal.rootPath = path;
  removal.type = type;
  std::unique_ptr<ZrFsInfo> root;
  const ZrDatabaseStatus found = m_context.db->get(path, root);
  if (found != 0 || root == nullptr) {
    ZR_LOG(fileRemoverLog(), ZR_LOG_INFO,
           L"Attempt to retrieve \"" << path << L"\" from fsdb failed with status " << found);
    // A count of 0 is also what a finished removal posts; here the path is empty because no record
    // was found.
    postStatus(std::wstring(), id, 0);
    return false;
  }
  removal.root = *root;

  size_t count = 0;
  if ((removal.root.getAttributes() & ZrFsInfo::kAttributeDirectory) != 0) {
    std::shared_ptr<const ZrFsLocalExclusionSet> nested;
    // Roots nested below this path are handed to the query as exclusions. Without a roots object
    // the set stays null.
    if (m_context.roots != nullptr) nested = m_context.roots->getNestedRootPaths(path);
    const ZrDatabaseStatus status = m_context.db->getDescendants(path, removal.descendants, nested);
    if (status == 4) {
      ZR_LOG_LOC(fileRemoverLog(), ZR_LOG_ERROR,
                 L"failed enumerating descendants in db under \"" << path << L"\" with status " << 4);
    }
    count = removal.descendants.size();
    ZR_LOG(fileRemoverLog(), ZR_LOG_INFO,
           L"loaded " << count << L" descendants of \"" << path << L"\" for removal from local workspace.");
  }

  // The extra one stands for the root. With 3 descendants the posts carry 4, 3 and 2, and the
  // closing post after the root carries 0.
  int64_t remaining = static_cast<int64_t>(count) + 1;
  size_t removed = 0;
  // An id with an empty path marks the end of the descendants.
  for (ZrDsId next = removal.descendants.next(); !next.getPath().empty(); next = removal.descendants.next()) {
    std::unique_ptr<ZrFsInfo> record;
    // A descendant whose row is gone or unreadable is skipped, and lowers neither the remaining
    // count nor advances the commit count.
    if (m_context.db->getByDsId(next, record) != 0 || record == nullptr) continue;
    if (remaining > 0) postStatus(record->getPath().getDisplayText(), id, remaining);
    --remaining;
    removeFsInfo(removal, *record, true);
    // Commits at intervals so that a batch stays bounded, using the root's record for the closing
    // call. If kCommitEvery were 100, 250 removals would commit after 100 and 200, and the call
    // after the loop would close the last 50.
    if (++removed % kCommitEvery == 0) removeFsInfo(removal, removal.root, false);
  }
  removeFsInfo(removal, removal.root, false);
  if (type == kStopWellKnown) {
    const ZrDatabaseStatus status = m_context.db->remove(path);
    if (status != 0) {
      ZR_LOG_LOC(
          fileRemoverLog(), ZR_LOG_ERROR,
          L"Error deleting \"" << path << L"\", " << removal.root.getDsId() << L" from fsdb with status " << status);
    }
  } else {
    removeSingleFsInfo(removal, removal.root);
  }
  postStatus(path.getDisplayText(), id, 0);
  return true;
}

// Decides by server state. A group with a server version survives without its local copies, and
// its download is cancelled. Otherwise it is removed only if the record's key does not fit its
// kind, or the keyed version came from this workspace; any other group is left untouched. The
// caller drops the fsdb row in every case.
void ZrFsFileRemover::keepOrRemoveGroup(Removal& removal, const ZrFsInfo& record, ZrFileGroup& group, bool batched) {
  const ZrDsId& id = record.getDsId();
  if (ZrFsSyncUtil::hasVersionOnServer(group)) {
    ZrFsSyncUtil::clearLocalCopies(std::wstring(), group);
    if (batched) {
      m_context.query->saveToLocalVolumeInBatch(group, true);
    } else {
      m_context.query->saveToLocalVolume(group);
    }
    if (m_context.downloads != nullptr) m_context.downloads->cancelDownload(id, false);
    return;
  }
  const bool file = record.isFile();
  // A file is expected to have a key and a non-file none; a mismatch is enough to remove the
  // object. A file with a key goes on to the origin test.
  if ((file && record.getFileKey().empty()) || (!file && !record.getFileKey().empty()) ||
      isLocalVersionFromThisWorkspace(record.getFileKey(), group)) {
    ZR_LOG(fileRemoverLog(), ZR_LOG_DEBUG2,
           L"removeFsInfo: Removing " << id << L" from ds. File not present on server. Removal type: " << removal.type);
    const int32_t status = batched ? removeObjectInBatch(removal, id) : removal.session->removeRecord(id);
    if (status != ZrVolume::OK) {
      ZR_LOG_LOC(fileRemoverLog(), ZR_LOG_ERROR,
                 L"removeFsInfo: Error removing dsId=" << id << L" fsPath=\"" << record.getPath() << L"\" "
                                                       << L" with status " << status << L". "
                                                       << L"Object may have been removed already.");
    }
    // The id is recorded even when the removal above returned an error.
    if (m_context.query->context().chids != nullptr) m_context.query->context().chids->recordSave(group.getClch(), id);
  }
}

void ZrFsFileRemover::removeFsInfo(Removal& removal, const ZrFsInfo& record, bool moreToCome) {
  const ZrDsId& id = record.getDsId();
  ZR_LOG(fileRemoverLog(), ZR_LOG_INFO,
         L"removing " << id << L" at \"" << record.getPath() << L"\"" << L"m_removalType=" << removal.type
                      << L" bMoreTocome=" << moreToCome);
  if (moreToCome) {
    if (removesEveryObject(removal.type)) {
      const int32_t status = removeObjectInBatch(removal, id);
      if (status != ZrVolume::OK && removal.type != kStopDeletedObject) {
        ZR_LOG_LOC(fileRemoverLog(), ZR_LOG_ERROR,
                   L"removeFsInfo: Error removing dsId=" << id << L" fsPath=\"" << record.getPath() << L"\" "
                                                         << L" with status " << status << L". "
                                                         << L"Object may have been removed already.");
      }
    } else {
      std::unique_ptr<ZrDatastoreObject> object;
      const int32_t status = removal.session->getObject(object, id);
      if (status != ZrVolume::OK || object == nullptr) {
        ZR_LOG_LOC(fileRemoverLog(), ZR_LOG_ERROR,
                   L"removeFsInfo: Error retrieving \"" << record.getPath() << L"\", " << id
                                                        << L" from session with status " << status);
      } else if (auto* group = dynamic_cast<ZrFileGroup*>(object.get())) {
        keepOrRemoveGroup(removal, record, *group, false);
      }
    }
    // The row leaves fsdb in a batch for every type, even when the object was kept, could not be
    // loaded or failed to be removed.
    const ZrDatabaseStatus status = m_context.db->batchRemove(record.getPath(), true);
    if (status != 0) {
      ZR_LOG_LOC(fileRemoverLog(), ZR_LOG_ERROR,
                 L"Error deleting \"" << record.getPath() << L"\", " << id << L" from fsdb with status " << status);
    }
    return;
  }
  // Types 0 and 1 saved and removed their objects at once: the volume's
  // batch holds its write lock, so the next object could not be read while
  // one was open. Only the removals of types 2 to 4 are batched.
  if (removesEveryObject(removal.type)) {
    const int32_t status = removal.session->batchRemoveRecord(id, false);
    if (status != ZrVolume::OK && removal.type != kStopDeletedObject) {
      ZR_LOG_LOC(fileRemoverLog(), ZR_LOG_ERROR,
                 L"Finishing batch remove, dsId=" << id << L" fsPath=\"" << record.getPath() << L"\" "
                                                  << L" with status " << status);
    }
    // The batch has ended, so a later failure must not retry these ids.
    removal.batched.clear();
  }
  const ZrDatabaseStatus committed = m_context.db->batchRemove(record.getPath(), false);
  if (committed != 0) {
    ZR_LOG_LOC(fileRemoverLog(), ZR_LOG_ERROR,
               L"Error deleting \"" << record.getPath() << L"\", " << id << L" from fsdb with status " << committed);
  }
}

// Unbatched counterpart of removeFsInfo, used for the root after the last batch has been closed.
// The object is handled first, then its row.
void ZrFsFileRemover::removeSingleFsInfo(Removal& removal, const ZrFsInfo& record) {
  const ZrDsId& id = record.getDsId();
  ZR_LOG(fileRemoverLog(), ZR_LOG_INFO, L"removing " << id << L" at \"" << record.getPath() << L"\"");
  if (removesEveryObject(removal.type)) {
    const int32_t status = removal.session->removeRecord(id);
    if (status != ZrVolume::OK && removal.type != kStopDeletedObject) {
      ZR_LOG_LOC(fileRemoverLog(), ZR_LOG_ERROR,
                 L"removeFsInfo: Error removing dsId=" << id << L" fsPath=\"" << record.getPath() << L"\" "
                                                       << L" with status " << status << L". "
                                                       << L"Object may have been removed already.");
    }
  } else {
    std::unique_ptr<ZrDatastoreObject> object;
    if (removal.session->getObject(object, id) == ZrVolume::OK && object != nullptr) {
      if (auto* group = dynamic_cast<ZrFileGroup*>(object.get())) keepOrRemoveGroup(removal, record, *group, false);
    }
  }
  const ZrDatabaseStatus status = m_context.db->remove(record.getPath());
  if (status != 0) {
    ZR_LOG_LOC(fileRemoverLog(), ZR_LOG_ERROR,
               L"Error deleting \"" << record.getPath() << L"\", " << id << L" from fsdb with status " << status);
  }
}

// Adds one removal to the open batch and falls back to single removals if the batch fails. Suppose
// A and B are batched and C is refused: the batch is ended, then A, B and C are each removed
// directly.
int32_t ZrFsFileRemover::removeObjectInBatch(Removal& removal, const ZrDsId& id) {
  if (removal.batchFailed) return removal.session->removeRecord(id);
  const int32_t status = removal.session->batchRemoveRecord(id, true);
  if (status == ZrVolume::OK || status == ZrVolume::NOT_FOUND) {
    // NOT_FOUND put nothing in the batch, so there is nothing to repeat later.
    if (status == ZrVolume::OK) removal.batched.push_back(id);
    return status;
  }
  // The batch is ended here whatever it still holds (a refusal leaves its
  // earlier removals in it, a lost batch has dropped them); removing them
  // again finds those committed gone.
  ZR_LOG(fileRemoverLog(), ZR_LOG_INFO,
         L"removeFsInfo: batch removal of " << id << L" failed with status " << status
                                            << L"; removing the batch's objects one by one");
  removal.batchFailed = true;
  (void)removal.session->batchRemoveRecord(id, false);
  std::vector<ZrDsId> again;
  // Swapping empties the shared list, so these ids are not retried twice.
  again.swap(removal.batched);
  // The current id goes last because the status returned below is that of the last removal;
  // failures of the earlier ids are not reported.
  again.push_back(id);
  int32_t last = ZrVolume::OK;
  for (const ZrDsId& each : again) {
    last = removal.session->removeRecord(each);
    // An object already gone, perhaps through the ended batch, counts as removed.
    if (last == ZrVolume::NOT_FOUND) last = ZrVolume::OK;
  }
  return last;
}

// An unknown key or an unset localWorkspaceId callback gives false, which makes keepOrRemoveGroup
// lean towards keeping the object. The callback is tested before it is called.
bool ZrFsFileRemover::isLocalVersionFromThisWorkspace(const std::wstring& key, ZrFileGroup& group) const {
  const ZrFileInfo* version = group.getFileInfoByKey(key.c_str());
  if (version == nullptr || !m_context.localWorkspaceId) return false;
  return version->getOriginWorkspace() == m_context.localWorkspaceId();
}
