/*
 * Stores one file-system record per path, under the path's munged key, and finds it again by path,
 * by dsid or by device and inode. Lookups hold m_lock shared and writes hold it exclusively;
 * getFsInfo and the helpers ending in Locked rely on the caller to hold it. Most writes begin in
 * startWriteLocked, which commits a pending batch removal before it opens a transaction of their
 * own. File saves, flag changes and removals also note their keys in a bounded log, which
 * getWritesSince and stampReconciled use to tell whether something read earlier may have changed.
 * Nothing can be read or written until initialize has opened the database.
 */
#include "fsdb/zrfsdb.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "db/zrdatabaselistener.h"
#include "exception/zrexception.h"
#include "fsdb/zrfsdbaggregator.h"
#include "fsinfo/zrfsinfo.h"
#include "log/zrlog.h"
#include "query/zrcompop.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"

namespace {

constexpr wchar_t kUnreconciledQueryName[] = L"unreconciled";
constexpr wchar_t kRecoChidHint[] = L"qhints_reco_chid";
constexpr wchar_t kWholeDatabase[] = L"/";

// Collects the "fs_path" of each result, dropping the records.
class PathAggregator : public ZrDatabaseListener {
 public:
  explicit PathAggregator(ZrLogger* log) : m_log(log) {}

  // A row without a readable path is logged and left out, so one bad row does not cost the caller
  // the rest of the results.
  void handleRecord(ZrQuery* /*query*/, std::unique_ptr<ZrRecord> record) override {
    const ZrRecordField field = record->lookupField(ZrFsInfo::kFsPathField);
    if (!field.isValid()) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"record without path: " << record.get());
      return;
    }
    ZrValue value;
    ZrPath path;
    if (!field.getValue(value) || !value.getPath(path)) {
      std::wostringstream text;
      value.print(text);
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"invalid path value: " << text.str());
      return;
    }
    paths.push_back(path);
  }

  // queryUnreconciledFiles hands these to getRecord as keys without munging them, so the stored
  // field has to be in the form of the key.
  std::vector<ZrPath> paths;

 private:
  ZrLogger* const m_log;
};

// Passes on the records that pass the filter (all when it is null).
class FilteredRecords : public ZrDatabaseListener {
 public:
  // Both the filter and the receiver are borrowed and must outlive this object; getFsInfo keeps
  // them alive for the length of one lookup.
  FilteredRecords(ZrTestOp* filter, ZrDatabaseListener& receiver) : m_filter(filter), m_receiver(receiver) {}

  void handleStatus(ZrDatabaseStatus status) override { m_receiver.handleStatus(status); }
  // A record that fails the test is destroyed here and never reaches the receiver, so a lookup
  // whose rows all fail ends as DBS_NOT_FOUND in getFsInfo.
  void handleRecord(ZrQuery* query, std::unique_ptr<ZrRecord> record) override {
    if (m_filter == nullptr || m_filter->test(*record)) m_receiver.handleRecord(query, std::move(record));
  }

 private:
  ZrTestOp* const m_filter;
  ZrDatabaseListener& m_receiver;
};

}  // namespace

// Only works out where the database lives; nothing is opened before initialize.
ZrFsDb::ZrFsDb(const ZrPath& dataDirectory, ZrFsExclusionSource* watcher, Options options)
    : m_log(zrGetLogger(L"fs.db")),
      m_path(dataDirectory.getPath() + L"/" + kDirectoryName, L'/'),
      m_watcher(watcher),
      m_options(std::move(options)) {}

ZrFsDb::~ZrFsDb() {
  // The batch transaction goes before its database.
  m_batchTxn.reset();
}

// Opens the database under the write lock. A ZrException is logged and becomes false, with m_db
// left empty.
bool ZrFsDb::initialize() {
  WriteLock lock(m_lock);
  try {
    // An openDatabase function in the options takes the place of the schema's own opening. The
    // result goes to a local first, so m_db changes only once opening has returned.
    std::unique_ptr<ZrDatabase> db =
        m_options.openDatabase ? m_options.openDatabase(m_path) : ZrFsDbSchema(m_options.schema).initDb(m_path);
    m_db = std::move(db);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"exception caught initializing database: " << e);
    m_db.reset();
    return false;
  }
  // Returning without an exception is not taken as success: isOpenLocked decides, and its answer
  // is both published in m_open and returned.
  const bool open = isOpenLocked();
  m_open.store(open, std::memory_order_release);
  return open;
}

