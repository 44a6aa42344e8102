#pragma once
// ZrFsUploadQueue: the sync engine's gate between a local change and the
// upload machinery. The engine's handlers of a local add, edit or move save
// the file's record and hand the file to enqueue; the queue turns the change
// into a new version of the file's group (the steps of
// ZrFsUploadVersionPreparation) and saves it to the local volume, where the
// sync manager's upload syncer takes it. The queue moves no bytes itself.
//
// - A file not changed in the last 8000 ms gets its version at once, linked
//   and saved for upload, and is remembered for 8000 ms.
// - A change within those 8000 ms makes the version, links it and saves it
//   with its upload deferred (the record marked kUploadPending); the file is
//   then held ("withheld") for 5000 ms. Each further change moves the
//   expiry to the time left plus 5000 ms, at least 5000 and at most 15000
//   ms ahead; a change more than 300000 ms after the hold began saves the
//   version for upload at once. So a file being written is uploaded once it
//   has settled, not once per write.
// - Passes every 2 s (on the project clock, ZrClock, so tests move time by
//   hand) take at most 17 due files and save their versions for upload; a
//   pass that had more due runs again at once. A due file that changed
//   after the last change the queue was told of (its event is still on its
//   way) is held as if changed now.
// - A link that fails (another program keeps the file locked) holds the
//   file again and asks the user interface for the locked-file message; a
//   file that cannot be read for a while is tried again; only a file that
//   is really gone (or whose volume went away, or that became an item the
//   engine does not sync) is dropped. What was saved (the record's mark, the
//   deferred version) stays for reconciliation.
// - The sync manager's "file_upload_failed" for a file whose volume is not
//   mounted defers the version until the volume is back; the failure of a
//   version older than the one the file's record names changes nothing.
// - Its "file_upload_refused" (the service refused the version and it is
//   not tried again) is remembered for this process (isRefused): a newer
//   version from elsewhere does not wait for those bytes; the engine keeps
//   the file beside it instead.
//
// Loggers "fs.sync.upload.queue" and, for the expiry moves,
// "fs.sync.upload.withheld_data".
//
// Thread safety: enqueue, remove and the test look-ups from any thread (the
// engine's handlers on the "fs" pool, one serial group per volume, and its
// handler of remote updates); the passes run on the queue's own group on the
// "fs" pool, the upload-failed listener on its serial group there. The work
// on one file is serialised by a claim on its datastore id: enqueue, remove,
// the pass and the listener take it before they look at the file and hold it
// while they call the engine; files of different ids go on side by side.
// One plain lock guards the containers, the claims and the task group; no
// engine call, disk access or log line is made under it. No engine call
// made while a claim is held may wait for work of the queue on the "fs"
// pool. start and the destructor are the owner's, on one thread; the
// destructor waits for a running pass or handler and drops the held files
// (their saved state stays).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/zrfsuploadrequests.h"
#include "event/zrplatformeventlistener.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "task/zrduetasktimer.h"
#include "task/zrtaskgroup.h"
#include "task/zrweakhandle.h"
#include "text/zrunicode.h"
#include "upload/zrfsuploadversionpreparation.h"

class ZrAuditDump;
class ZrDsId;
class ZrFileGroup;
class ZrFsFilePath;
class ZrFsInfo;
class ZrPath;
class ZrPlatformEvent;
class ZrTaskManager;

class ZrFsUploadQueue : public ZrFsUploadVersionPreparation, public ZrFsUploadRequests {
 public:
  // Milliseconds.
  static constexpr int64_t kRecentWindow = 8000;
  static constexpr int64_t kFirstHold = 5000;
  static constexpr int64_t kAddedHoldPerChange = 5000;
  static constexpr int64_t kShortestHoldAfterChange = 5000;
  static constexpr int64_t kLongestHoldAfterChange = 15000;
  static constexpr int64_t kLongestTotalHold = 300000;
  static constexpr int64_t kPassPeriod = 2000;
  // Due files one pass takes.
  static constexpr size_t kBatchLimit = 17;

