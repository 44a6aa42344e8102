#pragma once
// ZrClientFailureReportDeleter: removes the client's failure reports once
// the service has them. Started once (by the first reporter that starts,
// with that reporter's session and the user id), it keeps a standing query
// "ZrClientFailureReportDeleter open query" on the working DsId of the
// user's bucket for failure reports whose "fs" (fully synced) is true, and
// purges each report the query reports (remove flag 64). When the volume
// asks for the query to be reopened it is built and opened again.
//
// Thread safety: start may be called from any thread; the removals run on
// the query listener's serial group on the session's callback pool.

#include <cstdint>
#include <memory>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "upload/zrclientfailurereporterinterfaces.h"

class ZrClientFailureStandingQuery;
class ZrDatastoreSession;
class ZrLogger;
class ZrQuery;
class ZrRecord;

class ZrClientFailureReportDeleter : public ZrClientFailureReportDeleterInterface {
 public:
  static constexpr wchar_t kQueryName[] = L"ZrClientFailureReportDeleter open query";
  // The remove flag that purges a record at once.
  static constexpr uint32_t kPurgeRemoveFlags = 0x40;

  // The process's deleter, shared by every reporter; created on first use,
  // never destroyed.
  static ZrClientFailureReportDeleter* instance();

  ZrClientFailureReportDeleter();
  ZrClientFailureReportDeleter(const ZrClientFailureReportDeleter&) = delete;
  ZrClientFailureReportDeleter& operator=(const ZrClientFailureReportDeleter&) = delete;
  // Closes the query.
  ~ZrClientFailureReportDeleter() override;

  void start(const std::shared_ptr<ZrDatastoreSession>& session, int32_t userId) override ZR_EXCLUDES(m_lock);

  bool isStarted() ZR_EXCLUDES(m_lock);
  // How many times the query was opened (tests).
  size_t queryOpenCount();

 private:
  std::unique_ptr<ZrQuery> buildQuery(ZrDatastoreSession* session) ZR_EXCLUDES(m_lock);
  void removeReport(std::unique_ptr<ZrRecord> record) ZR_EXCLUDES(m_lock);

  ZrLogger* const m_log;
  ZrMutex m_lock;
  bool m_started ZR_GUARDED_BY(m_lock) = false;
  std::shared_ptr<ZrDatastoreSession> m_session ZR_GUARDED_BY(m_lock);
  int32_t m_userId ZR_GUARDED_BY(m_lock) = 0;
  const std::unique_ptr<ZrClientFailureStandingQuery> m_query;
};