// Finds records by one field and hands back the first that passes the filter. The caller holds
// m_lock, shared or exclusive, since this is used by both lookups and saves. Exceptions end here
// as DBS_FAILURE, and out is set only on DBS_SUCCESS.
ZrDatabaseStatus ZrFsDb::getFsInfo(const char* field, const ZrValue& value, ZrTestOp* filter,
                                   std::unique_ptr<ZrFsInfo>& out, bool logDuplicates) {
  if (!isOpenLocked()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getFsInfo: db is not open");
    return DBS_NOT_OPEN;
  }
  try {
    ZrFsDbAggregator results;
    FilteredRecords filtered(filter, results);
    const ZrDatabaseStatus status = m_db->getRecordsByField(fsInfoObjectType(), field, value, filtered);
    if (status != DBS_SUCCESS) return status;
    // Taken before next() removes the first result. With three matches count is 3 and two are left
    // afterwards, so the duplicates are logged with the full number.
    const size_t count = results.size();
    std::unique_ptr<ZrFsInfo> first;
    if (!results.next(first)) return DBS_NOT_FOUND;
    if (logDuplicates && results.size() > 0) {
      std::wostringstream others;
      results.printAll(others);
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"getFsInfo: received " << count << L" results: main=[" << *first << L"]" << others.str());
    }
    out = std::move(first);
    return DBS_SUCCESS;
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"caught " << e);
  } catch (...) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"caught non-ZrException");
  }
  return DBS_FAILURE;
}

// Reads straight by key rather than through a field. A miss is logged at debug level only, and out
// stays as it was unless the call succeeds.
ZrDatabaseStatus ZrFsDb::get(const ZrFsFilePath& path, std::unique_ptr<ZrFsInfo>& out) {
  ReadLock lock(m_lock);
  if (!isOpenLocked()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"db is not open");
    return DBS_NOT_OPEN;
  }
  ZrRecord record;
  const ZrDatabaseStatus status = m_db->getRecord(path.getMungedKey(), record, nullptr);
  if (status != DBS_SUCCESS) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"get failure " << status << L" at \"" << path << L"\"");
    return status;
  }
  auto info = std::make_unique<ZrFsInfo>();
  info->load(record);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"get success: " << *info);
  out = std::move(info);
  return DBS_SUCCESS;
}

// Two records with one dsid are unexpected, so duplicates are logged as an error; the caller still
// gets the first.
ZrDatabaseStatus ZrFsDb::getByDsId(const ZrDsId& dsId, std::unique_ptr<ZrFsInfo>& out) {
  ReadLock lock(m_lock);
  const ZrDatabaseStatus status =
      getFsInfo(ZrFsInfo::kDsIdField, ZrValue(static_cast<const ZrPath&>(dsId)), nullptr, out, true);
  if (status == DBS_SUCCESS) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"get by dsid " << dsId.getPath() << L" returned " << *out);
  } else {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"get by dsid " << dsId.getPath() << L" failed with status " << status);
  }
  return status;
}

ZrDatabaseStatus ZrFsDb::getByFsId(uint64_t device, int64_t inode, std::unique_ptr<ZrFsInfo>& out) {
  ReadLock lock(m_lock);
  // The inode column narrows the rows; the device is tested on each.
  ZrEqualOp sameDevice(ZrFsInfo::kFsDevField, ZrValue(device), device == 0);
  // Inode 50 may exist on devices 1 and 2: the lookup yields both rows and the filter keeps the
  // one on the wanted device. Several matches are not logged here, and the first is used.
  const ZrDatabaseStatus status = getFsInfo(ZrFsInfo::kFsIdField, ZrValue(inode), &sameDevice, out, false);
  if (status == DBS_SUCCESS) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"get by fsid " << device << L":" << inode << L" returned " << *out);
  } else {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"get by fsid " << device << L":" << inode << L" failed with status " << status);
  }
  return status;
}