  // Hears the sync manager's "file_upload_failed" and "file_upload_refused"
  // on its own serial group on the "fs" pool and hands them to its queue
  // while the queue lives.
  class ZrFsUploadFailedListener : public ZrPlatformEventListener {
   public:
    ZrFsUploadFailedListener(ZrFsUploadQueue& queue, ZrWeakHandle queueHandle, ZrTaskManager* fsPool);
    ~ZrFsUploadFailedListener() override;
    bool accepts(ZrPlatformEvent* event) override;
    void handle(ZrPlatformEvent* event) override;

   private:
    ZrFsUploadQueue* const m_queue;
    const ZrWeakHandle m_queueHandle;
  };

  // The collaborators of ZrFsUploadVersionPreparation, and the engine's
  // "fs" pool (not owned), which runs the passes and the listener. The
  // project clock current at construction is the queue's.
  ZrFsUploadQueue(ZrFsUploadEngine& engine, ZrDatastoreSession& session, ZrFsDb& db, ZrTaskManager* fsPool,
                  ZrStorageManager* storage = nullptr, ZrFsDiskManager* disks = nullptr);
  ~ZrFsUploadQueue() override;

  // Makes and starts the task group with the first pass 2 s ahead (once)
  // and makes the upload-failed listener (replacing an earlier one).
  void start() ZR_EXCLUDES(m_lock);
  // A change of the file: record as the engine has just saved it (a new
  // file with kFirstSavePending and its reserved id), path its path. Neither
  // is taken.
  void enqueue(const ZrFsInfo& record, const ZrFsFilePath& path) override ZR_EXCLUDES(m_lock);
  // Drops the held file of the id; true when there was one.
  bool remove(const ZrDsId& id) override ZR_EXCLUDES(m_lock);
  bool isRefused(const ZrDsId& id, const std::wstring& key) override ZR_EXCLUDES(m_lock);
  // Element "upload_queue" with "size" and one "withheld upload data" per
  // held file, soonest due first.
  void audit(ZrAuditDump& dump) ZR_EXCLUDES(m_lock);

  // ---- State, for tests ----
  size_t withheldCount() ZR_EXCLUDES(m_lock);
  bool isWithheld(const ZrDsId& id) ZR_EXCLUDES(m_lock);
  // When the held file falls due (wall-clock milliseconds); 0 when the id
  // is not held.
  int64_t withheldExpiry(const ZrDsId& id) ZR_EXCLUDES(m_lock);
  bool isRecent(const ZrDsId& id) ZR_EXCLUDES(m_lock);
  // Passes that have ended.
  uint64_t completedPasses() ZR_EXCLUDES(m_lock);
  // Callers waiting for another's work on the same file to end.
  size_t claimWaiters() ZR_EXCLUDES(m_lock);

 private:
  struct WithheldUploadData;
  struct RecentUpload;
  struct ExpiryLess {
    bool operator()(const WithheldUploadData* a, const WithheldUploadData* b) const;
  };
  class FileClaim;
  // A moved expiry, for its log line.
  struct ExpiryMove;
  // Whether a pass schedules the next one 2 s after it has run.
  enum class PassKind { kPeriodic, kExtra };
  // A due file is held again when it changed unseen; a file held too long
  // is uploaded as it is.
  enum class WithheldRun { kDue, kHeldTooLong };

  using Entry = std::unique_ptr<WithheldUploadData>;
  using WithheldSet = std::set<WithheldUploadData*, ExpiryLess>;
  using WithheldMap = std::map<std::wstring, Entry, zr::Utf16Less>;
  using RecentMap = std::map<std::wstring, std::unique_ptr<RecentUpload>, zr::Utf16Less>;

  int64_t nowMillis() const;

