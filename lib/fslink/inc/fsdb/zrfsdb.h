#pragma once
// ZrFsDb: the sync engine's own database, the directory "fslink.db" in the
// data directory, holding one ZrFsInfo record per local file or folder the
// engine has linked to a datastore object. It finds a record by local path
// (the record key, ZrFsFilePath::getMungedKey), by datastore id and by file
// id (device and inode), stores and removes records, moves or deletes whole
// subtrees in batches, and lists the records the current reconciliation pass
// has not stamped yet.
//
// The engine manager constructs it; the client datastore opens it once with
// initialize before the engine starts. Statuses are ZrDatabaseStatus values:
// besides those the store passes through, 0 success, 1 no such record, 2 the
// database is not open, 4 invalid input, a refused operation, an exception
// of a look-up, or a walk a functor stopped.
//
// Writes commit only whole: a save that moves a record (its dsid stored under
// another key) removes the old key and writes the new one in one
// transaction, committed only when both succeeded, so a failure leaves the
// old record where it was; a failed commit is reported. Walks over a subtree
// page by key: each batch of kWalkBatch records is read in key order after
// the last key of the batch before, so every record is offered once, also
// when a functor leaves it in place.
//
// Thread safety: any engine thread may call any operation. Look-ups share
// m_lock; saves, removals and walks hold it alone (writers first: a waiting
// writer holds back new readers), a walk for its whole length. The lock is
// not re-entrant, and no operation calls a caller's code under it except
// the walk's functor, which must use the transaction it is given and never
// call back into the locking operations. The batch transaction of
// batchRemove lives across calls; any other writer commits it first, so a
// batch removal and a save on two threads never wait on each other.
// queryUnreconciledFiles calls its listener without the lock.
//
// Every write of a file record raises a write sequence and is kept in a
// short log (the keys written, the folders whose descendants a walk
// rewrote), so that a caller holding records read earlier can tell which
// of them may be out of date without reading them again.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/zrdatabase.h"
#include "db/zrdatabasestatus.h"
#include "db/zrrwprioritymutex.h"
#include "db/zrtxn.h"
#include "dsid/zrdsid.h"
#include "fsdbschema/zrfsdbschema.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsexclusionsource.h"
#include "fspath/zrfsfilepath.h"
#include "fspath/zrfslocalexclusionset.h"
#include "util/zrpath.h"

class ZrDatabaseListener;
class ZrLogger;
class ZrRecord;
class ZrTestOp;
class ZrValue;

class ZrFsDb {
 public:
  // The database directory below the data directory.
  static constexpr wchar_t kDirectoryName[] = L"fslink.db";
  // Records per query of a walk, and per transaction.
  static constexpr size_t kWalkBatch = 5000;
  // The bit setReconcileFlagAndSave sets in reco_flags.
  static constexpr uint32_t kReconcileFlag = 0x80;
  // Records per query of getChildren at first, and at most: a page grows
  // while it holds children only and starts small again after a
  // sub-folder's subtree was stepped over.
  static constexpr size_t kChildrenFirstPage = 32;
  static constexpr size_t kChildrenLargestPage = 4096;
  // Writes the write log keeps.
  static constexpr size_t kWriteLogSize = 1024;

  // What forEachDescendant calls for each record of the subtree, in key
  // order, with the walk's transaction. Returns false when the record could
  // not be handled; the walk then ends with 4 and the batch's transaction
  // is dropped uncommitted (earlier batches stay committed).
  class Functor {
   public:
    virtual ~Functor() = default;
    virtual bool visit(ZrFsInfo& info, ZrTxn& txn) = 0;
    // The walk's step: the record as it is stored and its path (read from
    // it). By default loads the record into a ZrFsInfo and calls visit; a
    // record that does not load ends the walk as a failed visit does. A
    // functor that needs only the path, or changes only a field or two,
    // works on the record itself.
    virtual bool visitRecord(ZrRecord& record, const ZrFsFilePath& path, ZrTxn& txn);
    // Whether each write in the walk's transaction is undone whole when it
    // fails. A functor that may go on after a failed write, so that its
    // batch is committed, needs it; one that returns false at every failed
    // write has its batch rolled back instead and can do without (a write
    // then costs two statements less).
    virtual bool needsWholeWrites() const { return true; }
  };

