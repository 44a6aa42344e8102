#pragma once
// ZrFsSyncRetryManager: the sync engine's list of local operations that
// failed for now and are tried again: the handling of a datastore update
// (the object is read again), the removal of a local item (the record is
// read again) and the replacement of an existing file by a downloaded one
// (a copy of the file releaser that asked). Two retries with the same key
// (the datastore id and the kind) are one; a newer replacement of the same
// file supersedes an older one (also the retry of an older one that fails
// again in a round while the newer was listed). The whole list is replayed on the "fs"
// pool two seconds (project clock) after the first retry enters an empty
// list; a retry that fails again is added again by the code it calls and
// runs in the next round, two seconds after this one ends, until it
// succeeds. Update and remove retries of a record survive a restart: their
// bit in the record's reco_flags is set and saved, and reconciliation
// schedules them again at start. Lines go to "fs.sync.retry".
//
// The engine's manager makes one with its "fs" pool and keeps it for its
// whole life.
//
// Thread safety: any thread adds retries. One plain lock guards the list,
// the key set and the inside flag, and is never held while a retry runs,
// a superseded replacement is cancelled, a record is saved or a line is
// logged. Rounds run one at a time on a serial group.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/zrfsdownloadlistener.h"
#include "dsid/zrdsid.h"
#include "fspath/zrfsfilepath.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "task/zrduetasktimer.h"
#include "task/zrweakhandle.h"
#include "text/zrunicode.h"

class ZrAuditDump;
class ZrDatastoreSession;
class ZrFsDb;
class ZrFsInfo;
class ZrFsRetryEngine;
class ZrTaskGroup;
class ZrTaskManager;

class ZrFsSyncRetryManager {
 public:
  static constexpr std::chrono::seconds kRetryDelay{2};

  // One retry; the key makes two retries the same.
  class RetryInfo {
   public:
    enum Type : int32_t { kUpdate = 0, kRemove = 1, kReplace = 2 };
    RetryInfo(Type type, const ZrDsId& dsid);
    virtual ~RetryInfo();
    // Replays the retry through the manager's engine, database and session.
    virtual void perform(ZrFsSyncRetryManager& manager) = 0;

    const Type type;
    const ZrDsId dsid;
    const std::wstring key;
  };
  // Reads the object again and hands it to the engine's update handling.
  class RetryUpdateInfo : public RetryInfo {
   public:
    explicit RetryUpdateInfo(const ZrDsId& dsid) : RetryInfo(kUpdate, dsid) {}
    void perform(ZrFsSyncRetryManager& manager) override;
  };
  // Reads the record again and hands it to the engine's local removal.
  class RetryRemoveInfo : public RetryInfo {
   public:
    explicit RetryRemoveInfo(const ZrDsId& dsid) : RetryInfo(kRemove, dsid) {}
    void perform(ZrFsSyncRetryManager& manager) override;
  };
  // Replays the releaser's replacement of the file at path.
  class RetryReplaceInfo : public RetryInfo {
   public:
    RetryReplaceInfo(const ZrDsId& dsid, ZrFsDownloadListener::ZrFileReleaser& releaser, const ZrFsFilePath& path,
                     uint32_t tries);
    ~RetryReplaceInfo() override;
    void perform(ZrFsSyncRetryManager& manager) override;

    const std::unique_ptr<ZrFsDownloadListener::ZrFileReleaser> releaser;
    const ZrFsFilePath path;
    const uint32_t tries;
  };

  // Rounds on a serial group of pool; the other collaborators outlive the
  // manager.
  ZrFsSyncRetryManager(ZrTaskManager* pool, ZrFsDb& db, ZrDatastoreSession& session, ZrFsRetryEngine& engine);
  // Waits for a round that runs; the retries still listed are dropped.
  ~ZrFsSyncRetryManager();
  ZrFsSyncRetryManager(const ZrFsSyncRetryManager&) = delete;
  ZrFsSyncRetryManager& operator=(const ZrFsSyncRetryManager&) = delete;

