#include "searchdata/zrsearchquerydata.h"

#include "login/zrauthtoken.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "search/zrsearchexchange.h"
#include "search/zrsearchfields.h"
#include "searchclause/zrsearchqueryspecbase.h"

namespace {

constexpr char kIndexInfoKey[] = "idxInfo";
constexpr char kIncludeKey[] = "in_memb_spec";
constexpr char kSortKey[] = "sort";
constexpr char kSingleIncludeKey[] = "memb_spec";

void exchangeQueryDataInt32(ZrRecordExchange& ex, const char* name, int32_t& member, int32_t def) {
  exchangeOptionalNumberField<int32_t>(ex, name, member, def, ZrRecordAccess::kKeepFlags, &ZrRecordField::getInt32);
}

// A nested object of the right kind with a default: missing or not a nested
// record loads the default; a nested record loads through its own form.
template <class T>
void exchangeQueryDataNested(ZrRecordExchange& ex, const char* name, T& member, const T& def, bool isDefault) {
  if (!ex.isLoading()) {
    if (!ex.record().lookupField(name).isValid() && isDefault) return;
    exchangeSearchNestedField(ex, name, member);
    return;
  }
  const ZrRecordField field = ex.record().lookupField(name);
  if (!field.isValid() || field.getType() != ZrValue::kRecord) {
    member = def;
    return;
  }
  exchangeSearchNestedField(ex, name, member);
}

}  // namespace

ZrSearchQueryData::ZrSearchQueryData() = default;

ZrSearchQueryData::ZrSearchQueryData(const ZrSearchQueryData& other)
    : ZrObject(other),
      m_idxInfo(other.m_idxInfo),
      m_maxSnip(other.m_maxSnip),
      m_maxHlfs(other.m_maxHlfs),
      m_hlfSize(other.m_hlfSize),
      m_query(other.m_query ? other.m_query->clone() : nullptr),
      m_filter(other.m_filter ? other.m_filter->clone() : nullptr),
      m_wrkbkt(other.m_wrkbkt),
      m_inMembSpec(other.m_inMembSpec),
      m_exMembSpec(other.m_exMembSpec),
      m_sort(other.m_sort),
      m_psize(other.m_psize),
      m_poffset(other.m_poffset),
      m_id(other.m_id) {}

ZrSearchQueryData& ZrSearchQueryData::operator=(const ZrSearchQueryData& other) {
  if (this != &other) {
    ZrSearchQueryData copy(other);
    std::swap(m_idxInfo, copy.m_idxInfo);
    m_maxSnip = copy.m_maxSnip;
    m_maxHlfs = copy.m_maxHlfs;
    m_hlfSize = copy.m_hlfSize;
    m_query = std::move(copy.m_query);
    m_filter = std::move(copy.m_filter);
    m_wrkbkt = copy.m_wrkbkt;
    m_inMembSpec = std::move(copy.m_inMembSpec);
    m_exMembSpec = std::move(copy.m_exMembSpec);
    m_sort = copy.m_sort;
    m_psize = copy.m_psize;
    m_poffset = copy.m_poffset;
    m_id = copy.m_id;
  }
  return *this;
}

ZrSearchQueryData::~ZrSearchQueryData() = default;

void ZrSearchQueryData::setQuery(const ZrSearchQuerySpec* query) { m_query = query ? query->clone() : nullptr; }

void ZrSearchQueryData::setFilter(const ZrSearchQueryFilterSpec* filter) {
  m_filter = filter ? filter->clone() : nullptr;
}

void ZrSearchQueryData::setSnippets(int32_t maxSnippets, int32_t maxHighlights, int32_t highlightSize) {
  m_maxSnip = maxSnippets;
  m_maxHlfs = maxHighlights;
  m_hlfSize = highlightSize;
}

void ZrSearchQueryData::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeQueryDataNested(ex, kIndexInfoKey, m_idxInfo, zrFileIndexInfo(), m_idxInfo.isFileIndex());
  exchangeQueryDataInt32(ex, "max_snip", m_maxSnip, 0);
  exchangeQueryDataInt32(ex, "max_hlfs", m_maxHlfs, 0);
  exchangeQueryDataInt32(ex, "hlf_size", m_hlfSize, 0);
  exchangeOptionalObjectField(ex, "query", m_query);
  exchangeOptionalObjectField(ex, "filter", m_filter);
  exchangeQueryDataInt32(ex, "wrkbkt", m_wrkbkt, kNoBucket);
  if (ex.isLoading()) {
    const ZrRecordField include = ex.record().lookupField(kIncludeKey);
    m_inMembSpec.clear();
    if (include.isValid() && include.getType() == ZrValue::kRecord)
      exchangeObjectVectorField(ex, kIncludeKey, m_inMembSpec);
  } else if (!m_inMembSpec.empty() || ex.record().lookupField(kIncludeKey).isValid()) {
    exchangeObjectVectorField(ex, kIncludeKey, m_inMembSpec);
  }
  exchangeObjectVectorField(ex, "ex_memb_spec", m_exMembSpec);
  exchangeQueryDataNested(ex, kSortKey, m_sort, ZrSearchQuerySortSpec(), m_sort == ZrSearchQuerySortSpec());
  exchangeQueryDataInt32(ex, "psize", m_psize, kDefaultPageSize);
  exchangeQueryDataInt32(ex, "poffset", m_poffset, 0);
  exchangeQueryDataInt32(ex, "id", m_id, 0);
  if (ex.isLoading() && m_inMembSpec.empty()) {
    const ZrRecordField single = ex.record().lookupField(kSingleIncludeKey);
    ZrMembershipSpec spec;
    if (single.isValid() && single.getType() == ZrValue::kRecord && ZrRecordAccess::loadObject(single, spec)) {
      m_inMembSpec.push_back(spec);
    }
  }
}

int32_t ZrSearchQueryData::getWorkingBucket(const ZrAuthToken& token) const {
  for (const ZrMembershipSpec& spec : m_inMembSpec) {
    if (spec.getVecId().getPath().empty()) continue;
    const int32_t bucket = ZrDsId::findBucketId(spec.getVecId());
    if (bucket != kNoBucket) return bucket;
  }
  if (m_wrkbkt != kNoBucket) return m_wrkbkt;
  return token.getUserId();
}