  struct Options {
    // How the database is opened (path mode, room check ...).
    ZrFsDbSchema::Options schema;
    // When set, opens the database in the directory instead of
    // ZrFsDbSchema::initDb (tests hand in a store of their own).
    std::function<std::unique_ptr<ZrDatabase>(const ZrPath& directory)> openDatabase;
    // The change id of the running reconciliation pass, which every save
    // stamps into reco_chid; called before m_lock is taken. Unset: the
    // record's own value is kept.
    std::function<uint64_t()> reconcileChid;
  };

  // dataDirectory/"fslink.db", not open. watcher (may be null, not owned)
  // gives the exclusions of getDescendants.
  ZrFsDb(const ZrPath& dataDirectory, ZrFsExclusionSource* watcher, Options options = Options());
  ~ZrFsDb();
  ZrFsDb(const ZrFsDb&) = delete;
  ZrFsDb& operator=(const ZrFsDb&) = delete;

  // Opens the database; false when it is not open afterwards, also when
  // opening threw a ZrException (logged).
  bool initialize();
  bool isOpen() const { return m_open.load(std::memory_order_acquire); }
  const ZrPath& getPath() const { return m_path; }

  // ---- Look-ups: 0 with out replaced, 1 with out unchanged, or an error.
  ZrDatabaseStatus get(const ZrFsFilePath& path, std::unique_ptr<ZrFsInfo>& out);
  // Several records with the dsid are logged as one group of error lines;
  // the first is returned.
  ZrDatabaseStatus getByDsId(const ZrDsId& dsId, std::unique_ptr<ZrFsInfo>& out);
  // The item with this inode on this device; a device of 0 also matches
  // records that hold none.
  ZrDatabaseStatus getByFsId(uint64_t device, int64_t inode, std::unique_ptr<ZrFsInfo>& out);
  // The record of the path's parent folder; null when there is none, when
  // the look-up failed, or when the parent's record is a file (logged).
  std::unique_ptr<ZrFsInfo> getParent(const ZrFsFilePath& path);

  // ---- Writes.
  // What a save writes into reco_chid: the running pass's change id (the
  // item was looked at), or the record's own value (a mark of work to do
  // later, which tells nothing of the item on disk: the pass must still
  // look at it).
  enum class Stamp { kCurrentPass, kKept };
  // Inserts the record, or updates the one with its dsid (moving it when
  // the path differs). Refuses an invalid dsid or an empty path with 4.
  // Stamps reco_chid from Options::reconcileChid when that is set, unless
  // stamp keeps it.
  ZrDatabaseStatus saveFileRecord(ZrFsInfo& info, Stamp stamp = Stamp::kCurrentPass);
  // The fields a compare-and-save looks at by default: all but reco_chid,
  // which a reconciliation stamps without regard to what the record says.
  static constexpr uint32_t kCompareFields = ZrFsInfo::kAllFields & ~ZrFsInfo::kFieldReconcileChid;
  // Saves the record as saveFileRecord does, but only when the record
  // stored with its dsid is still expected in the fields of mask
  // (ZrFsInfo::kField* bits), read and written in one step: a save decided
  // on a record read earlier never overwrites what another thread saved
  // since. Otherwise nothing is written and stale is set (the caller reads
  // again and decides anew); DBS_NOT_FOUND when there is no record (none is
  // made).
  ZrDatabaseStatus saveFileRecordIfUnchanged(ZrFsInfo& info, const ZrFsInfo& expected, bool& stale,
                                             uint32_t mask = kCompareFields, Stamp stamp = Stamp::kCurrentPass);
  // Sets kReconcileFlag in reco_flags and saves the record.
  ZrDatabaseStatus setReconcileFlagAndSave(ZrFsInfo& info);
  // Sets bits in reco_flags of the record of dsId as stored now, read and
  // written in one step: what another thread saved in the record since a
  // caller read it stays. reco_chid is kept. DBS_NOT_FOUND when there is
  // no record (none is made).
  ZrDatabaseStatus addRecoFlags(const ZrDsId& dsId, uint32_t bits);
  // Clears bits in reco_flags of the record of dsId as stored now, in the
  // same one step and with the same answers as addRecoFlags.
  ZrDatabaseStatus clearRecoFlags(const ZrDsId& dsId, uint32_t bits);
  ZrDatabaseStatus remove(const ZrFsFilePath& path);
  // With proceed, removes the path's record inside the batch transaction
  // (started on the first call) without committing; without, commits the
  // batch transaction when one is open, and answers the failure of a
  // commit another writer made of the batch meanwhile. Each call holds
  // m_lock for itself.
  ZrDatabaseStatus batchRemove(const ZrFsFilePath& path, bool proceed);
  // Removes the path's record inside txn; takes no lock (for functors).
  ZrDatabaseStatus removeInTxn(const ZrFsFilePath& path, ZrTxn& txn);

