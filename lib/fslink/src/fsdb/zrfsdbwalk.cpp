// ZrFsDb's subtree operations: the descendants query, the children of a
// folder, the batched walk and the moves and deletions built on it.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exception/zrexception.h"
#include "fsdb/zrfsdb.h"
#include "fsdb/zrfsdbaggregator.h"
#include "fsdb/zrfsexclusiontestop.h"
#include "fsinfo/zrfsinfo.h"
#include "log/zrlog.h"
#include "query/zrmembershipspec.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"

namespace {

constexpr wchar_t kDescendantsQueryName[] = L"descendants";
// The order of every descendants query: by record key, the order in which
// ZrFsExclusionTestOp compares its previous key.
constexpr const char* kDescendantsOrder = ZrQuery::TestSpec::kKeyOrder;
// Above every code unit a key can hold after a folder's separator: the
// key after which a sub-folder's subtree ends.
constexpr wchar_t kChildrenKeyCeiling = L'\uFFFF';

// The key text ("fs_path") of a file record; false when it has none.
bool childRecordKey(const ZrRecord& record, std::wstring& out) {
  const ZrRecordField field = record.lookupField(ZrFsInfo::kFsPathField);
  ZrValue value;
  ZrPath key;
  if (!field.isValid() || !field.getValue(value) || !value.getPath(key)) return false;
  out = key.getPath();
  return true;
}

}  // namespace

// One page of getChildren: the records as the query hands them over.
class ZrFsDb::ChildrenPage : public ZrDatabaseListener {
 public:
  void handleRecord(ZrQuery* /*query*/, std::unique_ptr<ZrRecord> record) override {
    if (record != nullptr) records.push_back(std::move(record));
  }

  std::vector<std::unique_ptr<ZrRecord>> records;
};

// Moves each record from below one folder to below another. Only the path
// changes: the record is written back as it was stored, its "fs_path" set
// to the new key.
class ZrFsDb::RenameFunctor : public ZrFsDb::Functor {
 public:
  RenameFunctor(ZrFsDb& db, const ZrFsFilePath& from, const ZrFsFilePath& to)
      : m_db(db), m_log(db.m_log), m_from(from), m_to(to) {}

  bool visit(ZrFsInfo& info, ZrTxn& txn) override {
    ZrRecord record;
    info.save(record);
    return visitRecord(record, info.getPath(), txn);
  }

  bool visitRecord(ZrRecord& record, const ZrFsFilePath& oldPath, ZrTxn& txn) override {
    // The records arrive below the new folder: logged once, under the
    // walk's lock.
    if (!m_targetLogged) {
      m_db.logWriteLocked(m_to.getMungedKey(), true);
      m_targetLogged = true;
    }
    ZrDatabaseStatus status = m_db.removeInTxn(oldPath, txn);
    if (status != DBS_SUCCESS) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"failed removing descendant \"" << oldPath << L"\" for rename with status " << status);
      return false;
    }
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"removed descendant \"" << oldPath << L"\"");
    ZrFsFilePath newPath = oldPath;
    if (!newPath.rebasePath(m_from, m_to)) return false;
    const ZrPath key = newPath.getMungedKey();
    ZrFsInfo::writePath(record, key);
    status = m_db.m_db->saveRecord(key, record, &txn);
    if (status != DBS_SUCCESS) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"failed renaming descendant to \"" << newPath << L"\" with status " << status);
      return false;
    }
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"renamed descendant to \"" << key.getPath() << L"\"");
    return true;
  }

  // Every failed write ends the walk.
  bool needsWholeWrites() const override { return false; }

 private:
  ZrFsDb& m_db;
  ZrLogger* const m_log;
  const ZrFsFilePath m_from;
  const ZrFsFilePath m_to;
  bool m_targetLogged = false;
};

// Removes each record.
class ZrFsDb::DeleteFunctor : public ZrFsDb::Functor {
 public:
  explicit DeleteFunctor(ZrFsDb& db) : m_db(db), m_log(db.m_log) {}

  bool visit(ZrFsInfo& info, ZrTxn& txn) override {
    ZrRecord record;
    return visitRecord(record, info.getPath(), txn);
  }

