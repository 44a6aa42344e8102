#include "searchrequest/zrsearchquery.h"

#include <string>
#include <utility>

#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "query/zrmembershipspec.h"
#include "search/zrsearchfields.h"
#include "search/zrsearchindexinfo.h"
#include "search/zrsearchqueryexception.h"
#include "searchclause/zrsearchqueryspecbase.h"
#include "searchrequest/zrsearchresultlistener.h"
#include "searchrequest/zrsearchsession.h"
#include "zrsearchrequestsupport.h"

namespace {

ZrLogger* searchQueryLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.search.query");
  return s_log;
}

constexpr wchar_t kTargetPrefix[] = L"/zr/";

void requireUsableToken(ZrSearchSession* session) {
  const ZrAuthToken* token = session != nullptr ? &session->getToken() : nullptr;
  if (token == nullptr || (!token->isSuperUser() && token->getUserId() == -1)) {
    raiseSearchQueryException(searchQueryLog(), L"Non super-user should set user id to auth token");
  }
}

}  // namespace

ZrSearchQuery::ZrSearchQuery(ZrSearchSession* session, const std::shared_ptr<ZrSearchResultListener>& listener)
    : ZrSearchQuery(session, listener, ZrSearchQueryData()) {}

ZrSearchQuery::ZrSearchQuery(ZrSearchSession* session, const std::shared_ptr<ZrSearchResultListener>& listener,
                             const ZrSearchQueryData& data)
    : m_log(searchQueryLog()), m_session(session), m_listener(listener), m_data(data) {
  requireUsableToken(session);
}

ZrSearchQuery::~ZrSearchQuery() = default;

void ZrSearchQuery::setQuery(const ZrSearchQuerySpec& spec) {
  ZrMutexLock lock(m_lock);
  m_data.setQuery(&spec);
}

void ZrSearchQuery::setFilter(const ZrSearchQueryFilterSpec* filter) {
  ZrMutexLock lock(m_lock);
  m_data.setFilter(filter);
}

void ZrSearchQuery::setIncludeSpecs(const std::vector<ZrMembershipSpec>& specs) {
  ZrMutexLock lock(m_lock);
  m_data.includeSpecs() = specs;
}

void ZrSearchQuery::setExcludeSpecs(const std::vector<ZrMembershipSpec>& specs) {
  ZrMutexLock lock(m_lock);
  m_data.excludeSpecs() = specs;
}

void ZrSearchQuery::setWorkingBucket(int32_t bucket) {
  ZrMutexLock lock(m_lock);
  m_data.setWrkbkt(bucket);
}

void ZrSearchQuery::setSort(const ZrSearchQuerySortSpec& sort) {
  ZrMutexLock lock(m_lock);
  m_data.setSort(sort);
}

void ZrSearchQuery::setPageSize(int32_t size) {
  ZrMutexLock lock(m_lock);
  m_data.setPageSize(size);
}

void ZrSearchQuery::setPageOffset(int32_t offset) {
  ZrMutexLock lock(m_lock);
  m_data.setPageOffset(offset);
}

void ZrSearchQuery::setId(int32_t id) {
  ZrMutexLock lock(m_lock);
  m_data.setId(id);
}

int32_t ZrSearchQuery::getPageOffset() {
  ZrMutexLock lock(m_lock);
  return m_data.getPageOffset();
}

ZrDsId ZrSearchQuery::getTargetPath() const {
  return ZrDsId(kTargetPrefix + std::to_wstring(m_issued.getWorkingBucket(m_session->getToken())));
}

bool ZrSearchQuery::validate() {
  ZrMutexLock lock(m_lock);
  return validateLocked();
}

