#pragma once
// Helpers shared by the migration tests: volume records, Berkeley DB sources
// filled in batches, SQLite targets, a target whose transactions and saves
// fail on request, and a counter of delivered progress events.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bdb/zrbdbdatabase.h"
#include "bdb/zrbdbtestsupport.h"
#include "db/zrdatabaselistener.h"
#include "db/zrmemdatabase.h"
#include "db/zrtxn.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zrplatformeventlistener.h"
#include "migration/zrmigrationprogressevent.h"
#include "object/zrrecordaccess.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"
#include "schema/zrdefaultrecordschemas.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrxmlschemadata.h"
#include "text/zrunicode.h"

namespace zrmigrationtest {

// The path and name of the i-th volume record.
inline std::wstring pathOf(int i) {
  std::wstring digits = std::to_wstring(i);
  return L"/zr/1/r" + std::wstring(7 - digits.size(), L'0') + digits;
}
inline std::wstring nameOf(int i) { return L"record " + std::to_wstring(i); }

// Every kDeletedEvery-th record is a tombstone (deleted, not yet purged).
constexpr int kDeletedEvery = 7;
inline bool isDeleted(int i) { return i % kDeletedEvery == 3; }

// A datastore object with the i-th path and name; deleted when isDeleted.
inline ZrRecord volumeRecord(int i) {
  ZrDatastoreObject object;
  object.setDsId(ZrDsId(pathOf(i)));
  object.setName(nameOf(i));
  if (isDeleted(i)) object.setDeletedFlag(true);
  ZrRecord record;
  object.save(record);
  return record;
}

inline std::wstring stringField(const ZrRecord& record, const char* name) {
  std::wstring value;
  if (ZrRecordAccess::getString(record, name, value) != ZrRecordAccess::kFound) return L"<none>";
  return value;
}

inline std::wstring pathField(const ZrRecord& record) {
  ZrPath path;
  if (ZrRecordAccess::getPath(record, "p", path) != ZrRecordAccess::kFound) return L"<none>";
  return path.getPath();
}

// Saves records 0 .. count-1, one transaction per 10000.
inline void fillVolume(ZrDatabase& db, int count) {
  constexpr int kPerTxn = 10000;
  for (int first = 0; first < count; first += kPerTxn) {
    std::unique_ptr<ZrTxn> txn = db.createTxn();
    EXPECT_EQ(DBS_SUCCESS, txn->start());
    for (int i = first; i < count && i < first + kPerTxn; ++i)
      EXPECT_EQ(DBS_SUCCESS, db.saveRecord(ZrDsId(pathOf(i)), volumeRecord(i), txn.get()));
    EXPECT_EQ(DBS_SUCCESS, txn->commit());
  }
}

// A closed Berkeley DB database in directory, with the openers' settings.
inline std::unique_ptr<ZrBdbDatabase> bdbSource(const std::string& directory) {
  auto db = std::make_unique<ZrBdbDatabase>(ZrPath(zr::fromNarrow(directory)), ZrBdbDatabase::kDefaultName, false);
  zrtest::applyBdbDefaults(*db);
  return db;
}

// A closed SQLite volume database in directory.
inline std::unique_ptr<ZrSqliteDatabase> sqliteTarget(const std::string& directory) {
  const ZrXmlSchemaData schemas(ZrDefaultRecordSchemas::localVolumeDatabase());
  return std::make_unique<ZrSqliteDatabase>(ZrPath(zr::fromNarrow(directory)), schemas.schemaSet());
}

// Every record of a database, keyed by path, with how often each came.
struct Collected {
  std::map<std::wstring, ZrRecord> records;
  int deliveries = 0;
};

class CollectingListener : public ZrDatabaseListener {
 public:
  explicit CollectingListener(Collected& out) : m_out(out) {}
  void handleRecord(ZrQuery*, std::unique_ptr<ZrRecord> record) override {
    ++m_out.deliveries;
    m_out.records.emplace(pathField(*record), *record);
  }