// Takes no lock itself because get() does. Null stands for several cases the caller cannot tell
// apart: no parent path, no stored parent, a failed read, or a stored parent that is a file. The
// last two are logged as errors.
std::unique_ptr<ZrFsInfo> ZrFsDb::getParent(const ZrFsFilePath& path) {
  const ZrFsFilePath parentPath = path.getParent();
  if (parentPath.isEmpty()) return nullptr;
  std::unique_ptr<ZrFsInfo> parent;
  const ZrDatabaseStatus status = get(parentPath, parent);
  if (status == DBS_NOT_FOUND) return nullptr;
  if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"parent get at \"" << path << L"\" failed with " << status);
    return nullptr;
  }
  if (parent->isFile()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"parent of \"" << path << L"\" is a file: " << *parent);
    return nullptr;
  }
  return parent;
}

// Ends a batch left open by batchRemove so that another write can start its own transaction. The
// caller holds the write lock. The transaction is dropped whether or not the commit worked, and
// the next removal of the batch opens a new one.
void ZrFsDb::finishBatchLocked() {
  if (!m_batchTxn) return;
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"committing the open batch remove before another write");
  const ZrDatabaseStatus status = m_batchTxn->commit();
  if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"committing the open batch remove failed with status " << status);
    // Its removals are lost: the batch's owner hears of it at its end.
    if (m_batchFailure == DBS_SUCCESS) m_batchFailure = status;
  }
  m_batchTxn.reset();
}

// With no expected record there is nothing to compare, so stale stays false and can be ignored.
ZrDatabaseStatus ZrFsDb::saveFileRecord(ZrFsInfo& info, Stamp stamp) {
  bool stale = false;
  return saveFileRecordChecked(info, nullptr, 0, stamp, stale);
}

// Saves only if the stored record still equals expected in the fields of mask; differences in
// other fields do not stop it. Check stale as well as the status: DBS_SUCCESS with stale set means
// that nothing was written.
ZrDatabaseStatus ZrFsDb::saveFileRecordIfUnchanged(ZrFsInfo& info, const ZrFsInfo& expected, bool& stale, uint32_t mask,
                                                   Stamp stamp) {
  return saveFileRecordChecked(info, &expected, mask, stamp, stale);
}

// Shared body of both saves. The old record is looked up by dsid, not by path, so an item that
// moved is found under its former key and replaced instead of stored twice. With
// Stamp::kCurrentPass the caller's info gets the new change id even if the save then fails.
ZrDatabaseStatus ZrFsDb::saveFileRecordChecked(ZrFsInfo& info, const ZrFsInfo* expected, uint32_t mask, Stamp stamp,
                                               bool& stale) {
  stale = false;
  if (!info.getDsId().isValid()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Trying to save invalid dsid in fsdb: " << info);
    return DBS_FAILURE;
  }
  if (info.getPath().isEmpty()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Trying to save empty fspath in fsdb: " << info);
    return DBS_FAILURE;
  }
  // Read before m_lock: the source takes its own lock.
  if (stamp == Stamp::kCurrentPass && m_options.reconcileChid) info.setRecoChid(m_options.reconcileChid());

  WriteLock lock(m_lock);
  std::unique_ptr<ZrTxn> txn;
  ZrDatabaseStatus status = startWriteLocked(L"saveFileRecord", txn);
  if (status != DBS_SUCCESS) return status;

  std::unique_ptr<ZrFsInfo> old;
  // Read under the same exclusive lock as the write below, so no other save through this object
  // can come between the comparison and the update.
  status = getFsInfo(ZrFsInfo::kDsIdField, ZrValue(static_cast<const ZrPath&>(info.getDsId())), nullptr, old, true);
  if (expected != nullptr && status == DBS_SUCCESS && ZrFsInfo::diff(*old, *expected, mask) != 0) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1,
           L"Not saving " << info << L": the stored record changed since it was read; diffs are "
                          << fieldMaskText(ZrFsInfo::diff(*old, *expected, mask)) << L":\n"
                          << L"  Stored: " << *old);
    // Returning here leaves the transaction uncommitted, so the stored record stays as it is.
    stale = true;
    return DBS_SUCCESS;
  }
  // A checked save never inserts: a record removed since the caller read it must not come back.
  if (expected != nullptr && status == DBS_NOT_FOUND) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"Not saving " << info << L": the record is gone");
    return status;
  }
  if (status == DBS_NOT_FOUND) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Inserting in fsdb " << info);
  } else if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Saving " << info << L" by dsid failed to lookup by dsid with status " << status);
    return status;
  } else {
    ZR_LOG(m_log, ZR_LOG_DEBUG2,
           L"Updating fsdb; diffs are " << fieldMaskText(ZrFsInfo::diff(info, *old, ZrFsInfo::kAllFields)) << L":\n"
                                        << L"  Old: " << *old << L"\n"
                                        << L"  New: " << info);
    // Paths compare by volume and upper-cased path: a change of case only
    // keeps the key.
    if (old->getPath() != info.getPath()) {
      // For a move from /a/x to /b/x the record under /a/x goes and the one under /b/x is written
      // in one transaction. Without the removal, two records would carry the same dsid.
      status = m_db->remove(old->getPath().getMungedKey(), txn.get());
      if (status != DBS_SUCCESS) {
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Removing " << *old << L" failed with status " << status);
        return status;
      }
    }
  }

  ZrRecord record;
  info.save(record);
  const ZrPath key = info.getPath().getMungedKey();
  // The stored record under the same key, saved again from what was read,
  // lets the store write only the columns that change: its shredded columns
  // (the file id, the datastore id as a path, the reconcile change id) come
  // out of a load and a save as the stored row holds them.
  ZrRecord stored;
  // False for an insert and for a move, where no earlier record is known under the new key;
  // updateRecord then gets null as the previous content.
  const bool sameKey = old != nullptr && old->getPath().getMungedKey() == key;
  if (sameKey) old->save(stored);
  status = m_db->updateRecord(key, sameKey ? &stored : nullptr, record, txn.get());
  // Only a whole move is committed; otherwise the transaction rolls back
  // and the old record stays under its key.
  if (status == DBS_SUCCESS) status = txn->commit();
  // Logged whatever the outcome: a failed commit may have written part.
  if (old != nullptr && old->getPath() != info.getPath()) logWriteLocked(old->getPath().getMungedKey(), false);
  logWriteLocked(key, false);
  if (status != DBS_SUCCESS) ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Saving " << info << L" failed with status " << status);
  return status;
}