  bool visitRecord(ZrRecord& /*record*/, const ZrFsFilePath& path, ZrTxn& txn) override {
    const ZrDatabaseStatus status = m_db.removeInTxn(path, txn);
    if (status != DBS_SUCCESS) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"failed removing descendant \"" << path << L"\" with status " << status);
      return false;
    }
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"removed descendant \"" << path << L"\"");
    return true;
  }

  // Every failed removal ends the walk.
  bool needsWholeWrites() const override { return false; }

 private:
  ZrFsDb& m_db;
  ZrLogger* const m_log;
};

bool ZrFsDb::Functor::visitRecord(ZrRecord& record, const ZrFsFilePath& path, ZrTxn& txn) {
  ZrFsInfo info;
  try {
    info.load(record);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(zrGetLogger(L"fs.db"), ZR_LOG_ERROR, L"descendant \"" << path << L"\" does not load: " << e);
    return false;
  }
  return visit(info, txn);
}

ZrDatabaseStatus ZrFsDb::queryDescendants(const ZrFsFilePath& root,
                                          std::shared_ptr<const ZrFsLocalExclusionSet> exclusions,
                                          const ZrFsFilePath& previous, size_t limit, ZrDatabaseListener& listener) {
  return queryDescendantsAfter(root, std::move(exclusions),
                               previous.isEmpty() ? std::wstring() : previous.getMungedText(), limit, listener);
}

ZrDatabaseStatus ZrFsDb::queryDescendantsAfter(const ZrFsFilePath& root,
                                               std::shared_ptr<const ZrFsLocalExclusionSet> exclusions,
                                               const std::wstring& previousKey, size_t limit,
                                               ZrDatabaseListener& listener) {
  if (!isOpenLocked()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"db is not open");
    return DBS_NOT_OPEN;
  }
  ZrQuery query(nullptr);
  query.setName(kDescendantsQueryName);
  const ZrPath key = root.getMungedKey();
  query.setPath(ZrDsId(key.getPath().empty() ? std::wstring(L"/") : key.getPath()));
  std::unique_ptr<ZrTestOp> op;
  if (!root.isEmpty() || (exclusions && !exclusions->empty()) || !previousKey.empty()) {
    op = std::make_unique<ZrFsExclusionTestOp>(root, std::move(exclusions), previousKey);
  }
  query.addTestSpec(fsInfoObjectType(), std::move(op), nullptr, kDescendantsOrder, true, ZrQuery::kNoLimit, 0);
  query.setMaxRes(static_cast<uint32_t>(limit));
  return m_db->executeQuery(&query, &listener);
}

ZrDatabaseStatus ZrFsDb::getDescendants(const ZrFsFilePath& root, ZrDatabaseListener& listener) {
  std::shared_ptr<const ZrFsLocalExclusionSet> exclusions;
  if (m_watcher != nullptr && !root.isEmpty()) exclusions = m_watcher->getExclusionSet(root);
  return getDescendants(root, listener, std::move(exclusions));
}

ZrDatabaseStatus ZrFsDb::getDescendants(const ZrFsFilePath& root, ZrDatabaseListener& listener,
                                        std::shared_ptr<const ZrFsLocalExclusionSet> exclusions) {
  ReadLock lock(m_lock);
  return queryDescendants(root, std::move(exclusions), ZrFsFilePath(), 0, listener);
}

ZrDatabaseStatus ZrFsDb::getChildren(const ZrFsFilePath& folder, std::vector<ZrFsInfo>& out, size_t most) {
  if (folder.isEmpty()) return DBS_FAILURE;
  const std::wstring prefix = folder.getMungedText() + ZrFsFilePath::kSeparator;
  ReadLock lock(m_lock);
  // Each page starts after the last key of the one before, or after the
  // subtree of the sub-folder it ended in.
  std::wstring after;
  // The subtree being stepped over (its folder's key and separator).
  std::wstring skipping;
  std::wstring key;
  size_t page = kChildrenFirstPage;
  const size_t first = out.size();
  for (;;) {
    if (most != 0 && out.size() - first > most) return DBS_SUCCESS;
    ChildrenPage batch;
    const ZrDatabaseStatus status = queryDescendantsAfter(folder, nullptr, after, page, batch);
    if (status != DBS_SUCCESS) return status;
    bool stepped = false;
    for (const std::unique_ptr<ZrRecord>& record : batch.records) {
      if (!childRecordKey(*record, key) || key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) {
        continue;
      }
      if (zr::compareUtf16Units(key, after) > 0) after = key;
      if (!skipping.empty() && key.compare(0, skipping.size(), skipping) == 0) continue;
      const size_t slash = key.find(ZrFsFilePath::kSeparator, prefix.size());
      if (slash != std::wstring::npos) {
        skipping.assign(key, 0, slash + 1);
        stepped = true;
        continue;
      }
      skipping.clear();
      out.emplace_back();
      try {
        out.back().load(*record);
      } catch (const ZrException& e) {
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"child record \"" << key << L"\" does not load: " << e);
        out.pop_back();
      }
    }
    if (batch.records.size() < page) return DBS_SUCCESS;
    if (!skipping.empty()) {
      std::wstring beyond = skipping + kChildrenKeyCeiling;
      if (zr::compareUtf16Units(beyond, after) > 0) after = std::move(beyond);
    }
    page = stepped ? kChildrenFirstPage : std::min(page * 2, kChildrenLargestPage);
  }
}

