/*
 * Indexes records by the 64-bit number in kField and serves queries that carry kHint with one
 * upward scan. The scan starts just above the smallest bound the query asks for and runs to the
 * end of the index. Records without the field have no entry.
 */
#include "bdb/zrbdbsyncchidindex.h"

#include <db_cxx.h>

#include <limits>

#include "bdb/zrbdbrecorditerator.h"
#include "bdb/zrdbt.h"
#include "object/zrrecordaccess.h"
#include "query/zrcompop.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"

class ZrBdbSyncChidIndex::RecordIterator : public ZrBdbRecordIterator {
 public:
  RecordIterator(int64_t start, ZrBdbCursor cursor)
      : ZrBdbRecordIterator(L"ZrBdbSyncChidIndex", /*secondary=*/true, ZrPath(), std::move(cursor)), m_start(start) {}
  void getStartKey(ZrDbt& key) override { key.setChangeId(m_start); }
  // A greater-than query has no upper bound, so the scan ends when the cursor runs out of keys.
  bool shouldStop(const Dbt& /*key*/) override { return false; }

 private:
  int64_t m_start;
};

ZrBdbSyncChidIndex::~ZrBdbSyncChidIndex() = default;

int ZrBdbSyncChidIndex::extractKey(const Dbt& /*primaryKey*/, const Dbt& data, Dbt& result) {
  int64_t clch = 0;
  if (ZrRecordAccess::getInt64(*plainRecord(data), kField, clch) != ZrRecordAccess::kFound) return DB_DONOTINDEX;
  static_cast<ZrDbt&>(result).setChangeId(clch);
  return 0;
}

bool ZrBdbSyncChidIndex::createIterator(const ZrQuery& query, std::unique_ptr<ZrRecordIterator>& out) {
  if (query.getHints() != kHint) return false;
  bool found = false;
  int64_t smallest = std::numeric_limits<int64_t>::max();
  ZrQuery::TestSpecIterator specs(query);
  const ZrQuery::TestSpec* spec = nullptr;
  while (specs.next(spec)) {
    const auto* greater = dynamic_cast<const ZrGreaterThanOp*>(spec->getTestOp());
    if (!greater || greater->getFieldName() != kField) continue;
    uint64_t value = 0;
    if (!greater->getValue().getInteger(value, ZrValue::kSignedBlock) &&
        !greater->getValue().getInteger(value, ZrValue::kUnsignedBlock)) {
      // A bound that reads neither as a signed nor as an unsigned integer counts as 0.
      value = 0;
    }
    found = true;
    if (int64_t(value) < smallest) smallest = int64_t(value);
  }
  // The comparison is strict, hence the + 1. Bounds of 40 and 25 start the scan at 26, which
  // covers both specs; with no bound at all it starts at 1.
  out = std::make_unique<RecordIterator>((found ? smallest : 0) + 1, newCursor());
  return true;
}
