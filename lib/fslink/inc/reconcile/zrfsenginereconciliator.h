#pragma once
// ZrFsEngineReconciliator: the sync engine's reconciliation of what changed
// while it was not watching (the client stopped, a disk unmounted). The
// scanner hands it each entry of the folders it lists: the entry is compared
// with its record and classified as new, moved (found by its file id under
// another name), a hard link, replaced (a file where a folder was, or the
// reverse), edited (on a volume whose file ids last, also another file of
// the recorded size and write time put at the name) or in sync, and handed
// to the engine's local-change handlers as if the change had just been
// seen; records marked for work left unfinished (never saved, children to
// merge, move to the cache, retries, pending upload, refresh from the
// datastore) resume it. When the scanner runs dry, the records the pass
// did not reach are treated: a file gone from disk is deleted (so is one
// whose place holds an item never synced, a link or a pipe), one still
// being downloaded or on a volume that is not mounted is kept. After a
// volume comes back, its records are treated likewise.
//
// A file at the name of a recorded file that is not the one recorded but
// another recorded one (the recorded file renamed away and the other moved
// onto its name), on a volume whose file ids last, is looked at again once
// its folder's listing has ended: by then the recorded file, found under
// its new name in the folder, took its record along as a move, and the
// file at the name is the other one moved there. Where the recorded file
// was not found, the other one was renamed over it: an edit of it, as the
// engine takes a file renamed over another.
//
// A missing item is only taken for a deletion when its root is the folder
// the engine recorded: the root is mounted, its folder is there and has the
// file id of the root's record. A root folder that is another folder (the
// disk not mounted under an empty mount point, a folder made anew) holds
// its records, so nothing in the cloud is deleted because a folder looks
// empty. So does a folder below the root that is another folder than its
// record names (the empty mount point of a file system not mounted), or
// that was reached under another name that does not open; such a folder's
// record keeps the file id it held. A folder made anew on the device of the
// one recorded, with nothing recorded in it missing (its items moved into
// it, or none recorded), is the folder: its record takes the new folder's
// file id at the end of the pass. One that lacks items recorded in it was
// deleted with them and made again: at the end of the pass the folder is
// deleted (its items with it) and the new one added, as the watcher would
// have handed them on.
//
// The records of a listed folder are read in one query when its first
// entry comes (ZrFsDb::getChildren) and each entry is compared with that
// map; the database's write log tells which of them a handler (or another
// thread) wrote since, and those are read again one by one. The map goes
// when the folder's listing ends.
//
// Records found in sync are stamped with the current reconciliation change
// id (and the file id on disk) in batches of kStampBatch, in one
// transaction each (ZrFsDb::stampReconciled). The pending ones are written
// before the unreconciled records are asked for (the queries by reco_chid,
// its only readers), and before anything is handed to a handler, to the
// engine or to a look-up by file id whenever one of them gives a record
// another file id (which those do read). A pass that ends before its
// stamps are written (the client killed) leaves those records at the
// change id of an earlier pass; the next pass raises the id and reaches
// them again like every other record.
//
// Logger "fs.reconcile".
//
// Thread safety: called on the scanner's serial task group on the "fs"
// pool, one call at a time, and calls the engine's handlers on that task;
// it holds no lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/zrfsreconciliator.h"
#include "fsdb/zrfsdb.h"
#include "reconcile/zrfsreconcilecontext.h"

class ZrFileStat;
class ZrFsFilePath;
class ZrFsInfo;

class ZrFsEngineReconciliator : public ZrFsReconciliator {
 public:
  // Most records of a folder held at once; the entries of a folder with
  // more are looked up one by one.
  static constexpr size_t kFolderRecordsLimit = 50'000;
  // Records in sync stamped per transaction.
  static constexpr size_t kStampBatch = 5000;
  // The prefix of the name of a refresh query; the record's id follows.
  static constexpr wchar_t kRefreshQueryPrefix[] = L"reconcile_";

  explicit ZrFsEngineReconciliator(const ZrFsReconcileContext& context);
  ~ZrFsEngineReconciliator() override;
  ZrFsEngineReconciliator(const ZrFsEngineReconciliator&) = delete;
  ZrFsEngineReconciliator& operator=(const ZrFsEngineReconciliator&) = delete;

  // ZrFsReconciliator: reconcileItem, reconcileMissingFiles and the
  // mounted disk's pass.
  void reconcileScannedEntry(const ZrFsFilePath& entry, const ZrFileStat& stat) override;
  // Asks canOpen only of an entry that is not recorded at its path as it
  // is on disk (new, moved, replaced or edited). One that does not open is
  // left alone, but a record found for it by file id counts as reached.
  void reconcileListedEntry(const ZrFsFilePath& entry, const ZrFileStat& stat,
                            const std::function<bool()>& canOpen) override;
  void endOfFolder(const ZrFsFilePath& folder) override;
  void queryUnreconciledFiles() override;
  void reconcileMountedDisk(const ZrFsFilePath& volumeRoot) override;

  // One item found by the scanner; with canOpen, one that is not in sync
  // with its record and does not open is left alone.
  void reconcileItem(const ZrFsFilePath& path, const ZrFileStat& stat, const std::function<bool()>* canOpen = nullptr);
  // Every record whose reco_chid is below the current value.
  void reconcileMissingFiles();
  // Writes the stamps not written yet.
  void flushStamps();

  // The content differences of a disk record and a stored one: when either
  // is a file, the write time, attribute and size bits of ZrFsInfo::diff;
  // for two folders the attribute bit when their attributes differ.
  static uint32_t compareFsInfo(const ZrFsInfo& disk, const ZrFsInfo& stored);

