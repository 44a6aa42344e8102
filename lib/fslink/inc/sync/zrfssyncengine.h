#pragma once
// ZrFsSyncEngine: the sync engine's handlers of changes in both
// directions. Told by the watcher (through the engine's facade,
// ZrFsEngineFacade) it applies what changed on the local disk (an add, delete, move or rename, an edit, an attribute
// change) to the datastore objects through the query manager's "fs" session, keeps the engine's records in step and
// hands files whose contents must go up to the upload queue. As the query manager's remote-change handler it applies
// the datastore's changes to the disk (the handlers in zrfseventlistenerds.cpp). Logger "fs.sync"; handler lines begin
// "[fs] add",
// "[fs] delete", "[fs] move", "[fs] rename" or "[fs] edit", then the
// datastore id where one is known and the local path in double quotes.
//
// The merged-folder set holds the ids of local folders matched by name to
// an existing datastore folder whose datastore children still have to be
// brought in; a folder leaves it on its first edit event or when its
// remote update is seen. It is not persisted: records keep bit 0x20 and
// reconciliation refills the set from them.
//
// The write times of the files last handed up (ZrFsSyncedWriteTimes) let
// an edit whose record looks synced to the second still go up when the file
// was rewritten within that second. A release reads them, and the times of
// the files releases put in place (kept apart: the edit check never reads
// them), to tell such a rewrite from the recorded file before it replaces
// it.
//
// Thread safety: every handler runs on the engine's one-thread "fs" pool,
// which serialises both directions; the engine holds no lock of its own and
// its merged-folder set is only touched there. The synced write times,
// also used from the download side, lock themselves.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>

#include "dsid/zrdsid.h"
#include "engine/zrfswatcherlistener.h"
#include "query/zrfsremotechangehandler.h"
#include "sync/zrfsconflictnames.h"
#include "sync/zrfsfileremover.h"
#include "sync/zrfssynccontext.h"
#include "sync/zrfssyncedwritetimes.h"

class ZrDatastoreObject;
class ZrFileGroup;
class ZrFileInfo;
class ZrFolder;
class ZrFsFilePath;
class ZrFsInfo;

class ZrFsSyncEngine : public ZrFsRemoteChangeHandler {
 public:
  // Seconds the modification times of a local file and a version may
  // differ while the two are taken for the same file.
  static constexpr int64_t kSameTimeSlack = 2;
  // The stat fields of a record (path, file id, times, attributes, size).
  static constexpr uint32_t kStatFields = 0xBB;
  // The content fields compareFsInfo looks at (write time, attributes,
  // size) and the attribute field alone.
  static constexpr uint32_t kContentFields = 0xB0;
  static constexpr uint32_t kAttributeField = 0x20;
  // The attribute bits that reach the datastore.
  static constexpr uint32_t kSyncedAttributes = 0x6887;
  // Folders not made here whose last update is kept, and the folders above
  // an item's new parent looked at for one synced here.
  static constexpr size_t kFolderUpdatesKept = 4096;
  static constexpr int kParentSteps = 64;
  // Rounds of the retry (two seconds apart) an item waits for a new parent
  // folder this computer has not received yet, and the time they take.
  // Both must have passed: an update handed on more often (edits coming
  // one after another, a children query, a replay) waits as long.
  static constexpr int kUnknownParentWaits = 15;
  static constexpr std::chrono::seconds kUnknownParentWaitTime{30};
  // Rounds of the retry an update waits for the watcher's news of an item
  // gone from its recorded place before the item is taken for gone, and the
  // time they take; both must have passed.
  static constexpr int kGoneItemWaits = 15;
  static constexpr std::chrono::seconds kGoneItemWaitTime{30};
  // Reads of a stub's record before its newer key is saved over it, when
  // another thread writes the record between a read and the save.
  static constexpr int kStubSaveAttempts = 3;

  // Another file than the recorded one lies at the path: renamed over it,
  // swapped with it by name, or written anew after it was removed (the file
  // system hands its file id straight to the new one, born later). Written
  // in the same second with the same size, it has the recorded write time,
  // size and attributes, which then prove nothing; an edit of it goes up
  // unless it holds the recorded version. A record that names no file on
  // disk (none read, a stub, a folder not made) or one of another device is
  // not compared, nor the birth time of a record without its nanoseconds.
  static bool isOtherFileThanRecorded(const ZrFsInfo& stat, const ZrFsInfo& record);