// Common start of the writes that use their own transaction; what names the caller in the log. A
// failed commit of the open batch does not stop the new write, since that failure is kept for the
// batch's owner. On any status but DBS_SUCCESS the caller must not use txn.
ZrDatabaseStatus ZrFsDb::startWriteLocked(const wchar_t* what, std::unique_ptr<ZrTxn>& txn) {
  if (!isOpenLocked()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, what << L": db is not open");
    return DBS_NOT_OPEN;
  }
  finishBatchLocked();
  txn = m_db->createTxn();
  const ZrDatabaseStatus status = txn ? txn->start() : DBS_FAILURE;
  if (status != DBS_SUCCESS) ZR_LOG_LOC(m_log, ZR_LOG_ERROR, what << L": start txn failed with status " << status);
  return status;
}

// Adds the flag to those already in info and saves the whole of info. addRecoFlags differs in that
// it starts from the stored record and changes nothing but the flags.
ZrDatabaseStatus ZrFsDb::setReconcileFlagAndSave(ZrFsInfo& info) {
  info.setRecoFlags(info.getRecoFlags() | kReconcileFlag);
  return saveFileRecord(info);
}

ZrDatabaseStatus ZrFsDb::addRecoFlags(const ZrDsId& dsId, uint32_t bits) {
  return changeRecoFlags(dsId, bits, 0, L"addRecoFlags");
}

ZrDatabaseStatus ZrFsDb::clearRecoFlags(const ZrDsId& dsId, uint32_t bits) {
  return changeRecoFlags(dsId, 0, bits, L"clearRecoFlags");
}

// Reads, changes and writes the flags under one exclusive lock, so concurrent changes to different
// bits do not overwrite each other. Clearing is applied last: stored 0101 with set 0010 and clear
// 0001 gives 0110. An unknown dsid returns the lookup's status and creates nothing.
ZrDatabaseStatus ZrFsDb::changeRecoFlags(const ZrDsId& dsId, uint32_t set, uint32_t clear, const wchar_t* what) {
  WriteLock lock(m_lock);
  std::unique_ptr<ZrTxn> txn;
  ZrDatabaseStatus status = startWriteLocked(what, txn);
  if (status != DBS_SUCCESS) return status;
  std::unique_ptr<ZrFsInfo> stored;
  status = getFsInfo(ZrFsInfo::kDsIdField, ZrValue(static_cast<const ZrPath&>(dsId)), nullptr, stored, true);
  if (status != DBS_SUCCESS) return status;
  const uint32_t flags = (stored->getRecoFlags() | set) & ~clear;
  // Flags that are already right cost no write and no entry in the write log.
  if (flags == stored->getRecoFlags()) return DBS_SUCCESS;
  // Has to be filled before setRecoFlags, because updateRecord needs the content as it was stored.
  ZrRecord before;
  stored->save(before);
  stored->setRecoFlags(flags);
  ZrRecord record;
  stored->save(record);
  const ZrPath key = stored->getPath().getMungedKey();
  status = m_db->updateRecord(key, &before, record, txn.get());
  if (status == DBS_SUCCESS) status = txn->commit();
  logWriteLocked(key, false);
  if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, what << L": saving " << *stored << L" failed with status " << status);
  }
  return status;
}