ZrDatabaseStatus ZrFsDb::forEachDescendant(const ZrFsFilePath& root,
                                           std::shared_ptr<const ZrFsLocalExclusionSet> exclusions, Functor& functor) {
  WriteLock lock(m_lock);
  if (isOpenLocked()) finishBatchLocked();
  // Logged before the first batch: a walk that stops halfway changed some.
  logWriteLocked(root.getMungedKey(), true);
  // Each batch starts after the last key of the one before.
  ZrFsFilePath previous;
  size_t total = 0;
  for (;;) {
    ZrFsDbAggregator batch;
    const ZrDatabaseStatus loaded = queryDescendants(root, exclusions, previous, kWalkBatch, batch);
    ZR_LOG(m_log, ZR_LOG_DEBUG1,
           L"loaded new batch of " << batch.size() << L" descendants of \"" << root << L"\" with status " << loaded
                                   << L" after processed " << total);
    if (loaded != DBS_SUCCESS || batch.size() == 0) return loaded;

    std::unique_ptr<ZrTxn> txn;
    size_t count = 0;
    std::unique_ptr<ZrRecord> record;
    while (batch.nextRecord(record)) {
      if (!ZrFsInfo::readPath(*record, previous)) {
        // The query hands over engine records only: one without its path
        // cannot be placed, nor the walk go on after it.
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"descendant of \"" << root << L"\" after \"" << previous << L"\" has no path");
        return DBS_FAILURE;
      }
      if (!txn) {
        txn = m_db->createTxn();
        const ZrDatabaseStatus started = txn ? txn->start() : DBS_FAILURE;
        if (started != DBS_SUCCESS) {
          ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"failed starting transaction with status " << started);
          return started;
        }
        // A functor may go on after one of its writes failed (the cloud
        // mover does), and the batch is then committed: a write that failed
        // half-way must leave nothing behind.
        if (functor.needsWholeWrites()) txn->keepEachWriteWhole();
      }
      // A record the functor could not handle ends the walk; its batch's
      // transaction rolls back.
      if (!functor.visitRecord(*record, previous, *txn)) return DBS_FAILURE;
      if (++count == kWalkBatch) {
        ZR_LOG(m_log, ZR_LOG_DEBUG1, L"committing intermediary transaction after " << kWalkBatch << L" rows");
        const ZrDatabaseStatus committed = txn->commit();
        txn.reset();
        if (committed != DBS_SUCCESS) {
          ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"failed commiting intermediary transaction with status " << committed);
          return committed;
        }
        total += count;
        count = 0;
      }
    }
    if (count > 0) {
      total += count;
      ZR_LOG(m_log, ZR_LOG_DEBUG1, L"committing residuary transaction after " << count << L" rows");
      const ZrDatabaseStatus committed = txn->commit();
      if (committed != DBS_SUCCESS) {
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"failed commiting residuary transaction with status " << committed);
        return committed;
      }
    }
  }
}

ZrDatabaseStatus ZrFsDb::renameDescendants(const ZrFsFilePath& from, const ZrFsFilePath& to) {
  if (to == from || from.isPathPrefixOf(to)) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Trying to rename to descendant from \"" << from << L"\" to \"" << to << L"\"");
    return DBS_FAILURE;
  }
  RenameFunctor rename(*this, from, to);
  return forEachDescendant(from, nullptr, rename);
}

ZrDatabaseStatus ZrFsDb::deleteDescendants(const ZrFsFilePath& root,
                                           std::shared_ptr<const ZrFsLocalExclusionSet> exclusions) {
  DeleteFunctor erase(*this);
  return forEachDescendant(root, std::move(exclusions), erase);
}