 private:
  class FsdbListener;
  class ReconcileAggregator;

  // The records of the folder being listed, by name (key order).
  struct FolderRecords {
    bool loaded = false;
    // Too many records, or they could not be read: each entry's is read.
    bool oneByOne = false;
    int32_t alias = 0;
    // The folder's munged relative path, and its key with the separator.
    std::wstring folder;
    std::wstring prefix;
    std::vector<ZrFsInfo> records;
    // Names written since the read: read again when they come.
    std::vector<std::wstring> stale;
    // The write sequence before the read, and up to which the writes since
    // were looked at.
    uint64_t readAt = 0;
    uint64_t checkedAt = 0;
  };

  // The record at path: the folder's map entry, or one read into read;
  // null when there is none. readAt is the write sequence before it was
  // read.
  ZrFsInfo* findRecord(const ZrFsFilePath& path, std::unique_ptr<ZrFsInfo>& read, uint64_t& readAt);
  void loadFolder(const ZrFsFilePath& path, std::wstring_view folder);
  // Brings the map up to the writes logged since it was last looked at;
  // false when it must be read again.
  bool catchUpFolder();

  void reconcileExisting(const ZrFsInfo& disk, ZrFsInfo& record, const ZrFsFilePath& path, uint64_t readAt = 0);
  // A folder's record that names another folder than the one on disk at
  // path: kept, and the folder noted for takeFoldersMadeAnew where it was
  // made anew on the recorded folder's device. False for a file's record,
  // or one that names no other folder.
  bool keepOtherFolder(const ZrFsInfo& record, const ZrFsInfo& disk, const ZrFsFilePath& path);
  void reconcileMoved(ZrFsInfo& record, const ZrFsFilePath& path, const ZrFsInfo& disk);
  void reconcileAdded(const ZrFsFilePath& path, const ZrFsInfo& disk);
  void reconcileMissing(const ZrFsInfo& record);
  // The record's object read again from the datastore and dispatched; the
  // record as it is afterwards (null when it is gone).
  std::unique_ptr<ZrFsInfo> refreshFromDatastore(const ZrFsInfo& record);
  // An unreconciled record: stat'ed, then reconciled as found or missing.
  void reconcileUnreached(const ZrFsInfo& record);
  // Whether the root holding path is the folder the engine recorded
  // (answered once per root and pass).
  bool isRootIntact(const ZrFsFilePath& path);
  // Whether each folder from this one up to its root is the folder its
  // record names, where it has one and is on disk, and none was reached
  // under another name (answered once per folder and pass).
  bool isFolderIntact(const ZrFsFilePath& folder);
  // Whether the file on disk is not the one the record at its path names
  // but another recorded one (moved onto the name while the engine was not
  // watching), on a volume whose file ids last.
  bool holdsOtherRecordedFile(const ZrFsFilePath& path, const ZrFsInfo& record, const ZrFsInfo& disk);
  // The entries held back by holdsOtherRecordedFile, reconciled now.
  void reconcileMovedOntoRecordedNames();
  // Drops the records of the folder listed.
  void forgetFolder();
  // An entry that does not open and has no record at its path: the record
  // found by its file id is stamped as reached.
  void keepRecordOfUnopened(const ZrFsFilePath& path, const ZrFsInfo& disk);
  // At the end of a pass: a folder made anew that holds every item
  // recorded in it (none of them missing) takes the new folder's file id;
  // one that lacks some is deleted and the new one added.
  void takeFoldersMadeAnew();
  // Marks folder and the folders above it as holding a missing record
  // that stays (m_foldersHoldingKept).
  void markHoldingKept(const ZrFsFilePath& folder);
  void runCloudMover(const ZrFsInfo& record);
  void stampLater(const ZrFsInfo& record, const ZrFsInfo& disk, uint64_t readAt);
  // Before a handler, the engine or a look-up by file id runs: writes the
  // pending stamps when one of them gives a record another file id, which
  // they could see. A stamp of reco_chid alone may wait: only the queries
  // by reco_chid read it, and they write every stamp first.
  void flushStampsSeenByHandlers();

  const ZrFsReconcileContext m_context;
  std::vector<ZrFsDb::Reconciled> m_stamps;
  // A pending stamp gives its record another file id or device.
  bool m_stampsChangeFileIds = false;
  FolderRecords m_folder;
  // Root key -> intact, for the pass under way.
  std::map<std::wstring, bool> m_rootChecks;
  // Folder key -> intact (isFolderIntact), for the pass under way.
  std::map<std::wstring, bool> m_folderChecks;
  // Folder key -> path of each folder below a root found to be another
  // folder than its record names, on that folder's device (made anew while
  // the engine was not watching), for the pass under way.
  std::map<std::wstring, ZrFsFilePath> m_foldersMadeAnew;
  // Entries of the folder listed that hold another recorded file than
  // their path's record (holdsOtherRecordedFile); held back while
  // m_deferMovedOnto.
  std::vector<ZrFsFilePath> m_movedOnto;
  bool m_deferMovedOnto = true;
  // Keys of the folders above a missing record that is not a download's,
  // for the pass under way.
  std::set<std::wstring> m_foldersHoldingMissing;
  // Keys of the folders above a missing record that stays whatever its
  // folders are (on a volume not mounted, in a root that is not the folder
  // recorded, or below a folder reached under another name), and of those
  // folders, for the pass under way.
  std::set<std::wstring> m_foldersHoldingKept;
};
