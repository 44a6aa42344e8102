#pragma once
// ZrFsDownloadListener::ZrFileReleaser: carries out one release of a
// download whose references are all in hand (a complete dependency set):
// it checks that the download is still wanted (the engine's record exists,
// the version is not older than the record's, no local version waits for
// upload), moves the file out of the file cache either straight to its
// destination (nothing there yet) or, over an existing file that still
// matches the record, into the temporary folder of the download and then
// into place with one swap that keeps the old file as a backup; then it
// sets the file's attributes and time, saves the record, marks the version
// local and tells the download listener how the download ended.
//
// A local file that differs from the record is never overwritten: the
// download is dropped (the engine uploads the local edit, and the service
// keeps both as a conflict), also when the edit keeps the recorded size and
// second (told by the file's exact time, where the engine kept it or the
// release saw it first), and when the edit lands between the check and the
// swap (the swap is undone; an edit that can be put neither back
// nor beside the file stays in the temporary folder, which is then kept).
// A write that reaches the file once it is in place is never taken for the
// downloaded version: its time is left alone and the record keeps the
// version as released, so the engine uploads the edit. A destination that
// cannot be replaced now (busy) stays in the temporary folder and is
// retried by the sync retry manager about every two seconds, with the user
// told every tenth try; once the file it waits for is gone from its place,
// the download ends and the item's update is retried. A name taken by what
// is never synced (a link) gets the version at a free name, and the record
// moves with it. A release cut short after the file reached the temporary
// folder or its destination resumes from there (the record's "at final
// destination" flag, the file in the temporary folder), once the file is
// there: one gone from its destination waits for its move or delete
// through retries, and a stub's still gone seconds later is put in place
// anew. One stopped right after its swap (the version in place, the old
// file still in the temporary folder) is finished as swapped when the
// file in place holds the version's contents and the file left is the
// recorded one. One that fails once the file is in place (its attributes, its time
// or its record cannot be set) fails, and the item's update is retried.
//
// Every change made on disk is announced to the event filter of its volume
// first and withdrawn when it fails; the data changes of a release are
// withdrawn once its record is saved (or the swap is undone for an edit),
// so that none is left to hide the user's next edit. Nothing throws: every
// step returns a status (Status) and logs its failures on "fs.download".
//
// A releaser lives for one processFileDownload on the thread that started
// it, except when a replacement waits: the retry manager then keeps a copy,
// which takes the group, the attributes and the record over.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "db/zrdatabasestatus.h"
#include "download/zrfsdownloadlistener.h"
#include "dsid/zrdsid.h"
#include "fspath/zrfsfilepath.h"
#include "watch/zrfsexpectedevents.h"

class ZrFileGroup;
class ZrFileStat;
class ZrFsCommonFile;
class ZrFsInfo;

class ZrFsDownloadListener::ZrFileReleaser {
 public:
  // The status of a release step.
  static constexpr int kInPlace = 0;
  static constexpr int kFailed = 1;
  static constexpr int kTryLater = 2;
  static constexpr int kReplaceRetryScheduled = 3;
  static constexpr int kDropped = 4;
  static constexpr int kDriveUnmounted = 5;

  // The code of a destination another program holds locked (besides the
  // sharing violation, 32).
  static constexpr int kErrorLockViolation = 33;
  // The suffix of the old file's backup beside the new one.
  static constexpr wchar_t kBackupSuffix[] = L".rpflebkup";
  // The user is told about a busy destination every this many tries, and a
  // failed try is an error line every this many.
  static constexpr uint32_t kMessageEveryTries = 10;
  static constexpr uint32_t kErrorLineEveryTries = 100;
  // Saves onto the record as it stands are read and tried again this many
  // times while other threads keep writing it.
  static constexpr int kRecordSaveAttempts = 3;

  // A release of the set's primary version of the group (taken over) to
  // destination (may be empty: the record's path is used).
  ZrFileReleaser(ZrFsDownloadListener& listener, DependencySetPtr set, std::unique_ptr<ZrFileGroup> group,
                 const ZrFsFilePath& destination);
  // Shares the set; takes the group, the attributes and the record over
  // from other, which is left without them.
  ZrFileReleaser(ZrFileReleaser& other);
  virtual ~ZrFileReleaser();
  ZrFileReleaser& operator=(const ZrFileReleaser&) = delete;

  // The whole release; returns its final status.
  int processFileDownload();
  // Marks the record "at final destination" and saves it; a record of the
  // file swapped over takes the file id of the one now in its place, a
  // stub the version put in place. Written onto the record as it stands
  // (what other threads saved since it was read stays), never over one
  // gone; one moved meanwhile names the file where it is, and the item's
  // update is retried.
  void setAtFinalDest();