  // The three routes of enqueue, on the claimed file.
  void uploadNow(const ZrFsInfo& record, const ZrFsFilePath& path) ZR_EXCLUDES(m_lock);
  void withholdRecentUpload(const ZrFsInfo& record, const ZrFsFilePath& path) ZR_EXCLUDES(m_lock);
  void updateWithheld(const ZrFsInfo& record, const ZrFsFilePath& path) ZR_EXCLUDES(m_lock);
  // Saves the record marked and the version deferred, and holds the file
  // when its volume is mounted; false (logged) when a save failed.
  bool withholdUpload(const ZrFsInfo& record, ZrFileGroup& group, const ZrFsFilePath& path, const std::wstring& key)
      ZR_EXCLUDES(m_lock);
  void uploadWithheld(Entry entry, WithheldRun run) ZR_EXCLUDES(m_lock);
  // A held file gone from its place whose version's bytes are in the file
  // cache: the version's upload is let go, from there. False when the
  // version is not one held back in the cache (or its save failed).
  bool sendCachedVersion(const WithheldUploadData& entry) ZR_EXCLUDES(m_lock);
  void handleUploadFailed(const ZrPath& dsId, const std::wstring& key) ZR_EXCLUDES(m_lock);
  void handleUploadRefused(const ZrPath& dsId, const std::wstring& key) ZR_EXCLUDES(m_lock);

  void processWithheld() ZR_EXCLUDES(m_lock);
  void runPass(PassKind kind) ZR_EXCLUDES(m_lock);
  void scheduleProcessing(int64_t delayMillis, PassKind kind) ZR_EXCLUDES(m_lock);

  // Puts the entry in with fresh times (an entry of the same id is
  // replaced, logged).
  void insertWithheld(Entry entry) ZR_EXCLUDES(m_lock);
  // Puts the entry back as a change seen now (its hold's start kept).
  void holdChangingFile(Entry entry) ZR_EXCLUDES(m_lock);
  // Moves the expiry of an entry in the containers as for a change at now;
  // what the line on the move says.
  ExpiryMove moveExpiry(WithheldUploadData& entry, int64_t now) ZR_REQUIRES(m_lock);
  static void logExpiryMove(const ExpiryMove& move);
  // Takes the entry of the id out of both containers; null when none.
  Entry takeWithheld(const std::wstring& id) ZR_REQUIRES(m_lock);
  void insertRecent(const ZrDsId& id, int64_t expires) ZR_EXCLUDES(m_lock);
  void removeRecent(const ZrDsId& id) ZR_EXCLUDES(m_lock);

  void claimFile(const std::wstring& id) ZR_EXCLUDES(m_lock);
  void releaseFile(const std::wstring& id) ZR_EXCLUDES(m_lock);

  ZrTaskManager* const m_fsPool;
  ZrWeakAnchor m_anchor;
  ZrDueTaskTimer m_timer;

  ZrMutex m_lock;
  ZrTaskGroupPtr m_taskGroup ZR_GUARDED_BY(m_lock);
  WithheldSet m_withheldSet ZR_GUARDED_BY(m_lock);
  WithheldMap m_withheldMap ZR_GUARDED_BY(m_lock);
  RecentMap m_recentMap ZR_GUARDED_BY(m_lock);
  // The ids of the files being worked on, and the wait for one to end.
  std::set<std::wstring, zr::Utf16Less> m_claimed ZR_GUARDED_BY(m_lock);
  std::condition_variable m_claimReleased;
  size_t m_claimWaiters ZR_GUARDED_BY(m_lock) = 0;
  uint64_t m_completedPasses ZR_GUARDED_BY(m_lock) = 0;
  // "id:key" of the versions the service refused for good.
  std::set<std::wstring> m_refused ZR_GUARDED_BY(m_lock);

  // The owner's: made by start, destroyed first by the destructor.
  std::unique_ptr<ZrFsUploadFailedListener> m_uploadFailedListener;
};
