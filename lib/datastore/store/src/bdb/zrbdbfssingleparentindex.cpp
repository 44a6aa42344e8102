/*
 * Indexes records by their parent path and answers queries made up of single-entry child specs.
 * extractKey stores the parent that parentOf finds, and createIterator scans once for each
 * distinct parent in the query. The name-and-parent index calls parentOf as well, so both agree on
 * which parent a record has.
 */
#include "bdb/zrbdbfssingleparentindex.h"

#include <db_cxx.h>

#include <set>

#include "bdb/zrbdbrecorditerator.h"
#include "bdb/zrbdbvaluecodec.h"
#include "bdb/zrdbt.h"
#include "bdb/zrrecorditeratorcontainer.h"
#include "log/zrlog.h"
#include "query/zrmembershipspec.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"

class ZrBdbFsSingleParentIndex::RecordIterator : public ZrBdbRecordIterator {
 public:
  RecordIterator(const ZrPath& parent, ZrBdbCursor cursor)
      : ZrBdbRecordIterator(L"ZrBdbFsSingleParentIndex", /*secondary=*/true, ZrPath(), std::move(cursor)),
        m_parent(parent) {}

  void getStartKey(ZrDbt& key) override { key.setParentPath(m_parent); }

  bool shouldStop(const Dbt& key) override {
    const ZrPath current = ZrDbt::toPath(key);
    // Siblings share one key, so the first different path ends the scan.
    const bool stop = current != m_parent;
    ZR_LOG(logger(), ZR_LOG_DEBUG2,
           L" shouldStop(): query path " << m_parent << L", current path " << current << L", stop: " << (stop ? 1 : 0));
    return stop;
  }

 private:
  ZrPath m_parent;
};

ZrBdbFsSingleParentIndex::~ZrBdbFsSingleParentIndex() = default;

ZrPath ZrBdbFsSingleParentIndex::parentOf(const ZrRecord& record) {
  ZrPath parent;
  ZrBdbValueCodec::extractParentInVector(record, kFolderVector, parent);
  // The graveyard vector counts just when the folder vector gives no parent; a record with both is
  // indexed under its folder.
  if (parent.isEmpty()) ZrBdbValueCodec::extractParentInVector(record, kGraveyardVector, parent);
  return parent;
}

int ZrBdbFsSingleParentIndex::extractKey(const Dbt& /*primaryKey*/, const Dbt& data, Dbt& result) {
  const ZrPath parent = parentOf(*plainRecord(data));
  if (parent.isEmpty()) return DB_DONOTINDEX;
  static_cast<ZrDbt&>(result).setParentPath(parent);
  return 0;
}

bool ZrBdbFsSingleParentIndex::createIterator(const ZrQuery& query, std::unique_ptr<ZrRecordIterator>& out) {
  std::set<ZrPath> parents;
  ZrQuery::TestSpecIterator specs(query);
  const ZrQuery::TestSpec* spec = nullptr;
  while (specs.next(spec)) {
    const auto* child = dynamic_cast<const ZrChildSpec*>(spec->getMemberSpec());
    // One unsuitable spec refuses the whole query, since scanning for the others alone would
    // return too little.
    if (!child || !child->isSingleEntry()) return false;
    parents.insert(child->getVecId());
  }
  // A query without test specs ends here and is refused.
  if (parents.empty()) return false;
  auto container = std::make_unique<ZrRecordIteratorContainer>();
  for (const ZrPath& parent : parents) container->add(std::make_unique<RecordIterator>(parent, newCursor()));
  out = std::move(container);
  return true;
}
