#pragma once
// ZrSearchQueryData: everything one search request says: the index searched,
// the query and the optional filter, the collections whose members are
// searched (include) and left out (exclude), the bucket to search, the sort
// order, the page (size and offset), snippet and highlight settings, and the
// request id the answer echoes. The request API fills it, the relay carries
// it in its search messages, and the side that runs the search reads it.
//
// Record, in exchange order (a field with a default is written only when
// the record has it or the value differs; missing or unreadable it loads the
// default):
//   "idxInfo"      nested ZrSearchIndexInfo, default the file index description
//   "max_snip", "max_hlfs", "hlf_size"   32-bit, default 0
//   "query"        nested query specification, optional (null: not written
//                  unless the record has it, then as an empty value; a
//                  missing, empty, unknown or damaged one, or one of another
//                  class, loads as null)
//   "filter"       nested filter specification, optional, the same rules
//   "wrkbkt"       32-bit, default -1 (no bucket given)
//   "in_memb_spec" list of membership specifications, optional (written when
//                  not empty or present)
//   "ex_memb_spec" list of membership specifications, required, always written
//   "sort"         nested ZrSearchQuerySortSpec, optional (written when not
//                  empty or present)
//   "psize" 32-bit default 100, "poffset" default 0, "id" default 0
//   "memb_spec"    read only: one membership specification that a record
//                  without an include list brings as its include list
//
// Thread safety: none; one thread at a time (requests guard theirs).

#include <cstdint>
#include <memory>
#include <vector>

#include "object/zrobject.h"
#include "query/zrmembershipspec.h"
#include "search/zrsearchindexinfo.h"
#include "searchdata/zrsearchquerysortspec.h"

class ZrAuthToken;
class ZrSearchQueryFilterSpec;
class ZrSearchQuerySpec;

class ZrSearchQueryData : public ZrObject {
 public:
  static constexpr int32_t kNoBucket = -1;
  static constexpr int32_t kDefaultPageSize = 100;

  ZrSearchQueryData();
  // A deep copy: the query and the filter are cloned.
  ZrSearchQueryData(const ZrSearchQueryData& other);
  ZrSearchQueryData& operator=(const ZrSearchQueryData& other);
  ~ZrSearchQueryData() override;

  void exchange(ZrRecordExchange& ex) override;

  // The bucket the request targets: the bucket of the first include
  // specification whose container id names one, else wrkbkt when set, else
  // the requester's user bucket (the token's user id).
  int32_t getWorkingBucket(const ZrAuthToken& token) const;

  const ZrSearchIndexInfo& getIndexInfo() const { return m_idxInfo; }
  void setIndexInfo(const ZrSearchIndexInfo& info) { m_idxInfo = info; }
  const ZrSearchQuerySpec* getQuery() const { return m_query.get(); }
  // Keeps a copy (null clears).
  void setQuery(const ZrSearchQuerySpec* query);
  const ZrSearchQueryFilterSpec* getFilter() const { return m_filter.get(); }
  void setFilter(const ZrSearchQueryFilterSpec* filter);
  int32_t getWrkbkt() const { return m_wrkbkt; }
  void setWrkbkt(int32_t bucket) { m_wrkbkt = bucket; }
  std::vector<ZrMembershipSpec>& includeSpecs() { return m_inMembSpec; }
  const std::vector<ZrMembershipSpec>& getIncludeSpecs() const { return m_inMembSpec; }
  std::vector<ZrMembershipSpec>& excludeSpecs() { return m_exMembSpec; }
  const std::vector<ZrMembershipSpec>& getExcludeSpecs() const { return m_exMembSpec; }
  const ZrSearchQuerySortSpec& getSort() const { return m_sort; }
  void setSort(const ZrSearchQuerySortSpec& sort) { m_sort = sort; }
  int32_t getPageSize() const { return m_psize; }
  void setPageSize(int32_t size) { m_psize = size; }
  int32_t getPageOffset() const { return m_poffset; }
  void setPageOffset(int32_t offset) { m_poffset = offset; }
  int32_t getId() const { return m_id; }
  void setId(int32_t id) { m_id = id; }
  int32_t getMaxSnippets() const { return m_maxSnip; }
  int32_t getMaxHighlights() const { return m_maxHlfs; }
  int32_t getHighlightSize() const { return m_hlfSize; }
  void setSnippets(int32_t maxSnippets, int32_t maxHighlights, int32_t highlightSize);

 private:
  ZrSearchIndexInfo m_idxInfo;
  int32_t m_maxSnip = 0;
  int32_t m_maxHlfs = 0;
  int32_t m_hlfSize = 0;
  std::unique_ptr<ZrSearchQuerySpec> m_query;
  std::unique_ptr<ZrSearchQueryFilterSpec> m_filter;
  int32_t m_wrkbkt = kNoBucket;
  std::vector<ZrMembershipSpec> m_inMembSpec;
  std::vector<ZrMembershipSpec> m_exMembSpec;
  ZrSearchQuerySortSpec m_sort;
  int32_t m_psize = kDefaultPageSize;
  int32_t m_poffset = 0;
  int32_t m_id = 0;
};
