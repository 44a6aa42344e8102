/*
 * Indexes records by user id, reversed type path and path, so that a query scoped to one bucket
 * reads just the objects of the types it asks for. createIterator opens one scan per test spec.
 * Each scan starts at the first key of its user and type and ends at the first key that does not
 * match both.
 */
#include "bdb/zrbdbuseridobjecttypeindex.h"

#include <db_cxx.h>

#include "bdb/zrbdbrecorditerator.h"
#include "bdb/zrdbt.h"
#include "bdb/zrrecorditeratorcontainer.h"
#include "dsid/zrdsid.h"
#include "log/zrlog.h"
#include "query/zrquery.h"
#include "record/zrobjecttype.h"

class ZrBdbUserIdObjectTypeIndex::RecordIterator : public ZrBdbRecordIterator {
 public:
  RecordIterator(uint32_t userId, const ZrObjectType& type, ZrBdbCursor cursor)
      : ZrBdbRecordIterator(L"ZrBdbUserIdObjectTypeIndex", /*secondary=*/true, ZrPath(), std::move(cursor)),
        m_userId(userId),
        m_type(type) {}

  // The empty path places the start key ahead of the keys of this user and type that carry a path.
  void getStartKey(ZrDbt& key) override { key.setUserIdObjectType(m_userId, m_type, ZrPath()); }

  bool shouldStop(const Dbt& key) override {
    uint32_t userId = 0;
    ZrObjectType type;
    ZrPath path;
    ZrDbt::toUserIdObjectType(key, userId, type, path);
    // Stopping at the first mismatch needs the matching types to be neighbours in key order. The
    // key holds the type path reversed, so types whose paths end alike share a key prefix.
    const bool matches = userId == m_userId && type.isA(m_type);
    ZR_LOG(logger(), ZR_LOG_DEBUG2,
           L" Testing stop condition for record with userid "
               << userId << L" (query userid " << m_userId << L") and otype " << type.getTypePath() << L" (query otype "
               << m_type.getTypePath() << L"), matches: " << (matches ? 1 : 0));
    return !matches;
  }

 private:
  uint32_t m_userId;
  ZrObjectType m_type;
};

ZrBdbUserIdObjectTypeIndex::~ZrBdbUserIdObjectTypeIndex() = default;

int ZrBdbUserIdObjectTypeIndex::extractKey(const Dbt& /*primaryKey*/, const Dbt& data, Dbt& result) {
  int32_t userId = -1;
  ZrPath path;
  ZrObjectType type;
  ZrDbt::extractUserIdObjectType(data, userId, path, type);
  // A user id of -1 is stored as 4294967295. Such records still get an entry, but createIterator
  // turns away queries with the id -1.
  static_cast<ZrDbt&>(result).setUserIdObjectType(uint32_t(userId), type, path);
  return 0;
}

bool ZrBdbUserIdObjectTypeIndex::createIterator(const ZrQuery& query, std::unique_ptr<ZrRecordIterator>& out) {
  const int32_t userId = ZrDsId::findBucketId(query.getPath());
  if (userId == -1 || query.getTestSpecCount() == 0) return false;
  ZrQuery::TestSpecIterator specs(query);
  const ZrQuery::TestSpec* spec = nullptr;
  while (specs.next(spec)) {
    const std::wstring& typePath = spec->getType().getTypePath();
    // These types set no useful limit, and one such spec makes the index decline the whole query.
    // The check has its own pass, so no cursor is opened for a declined query.
    if (typePath == L"ZrDatastoreObject" || typePath == L"ZrObject" || typePath.empty()) return false;
  }
  auto container = std::make_unique<ZrRecordIteratorContainer>();
  ZrQuery::TestSpecIterator again(query);
  while (again.next(spec)) {
    container->add(std::make_unique<RecordIterator>(uint32_t(userId), spec->getType(), newCursor()));
  }
  out = std::move(container);
  return true;
}