  // ---- The steps ----
  int releaseFromCacheReplaceIfNeeded();
  int releaseFromCache(const ZrFsFilePath& target);
  int generateCanonicalPathFromParentPath();
  int releaseFromCacheToAvailableName();
  int findAvailableDestination(ZrFsFilePath& out);
  int replaceAttributes();
  // A record marked "at final destination" whose file has left its place
  // with no move or delete taken in yet: kTryLater, so that the event on
  // its way moves or removes the record meanwhile. Resumed there, the
  // release would mark the version local before it found nothing to set
  // the attributes of, and the echo of that save would ask for the same
  // download again at once, over and over. A stub's file still gone a
  // retry later, kPlacedFileGoneWait after it was first seen gone, went
  // for good: the stub is put in place anew with this version (its mark
  // cleared on the stub as it stands; one removed meanwhile is not made
  // again, and the release is dropped). kInPlace to go on (also when the
  // record has no such mark), kDriveUnmounted for a volume gone.
  int checkPlacedFileIsThere();
  bool isOlderThanFsdb();
  bool isUploadNeeded();
  void loadFileAttributes();
  // The group's attributes as stored now, taken over those of the copy the
  // release was handed (kept when the group cannot be read).
  void takeStoredAttributes();

  // ---- Replacing an existing file ----
  int releaseFromCacheReplaceOriginal();
  int continueFromTempDir();
  int replaceAndRemoveOriginal(const ZrFsFilePath& source, uint32_t tryNumber);
  int scheduleRetryReplaceOriginal(const ZrFsFilePath& source, uint32_t tryNumber);
  // The retry manager's replay of a waiting replacement.
  void retryReplaceOriginal(const ZrFsFilePath& source, uint32_t tryNumber);
  // A newer replacement supersedes this one: its file and folder go.
  void retryReplaceOriginalCancel(const ZrFsFilePath& source);
  void hideLockedFileMessage();

  const ZrDsId& getDsId() const { return m_id; }
  const std::wstring& getVersionKey() const { return m_key; }
  const ZrFsFilePath& getDestination() const { return m_destination; }
  // The engine's record, once processFileDownload loaded it (else null).
  ZrFsInfo* getRecord() const { return m_record.get(); }

