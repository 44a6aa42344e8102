#pragma once
// Helpers of the sync engine database's schema and migration tests: file
// records of the record type "ZrFsInfo" built from their raw fields, a
// reader of every record of a database, a recorder of the migration
// progress events as they are posted, and the leak-check pause Berkeley DB
// needs.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/zrdatabase.h"
#include "db/zrdatabaselistener.h"
#include "db/zrtxn.h"
#include "dsid/zrdsid.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformevents.h"
#include "object/zrrecordaccess.h"
#include "platform/zrmutex.h"
#include "query/zrquery.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "util/zrpath.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZR_FSDB_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZR_FSDB_TEST_LSAN 1
#endif
#endif
#ifdef ZR_FSDB_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace zrfsdbtest {

// The i-th file's key in the munged form: alias 3, upper-case.
inline std::wstring keyOf(int i) { return L"3/DOCS/F" + std::to_wstring(i) + L".TXT"; }

struct FileFields {
  std::wstring path;
  std::wstring dsid;
  int64_t fsId = 0;
  // Negative: no "file_attr".
  int64_t fileAttr = 1;
  // 0: no "reco_chid".
  uint64_t recoChid = 0;
};

inline ZrRecord fileRecord(const FileFields& fields) {
  ZrRecord record;
  record.setObjectType(ZrObjectType(L"ZrFsInfo"), false);
  if (!fields.path.empty()) ZrRecordAccess::setPath(record, "fs_path", ZrPath(fields.path), 0);
  if (!fields.dsid.empty()) ZrRecordAccess::setPath(record, "dsid", ZrPath(fields.dsid), 0);
  ZrRecordAccess::setInt64(record, "fs_id", fields.fsId, 0);
  if (fields.fileAttr >= 0) ZrRecordAccess::setInt32(record, "file_attr", uint32_t(fields.fileAttr), 0);
  if (fields.recoChid != 0) record.getField("reco_chid").setValue(ZrValue(fields.recoChid), 0);
  return record;
}

// The i-th file: key keyOf(i), dsid "/zr/1/d<i>", fs_id 1000 + i.
inline ZrRecord fileRecord(int i) { return fileRecord({keyOf(i), L"/zr/1/d" + std::to_wstring(i), 1000 + i, 1, 0}); }

inline void saveAll(ZrDatabase& db, const std::vector<std::pair<std::wstring, ZrRecord>>& records) {
  std::unique_ptr<ZrTxn> txn = db.createTxn();
  ASSERT_EQ(DBS_SUCCESS, txn->start());
  for (const auto& [key, record] : records) ASSERT_EQ(DBS_SUCCESS, db.saveRecord(ZrPath(key), record, txn.get()));
  ASSERT_EQ(DBS_SUCCESS, txn->commit());
}

// Files 0 .. count-1 under their keys.
inline void saveFiles(ZrDatabase& db, int count) {
  std::vector<std::pair<std::wstring, ZrRecord>> records;
  for (int i = 0; i < count; ++i) records.emplace_back(keyOf(i), fileRecord(i));
  saveAll(db, records);
}

class Collector : public ZrDatabaseListener {
 public:
  void handleRecord(ZrQuery*, std::unique_ptr<ZrRecord> record) override {
    ZrPath path;
    if (ZrRecordAccess::getPath(*record, "fs_path", path) != ZrRecordAccess::kFound) path = ZrPath(L"<none>");
    ++deliveries;
    records.emplace(path.getPath(), *record);
  }
  std::map<std::wstring, ZrRecord> records;
  int deliveries = 0;
};

// Every record of db by its "fs_path" ("<none>" for records without one).
inline std::map<std::wstring, ZrRecord> collect(ZrDatabase& db, int* deliveries = nullptr) {
  ZrQuery query(nullptr);
  query.setPath(ZrDsId(L"/"));
  Collector collector;
  EXPECT_EQ(DBS_SUCCESS, db.executeQuery(&query, &collector));
  if (deliveries != nullptr) *deliveries = collector.deliveries;
  return collector.records;
}

// The migration progress events, in the order they are posted (recorded
// on the posting thread; none is handled).
class ProgressRecorder : public ZrPlatformEventListener {
 public:
  struct Event {
    int32_t state;
    std::wstring text;
    int64_t count;
  };
  ProgressRecorder() { startListening(); }
  ~ProgressRecorder() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override {
    const auto* progress = dynamic_cast<ZrFsDbMigrationProgressEvent*>(event);
    if (progress != nullptr) {
      ZrMutexLock hold(m_lock);
      m_events.push_back({progress->getState(), progress->getText(), progress->getCount()});
    }
    return false;
  }
  void handle(ZrPlatformEvent*) override {}
  std::vector<Event> events() const {
    ZrMutexLock hold(m_lock);
    return m_events;
  }

 private:
  mutable ZrMutex m_lock;
  std::vector<Event> m_events ZR_GUARDED_BY(m_lock);
};

// Leak checks look away while Berkeley DB databases live (its snapshot
// allocations are freed by the environment, not the test).
class ScopedBdbLeakPause {
 public:
  ScopedBdbLeakPause() {
#ifdef ZR_FSDB_TEST_LSAN
    __lsan_disable();
#endif
  }
  ~ScopedBdbLeakPause() {
#ifdef ZR_FSDB_TEST_LSAN
    __lsan_enable();
#endif
  }
  ScopedBdbLeakPause(const ScopedBdbLeakPause&) = delete;
  ScopedBdbLeakPause& operator=(const ScopedBdbLeakPause&) = delete;
};

}  // namespace zrfsdbtest
