#include "searchprocessor/zrsearchclusterrequest.h"

#include "search/zrsearchfield.h"
#include "search/zrsearchfields.h"
#include "search/zrsearchjson.h"
#include "search/zrsearchqueryexception.h"
#include "searchclause/zrsearchnumericquery.h"
#include "searchclause/zrsearchqueryspecbase.h"
#include "searchdata/zrsearchquerydata.h"
#include "searchdata/zrsearchquerysortspec.h"

namespace {

constexpr char kAscendingName[] = "asc";
constexpr char kDescendingName[] = "desc";
// The stored fields a file or folder hit is read by (the rest would only
// make the answer longer).
constexpr ZrSearchFieldId kFileHitFields[] = {ZrSearchFieldId::kFile, ZrSearchFieldId::kObjtyp, ZrSearchFieldId::kSize,
                                              ZrSearchFieldId::kTmod, ZrSearchFieldId::kParent, ZrSearchFieldId::kSnip,
                                              ZrSearchFieldId::kProps};

}  // namespace

std::string ZrSearchClusterRequest::fileFolderBody(const ZrSearchQueryData& data, int32_t bucket) {
  const ZrSearchNumericQuery inBucket(zrSearchField(ZrSearchFieldId::kBid), bucket);
  return body(data, inBucket.toFilterString(), kFileHitFields);
}

std::string ZrSearchClusterRequest::userBody(const ZrSearchQueryData& data) { return body(data, std::string(), {}); }

std::string ZrSearchClusterRequest::body(const ZrSearchQueryData& data, const std::string& implicitFilter,
                                         std::span<const ZrSearchFieldId> hitFields) {
  if (data.getQuery() == nullptr) throw ZrSearchQueryException(L"No query has been set.");
  std::string out = "{\"query\":{";
  data.getQuery()->appendQueryString(out);
  out += '}';
  std::string filter;
  if (data.getFilter() != nullptr) data.getFilter()->appendFilterString(filter);
  if (!implicitFilter.empty() && !filter.empty()) {
    out += ",\"filter\":{\"and\":[{" + implicitFilter + "},{" + filter + "}]}";
  } else if (!implicitFilter.empty() || !filter.empty()) {
    out += ",\"filter\":{" + (implicitFilter.empty() ? filter : implicitFilter) + '}';
  }
  out += ",\"from\":";
  ZrSearchJson::appendInteger(out, data.getPageOffset());
  out += ",\"size\":";
  ZrSearchJson::appendInteger(out, data.getPageSize());
  const auto& sort = data.getSort().getSpecs();
  if (!sort.empty()) {
    out += ",\"sort\":[";
    for (size_t i = 0; i < sort.size(); ++i) {
      if (i > 0) out += ',';
      out += '{';
      ZrSearchJson::appendFieldName(out, sort[i].getField());
      out += ':';
      out += '"';
      out += sort[i].getOrder() == kAscending ? kAscendingName : kDescendingName;
      out += "\"}";
    }
    out += ']';
  }
  if (!hitFields.empty()) {
    out += ",\"fields\":[";
    for (size_t i = 0; i < hitFields.size(); ++i) {
      if (i > 0) out += ',';
      ZrSearchJson::appendFieldName(out, zrSearchField(hitFields[i]));
    }
    out += ']';
  }
  out += '}';
  return out;
}
