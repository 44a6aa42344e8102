/*
 * Narrows the results of a query that holds at least one ZrParentSpec to records that really own
 * members in the named vector. create decides whether such a filter is needed, and admits then
 * tests each record against the query. The owners of a vector are collected by scanning the bucket
 * through the callback when that vector is first asked for, and are kept in m_parents, so later
 * records cost a set lookup.
 */
#include "bdb/zrbdbparentspecfilter.h"

#include <utility>

#include "bdb/zrbdbexception.h"
#include "dsid/zrdsid.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "query/zrmemberop.h"
#include "query/zrmembershipspec.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "util/zrpath.h"

namespace {

ZrLogger* parentSpecFilterLog() {
  static ZrLogger* const log = zrGetLogger(L"datastore.bdb.database");
  return log;
}

// Fields of the record and of a membership entry.
constexpr const char* kParentFilterPathField = "p";
constexpr const char* kParentFilterVectorNameField = "vn";
constexpr const char* kParentFilterVectorPathField = "vp";
constexpr const char* kParentFilterRemovedField = "rm";

const ZrParentSpec* parentFilterSpecOf(const ZrQuery::TestSpec& spec) {
  return dynamic_cast<const ZrParentSpec*>(spec.getMemberSpec());
}

std::wstring parentFilterPathOf(const ZrRecord& record) {
  ZrPath path;
  ZrRecordAccess::getPath(record, kParentFilterPathField, path);
  return path.getPath();
}

}  // namespace

// Returns null when the query has no parent spec, so the caller needs no filter. With one, the
// query path must name a bucket, because the owners are gathered bucket by bucket; otherwise this
// throws.
std::unique_ptr<ZrBdbParentSpecFilter> ZrBdbParentSpecFilter::create(const ZrQuery& query, BucketScan scan) {
  ZrQuery::TestSpecIterator tests(query);
  const ZrQuery::TestSpec* spec = nullptr;
  bool any = false;
  while (!any && tests.next(spec)) any = parentFilterSpecOf(*spec) != nullptr;
  if (!any) return nullptr;
  const int32_t bucketId = ZrDsId::findBucketId(query.getPath());
  if (bucketId < 0) ZR_THROW(parentSpecFilterLog(), ZrBdbException(kNotScoped));
  return std::make_unique<ZrBdbParentSpecFilter>(query, bucketId, std::move(scan));
}

ZrBdbParentSpecFilter::ZrBdbParentSpecFilter(const ZrQuery& query, int32_t bucketId, BucketScan scan)
    : m_query(query), m_bucketId(bucketId), m_scan(std::move(scan)) {}

ZrBdbParentSpecFilter::~ZrBdbParentSpecFilter() = default;

bool ZrBdbParentSpecFilter::admits(const ZrRecord& record, ZrRecursiveMembershipQueryTester* tester) {
  ZrQuery::TestSpecIterator tests(m_query);
  const ZrQuery::TestSpec* spec = nullptr;
  while (tests.next(spec)) {
    // The specs are alternatives, and one match admits the record. The record test runs before the
    // owner lookup, so a record that fails it does not set off a bucket scan.
    if (!spec->testRecord(tester, record)) continue;
    const ZrParentSpec* parent = parentFilterSpecOf(*spec);
    if (parent == nullptr || parentsIn(parent->getVecName()).count(parentFilterPathOf(record)) != 0) return true;
  }
  return false;
}

const std::unordered_set<std::wstring>& ZrBdbParentSpecFilter::parentsIn(const std::wstring& vectorName) {
  const auto known = m_parents.find(vectorName);
  if (known != m_parents.end()) return known->second;
  std::unordered_set<std::wstring>& parents = m_parents[vectorName];
  m_scan(m_bucketId, [&](const ZrRecord& member) {
    // The member's bucket is checked again from its own path, so records of another bucket add no
    // owners even if the scan delivers them.
    if (ZrDsId::findBucketId(ZrPath(parentFilterPathOf(member), L'/')) != m_bucketId) return;
    ZrRecord map(ZrRecord::kUnbound);
    const ZrRecordField field = member.lookupField(ZrMemberOp::kMembershipMapField);
    if (!field.isValid() || !field.getRecord(map)) return;
    const uint32_t count = map.usedFieldCount();
    for (uint32_t i = 0; i < count; ++i) {
      ZrRecord entry(ZrRecord::kUnbound);
      if (!map.fieldAt(i).getRecord(entry)) continue;
      std::wstring name;
      ZrPath owner;
      bool removed = false;  // absent: live
      ZrRecordAccess::getBool(entry, kParentFilterRemovedField, removed);
      // An entry counts when it is live, names exactly this vector and has an owner path. For the
      // vector "items", an entry with vn "items" and vp "/1/a" adds "/1/a", and the record stored
      // at "/1/a" then passes admits.
      if (removed || ZrRecordAccess::getString(entry, kParentFilterVectorNameField, name) != ZrRecordAccess::kFound ||
          name != vectorName ||
          ZrRecordAccess::getPath(entry, kParentFilterVectorPathField, owner) != ZrRecordAccess::kFound) {
        continue;
      }
      parents.insert(owner.getPath());
    }
  });
  ZR_LOG(parentSpecFilterLog(), ZR_LOG_DEBUG2,
         L"parents in " << vectorName << L" of bucket " << m_bucketId << L": " << parents.size());
  return parents;
}
