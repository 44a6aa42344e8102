/*
 * Indexes records by change id, so that a query with a lower bound can start at that bound instead
 * of scanning all records.
 */
#include "bdb/zrbdbchangeidindex.h"

#include <db_cxx.h>

#include "bdb/zrbdbrecorditerator.h"
#include "bdb/zrdbt.h"
#include "dsid/zrdsidmanager.h"
#include "query/zrquery.h"

class ZrBdbChangeIdIndex::RecordIterator : public ZrBdbRecordIterator {
 public:
  RecordIterator(const ZrQuery& query, ZrBdbCursor cursor)
      : ZrBdbRecordIterator(L"ZrBdbChangeIdIndex", /*secondary=*/true, ZrPath(), std::move(cursor)), m_query(query) {}
  void getStartKey(ZrDbt& key) override { key.setChangeId(m_query.getChidMin()); }
  // There is no upper bound to check: with a minimum of 500 the walk starts from the key for 500
  // and runs to the end of the index.
  bool shouldStop(const Dbt& /*key*/) override { return false; }

 private:
  // Held by reference, so the query must outlive the iterator.
  const ZrQuery& m_query;
};

ZrBdbChangeIdIndex::~ZrBdbChangeIdIndex() = default;

int ZrBdbChangeIdIndex::extractKey(const Dbt& /*primaryKey*/, const Dbt& data, Dbt& result) {
  static_cast<ZrDbt&>(result).setChangeId(ZrDbt::extractChangeId(data));
  return 0;
}

bool ZrBdbChangeIdIndex::createIterator(const ZrQuery& query, std::unique_ptr<ZrRecordIterator>& out) {
  if (query.getChidMin() == 0 || query.getIgnoreChidMin()) return false;
  if (!ZrDsIdManager::instance()->getRootDsId().isDescendantOf(query.getPath())) return false;
  out = std::make_unique<RecordIterator>(query, newCursor());
  return true;
}
