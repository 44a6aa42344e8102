#include "db/zrmemdatabase.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "db/zrdamagedrecords.h"
#include "db/zrdatabaselistener.h"
#include "db/zrtxn.h"
#include "dsid/zrdsid.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "query/zrquery.h"
#include "query/zrrecursivemembershipquerytester.h"
#include "record/zrrecord.h"
#include "text/zrunicode.h"

namespace {

// Transactions of the memory database: nothing to start, keep or undo.
class ZrMemTxn : public ZrTxn {
 public:
  ZrDatabaseStatus start() override { return DBS_SUCCESS; }
  ZrDatabaseStatus commit() override { return DBS_SUCCESS; }
  ZrDatabaseStatus abort() override { return DBS_SUCCESS; }
};

}  // namespace

bool ZrMemDatabase::PathLess::operator()(const ZrPath& a, const ZrPath& b) const {
  return zr::compareUtf16(a.getPath(), b.getPath()) < 0;
}

bool ZrMemDatabase::PathLess::operator()(const ZrPath& a, std::wstring_view b) const {
  return zr::compareUtf16(a.getPath(), b) < 0;
}

bool ZrMemDatabase::PathLess::operator()(std::wstring_view a, const ZrPath& b) const {
  return zr::compareUtf16(a, b.getPath()) < 0;
}

ZrMemDatabase::ZrMemDatabase() : m_log(zrGetLogger(L"datastore.mem_database")) {}

ZrMemDatabase::~ZrMemDatabase() { ZrMemDatabase::close(); }

void ZrMemDatabase::close() {
  ZrRecursiveMutexLock guard(m_mutex);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"close");
  if (!isOpen) return;
  ZrDatabase::close();
  discardRecords();
}

ZrDatabaseStatus ZrMemDatabase::drop() {
  ZrRecursiveMutexLock guard(m_mutex);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"drop");
  discardRecords();
  return DBS_SUCCESS;
}

ZrDatabaseStatus ZrMemDatabase::truncate() {
  ZrRecursiveMutexLock guard(m_mutex);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"truncate");
  discardRecords();
  return DBS_SUCCESS;
}

ZrDatabaseStatus ZrMemDatabase::hasRecord(const ZrPath& path, ZrTxn* /*txn*/) {
  ZrRecursiveMutexLock guard(m_mutex);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"hasRecord: " << path);
  return m_records.count(path) != 0 ? DBS_SUCCESS : DBS_NOT_FOUND;
}

ZrDatabaseStatus ZrMemDatabase::getRecord(const ZrPath& path, ZrDataBlock& block, ZrTxn* /*txn*/) {
  ZrRecursiveMutexLock guard(m_mutex);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"getRecord: " << path);
  const auto it = m_records.find(path);
  if (it == m_records.end()) return DBS_NOT_FOUND;
  block.assign(it->second.size(), it->second.begin());
  return DBS_SUCCESS;
}

ZrDatabaseStatus ZrMemDatabase::saveRecord(const ZrPath& path, const ZrDataBlock& block, ZrTxn* /*txn*/) {
  ZrRecursiveMutexLock guard(m_mutex);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"setRecord: " << path);
  m_records[path].assign(block.size(), block.begin());
  return DBS_SUCCESS;
}

ZrDatabaseStatus ZrMemDatabase::remove(const ZrPath& path, ZrTxn* /*txn*/) {
  ZrRecursiveMutexLock guard(m_mutex);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"remove: " << path);
  return m_records.erase(path) != 0 ? DBS_SUCCESS : DBS_NOT_FOUND;
}

namespace {

// A match of an ordered query: its order key (empty when the field does not
// read as an integer; those sort first), its path and the record.
struct Ordered {
  std::optional<int64_t> key;
  ZrPath path;
  std::unique_ptr<ZrRecord> record;
};

// The order field of the first test that names one (the "rank" order of
// full-text search is none here).
void orderOf(const ZrQuery& query, std::string& field, bool& ascending) {
  ZrQuery::TestSpecIterator specs(query);
  const ZrQuery::TestSpec* spec = nullptr;
  while (specs.next(spec)) {
    const std::string& name = spec->getOrderByField();
    if (name.empty() || name == "rank") continue;
    field = name;
    ascending = spec->isOrderAscend();
    return;
  }
}

std::optional<int64_t> orderKeyOf(const ZrRecord& record, const std::string& field) {
  int64_t value = 0;
  const ZrRecordField found = record.lookupField(field.c_str());
  if (found.isValid() && found.getInt64(value)) return value;
  return std::nullopt;
}

}  // namespace