// Stamps a group of records with chid and the file ids found on disk, in one transaction. Returns
// how many were stamped, which may be fewer than were given since some are skipped, or -1 on
// failure.
int64_t ZrFsDb::stampReconciled(const std::vector<Reconciled>& records, uint64_t chid) {
  if (records.empty()) return 0;
  WriteLock lock(m_lock);
  std::unique_ptr<ZrTxn> txn;
  ZrDatabaseStatus status = startWriteLocked(L"stampReconciled", txn);
  if (status != DBS_SUCCESS) return -1;
  // The keys written since the oldest read: those records are read again.
  uint64_t oldest = records.front().readAt;
  for (const Reconciled& item : records) oldest = std::min(oldest, item.readAt);
  // Tells whether the log still reaches back to the oldest read. If that was at 40, a log starting
  // at 41 holds all later writes; one starting at 42 has lost write 41 and cannot be relied on.
  const bool logged = m_writeLog.empty() || m_writeLog.front().sequence <= oldest + 1 ||
                      m_writeSequence.load(std::memory_order_relaxed) <= oldest;
  const auto writtenSince = [&](const Reconciled& item, const std::wstring& key) {
    // With a gap in the log any key may have been written, so every record is read again.
    if (!logged) return true;
    for (auto it = m_writeLog.rbegin(); it != m_writeLog.rend() && it->sequence > item.readAt; ++it) {
      // A subtree entry matches by prefix, so /a also covers /a/x. A match too many costs only
      // another read of the record.
      if (it->subtree ? key.compare(0, it->key.size(), it->key) == 0 : it->key == key) return true;
    }
    return false;
  };
  int64_t stamped = 0;
  ZrFsInfo info;
  ZrRecord record;
  std::vector<std::string> fields;
  for (const Reconciled& item : records) {
    const ZrPath key = item.record.getPath().getMungedKey();
    if (writtenSince(item, key.getPath())) {
      // Read inside the transaction. A record that is gone is skipped, not recreated.
      if (m_db->getRecord(key, record, txn.get()) != DBS_SUCCESS) continue;
      try {
        info.load(record);
      } catch (const ZrException&) {
        continue;
      }
      // Changed by a handler since the pass read it: the next pass sees it.
      if (info.getDsId() != item.record.getDsId() || info.getFsId() != item.record.getFsId() ||
          info.getFsDev() != item.record.getFsDev()) {
        // When dsid, inode and device still match, the stamp goes onto the record just read, so
        // other fields changed since the pass are kept.
        continue;
      }
    } else {
      // Nothing wrote this key since the pass read it, so the pass's own copy serves and a read is
      // saved.
      info = item.record;
    }
    // Only what the stamp changes is named: the store rewrites the record's
    // bytes and the columns of those fields, not every index of it.
    fields.assign(1, ZrFsInfo::kRecoChidField);
    // These comparisons must come before the setters below. With inode 50 stored and 62 on disk
    // the field is named here; after setFsId both would be 62 and the change would be missed.
    if (info.getFsId() != item.diskFsId) fields.emplace_back(ZrFsInfo::kFsIdField);
    if (info.getFsDev() != item.diskFsDev) fields.emplace_back(ZrFsInfo::kFsDevField);
    info.setFsId(item.diskFsId);
    info.setFsDev(item.diskFsDev);
    info.setRecoChid(chid);
    ZrRecord updated;
    info.save(updated);
    status = m_db->updateRecordFields(key, updated, fields, txn.get());
    // Removed meanwhile by another engine thread: nothing to stamp.
    if (status == DBS_NOT_FOUND) continue;
    if (status != DBS_SUCCESS) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"stampReconciled: saving " << info << L" failed with status " << status);
      // Leaving without a commit also undoes the stamps already made in this call.
      return -1;
    }
    ++stamped;
  }
  status = txn->commit();
  if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"stampReconciled: commit failed with status " << status);
    return -1;
  }
  return stamped;
}

