#pragma once
// ZrSearchQuery: one full-text search over the files and folders of a
// bucket. The caller fills the request (query, optional filter, include and
// exclude collections, sort, page: a ZrSearchQueryData), binds a result
// listener it owns through a shared pointer (the request keeps only a weak
// reference), and either waits for the answer (search) or lets it arrive
// on the listener later (searchAsync). The request validates itself, then
// asks its session to execute it; the session routes it by getTargetPath
// ("/zr/<bucket>") to a volume, which answers through the listener: a
// local volume runs it against the search cluster, a remote volume relays
// it to the service.
//
// What a volume reads (getQueryData) is the copy of the data taken when
// the search was issued, so the caller may change the request while an
// answer is on its way (the next page: setPageOffset, then search again).
// One search of a request is issued at a time: a second one that starts
// while the first is being issued is refused (logged).
//
// Log lines go to "datastore.search.query"; failures are logged errors and
// a false result, never exceptions (but the constructor's).
//
// Thread safety: the setters, validate and the issuing step take the
// request's lock; the volume's execution and the wait run without it. The
// answer is handled on the listener's group, never on the waiting thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "dsid/zrdsid.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "searchdata/zrsearchquerydata.h"

class ZrLogger;
class ZrMembershipSpec;
class ZrSearchQuerySpec;
class ZrSearchResultListener;
class ZrSearchSession;

class ZrSearchQuery {
 public:
  // The index type of the file and folder index.
  static constexpr wchar_t kIndexType[] = L"f";
  // The page size the client's own file search uses.
  static constexpr int32_t kClientPageSize = 2500;

  // Throws ZrSearchQueryException "Non super-user should set user id to
  // auth token" when the session's token is neither a super user's nor
  // carries a user id.
  ZrSearchQuery(ZrSearchSession* session, const std::shared_ptr<ZrSearchResultListener>& listener);
  // The same with a copy of the data.
  ZrSearchQuery(ZrSearchSession* session, const std::shared_ptr<ZrSearchResultListener>& listener,
                const ZrSearchQueryData& data);
  ZrSearchQuery(const ZrSearchQuery&) = delete;
  ZrSearchQuery& operator=(const ZrSearchQuery&) = delete;
  ~ZrSearchQuery();

  // A clone of the specification becomes the query.
  void setQuery(const ZrSearchQuerySpec& spec) ZR_EXCLUDES(m_lock);
  void setFilter(const ZrSearchQueryFilterSpec* filter) ZR_EXCLUDES(m_lock);
  void setIncludeSpecs(const std::vector<ZrMembershipSpec>& specs) ZR_EXCLUDES(m_lock);
  void setExcludeSpecs(const std::vector<ZrMembershipSpec>& specs) ZR_EXCLUDES(m_lock);
  void setWorkingBucket(int32_t bucket) ZR_EXCLUDES(m_lock);
  void setSort(const ZrSearchQuerySortSpec& sort) ZR_EXCLUDES(m_lock);
  void setPageSize(int32_t size) ZR_EXCLUDES(m_lock);
  void setPageOffset(int32_t offset) ZR_EXCLUDES(m_lock);
  void setId(int32_t id) ZR_EXCLUDES(m_lock);
  int32_t getPageOffset() ZR_EXCLUDES(m_lock);

  // The data of the search being issued, which the volume reads on the
  // issuing thread (before any search: empty default data).
  const ZrSearchQueryData& getQueryData() const { return m_issued; }
  std::weak_ptr<ZrSearchResultListener> getListener() const { return m_listener; }
  // Empty: this request never owns its listener.
  std::shared_ptr<ZrSearchResultListener> getListenerStrong() const { return nullptr; }
  ZrSearchSession* getSession() const { return m_session; }
  // "/zr/<working bucket of the issued data>".
  ZrDsId getTargetPath() const;

  // Checks the request and completes its data (working bucket, index);
  // false, logged, when it cannot be issued.
  bool validate() ZR_EXCLUDES(m_lock);
  // Blocking: true once the answer has been handed to the listener's
  // handler; false when the search was not issued (nothing will arrive).
  bool search() ZR_EXCLUDES(m_lock);
  // The answer reaches the listener later; false when not issued.
  bool searchAsync() ZR_EXCLUDES(m_lock);

 private:
  bool validateLocked() ZR_REQUIRES(m_lock);
  // Validates and takes the copy the volume reads; false when it cannot be
  // issued now.
  bool prepareIssue() ZR_EXCLUDES(m_lock);
  void endIssue() ZR_EXCLUDES(m_lock);
  // The session's execution of the issued data.
  bool executeSearch();

  ZrLogger* const m_log;
  ZrSearchSession* const m_session;
  const std::weak_ptr<ZrSearchResultListener> m_listener;
  ZrMutex m_lock;
  ZrSearchQueryData m_data ZR_GUARDED_BY(m_lock);
  bool m_issuing ZR_GUARDED_BY(m_lock) = false;
  // Written under m_lock while no search is being issued; read by the
  // issuing thread (and the volume it calls) without the lock.
  ZrSearchQueryData m_issued;
};