ZrDatabaseStatus ZrMemDatabase::executeQuery(ZrQuery* query, ZrDatabaseListener* listener) {
  ZrRecursiveMutexLock guard(m_mutex);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"executeQuery: " << query);
  const ZrDsId root = query->getPath();
  ZrQuery::Counters counters;
  query->initCounters(counters);

  // The subtree of the root is the root itself and the run of paths that
  // begin with the root and a separator; nothing in between can be a
  // descendant, however it sorts. The walk finds each next entry again by
  // key, so a listener may change the database from handleRecord.
  std::wstring prefix = root.getPath();
  if (prefix.empty() || prefix.back() != root.getSeparator()) prefix += root.getSeparator();
  ZrPath position;  // the last entry visited, once positionVisited
  bool rootVisited = false;
  bool positionVisited = false;
  bool damaged = false;
  // Recursive membership is answered only by a subclass that has a tester.
  const std::unique_ptr<ZrRecursiveMembershipQueryTester> tester = makeRecursiveMembershipTester();
  // An ordered query collects its matches first and delivers them sorted,
  // so that a limit keeps the first ones in that order.
  std::string orderField;
  bool ascending = true;
  orderOf(*query, orderField, ascending);
  std::vector<Ordered> ordered;
  while (!orderField.empty() || !query->limitReached(counters)) {
    Records::iterator entry;
    if (!rootVisited) {
      rootVisited = true;
      entry = m_records.find(root);
      if (entry == m_records.end()) continue;
    } else {
      entry = positionVisited ? m_records.upper_bound(position) : m_records.lower_bound(std::wstring_view(prefix));
      if (entry == m_records.end() || entry->first.getPath().compare(0, prefix.size(), prefix) != 0) break;
      position = entry->first;
      positionVisited = true;
    }
    if (!entry->first.isDescendantOf(root)) continue;
    auto bytes = std::make_unique<ZrDataBlock>();
    bytes->assign(entry->second.size(), entry->second.begin());
    auto record = std::make_unique<ZrRecord>();
    if (ZrDamagedRecords::parse(*this, entry->first, std::move(bytes), *record) != DBS_SUCCESS) {
      damaged = true;
      continue;
    }
    if (orderField.empty()) {
      if (query->testRecord(*record, &counters, /*live=*/false, tester.get())) {
        listener->handleRecord(query, std::move(record));
      }
    } else if (query->testRecord(*record, nullptr, /*live=*/false, tester.get())) {
      ordered.push_back(Ordered{orderKeyOf(*record, orderField), entry->first, std::move(record)});
    }
  }
  if (!orderField.empty()) {
    // By key, the order is the paths' own (the key field reads as no integer).
    const bool byKey = orderField == ZrQuery::TestSpec::kKeyOrder;
    std::stable_sort(ordered.begin(), ordered.end(), [ascending, byKey](const Ordered& a, const Ordered& b) {
      if (a.key != b.key) return ascending ? a.key < b.key : b.key < a.key;
      const int paths = zr::compareUtf16Units(a.path.getPath(), b.path.getPath());
      return byKey && !ascending ? paths > 0 : paths < 0;
    });
    // Paging and the limit count in the sorted order.
    for (Ordered& match : ordered) {
      if (query->limitReached(counters)) break;
      if (query->testRecord(*match.record, &counters, /*live=*/false, tester.get())) {
        listener->handleRecord(query, std::move(match.record));
      }
    }
  }
  return damaged ? DBS_DAMAGED : DBS_SUCCESS;
}

std::wstring ZrMemDatabase::storeName() const { return L"memory database"; }

std::unique_ptr<ZrTxn> ZrMemDatabase::createTxn() {
  ZrRecursiveMutexLock guard(m_mutex);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"createTxn");
  return std::make_unique<ZrMemTxn>();
}

void ZrMemDatabase::discardRecords() { m_records.clear(); }
