#pragma once
// ZrBdbParentSpecFilter: what a parent specification (ZrParentSpec) of a
// query test selects when the query runs on a Berkeley DB database. Such a
// test selects the parents: the records whose path is the vector path ("vp")
// of a live membership ("rm" absent or false) named like the
// specification's vec_name ("vn"), held in "vm" by some record of the bucket
// the query's path lies in. The SQLite database selects the same rows in SQL.
//
// The query's record test does not evaluate parent specifications, so the
// database asks the filter before it: a record is admitted when it passes
// (in memory) a test without a parent specification, or a test with one
// whose vector it is a parent of. The parents of each vector name are
// collected once per run, when a record first needs them, by reading every
// record of the bucket through the scan the database hands in.
//
// Thread safety: built and used by the thread that runs the query.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

class ZrQuery;
class ZrRecord;
class ZrRecursiveMembershipQueryTester;

class ZrBdbParentSpecFilter {
 public:
  static constexpr wchar_t kNotScoped[] = L"parent op not scoped to valid bucket id";

  // Hands every record stored in the bucket to visit.
  using BucketScan = std::function<void(int32_t bucketId, const std::function<void(const ZrRecord&)>& visit)>;

  // Null when no test of the query has a parent specification. Throws
  // ZrBdbException (kNotScoped) when one has and the query's path lies in
  // no bucket.
  static std::unique_ptr<ZrBdbParentSpecFilter> create(const ZrQuery& query, BucketScan scan);

  ZrBdbParentSpecFilter(const ZrQuery& query, int32_t bucketId, BucketScan scan);
  ~ZrBdbParentSpecFilter();
  ZrBdbParentSpecFilter(const ZrBdbParentSpecFilter&) = delete;
  ZrBdbParentSpecFilter& operator=(const ZrBdbParentSpecFilter&) = delete;

  // Whether the record may go on to the query's record test. tester is the
  // one the database hands to that test (a test with a recursive child
  // specification needs it).
  bool admits(const ZrRecord& record, ZrRecursiveMembershipQueryTester* tester);

 private:
  // The paths of the parents in the vector name, collected on first use.
  const std::unordered_set<std::wstring>& parentsIn(const std::wstring& vectorName);

  const ZrQuery& m_query;
  int32_t m_bucketId;
  BucketScan m_scan;
  std::map<std::wstring, std::unordered_set<std::wstring>> m_parents;
};