  explicit ZrFsSyncEngine(const ZrFsSyncContext& context);
  ~ZrFsSyncEngine() override;
  ZrFsSyncEngine(const ZrFsSyncEngine&) = delete;
  ZrFsSyncEngine& operator=(const ZrFsSyncEngine&) = delete;

  // ---- Local changes (the watcher's add, delete, move, edit, attributes) ----
  void handleAdd(const ZrFsFilePath& path, const ZrFsInfo& stat, const ZrFsInfo* stored);
  void handleDelete(const ZrFsFilePath& path, const ZrFsInfo* stored);
  void handleMove(const ZrFsFilePath& from, const ZrFsFilePath& to, const ZrFsInfo& stat, const ZrFsInfo* stored);
  void handleEdit(const ZrFsFilePath& path, const ZrFsInfo& stat, const ZrFsInfo* stored);
  // Attribute changes take effect through handleEdit.
  void handleAttributes(const ZrFsFilePath& path, const ZrFsInfo& stat, const ZrFsAttributeSet& attributes,
                        const ZrFsInfo* stored);

  // ---- Remote changes (zrfseventlistenerds.cpp) ----
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object) override;
  void handleRemove(std::unique_ptr<ZrDatastoreObject> object) override;
  // The retry manager's replay of an update.
  void handleDsUpdate(std::unique_ptr<ZrDatastoreObject> object);
  // The local item of the record goes to the recycle bin (retried when it
  // cannot), its record removed.
  void removeLocalItem(const ZrFsInfo& record);
  // Whether newKey is a newer version than oldKey.
  static bool isNewerKey(const std::wstring& newKey, const std::wstring& oldKey);

  // The write times of the files last handed up, and of the files releases
  // put in place since; the download side reads both and adds to the
  // second from its own threads (they lock themselves).
  ZrFsSyncedWriteTimes& syncedWriteTimes() { return m_syncedWriteTimes; }
  ZrFsSyncedWriteTimes& releasedWriteTimes() { return m_releasedWriteTimes; }

  // ---- The merged-folder set ----
  void addMergedFolder(const ZrDsId& id) { m_mergedFolders.insert(id); }
  void forgetMergedFolder(const ZrDsId& id) { m_mergedFolders.erase(id); }
  bool isMergedFolder(const ZrDsId& id) const { return m_mergedFolders.count(id) != 0; }

  ZrFsConflictNames& conflictNames() { return m_conflictNames; }
  ZrFsFileRemover& fileRemover() { return m_remover; }

 private:
  // ---- Local ----
  // The removal of the deleted item (handleDelete's, and that of the items
  // the engine's own handling of a change finds gone).
  void deleteItem(const ZrFsFilePath& path, const ZrFsInfo* stored);
  // deleteItem's removal once the item is taken for deleted: its object
  // goes to the deleted items and its records go.
  void removeDeletedItem(const ZrFsFilePath& path, const ZrFsInfo& stored);
  // A folder made at the name of a file still coming down that its
  // release put in place (its record still the stub), or whose object is
  // gone: the file's download is cancelled and the file taken for deleted,
  // as one the folder replaced.
  void replaceStubByFolder(const ZrFsFilePath& path, const ZrFsInfo& stub);
  // Whether path is recorded no more, or as another item than record.
  bool isStaleRecord(const ZrFsFilePath& path, const ZrFsInfo& record);
  // Whether a file stands at path that a release of the record's item is
  // putting in place now; then the file is looked at again once it is.
  bool isNameTakenByVersionBeingPlaced(const ZrFsFilePath& path, const ZrFsInfo& record);
  // Whether the item record names is still at from, so that an item moved
  // from there (another file id) is not the recorded one.
  bool isRecordedItemStillAt(const ZrFsFilePath& from, const ZrFsInfo& record, const ZrFsInfo& moved);
  // The record of another file than record's that the file at path (stat)
  // is, by its file id and birth time, which has left its recorded place
  // (nothing stands there): renamed over record's file, its move reached
  // the engine as an add or edit of path. Null when there is none, or
  // nothing proves it.
  std::unique_ptr<ZrFsInfo> recordRenamedOver(const ZrFsFilePath& path, const ZrFsInfo& stat, const ZrFsInfo& record);
  // Whether what stands at to (atTo) is another recorded item, the one
  // recorded there, not the item record names moved from from, and
  // nothing is left at from: the move is an old one.
  bool isOtherRecordedItemAt(const ZrFsFilePath& from, const ZrFsFilePath& to, const ZrFsInfo& record,
                             const ZrFsInfo& atTo);
  void handleAddNameConflict(const ZrFsFilePath& path, const ZrFsInfo& stat, ZrDatastoreObject& object);
  // An added file the engine knows by its file id under another name that
  // is gone from disk was moved there: handled as that move; false when the
  // add is something else.
  bool handleAddOfMovedFile(const ZrFsFilePath& path, const ZrFsInfo& stat);
  // An item with no record and not moved from a recorded place: adopted by
  // the object of its name in the parent folder, or added as new.
  void addUnrecorded(const ZrFsFilePath& path, const ZrFsInfo& stat);
  void addNew(const ZrFsFilePath& path, const ZrFsInfo& stat, const ZrDsId& parentId);
  // The items recorded below the new folder at path that stand in it on
  // disk as recorded go into it in the datastore too: their records
  // outlived the folder record they were made under.
  void takeInItemsRecordedBelow(const ZrFsFilePath& path, const ZrDsId& folder);
  // The record of folder, adding it and the folders above it that have no
  // record first (at most kParentSteps) when they are folders on disk
  // below a recorded one: their adds may have been dropped, the folder
  // renamed before its add was looked at. Null when that cannot be done.
  std::unique_ptr<ZrFsInfo> recordUnrecordedFolders(const ZrFsFilePath& folder);
  // Applies an attribute change to the object; saved tells that it was
  // saved.
  void handleAttributeChange(const ZrFsInfo& stat, const ZrFsInfo& stored, bool& saved);
  void enqueueUpload(const ZrFsInfo& record, const ZrFsFilePath& path);
  // Whether the file at path, which stat (as handed on) shows changed from
  // record, is as its record saved since names it: then now holds its
  // status and record that record. A record of a release under way is not
  // taken.
  bool statusAsRecordedNow(const ZrFsFilePath& path, const ZrFsInfo& stat, ZrFsInfo& record, ZrFsInfo& now);
  // Whether the record names a version another computer made (one put in
  // place here); false when that cannot be told.
  bool namesVersionMadeElsewhere(const ZrFsInfo& record);
  // Whether the file at path holds the contents of the record's version
  // (by its hash); false when that cannot be told.
  bool holdsRecordedVersion(const ZrFsFilePath& path, const ZrFsInfo& record);
  std::unique_ptr<ZrDatastoreObject> loadObject(const ZrDsId& id, int32_t& status);

  // ---- Remote ----
  // handleUpdate's work, for one handling of the object's update.
  void applyUpdate(ZrDatastoreObject& object);
  // One update's wait: the handlings that waited (each counted once), when
  // the first did, and the last handling that waited.
  struct Wait {
    int rounds = 0;
    std::chrono::steady_clock::time_point since;
    uint64_t handling = 0;
  };
  // Counts the running handling in the wait of key (once) and tells whether
  // the wait has now lasted more than rounds handlings and at least time by
  // the project's clock; an ended wait is forgotten.
  bool endsWait(std::map<std::wstring, Wait>& waits, const std::wstring& key, int rounds, std::chrono::seconds time);
  // Forgets the waits of key that no handling since handling renewed: the
  // update went on, or was dropped.
  void forgetWaitsNotRenewed(const std::wstring& key, uint64_t handling);
  // Whether the recorded item's update waits for its parent folder: a
  // folder this computer has not made yet, whose own update waits to be
  // replayed (it could not be made: the record of its parent names a place
  // the parent has left, its change not handed on yet), or whose update
  // has not come yet (parentUpdateToCome). The item's update is replayed
  // after the parent's; taken for an item that left the synced folders, it
  // would go to the cache (a folder's files never uploaded or edited since
  // their version to the trash), or an edit of it made here go up as a new
  // file, the version saved for it never reaching the service.
  bool waitsForParentFolder(const ZrDatastoreObject& object, const ZrDsId& parentId);
  // Whether the update of the parent folder, which has no record here, is
  // still to come: the folder was saved into the local volume after the
  // object (updates come in that order: a folder made, an item moved into
  // it and the folder renamed, say), no update of it at that change has
  // been handled, and a folder above it is synced here; or the folder is
  // not in the local volume yet (for kUnknownParentWaits rounds and
  // kUnknownParentWaitTime).
  bool parentUpdateToCome(const ZrDatastoreObject& object, const ZrDsId& parentId);
  // What became of a recorded item whose news the watcher has not handed
  // on: gone from its place (kGone), or, a folder, replaced there by another
  // folder (kReplaced).
  enum class Unheard { kGone, kReplaced };
  // Whether the update of the object waiting has waited kGoneItemWaits
  // rounds and kGoneItemWaitTime for the watcher's news of the item record
  // names: it is still gone (the folder it was in on disk) or replaced (by a
  // folder), what is on disk is on the device recorded (no empty mount
  // point), and the watcher holds no change of the place. Such a record is one the
  // start-up pass kept on purpose (its root or folder made anew), or one
  // whose change was lost: no news of it will ever come.
  bool hasWaitedForNewsOf(const ZrDsId& waiting, const ZrFsInfo& record, Unheard unheard);
  // Moves the item at from to to on disk as the engine's own change:
  // announced to the watcher first, the announcement withdrawn when the
  // move fails; once it is done, the changes the watcher holds of the item
  // and below it follow it at once (the records follow it next, before the
  // engine takes the next change). moveFsPath's status.
  int moveOwnItem(const ZrFsFilePath& from, const ZrFsFilePath& to);
  // Whether the watcher still holds a change of the item at path or of
  // anything below it.
  bool isChangeOfPlaceQueued(const ZrFsFilePath& path);
  // Whether the update of the file record names, gone from its place,
  // waits (a retry) for a change of that place still queued in the
  // watcher: the user's own move or delete of the file, which needs the
  // record to reach the datastore. The wait ends after kGoneItemWaits
  // rounds and kGoneItemWaitTime.
  bool waitsForQueuedChangeOf(const ZrFsInfo& record);
  // Whether the record's update waits (a retry) while the watcher still
  // holds changes of its place (queued), within kGoneItemWaits rounds and
  // kGoneItemWaitTime counted in waits; what names them in the log.
  bool waitsForWatcher(std::map<std::wstring, Wait>& waits, const ZrFsInfo& record, bool queued, const wchar_t* what);
  // The record of folder, gone from disk, or of the folder above it
  // nearest the root that is gone too (the place its items are made in
  // again); null when none is recorded.
  std::unique_ptr<ZrFsInfo> topmostGoneFolder(const ZrFsInfo& folder);
  // The records of the folder gone for good and of what was in it go, and
  // the folder's update is handled as for a folder not made here: made at
  // its place, its items brought down into it. A monitored root is left.
  // False when nothing was done.
  bool remakeGoneFolder(const ZrFsInfo& record);
  // A folder's move that failed: when the folder record names is gone from
  // its place, or (still there) the parent it moves into is, and that has
  // waited long enough for news of it, what is gone is made again. False
  // when the move is to be tried again.
  bool movesFromOrIntoGoneFolder(const ZrDsId& id, const ZrFsInfo& record, const ZrFsInfo& parent);
  void handleUpdateFile(ZrFileGroup& group, const ZrDsId& parentId);
  void handleUpdateFileWithoutParent(ZrFileGroup& group, const ZrDsId& parentId);
  void handleUpdateNewFile(ZrFileGroup& group, const ZrDsId& parentId, const ZrFsFilePath& target);
  // Removes group, new here, when it is a conflict copy the service cut off
  // a file in the same folder and that file, here at the winning version and
  // unchanged since, holds the copy's bytes (its size and content hash): two
  // computers made the same edit at once. True when it was removed; a copy
  // whose bytes differ, or that cannot be compared here, is kept.
  bool removeIdenticalConflictCopy(ZrFileGroup& group, const ZrDsId& parentId);
  // Saves a stub of the version at target and schedules its download (or
  // its release from the file cache) into it; the stub goes again when the
  // download is not taken.
  void scheduleIntoStub(ZrFileGroup& group, const std::wstring& key, const ZrFsFilePath& target);
  // Whether the file at target, as read into onDisk, can stand for the
  // group's last version: same size, times within the slack and the
  // version's contents.
  bool isCopyOfHead(ZrFileGroup& group, const ZrFsFilePath& target, const ZrFsInfo& onDisk);
  void handleUpdateExistingFile(ZrFileGroup& group, ZrFsInfo& record, const ZrFsFilePath& target);
  // The stored record of id, when it is the stub of another version than
  // key whose file is not in place yet, takes key: saved only as it was read
  // (a release ending meanwhile saves the record of its file, which stays),
  // read again after a record changed meanwhile, kStubSaveAttempts times at
  // most.
  void moveStubOnToKey(const ZrDsId& id, const std::wstring& key);
  // The stub of a release that put its version's file in place and
  // stopped before it saved the record becomes the record of that file,
  // at the stub's version, so that a later version replaces the file as it
  // would any other (a file of another size than the version is an edit,
  // recorded as the version so that it goes up). False (nothing done) when
  // no file is there: the stub waits for it, or for its delete.
  bool adoptPlacedVersion(ZrFileGroup& group, ZrFsInfo& record);
  // A file that holds a version its group no longer has, newer than some
  // the group keeps, or a version of this computer whose upload the
  // service refused for good (its mark of a local copy then goes, so that
  // nothing waits for or reads those bytes), is moved aside to a free name
  // and added as a new file; the group's head is then brought into its
  // place. False (nothing done) when the file's version is still the
  // group's and not refused, or was let go as an old one, or the file
  // already holds the head.
  bool keepDroppedLocalVersion(ZrFileGroup& group, const ZrFsInfo& record, const ZrFsFilePath& target);
  // Saves group with version (one of its own) no longer marked as having
  // a local copy: neither a download nor the upload syncer waits for it.
  void forgetLocalCopy(ZrFileGroup& group, ZrFileInfo& version);
  void handleUpdateMovedFile(ZrFileGroup& group, const ZrFsFilePath& target, ZrFsInfo& record);
  void handleUpdateConflictAddedIdenticalFile(ZrFileGroup& group, ZrFsInfo& record);
  void handleUpdateConflictRenamedFile(const ZrFsFilePath& target, ZrFileGroup& group, const ZrDsId& parentId,
                                       ZrFsInfo& record);
  void handleUpdateConflictMovedFile(const ZrFsFilePath& target, ZrFileGroup& group, const ZrDsId& parentId,
                                     ZrFsInfo& record);
  // The clash of two files at target, the local record's object sorting
  // after the incoming group: the local item takes a conflict name on disk
  // (moved, kRenamed), or nothing more is to be done (kDone), or it could
  // not be renamed (kNotRenamed: the incoming file is renamed instead).
  enum class LocalRename { kRenamed, kDone, kNotRenamed };
  LocalRename renameLocalItemAside(const ZrFsFilePath& target, ZrFileGroup& group, const ZrDsId& parentId,
                                   const ZrFsInfo& record, ZrFsFilePath& moved, std::wstring& newName);
  // The incoming group takes a conflict name in the datastore.
  void renameIncomingFile(const ZrFsFilePath& target, ZrFileGroup& group, const ZrDsId& parentId,
                          const ZrFsInfo& record);
  void handleUpdateGraveyardFile(ZrFileGroup& group);
  // What keepLocalEdit does when the cache cannot take the copy of a
  // version that never went up for now (busy, or no canonical path):
  // splits the file off all the same (kGoOn), or leaves file and record as
  // they are and has the record's update tried again (kRetryUpdate).
  enum class RefusedCopy { kGoOn, kRetryUpdate };
  // What keepLocalEdit made of the file: it holds what its record says and
  // may leave (kNone), it was added again as a new file (kKept), or file and
  // record stay as they are while the update waits for its retry
  // (kWaiting, see RefusedCopy).
  enum class LocalEdit { kNone, kKept, kWaiting };
  // A file whose group leaves the synced folders, or is removed, while its
  // local edit has not gone up stays where it is and is added again as a
  // new file.
  LocalEdit keepLocalEdit(const std::wstring& prefix, const ZrFsInfo& record, const wchar_t* what,
                          RefusedCopy onRefusedCopy = RefusedCopy::kGoOn);
  // Whether the record's file (not a stub) holds contents the datastore
  // never saw: an edit still waiting for its upload, or one the watcher has
  // not handed on yet. onDisk takes the file's stat.
  bool holdsLocalEdit(const ZrFsInfo& record, ZrFsInfo& onDisk);
  // Whether the record's file (not a stub) is of a group still standing in
  // one of the removed folders (by their ids, removing): another computer
  // removed the folder and not the group, which no computer shows any more.
  // Only when the record names a version made here whose bytes never went
  // up, unless sentToo (the folder was joined into another, whose computer
  // took along only the groups it had heard of). onDisk takes the file's
  // stat.
  bool holdsFileLeftIn(const std::unordered_set<std::wstring>& removing, const ZrFsInfo& record, bool sentToo,
                       ZrFsInfo& onDisk);
  // Whether another folder of the removed folder's name stands in its
  // parent and has the id that sorts first: the folder was joined into it
  // elsewhere, as this engine joins two folders that come to one name.
  bool isJoinedIntoFolderOfItsName(const ZrFsInfo& folder);
  // Whether the file onDisk at a stub's place, put there by a release that
  // stopped before saving the record, still holds the stub's version (its
  // size, and its contents by the version's hash); true short of the
  // version.
  bool holdsStubsVersion(const ZrFsInfo& stub, const ZrFsInfo& onDisk);
  // Adds to unrecorded what is on disk below folder (whose records are
  // children) with no record of its own, folders before what they hold.
  void listUnrecordedItems(const ZrFsFilePath& folder, const std::vector<ZrFsInfo>& children,
                           std::vector<ZrFsInfo>& unrecorded);
  // Of the files recorded below a folder about to go to the recycle bin
  // (below, as keepLocalEditsIn walked it), those whose groups were moved
  // out of it elsewhere send the versions made here that never went up
  // from copies in the cache (cacheUnsentVersion). False when the cache
  // refused one with a status worth another try.
  bool cacheUnsentVersionsMovedOut(const std::wstring& prefix, const ZrFsInfo& folder,
                                   const std::vector<ZrFsInfo>& below);
  // How the items below a folder that holds no local edit leave with it:
  // removed as removeLocalItem removes them (the folder removed for good
  // elsewhere), or through the cloud mover (the folder moved where this
  // computer syncs nothing, or sent to the graveyard).
  enum class Leaving { kToRecycleBin, kThroughCloudMover };
  // A folder removed or leaving the synced folders elsewhere, still on
  // disk, whose files below hold contents that never went up
  // (holdsLocalEdit, or added here and not saved yet; removed, a file of a
  // group left in it, holdsFileLeftIn): those files stay,
  // the folders on their way are taken in as new folders, the edited files
  // go up as new files, and every other item below the folder leaves as
  // `leaving` says. False (nothing done) when no such file is below it.
  // Through the cloud mover, a version of an edited file that never went up
  // and that the cache takes no copy of for now keeps everything as it is
  // and has the folder's update tried again (true); to the recycle bin, so
  // does one of a file whose group was moved out of the folder elsewhere
  // (cacheUnsentVersionsMovedOut), the folder's removal tried again.
  bool keepLocalEditsIn(const ZrFsInfo& folder, Leaving leaving = Leaving::kToRecycleBin);
  // An item below a folder leaving through the cloud mover, holding no
  // local edit: a file goes into the cache as a file sent to the graveyard
  // does, a folder through the mover with what it holds.
  void leaveThroughCloudMover(const ZrFsInfo& item);
  // A folder about to leave through the cloud mover, in place on disk and no
  // move of it under way: keepLocalEditsIn through the mover. True when it
  // kept edits (the mover is not to take the folder).
  bool keepsLocalEditsFromMover(const ZrFsInfo& record);
  // Removes the record, and those below it when it is a folder's (nested
  // roots' records kept).
  void removeRecordWithDescendants(const ZrFsInfo& record);
  // The kept file's bytes go into the cache for the group's version its
  // record names when that version has none on the service yet. False when
  // the cache refused the copy with a status worth another try.
  bool cacheUnsentVersion(const std::wstring& prefix, const ZrFsInfo& record);
  void handleUpdateFolder(ZrFolder& folder, const ZrDsId& parentId);
  // An item the engine never syncs (a link) holds the folder's place at
  // target: the folder takes a conflict name in the datastore and is made
  // there.
  void makeFolderBesideUnsyncedItem(ZrFolder& folder, const ZrDsId& parentId, const ZrFsFilePath& target);
  // A folder whose parent this computer does not sync: its local folder,
  // when it has one, goes to the cache.
  void handleUpdateFolderWithoutParent(ZrFolder& folder, const ZrDsId& parentId);
  // The record's folder, still on disk, leaves the synced tree through the
  // cloud mover, unless it is a monitored root (or, with sharedStays, a
  // shared folder mapped under the temporary mapped folders), and without
  // the files below it whose contents never went up (keepLocalEditsIn).
  // One gone from its recorded place waits (a retry) for the watcher's news
  // of it.
  void moveFolderOutToCache(const ZrFolder& folder, const ZrDsId& parentId, const ZrFsInfo& record, bool sharedStays);
  // Whether the move of the record's folder out of the synced tree waits
  // (a retry) for changes below it still queued in the watcher: a file the
  // user just made there, its add not handed on yet, has no record, and
  // the move would take it to the trash, never to go up. Taken in first,
  // it goes up: it leaves with the folder once saved, and stays until then.
  // The wait ends after kGoneItemWaits rounds and kGoneItemWaitTime.
  bool waitsForChangesBelow(const ZrFsInfo& record);
  // Two datastore folders at one local path: the one whose id sorts first
  // takes the other's children, the other is removed.
  void handleUpdateConflictFolder(ZrFolder& folder, ZrFsInfo& record);
  // Moves the items of the folder at from into the folder into, each
  // whose name is taken there under a conflict name, and removes from once
  // it is empty. A stub's record moves alone; an item without a record
  // moves on disk only, for the watcher to report; the record of an item
  // gone from its place stays for the news of where it went. False when
  // from was not removed (an item that could not move, one put in it
  // meanwhile).
  bool moveFolderEntriesInto(const ZrFsInfo& from, const ZrFsInfo& into);
  // The folder at from, still on disk after its join stopped part way, is
  // taken in as a folder of this computer (its old record, taken over by
  // the join or naming the object it removed, replaced), and the recorded
  // items still in it are reparented to it. Nothing is deleted.
  void takeInLeftFolder(const ZrFsInfo& from);
  // The place in the folder into for the item at old (of object id, or
  // none): its name, else a free conflict name (newName). False when no
  // name is free.
  bool joinedPlace(const ZrFsFilePath& old, const ZrFsInfo& into, const ZrDsId& id, ZrFsFilePath& moved,
                   std::wstring& newName);
  // The object's "w_at" onto the item at path (announced to the watcher),
  // the record updated and saved.
  void applyDatastoreAttributes(const ZrDatastoreObject& object, ZrFsInfo& record, const ZrFsFilePath& path);
  // The parent folder's local path and the target below it, checked; false
  // (logged) when the name or the place is refused. A place refused only
  // because a file stands where a folder is recorded is asked to be tried
  // again, as the records may not have caught up with the disk yet.
  bool safeTarget(const ZrDsId& id, const ZrFsFilePath& parentPath, const std::wstring& name, ZrFsFilePath& target);
  void markForRefresh(ZrFsInfo& record);

  const ZrFsSyncContext m_context;
  ZrFsConflictNames m_conflictNames;
  ZrFsFileRemover m_remover;
  std::set<ZrDsId> m_mergedFolders;
  // The client change id of the last update handled of each folder that
  // had no record here when it came (forgotten, all at once, past
  // kFolderUpdatesKept).
  std::map<std::wstring, int64_t> m_unmadeFolderUpdates;
  // While a folder that left elsewhere is taken in anew for what it holds
  // of this computer's: the ids of the items below it sent off to leave
  // with it, which the new folders do not take in.
  std::set<std::wstring> m_leavingWithKeptFolder;
  // The handlings of updates so far; the running one's number.
  uint64_t m_handling = 0;
  // Each item's update waiting for a parent folder not received yet
  // (forgotten once a handling of it does not wait, or, all at once, past
  // kFolderUpdatesKept).
  std::map<std::wstring, Wait> m_unknownParentWaits;
  // Each item's update waiting for the watcher's news of an item gone from
  // its place (forgotten likewise).
  std::map<std::wstring, Wait> m_goneItemWaits;
  // Each folder's move out waiting for the watcher's changes below it
  // (forgotten likewise).
  std::map<std::wstring, Wait> m_changesBelowWaits;
  // Each file's update waiting for the watcher's change of the place it
  // left (forgotten likewise).
  std::map<std::wstring, Wait> m_queuedChangeWaits;
  ZrFsSyncedWriteTimes m_syncedWriteTimes;
  // Only releases read these. Fed to the edit check, a release's time
  // would stand in for the upload's: the release that keeps a user's edit
  // names no file there and forgets its time, and a rewrite within the
  // second of the last upload would then look synced and be dropped. An
  // upload handed on forgets the file's, which is older then.
  ZrFsSyncedWriteTimes m_releasedWriteTimes;
};