 private:
  // The end of a download: tells the listener.
  void endDownload(bool failed);
  // Retries the item's update in the retry manager's next round, marking
  // the record as the database holds it now (when there is one).
  void retryUpdateOfCurrentRecord();
  // A release that failed once its version was marked local: kFailed, and
  // the item's update retried. The mark, made already, saves nothing the
  // next time, so no update of the group asks for the download again.
  int failAfterMarkAndRetry();
  // Clears the update retry flag of the record as the database holds it
  // now (when there is one; nothing else of it is written), and of the
  // copy held here.
  void clearRetryFlagsOfCurrentRecord();
  // The stub of a file gone for good went (the item removed) before this
  // version was put in its place anew: kDropped, nothing placed.
  int dropForRecordGoneBeforePlacing() const;
  // The end of a waiting replacement whose destination is gone: the
  // download ends as failed and the item's update is retried.
  void endReplaceOfUnreachableDestination();
  // The marks of the stored record (its reco flags, stored) that the
  // record of the file put in place keeps: those of work this release does
  // not do.
  uint32_t marksKeptOverRelease(uint32_t stored) const;
  // The record was moved to movedTo by another thread while the version
  // was put in place, and saved back where the file is: the item's update
  // is retried (its mark is saved by the caller).
  void retryUpdateOfMovedRecord(const ZrFsFilePath& movedTo);
  // Saves fresh, the record of the file put in place, over the record as
  // it stands, with marksKeptOverRelease (and an update retry for a record
  // moved meanwhile), read and written in one step; fresh ends as saved. DBS_NOT_FOUND for a record gone (none is
  // made), DBS_FAILURE when it kept changing for kRecordSaveAttempts tries.
  ZrDatabaseStatus saveRecordOfPlacedFile(ZrFsInfo& fresh);
  // Whether the file on disk (onDisk, read from stat) differs from the
  // record in more than its attributes. The record keeps whole seconds; the
  // recorded file's exact time, once known (m_recordedWriteNanos), must
  // match too. The first look that finds the recorded file without one
  // takes the file's own.
  bool differsFromRecord(const ZrFsInfo& onDisk, const ZrFileStat& stat);
  // The engine's exact time of the file of the record, when it remembers
  // one within the record's second (else the time is of another state of
  // the file).
  std::optional<int64_t> syncedWriteTimeOfRecord() const;
  int replaceFile(const std::wstring& destination, const std::wstring& source, const std::wstring& backup);
  // Whether the file a record marks as put in place (a release stopped
  // before it saved the record) is certainly not this version: another
  // size, or other contents by the version's hash.
  bool placedFileIsOtherVersion() const;
  // Whether the file in place holds this version's contents (by its
  // hash) while the record still names another file: a swap done before
  // the client stopped, when the version's temporary folder is there.
  bool placedFileHoldsVersion();
  // A release resumed from the temporary folder whose swap was done before
  // the client stopped (the version in place, the old file at temporary,
  // at its backup name or already removed, the record still naming the old
  // version): true when it took the replacement over, with status kInPlace
  // (the old file was the recorded one, and goes as the backup) or
  // kDropped (an edit that reached the old file during the swap, put back
  // in place). False when the swap is not shown done: the replacement goes
  // on as for any file in place.
  bool finishSwapDoneBeforeStop(const ZrFsFilePath& temporary, int& status);
  // Whether the file in place was written after the release: its size is
  // not the version's (when known, releasedSize >= 0), or, once the time
  // was set (timeSet), its modification time is not exactly that time.
  bool writtenSinceRelease(const ZrFileStat& onDisk, int64_t releasedSize, bool timeSet) const;
  // Whether the file in place is no longer the one read back for its
  // record (another file, size or modification time); false when it is
  // gone or a folder stands there.
  bool changedSinceReadBack(const ZrFileStat& readBack) const;
  // Logs that a user's edit of the released file was kept.
  void logEditAfterRelease() const;
  // Hands the user's edit of the released file to its volume as the
  // monitor would: its own event came while the release's changes were
  // expected and was taken for them.
  void reportEditAfterRelease() const;
  // Whether the engine's record of the item went while its version was put
  // in place (the item removed, or moved to the cache): the record is not
  // made again.
  bool isRecordGone() const;
  // The version put in place for an item whose record went meanwhile goes
  // to the trash, as the item's removal would have taken it (a folder at
  // its name is the user's, and stays).
  int discardPlacedForGoneRecord();
  // Whether a folder (the user's) stands where the file was put, before
  // its record was saved; the release then ends without saving it
  // (dropReplacedPlacedFile).
  bool isPlacedFileReplaced() const;
  int dropReplacedPlacedFile();
  // Withdraws the watcher's events announced for putting the file in place.
  void withdrawPlacedExpectations();
  // Hands them to the listener instead, for the release resumed for the
  // file to withdraw once it saves the record.
  void leavePlacedExpectationsToNextRelease();
  // replaceAttributes' steps.
  int setAttributesAndSaveRecord();
  // Looks at the file just put in place at path, for the setting of its
  // time to tell a write since (m_placedLook).
  void lookAtPlacedFile(const ZrFsFilePath& path);

  static constexpr int64_t kNanosPerSecond = 1000000000;

  ZrFsDownloadListener& m_listener;
  std::unique_ptr<ZrFileGroup> m_group;
  DependencySetPtr m_set;
  ZrDsId m_id;
  std::wstring m_key;
  ZrFsFilePath m_destination;
  std::unique_ptr<ZrFsCommonFile> m_attributes;
  int64_t m_lastModified = 0;
  std::unique_ptr<ZrFsInfo> m_record;
  // The modification time, to the nanosecond, of the file the record names
  // (see differsFromRecord); unknown until the first look at it.
  std::optional<int64_t> m_recordedWriteNanos;
  // The data change announced for the file last put in place; withdrawn
  // once its record is saved, so that it cannot hide the next edit's event.
  ZrFsExpectation m_placedChange;
  // The same for the old file's leaving and the new one's arrival, when
  // the file was swapped into place.
  ZrFsExpectation m_placedSwap;
  // The same for the file's arrival, when it was moved out of the cache to
  // a name that held nothing (its place, or the temporary folder).
  ZrFsExpectation m_placedAdd;
  // The same for the time set on the file in place.
  ZrFsExpectation m_placedTime;
  // The file as it stood the moment it was put in place (null when this
  // release did not place it, or it could not be looked at): its time is
  // set only on that file, untouched since. Without it (a release resumed
  // for a file in place), the file is the version only with its contents.
  std::unique_ptr<ZrFileStat> m_placedLook;
  // The temporary folder holds the user's file (an edit that could not be
  // put back): it is never removed.
  bool m_keepTemporaryDirectory = false;
};