bool ZrSearchQuery::validateLocked() {
  int32_t owner = ZrSearchQueryData::kNoBucket;
  for (const ZrMembershipSpec& spec : m_data.getIncludeSpecs()) {
    if (spec.getVecId().getPath().empty()) continue;
    const int32_t bucket = ZrDsId::findBucketId(spec.getVecId());
    if (owner == ZrSearchQueryData::kNoBucket) {
      owner = bucket;
    } else if (bucket != owner) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"Inconsistent search target owner id in include spec. found " << owner << L" and " << bucket);
      return false;
    }
  }
  if (m_data.getWrkbkt() == ZrSearchQueryData::kNoBucket) m_data.setWrkbkt(m_session->getBucketId());
  if (m_data.getWorkingBucket(m_session->getToken()) == 0) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Neither user id nor collection to search was specified.");
    return false;
  }
  const ZrSearchQuerySpec* query = m_data.getQuery();
  if (query == nullptr) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"No query has been set.");
    return false;
  }
  if (query->getIndexTypeName() != kIndexType) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Given query is not for file/folder but for " << query->getIndexTypeName());
    return false;
  }
  if (!query->isValid()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Given query is not valid. " << query->getClassName());
    return false;
  }
  if (const ZrSearchQueryFilterSpec* filter = m_data.getFilter()) {
    if (filter->getIndexTypeName() != kIndexType) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Given filter is not for file/folder but for " << filter->getIndexTypeName());
      return false;
    }
    if (!filter->isValid()) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Given filter is not valid. " << filter->getClassName());
      return false;
    }
  }
  const ZrSearchQuerySortSpec& sort = m_data.getSort();
  if (!sort.isValid()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Given sort spec is not valid.");
    return false;
  }
  const std::wstring sortIndex = sort.getIndexTypeName();
  if (!sortIndex.empty() && sortIndex != kIndexType) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Given sort spec is not for file/folder but for " << sortIndex);
    return false;
  }
  m_data.setIndexInfo(zrFileIndexInfo());
  return true;
}

bool ZrSearchQuery::prepareIssue() {
  ZrMutexLock lock(m_lock);
  if (m_issuing) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"search already being issued. id:" << m_data.getId());
    return false;
  }
  if (!validateLocked()) return false;
  m_issued = m_data;
  m_issuing = true;
  return true;
}

void ZrSearchQuery::endIssue() {
  ZrMutexLock lock(m_lock);
  m_issuing = false;
}

bool ZrSearchQuery::executeSearch() {
  const int32_t status = m_session->executeFileFolderSearch(*this);
  if (status != 0) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"Session::executeSearch VolStatus error " << status << L" id:" << m_issued.getId());
    return false;
  }
  if (m_log->isEnabled(ZR_LOG_DEBUG3)) {
    ZR_LOG(m_log, ZR_LOG_DEBUG3,
           L"search query issued. id:" << m_issued.getId() << L" bucket:"
                                       << m_issued.getWorkingBucket(m_session->getToken()) << L" user:"
                                       << m_session->getToken().getUserId() << L" query:"
                                       << zrsearchrequest::queryClauseText(m_issued) << L" offset:"
                                       << m_issued.getPageOffset() << L" maxResults:" << m_issued.getPageSize());
    zrsearchrequest::logIssuedDetails(m_log, m_issued);
  }
  return true;
}

bool ZrSearchQuery::search() {
  if (!prepareIssue()) return false;
  const std::shared_ptr<ZrSearchResultListener> listener = m_listener.lock();
  if (!listener) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"ZrSearchResultListener has been deleted.");
    endIssue();
    return false;
  }
  listener->getPending().setCount(1);
  listener->setNotifyUser(true);
  if (!executeSearch()) {
    listener->getPending().setCount(0);
    listener->setNotifyUser(false);
    endIssue();
    return false;
  }
  endIssue();
  return listener->waitResult();
}

bool ZrSearchQuery::searchAsync() {
  if (!prepareIssue()) return false;
  const std::shared_ptr<ZrSearchResultListener> listener = m_listener.lock();
  if (!listener) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"ZrSearchResultListener has been deleted.");
    endIssue();
    return false;
  }
  listener->setNotifyUser(true);
  const bool issued = executeSearch();
  endIssue();
  return issued;
}
