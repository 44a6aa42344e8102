#include "searchrequest/zrsearchuserquery.h"

#include <string>
#include <utility>

#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "search/zrsearchfields.h"
#include "search/zrsearchindexinfo.h"
#include "search/zrsearchqueryexception.h"
#include "searchclause/zrsearchqueryspecbase.h"
#include "searchrequest/zrsearchsession.h"
#include "searchrequest/zrsearchuserresultlistener.h"
#include "zrsearchrequestsupport.h"

namespace {

ZrLogger* userSearchQueryLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.search.user.query");
  return s_log;
}

}  // namespace

ZrSearchUserQuery::ZrSearchUserQuery(ZrSearchSession* session, std::shared_ptr<ZrSearchUserResultListener> listener,
                                     const ZrSearchQueryData& data)
    : m_log(userSearchQueryLog()),
      m_session(session),
      m_strongListener(std::move(listener)),
      m_listener(m_strongListener),
      m_data(data) {
  if (session == nullptr || !session->getToken().isSuperUser()) {
    raiseSearchQueryException(m_log, L"User search needs super-user auth token");
  }
}

ZrSearchUserQuery::~ZrSearchUserQuery() = default;

bool ZrSearchUserQuery::validate() {
  ZrMutexLock lock(m_lock);
  return validateLocked();
}

bool ZrSearchUserQuery::validateLocked() {
  const ZrSearchQuerySpec* query = m_data.getQuery();
  if (query == nullptr) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"No query has been set.");
    return false;
  }
  if (query->getIndexTypeName() != kIndexType) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Given query is not for user search but for " << query->getIndexTypeName());
    return false;
  }
  if (!query->isValid()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Given query is not valid. " << query->getClassName());
    return false;
  }
  if (const ZrSearchQueryFilterSpec* filter = m_data.getFilter()) {
    if (!filter->isValid()) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Given filter is not valid. " << filter->getClassName());
      return false;
    }
    if (filter->getIndexTypeName() != kIndexType) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Given filter is not for user search but for " << filter->getIndexTypeName());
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
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Given sort spec is not for user but for " << sortIndex);
    return false;
  }
  m_data.setIndexInfo(zrUserIndexInfo());
  return true;
}

bool ZrSearchUserQuery::executeUserSearch() {
  const int32_t status = m_session->executeUserSearch(*this);
  if (status != 0) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"Session::executeUserSearch VolStatus error " << status << L" id:" << m_issued.getId());
    return false;
  }
  if (m_log->isEnabled(ZR_LOG_DEBUG3)) {
    ZR_LOG(m_log, ZR_LOG_DEBUG3,
           L"user search query issued. id:" << m_issued.getId() << L" query:"
                                            << zrsearchrequest::queryClauseText(m_issued) << L" offset:"
                                            << m_issued.getPageOffset() << L" maxResults:" << m_issued.getPageSize());
    zrsearchrequest::logIssuedDetails(m_log, m_issued);
  }
  return true;
}

bool ZrSearchUserQuery::search() {
  {
    ZrMutexLock lock(m_lock);
    if (m_issuing) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"user search already being issued. id:" << m_data.getId());
      return false;
    }
    if (!validateLocked()) return false;
    m_issued = m_data;
    m_issuing = true;
  }
  const auto endIssue = [this] {
    ZrMutexLock lock(m_lock);
    m_issuing = false;
  };
  const std::shared_ptr<ZrSearchUserResultListener> listener = m_listener.lock();
  if (!listener) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"ZrSearchUserResultListener has been deleted.");
    endIssue();
    return false;
  }
  listener->getPending().setCount(1);
  listener->setNotifyUser(true);
  if (!executeUserSearch()) {
    listener->getPending().setCount(0);
    listener->setNotifyUser(false);
    endIssue();
    return false;
  }
  endIssue();
  return listener->waitResult();
}