// Numbers a write and notes its key; the caller holds the write lock. Numbers rise by one without
// gaps, which is what lets readers detect lost entries from the first one in the log. At
// kWriteLogSize the oldest entry makes room for the new one.
void ZrFsDb::logWriteLocked(const ZrPath& key, bool subtree) {
  const uint64_t sequence = m_writeSequence.load(std::memory_order_relaxed) + 1;
  if (m_writeLog.size() == kWriteLogSize) m_writeLog.pop_front();
  m_writeLog.push_back({sequence, key.getPath(), subtree});
  // Raised only after the entry is in the log, so the counter never announces a write that is not
  // there yet.
  m_writeSequence.store(sequence, std::memory_order_release);
}

// Collects the keys written after since, newest first; they are appended to the caller's lists and
// may repeat. False means that entries have been dropped and the lists cannot be complete. For
// since 10, a log starting at 11 is enough, while one starting at 12 has lost write 11.
bool ZrFsDb::getWritesSince(uint64_t since, std::vector<std::wstring>& keys, std::vector<std::wstring>& subtrees) {
  ReadLock lock(m_lock);
  if (m_writeSequence.load(std::memory_order_relaxed) <= since) return true;
  if (m_writeLog.empty() || m_writeLog.front().sequence > since + 1) return false;
  for (auto it = m_writeLog.rbegin(); it != m_writeLog.rend() && it->sequence > since; ++it) {
    (it->subtree ? subtrees : keys).push_back(it->key);
  }
  return true;
}

// Takes the key as given, so the caller passes a munged key, not a plain path.
ZrDatabaseStatus ZrFsDb::getRecord(const ZrPath& key, ZrRecord& out) {
  ReadLock lock(m_lock);
  if (!isOpenLocked()) return DBS_NOT_OPEN;
  return m_db->getRecord(key, out, nullptr);
}

// Writes the record under exactly this key. Unlike saveFileRecord, it does not look for the same
// dsid under another key.
ZrDatabaseStatus ZrFsDb::saveRecord(const ZrPath& key, const ZrRecord& record) {
  WriteLock lock(m_lock);
  std::unique_ptr<ZrTxn> txn;
  ZrDatabaseStatus status = startWriteLocked(L"saveRecord", txn);
  if (status != DBS_SUCCESS) return status;
  status = m_db->saveRecord(key, record, txn.get());
  // An uncommitted transaction rolls back when it goes.
  if (status == DBS_SUCCESS) status = txn->commit();
  return status;
}

// A status from the removal itself goes straight back to the caller. The key is logged once a
// commit has been tried, even if that commit failed.
ZrDatabaseStatus ZrFsDb::remove(const ZrFsFilePath& path) {
  WriteLock lock(m_lock);
  std::unique_ptr<ZrTxn> txn;
  ZrDatabaseStatus status = startWriteLocked(L"remove", txn);
  if (status == DBS_SUCCESS) status = m_db->remove(path.getMungedKey(), txn.get());
  if (status != DBS_SUCCESS) return status;
  status = txn->commit();
  logWriteLocked(path.getMungedKey(), false);
  if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Removing \"" << path << L"\" failed with status " << status);
    return status;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Removed ZrFsInfo [fsPath: " << path << L"]");
  return DBS_SUCCESS;
}