 private:
  Collected& m_out;
};

inline Collected collect(ZrDatabase& db) {
  Collected out;
  ZrQuery query(nullptr);
  query.setPath(ZrDsId(L"/"));
  query.setNotifyMask(ZrQuery::kDefaultNotifyMask | ZrQuery::kNotifyRemovedExecute);
  CollectingListener listener(out);
  EXPECT_EQ(DBS_SUCCESS, db.executeQuery(&query, &listener));
  return out;
}

// A memory database whose transaction starts, commits and saves fail at a
// chosen call (1-based; 0 never), and that counts them.
class ScriptedTarget : public ZrMemDatabase {
 public:
  int failStartAt = 0;
  int failCommitAt = 0;
  int failSaveAt = 0;
  int starts = 0;
  int commits = 0;
  int saves = 0;
  // Saves given a transaction that was not started (or none).
  int savesOutsideTxn = 0;

  using ZrMemDatabase::saveRecord;
  ZrDatabaseStatus saveRecord(const ZrPath& path, const ZrRecord& record, ZrTxn* txn) override {
    const auto* scripted = dynamic_cast<Txn*>(txn);
    if (scripted == nullptr || !scripted->started) ++savesOutsideTxn;
    if (++saves == failSaveAt) return DBS_FAILURE;
    return ZrMemDatabase::saveRecord(path, record, txn);
  }
  std::unique_ptr<ZrTxn> createTxn() override { return std::make_unique<Txn>(*this); }

 private:
  struct Txn : ZrTxn {
    explicit Txn(ScriptedTarget& db) : db(db) {}
    ZrDatabaseStatus start() override {
      if (++db.starts == db.failStartAt) return DBS_FAILURE;
      started = true;
      return DBS_SUCCESS;
    }
    ZrDatabaseStatus commit() override {
      started = false;
      return ++db.commits == db.failCommitAt ? DBS_FAILURE : DBS_SUCCESS;
    }
    ZrDatabaseStatus abort() override {
      started = false;
      return DBS_SUCCESS;
    }
    ScriptedTarget& db;
    bool started = false;
  };
};

// A memory database whose queries fail.
class FailingSource : public ZrMemDatabase {
 public:
  ZrDatabaseStatus executeQuery(ZrQuery*, ZrDatabaseListener*) override { return DBS_FAILURE; }
};

// Counts the delivered progress events of one migration kind by state, and
// checks that record events count up from 0 in order.
template <class Progress>
class ProgressCounter : public ZrPlatformEventListener {
 public:
  explicit ProgressCounter(ZrTaskManager* manager) : ZrPlatformEventListener(manager) { startListening(); }
  ~ProgressCounter() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override {
    const auto* progress = dynamic_cast<Progress*>(event);
    if (progress == nullptr) return false;
    if (progress->getState() == zrmigration::kStarted) ++postedStarted;
    if (progress->getState() == zrmigration::kFinished) ++postedFinished;
    return true;
  }
  void handle(ZrPlatformEvent* event) override {
    const auto* progress = static_cast<Progress*>(event);
    const int32_t state = progress->getState();
    if (state == zrmigration::kRecord) {
      if (progress->getCount() != records || progress->getText().empty()) ++outOfOrder;
      ++records;
    } else if (state == zrmigration::kStarted) {
      if (records != 0 || finished != 0 || !progress->getText().empty()) ++outOfOrder;
      ++started;
    } else if (state == zrmigration::kFinished) {
      if (progress->getCount() != records || !progress->getText().empty()) ++outOfOrder;
      ++finished;
    }
    ++delivered;
  }
  // Counted as they are posted.
  std::atomic<int> postedStarted{0};
  std::atomic<int> postedFinished{0};
  // Counted as they are handled.
  std::atomic<int> delivered{0};
  int started = 0;
  int64_t records = 0;
  int finished = 0;
  int outOfOrder = 0;
};

}  // namespace zrmigrationtest