  // An update retry of the record's object; sets the update bit in the
  // record and in the record as stored (nothing else of the record is
  // saved, and a record gone is not made again).
  void retryUpdateLater(ZrFsInfo& record) ZR_EXCLUDES(m_lock);
  // An update retry of the object; no record is touched.
  void retryUpdateLater(const ZrDsId& dsid) ZR_EXCLUDES(m_lock);
  // A remove retry of the record's item; sets its remove bit as
  // retryUpdateLater sets the update bit.
  void retryRemoveLater(ZrFsInfo& record) ZR_EXCLUDES(m_lock);
  // A replacement retry holding a copy of the releaser (which takes the
  // releaser's group, attributes and record over); supersedes an older one
  // of the object for another path; sets the update bit in the copy's
  // record and in the record as stored (nothing else of the copy is saved).
  void retryReplaceFile(ZrFsInfo& record, ZrFsDownloadListener::ZrFileReleaser& releaser, const ZrFsFilePath& path,
                        uint32_t tries) ZR_EXCLUDES(m_lock);
  // Clears the update bit in the record and in the record as stored, when
  // it is set in the record (nothing else of the record is saved, and a
  // record gone is not made again).
  static void clearRetryFlags(ZrFsInfo& record, ZrFsDb& db);

  // The only way into the list: a retry whose key is listed is dropped.
  void addRetry(std::unique_ptr<RetryInfo> info) ZR_EXCLUDES(m_lock);
  // One round (the scheduled task's work).
  void performRetries() ZR_EXCLUDES(m_lock);
  // Posts one round kRetryDelay from now.
  void scheduleRetries();

  // Whether a retry of this kind for the object waits for its round; a
  // round that runs has taken its retries off the list.
  bool hasRetry(RetryInfo::Type type, const ZrDsId& dsid) ZR_EXCLUDES(m_lock);

  // Element "retrymanager" with "inside", "retryinfos" and "retrykeys".
  void dump(ZrAuditDump& dump) ZR_EXCLUDES(m_lock);
  size_t retryCount() ZR_EXCLUDES(m_lock);
  // Rounds run to their end so far.
  uint64_t roundsCompleted() const { return m_roundsCompleted.load(std::memory_order_acquire); }

  ZrFsDb& db() { return m_db; }
  ZrDatastoreSession& session() { return m_session; }
  ZrFsRetryEngine& engine() { return m_engine; }

 private:
  // Sets bit in the record's flags and in those of the record as stored,
  // when it is clear in the record; what names the caller in the failure
  // line.
  void setFlagAndSave(ZrFsInfo& record, uint32_t bit, const wchar_t* what);
  // Lists info, whose key is not listed; whether a round must be posted.
  bool addRetryLocked(std::unique_ptr<RetryInfo> info) ZR_REQUIRES(m_lock);
  // The listed replacement of the object, if any (there is one at most).
  RetryReplaceInfo* listedReplaceLocked(const ZrDsId& dsid) ZR_REQUIRES(m_lock);
  // Takes the listed info off the list and its key out of the set.
  std::unique_ptr<RetryInfo> takeRetryLocked(const RetryInfo* info) ZR_REQUIRES(m_lock);

  ZrFsDb& m_db;
  ZrDatastoreSession& m_session;
  ZrFsRetryEngine& m_engine;

  ZrMutex m_lock;
  bool m_inside ZR_GUARDED_BY(m_lock) = false;
  // While a round runs: its thread, and the key of the retry it runs.
  std::thread::id m_roundThread ZR_GUARDED_BY(m_lock);
  std::wstring m_performing ZR_GUARDED_BY(m_lock);
  std::map<std::wstring, bool, zr::Utf16Less> m_keys ZR_GUARDED_BY(m_lock);
  std::vector<std::unique_ptr<RetryInfo>> m_retries ZR_GUARDED_BY(m_lock);
  std::atomic<uint64_t> m_roundsCompleted{0};

  // Declared last: they end first, so no round outlives the list.
  std::unique_ptr<ZrTaskGroup> m_group;
  ZrDueTaskTimer m_timer;
  ZrWeakAnchor m_anchor;
};