// With proceed true it removes one path inside a transaction that stays open between calls; with
// proceed false it commits, and path serves only for the log text. The lock is released between
// calls, so another writer may commit the batch midway through finishBatchLocked. The owner must
// make the final call with false, or the last removals stay pending.
ZrDatabaseStatus ZrFsDb::batchRemove(const ZrFsFilePath& path, bool proceed) {
  WriteLock lock(m_lock);
  if (!isOpenLocked()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"db is not open");
    return DBS_NOT_OPEN;
  }
  if (!proceed) {
    // A commit of this batch that another writer made, and that failed.
    const ZrDatabaseStatus earlier = m_batchFailure;
    m_batchFailure = DBS_SUCCESS;
    // No open transaction means that another writer has committed the batch or that nothing was
    // removed; earlier tells whether such a commit failed.
    if (!m_batchTxn) {
      ZR_LOG(m_log, ZR_LOG_DEBUG1, L"Batch remove committed before, [fsPath: " << path << L"]");
      return earlier;
    }
    const ZrDatabaseStatus status = m_batchTxn->commit();
    m_batchTxn.reset();
    if (status != DBS_SUCCESS) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"batch remove commit failed with status " << status);
      return status;
    }
    // If another writer's commit of the first three removals failed and the last two were
    // committed here, the batch as a whole still reports the earlier failure.
    if (earlier != DBS_SUCCESS) return earlier;
    ZR_LOG(m_log, ZR_LOG_INFO, L"Done batch remove, [fsPath: " << path << L"]");
    return DBS_SUCCESS;
  }
  if (!m_batchTxn) {
    std::unique_ptr<ZrTxn> txn = m_db->createTxn();
    if (!txn) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"createTxn failed");
      return DBS_FAILURE;
    }
    // A transaction that did not start is not kept: the next call tries a
    // new one.
    if (txn->start() != DBS_SUCCESS) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"start txn failed");
      return DBS_FAILURE;
    }
    // The batch goes on after a removal that failed and commits the rest:
    // one that failed half-way (the typed row gone, the record kept) would
    // leave a record found by its path but not by its dsid or file id.
    txn->keepEachWriteWhole();
    m_batchTxn = std::move(txn);
  }
  const ZrPath key = path.getMungedKey();
  // finishBatchLocked adds nothing to the write log, so each key has to be noted at its removal.
  logWriteLocked(key, false);
  return m_db->remove(key, m_batchTxn.get());
}

// Works in the caller's transaction and neither commits nor locks. If the caller rolls back, the
// log entry remains, which at worst causes an unneeded read.
ZrDatabaseStatus ZrFsDb::removeInTxn(const ZrFsFilePath& path, ZrTxn& txn) {
  if (m_db == nullptr) return DBS_NOT_OPEN;
  // The walk that runs the functor holds the write lock.
  const ZrPath key = path.getMungedKey();
  logWriteLocked(key, false);
  return m_db->remove(key, &txn);
}

// Reports the records whose reconcile change id is below chid: with 7, one stamped 6 is reported
// and one stamped 7 is not. It first collects the paths in one query, then reads each record again
// under a short lock.
ZrDatabaseStatus ZrFsDb::queryUnreconciledFiles(ZrDatabaseListener& listener, uint64_t chid) {
  ZrQuery query(nullptr);
  query.setName(kUnreconciledQueryName);
  query.setPath(ZrDsId(kWholeDatabase));
  // A record that was never stamped holds 0.
  query.addTest(fsInfoObjectType(), std::make_unique<ZrLessThanOp>(ZrFsInfo::kRecoChidField, ZrValue(chid), chid > 0));
  query.setHints(kRecoChidHint);

  PathAggregator paths(m_log);
  {
    // Held in its own block so that it is released before the listener runs; the listener can then
    // call back into this object, even to write.
    ReadLock lock(m_lock);
    if (!isOpenLocked()) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"db is not open");
      return DBS_NOT_OPEN;
    }
    const ZrDatabaseStatus status = m_db->executeQuery(&query, &paths);
    if (status != DBS_SUCCESS) return status;
  }

  for (const ZrPath& path : paths.paths) {
    auto record = std::make_unique<ZrRecord>();
    // Stays DBS_NOT_OPEN if the database was closed after the query; the path is then skipped like
    // a removed one, and the call still returns DBS_SUCCESS.
    ZrDatabaseStatus status = DBS_NOT_OPEN;
    {
      ReadLock lock(m_lock);
      if (isOpenLocked()) status = m_db->getRecord(path, *record, nullptr);
    }
    if (status == DBS_SUCCESS) {
      ZR_LOG(m_log, ZR_LOG_INFO, L"unreconciled file at \"" << path.getPath() << L"\"");
      // The listener takes over the record, but the query is a local of this method and must not
      // be kept after the call.
      listener.handleRecord(&query, std::move(record));
    } else {
      ZR_LOG(m_log, ZR_LOG_INFO, L"skipped unreconciled file no more at \"" << path.getPath() << L"\"");
    }
  }
  return DBS_SUCCESS;
}
