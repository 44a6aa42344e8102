// Record matching of a query with ten conditions (a tree of ZrAndOp over
// comparison operators) against a hand-written C++ predicate that reads
// the same fields of the same records. Both report records per second; the
// goal is that the query reaches at least a quarter of the predicate's rate.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "query/zrboolop.h"
#include "query/zrcompop.h"
#include "query/zrquery.h"
#include "query/zrquerysession.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "zrdatastoreobjecttypes.h"

namespace query_match_bench {
namespace {

// A multiple of 100 lets each of the ten conditions fail equally often: 1000 records hold 100
// failing ones, ten per condition, and 900 that meet all ten.
constexpr int kRecords = 1000;
// Together with "dn", "hidden" and "size" this makes ten conditions. makeRecords hard-codes 7, 8
// and 9 for those three, so with 8 here the value 7 would spoil both an integer field and "dn",
// and the name table would end in a null pointer.
constexpr int kIntFields = 7;
constexpr const wchar_t* kQueryPath = L"/zr/1";

const char* intField(int i) {
  // Records, query and predicate all take their field names from here. The index is not checked
  // and must stay within 0 to kIntFields - 1.
  static const char* const names[kIntFields] = {"a0", "a1", "a2", "a3", "a4", "a5", "a6"};
  return names[i];
}

// Every tenth record fails one condition (a different one each time).
std::vector<ZrRecord> makeRecords() {
  const ZrObjectType& type = ZrObjectManager::instance().getFactory(L"ZrContact").getObjectType();
  std::vector<ZrRecord> records;
  for (int n = 0; n < kRecords; ++n) {
    ZrRecord record;
    record.setObjectType(type, false);
    // Every id lies under kQueryPath and every change id is at least 1000, so the path and change
    // id checks of handPredicate reject none of these records.
    ZrDatastoreObject::writeDsId(record, ZrDsId(L"/zr/1/5_" + std::to_wstring(n)));
    ZrDatastoreObject::writeChangeId(record, 1000 + n);
    // For n = 19 this gives 1, so a1 becomes -5; for n = 79 it gives 7, so "dn" differs; n = 20
    // gives -1 and nothing fails.
    const int failing = n % 10 == 9 ? (n / 10) % 10 : -1;
    for (int i = 0; i < kIntFields; ++i) {
      ZrRecordAccess::setInt64(record, intField(i), failing == i ? -5 : 100 + i, ZrRecordAccess::kKeepFlags);
    }
    ZrRecordAccess::setString(record, "dn", failing == 7 ? L"other" : L"photo.jpg", ZrRecordAccess::kKeepFlags);
    ZrRecordAccess::setBool(record, "hidden", failing == 8, ZrRecordAccess::kKeepFlags);
    // The failing size is 1073741824, above the limit of 1048576 (1 << 20) that both tests use;
    // 4096 is below it.
    ZrRecordAccess::setInt64(record, "size", failing == 9 ? 1 << 30 : 4096, ZrRecordAccess::kKeepFlags);
    record.pack();
    records.push_back(std::move(record));
  }
  return records;
}

// The ten conditions as one operator tree.
std::unique_ptr<ZrTestOp> makeConditions() {
  std::unique_ptr<ZrTestOp> tree;
  auto add = [&tree](std::unique_ptr<ZrTestOp> op) {
    // The first condition becomes the tree itself and each later one wraps it as the right operand
    // of a new ZrAndOp, so ten conditions give a left-deep chain of nine nodes with a0 at the
    // bottom.
    tree = tree ? std::make_unique<ZrAndOp>(std::move(tree), std::move(op)) : std::move(op);
  };
  for (int i = 0; i < kIntFields; ++i) {
    add(std::make_unique<ZrGreaterThanEqualOp>(intField(i), ZrValue(int64_t(0)), false));
  }
  add(std::make_unique<ZrEqualOp>("dn", ZrValue(L"photo.jpg"), false));
  add(std::make_unique<ZrEqualOp>("hidden", ZrValue(false), false));
  add(std::make_unique<ZrLessThanOp>("size", ZrValue(int64_t(1) << 20), false));
  return tree;
}

// The same test written by hand: life state, change id, path, type, then
// the ten fields.
bool handPredicate(const ZrRecord& record, const ZrPath& root) {
  bool deleted = false;
  ZrRecordAccess::getBool(record, "d", deleted);
  if (deleted) return false;
  int64_t changeId = 0;
  // Only a change id that is found and negative rejects the record; one that is not found passes,
  // unlike the ten fields below, which must be found.
  if (ZrRecordAccess::getInt64(record, "ch", changeId) == ZrRecordAccess::kFound && changeId < 0) return false;
  bool ok = false;
  // The call fills ok, so it has to stand left of the ||. Tested first, ok would still be false
  // and every record would be rejected.
  if (!ZrDatastoreObject::readDsIdIfPresent(record, ok).isDescendantOf(root) || !ok) return false;
  if (!record.getObjectType().isA(L"ZrContact")) return false;
  // The checks stop at the first failure, so a record with a bad a0 costs one field read here,
  // while one with a bad size costs all ten.
  for (int i = 0; i < kIntFields; ++i) {
    int64_t value = 0;
    if (ZrRecordAccess::getInt64(record, intField(i), value) != ZrRecordAccess::kFound || value < 0) return false;
  }
  std::wstring name;
  if (ZrRecordAccess::getString(record, "dn", name) != ZrRecordAccess::kFound || name != L"photo.jpg") return false;
  bool hidden = true;
  if (ZrRecordAccess::getBool(record, "hidden", hidden) != ZrRecordAccess::kFound || hidden) return false;
  int64_t size = 0;
  return ZrRecordAccess::getInt64(record, "size", size) == ZrRecordAccess::kFound && size < (int64_t(1) << 20);
}

// Runs execute without a volume, so that the query's notify mask is set.
class IdleSession : public ZrQuerySession {
 public:
  // The execute calls do no work and deliver no records; the benchmark hands each record to
  // testRecord itself.
  ZrTaskManager* getCallbackTaskManager() const override { return nullptr; }
  int32_t getQueryResultCount(ZrQuery*, uint32_t*) override { return 0; }
  int32_t executeQuery(ZrQuery*) override { return 0; }
  int32_t executeQueryAsync(ZrQuery*) override { return 0; }
  int32_t openQuery(ZrQuery*) override { return 0; }
  void closeQuery(ZrQuery*) override {}
  void stopQuery(ZrQuery*) override {}
};

void BM_QueryTestRecord(benchmark::State& state) {
  // Registration comes first because makeRecords and addTest look up the ZrContact factory.
  zrRegisterDatastoreObjectTypes();
  const std::vector<ZrRecord> records = makeRecords();
  // Declared before the query, which is given its address, so the session is destroyed after it.
  IdleSession session;
  ZrQuery query(&session);
  query.setPath(ZrDsId(kQueryPath));
  query.addTest(ZrObjectManager::instance().getFactory(L"ZrContact").getObjectType(), makeConditions());
  query.executeAsync(nullptr, ZrQuery::kDefaultNotifyMask, false);
  int64_t matched = 0;
  for (auto _ : state) {
    for (const ZrRecord& record : records) matched += query.testRecord(record, nullptr, false, nullptr);
  }
  benchmark::DoNotOptimize(matched);
  query.close();
  state.SetItemsProcessed(state.iterations() * kRecords);
  // The sum runs over all iterations, so dividing gives matches per pass. The records are built
  // for 900, and a different value in either row means the two tests no longer agree.
  state.counters["matched"] = double(matched) / double(state.iterations());
}
BENCHMARK(BM_QueryTestRecord);

void BM_HandWrittenPredicate(benchmark::State& state) {
  zrRegisterDatastoreObjectTypes();
  const std::vector<ZrRecord> records = makeRecords();
  // Built once outside the loop, so parsing the path is not part of the measured time.
  const ZrDsId root(kQueryPath);
  int64_t matched = 0;
  for (auto _ : state) {
    for (const ZrRecord& record : records) matched += handPredicate(record, root);
  }
  benchmark::DoNotOptimize(matched);
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["matched"] = double(matched) / double(state.iterations());
}
BENCHMARK(BM_HandWrittenPredicate);

}  // namespace
}  // namespace query_match_bench