  // A record the reconciliation found unchanged on disk: the record as it
  // was read, the write sequence before it was read, and the file id on
  // disk now.
  struct Reconciled {
    ZrFsInfo record;
    uint64_t readAt = 0;
    int64_t diskFsId = 0;
    uint64_t diskFsDev = 0;
  };
  // Stamps chid into each record in one transaction, with the file id on
  // disk; a record gone, linked to another dsid or given another file id
  // since it was read is left as it is. A record the write log shows
  // unwritten since it was read is written from the copy given; the others
  // are read again first. Each is written with ZrDatabase::
  // updateRecordFields naming reco_chid (and fs_id, fs_dev where the disk's
  // differ): the stored record ends as saveFileRecord would leave it, but
  // the store rewrites only the columns of those fields. The number
  // stamped, or -1 when the transaction failed (nothing stamped). Stamps
  // are not counted as writes: they change only reco_chid and the file id
  // of records their caller has already taken in, and no holder of the
  // write log acts on either (a save fires no listener here either).
  int64_t stampReconciled(const std::vector<Reconciled>& records, uint64_t chid);

  // ---- The write log.
  uint64_t getWriteSequence() const { return m_writeSequence.load(std::memory_order_acquire); }
  // The keys (munged texts) of the file records written after the sequence
  // since, and the folders whose descendants were rewritten; false when the
  // log no longer reaches back that far (then nothing is known).
  bool getWritesSince(uint64_t since, std::vector<std::wstring>& keys, std::vector<std::wstring>& subtrees);

  // ---- Records of other types, under keys of their own ("?recochid").
  // 0 with out filled, 1 when there is none, or an error.
  ZrDatabaseStatus getRecord(const ZrPath& key, ZrRecord& out);
  // Writes the record under the key in a transaction of its own.
  ZrDatabaseStatus saveRecord(const ZrPath& key, const ZrRecord& record);

  // ---- Subtrees: the records strictly below root, in key order.
  // The records directly below folder (not their descendants), appended to
  // out in key order: a paged range scan of the path index that steps over
  // the subtree of each sub-folder it meets instead of reading it. With
  // most set, stops after most + 1 of them, so that a caller can tell a
  // folder that holds more.
  ZrDatabaseStatus getChildren(const ZrFsFilePath& folder, std::vector<ZrFsInfo>& out, size_t most = 0);
  // With the exclusions the watcher gives for root.
  ZrDatabaseStatus getDescendants(const ZrFsFilePath& root, ZrDatabaseListener& listener);
  // Leaves out the records at or below the set's entries (set may be null).
  ZrDatabaseStatus getDescendants(const ZrFsFilePath& root, ZrDatabaseListener& listener,
                                  std::shared_ptr<const ZrFsLocalExclusionSet> exclusions);
  // Moves every record below from to the same place below to; 4 when to is
  // from or lies below it. Only the paths change.
  ZrDatabaseStatus renameDescendants(const ZrFsFilePath& from, const ZrFsFilePath& to);
  // Removes the records below root outside the set's entries.
  ZrDatabaseStatus deleteDescendants(const ZrFsFilePath& root, std::shared_ptr<const ZrFsLocalExclusionSet> exclusions);
  // Offers each record below root outside the set's entries to the functor
  // once, kWalkBatch at a time, each batch in one transaction.
  ZrDatabaseStatus forEachDescendant(const ZrFsFilePath& root, std::shared_ptr<const ZrFsLocalExclusionSet> exclusions,
                                     Functor& functor);

  // Hands the listener each record whose reco_chid is below chid (not saved
  // since the pass with that id began), read again after the query, with
  // the "unreconciled" query; a record gone by then is skipped. The
  // listener runs without the lock and may call into this database.
  ZrDatabaseStatus queryUnreconciledFiles(ZrDatabaseListener& listener, uint64_t chid);

  // ---- The names the engine's handlers use.
  ZrDatabaseStatus getFsInfo(const ZrFsFilePath& path, std::unique_ptr<ZrFsInfo>& out) { return get(path, out); }
  ZrDatabaseStatus getFsInfoByDsId(const ZrDsId& dsId, std::unique_ptr<ZrFsInfo>& out) { return getByDsId(dsId, out); }
  std::unique_ptr<ZrFsInfo> getParentFsInfo(const ZrFsFilePath& path) { return getParent(path); }
  ZrDatabaseStatus removeInTransaction(const ZrFsFilePath& path, ZrTxn& txn) { return removeInTxn(path, txn); }
  ZrDatabaseStatus enumerateDescendants(const ZrFsFilePath& root, ZrDatabaseListener& listener) {
    return getDescendants(root, listener);
  }
  ZrDatabaseStatus forEachDescendant(const ZrFsFilePath& root, Functor& functor) {
    return forEachDescendant(root, nullptr, functor);
  }
  ZrDatabaseStatus setReconcileFlag(ZrFsInfo& info) { return setReconcileFlagAndSave(info); }

