#include "zrsearchrequestsupport.h"

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "query/zrmembershipspec.h"
#include "searchclause/zrsearchqueryspecbase.h"
#include "searchdata/zrsearchquerydata.h"
#include "text/zrunicode.h"

namespace zrsearchrequest {

namespace {

template <class Spec>
std::wstring filterClauseOf(const Spec& spec) {
  try {
    return zr::fromNarrow(spec.toFilterString());
  } catch (const ZrException& e) {
    return L"(" + e.message() + L")";
  }
}

}  // namespace

std::wstring queryClauseText(const ZrSearchQueryData& data) {
  if (data.getQuery() == nullptr) return L"(none)";
  try {
    return zr::fromNarrow(data.getQuery()->toQueryString());
  } catch (const ZrException& e) {
    return L"(" + e.message() + L")";
  }
}

void logIssuedDetails(ZrLogger* log, const ZrSearchQueryData& data) {
  if (!log->isEnabled(ZR_LOG_DEBUG3)) return;
  if (data.getFilter() != nullptr) ZR_LOG(log, ZR_LOG_DEBUG3, L" filter:" << filterClauseOf(*data.getFilter()));
  for (const ZrMembershipSpec& spec : data.getIncludeSpecs()) {
    ZR_LOG(log, ZR_LOG_DEBUG3, L" include:" << spec.getVecId().getPath() << L"@" << spec.getVecName());
  }
  for (const ZrMembershipSpec& spec : data.getExcludeSpecs()) {
    ZR_LOG(log, ZR_LOG_DEBUG3, L" exclude:" << spec.getVecId().getPath() << L"@" << spec.getVecName());
  }
}

}  // namespace zrsearchrequest
