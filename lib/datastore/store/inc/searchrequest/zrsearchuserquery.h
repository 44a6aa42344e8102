#pragma once
// ZrSearchUserQuery: a search of the user index (accounts by name, e-mail
// address, locale, creation date) on behalf of a super user; the relay
// service runs it for its clients. It follows ZrSearchQuery step by step,
// with these differences: the request shares the ownership of its listener,
// its data is a copy of the data given at construction, its index type is
// "u", its target path is always "/zr/1", validation has no include-owner
// and no working-bucket step (and checks a filter's validity before its
// index), and there is no asynchronous search.
//
// Log lines go to "datastore.search.user.query".
//
// Thread safety: as ZrSearchQuery.

#include <cstdint>
#include <memory>

#include "dsid/zrdsid.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "searchdata/zrsearchquerydata.h"

class ZrLogger;
class ZrSearchSession;
class ZrSearchUserResultListener;

class ZrSearchUserQuery {
 public:
  static constexpr wchar_t kIndexType[] = L"u";
  static constexpr wchar_t kTargetPath[] = L"/zr/1";

  // Throws ZrSearchQueryException "User search needs super-user auth
  // token" unless the session's token is a super user's.
  ZrSearchUserQuery(ZrSearchSession* session, std::shared_ptr<ZrSearchUserResultListener> listener,
                    const ZrSearchQueryData& data);
  ZrSearchUserQuery(const ZrSearchUserQuery&) = delete;
  ZrSearchUserQuery& operator=(const ZrSearchUserQuery&) = delete;
  ~ZrSearchUserQuery();

  const ZrSearchQueryData& getQueryData() const { return m_issued; }
  std::weak_ptr<ZrSearchUserResultListener> getListener() const { return m_listener; }
  std::shared_ptr<ZrSearchUserResultListener> getListenerStrong() const { return m_strongListener; }
  ZrSearchSession* getSession() const { return m_session; }
  ZrDsId getTargetPath() const { return ZrDsId(kTargetPath); }

  bool validate() ZR_EXCLUDES(m_lock);
  // Blocking, as ZrSearchQuery::search.
  bool search() ZR_EXCLUDES(m_lock);

 private:
  bool validateLocked() ZR_REQUIRES(m_lock);
  bool executeUserSearch();

  ZrLogger* const m_log;
  ZrSearchSession* const m_session;
  const std::shared_ptr<ZrSearchUserResultListener> m_strongListener;
  const std::weak_ptr<ZrSearchUserResultListener> m_listener;
  ZrMutex m_lock;
  ZrSearchQueryData m_data ZR_GUARDED_BY(m_lock);
  bool m_issuing ZR_GUARDED_BY(m_lock) = false;
  // As ZrSearchQuery's.
  ZrSearchQueryData m_issued;
};