 private:
  // m_lock held for reading or writing for the life of the object.
  class ReadLock {
   public:
    explicit ReadLock(ZrRWPriorityMutex& mutex) : m_mutex(mutex) {
      mutex.acquireRead(ZrRWPriorityMutex::kHighPriority);
    }
    ~ReadLock() { m_mutex.release(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

   private:
    ZrRWPriorityMutex& m_mutex;
  };
  class WriteLock {
   public:
    explicit WriteLock(ZrRWPriorityMutex& mutex) : m_mutex(mutex) {
      mutex.acquireWrite(ZrRWPriorityMutex::kHighPriority);
    }
    ~WriteLock() { m_mutex.release(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

   private:
    ZrRWPriorityMutex& m_mutex;
  };

  class RenameFunctor;
  class DeleteFunctor;
  class ChildrenPage;

  // One entry of the write log: a key written, or a folder whose
  // descendants were.
  struct Written {
    uint64_t sequence;
    std::wstring key;
    bool subtree;
  };

  bool isOpenLocked() const { return m_db != nullptr && m_db->isOpen; }
  // The first record of type ZrFsInfo whose field equals value and that
  // passes filter (when not null), looked up by the field's column; the
  // caller holds m_lock.
  ZrDatabaseStatus getFsInfo(const char* field, const ZrValue& value, ZrTestOp* filter, std::unique_ptr<ZrFsInfo>& out,
                             bool logDuplicates);
  // The records below root, after previous when it is not empty, in key
  // order, at most limit of them (0: all). The caller holds m_lock.
  ZrDatabaseStatus queryDescendants(const ZrFsFilePath& root, std::shared_ptr<const ZrFsLocalExclusionSet> exclusions,
                                    const ZrFsFilePath& previous, size_t limit, ZrDatabaseListener& listener);
  // The same after a key text (which need not name a path).
  ZrDatabaseStatus queryDescendantsAfter(const ZrFsFilePath& root,
                                         std::shared_ptr<const ZrFsLocalExclusionSet> exclusions,
                                         const std::wstring& previousKey, size_t limit, ZrDatabaseListener& listener);
  // addRecoFlags (set) and clearRecoFlags (clear): the stored record's
  // reco_flags with set added and clear taken away, written only when
  // that changes them; what names the caller in the failure line.
  ZrDatabaseStatus changeRecoFlags(const ZrDsId& dsId, uint32_t set, uint32_t clear, const wchar_t* what);
  // saveFileRecord, and with expected (not null) saveFileRecordIfUnchanged.
  ZrDatabaseStatus saveFileRecordChecked(ZrFsInfo& info, const ZrFsInfo* expected, uint32_t mask, Stamp stamp,
                                         bool& stale);
  // Under the write lock: logs a write and raises the sequence.
  void logWriteLocked(const ZrPath& key, bool subtree);
  // Under the write lock, before any other write: commits and ends an open
  // batch transaction.
  void finishBatchLocked();
  // Under the write lock: for a write of its own, ends an open batch and
  // starts a transaction in txn; logs under what and returns why not
  // (DBS_NOT_OPEN when the database is not open).
  ZrDatabaseStatus startWriteLocked(const wchar_t* what, std::unique_ptr<ZrTxn>& txn);

  ZrLogger* const m_log;
  const ZrPath m_path;
  ZrFsExclusionSource* const m_watcher;
  const Options m_options;
  ZrRWPriorityMutex m_lock;
  // Set by initialize; used under m_lock (removeInTxn: under the walk's).
  std::unique_ptr<ZrDatabase> m_db;
  // Guarded by m_lock (the store's mutex carries no annotations).
  std::unique_ptr<ZrTxn> m_batchTxn;
  // The failed commit of a batch another writer ended, until the batch's
  // end reports it; guarded by m_lock.
  ZrDatabaseStatus m_batchFailure = DBS_SUCCESS;
  // Written under m_lock held for writing, read under it.
  std::deque<Written> m_writeLog;
  std::atomic<uint64_t> m_writeSequence{0};
  std::atomic<bool> m_open{false};
};
