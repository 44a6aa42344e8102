#pragma once
// The records, keys and query the database benchmarks share, so that the
// Berkeley DB and SQLite rows and their bare counterparts run on the same
// bytes: 10,000 file records under "/zr/1", every second one temporarily
// monitored, and the query for the monitored half. Built once, on the first
// call, by whichever benchmark thread asks first; read-only after.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bdb/zrbdbdatabase.h"
#include "bdb/zrbdbenv.h"
#include "db/zrdatabaselistener.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "object/zrrecordaccess.h"
#include "query/zrcompop.h"
#include "query/zrquery.h"
#include "record/zrcontigbuf.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"
#include "zrdatastoreobjecttypes.h"

namespace zrdbbench {

constexpr int kRecords = 10000;
// The records the monitored-files query answers.
constexpr int64_t kMonitoredRecords = kRecords / 2;
constexpr wchar_t kFileType[] = L"ZrFileGroup.ZrDatastoreObject";
constexpr wchar_t kQueryPath[] = L"/zr/1";
// The field the indexed query tests.
constexpr char kMonitoredField[] = "mon_tmp";
// The step through the keys of the get rows (a prime: every key, scattered).
constexpr int kGetStride = 7919;

inline std::wstring pathOf(int n) { return std::wstring(kQueryPath) + L"/file" + std::to_wstring(n); }

inline bool isMonitored(int n) { return n % 2 == 0; }

// A file record of a typical size.
inline std::vector<uint8_t> packedRecord(int n) {
  ZrDatastoreObject object;
  object.setDsId(ZrDsId(pathOf(n)));
  object.setName(L"document-" + std::to_wstring(n) + L".txt");
  object.setChangeId(1000 + n);
  ZrRecord record;
  object.save(record);
  record.setObjectType(ZrObjectType(kFileType), false);
  ZrRecordAccess::setBool(record, kMonitoredField, isMonitored(n), 0);
  ZrRecordAccess::setInt64(record, "size", 4096 + n, 0);
  record.pack();
  const auto buffer = record.buffer();
  return std::vector<uint8_t>(buffer->data(), buffer->data() + buffer->size());
}

struct Records {
  std::vector<ZrDsId> paths;
  std::vector<std::vector<uint8_t>> values;  // packed records
};

inline const Records& records() {
  static const Records s_records = [] {
    zrRegisterDatastoreObjectTypes();
    Records r;
    for (int n = 0; n < kRecords; ++n) {
      r.paths.emplace_back(pathOf(n));
      r.values.push_back(packedRecord(n));
    }
    return r;
  }();
  return s_records;
}

// mon_tmp equal true under "/zr/1": the monitored half of the records.
inline std::unique_ptr<ZrQuery> monitoredQuery() {
  auto query = std::make_unique<ZrQuery>(nullptr);
  query->setPath(ZrDsId(kQueryPath));
  query->addTest(ZrObjectType(kFileType), std::make_unique<ZrEqualOp>(kMonitoredField, ZrValue(true)));
  return query;
}

// Counts the records a query delivers, and those that do not match it.
class CountingListener : public ZrDatabaseListener {
 public:
  void handleRecord(ZrQuery*, std::unique_ptr<ZrRecord> record) override {
    ++count;
    bool monitored = false;
    if (ZrRecordAccess::getBool(*record, kMonitoredField, monitored) != ZrRecordAccess::kFound || !monitored) {
      ++wrong;
    }
  }
  int64_t count = 0;
  int64_t wrong = 0;
};

// The Berkeley DB settings of every benchmark row: the volume's cache (unless
// a row sizes its own), 4 KiB pages, commits without a sync. A closed
// database in dir.
constexpr uint64_t kBdbCacheBytes = ZrBdbEnv::kVolumeCacheBytes;
constexpr uint32_t kBdbPageBytes = 4096;

inline std::unique_ptr<ZrBdbDatabase> newBdbDatabase(const std::string& dir, uint64_t cacheBytes = kBdbCacheBytes) {
  auto db = std::make_unique<ZrBdbDatabase>(ZrPath(zr::fromNarrow(dir)), ZrBdbDatabase::kDefaultName, false);
  db->private_ = true;
  db->enable_locks = true;
  db->recover = true;
  db->txn_write_no_sync = true;
  db->log_autoremove = true;
  db->cachesize = cacheBytes;
  db->pagesize = kBdbPageBytes;
  db->checkpoint_time_interval = 1;
  db->checkpoint_size_interval = 1;
  return db;
}

}  // namespace zrdbbench
