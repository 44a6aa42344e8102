#include "upload/zrclientfailurereportdeleter.h"

#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "query/zrcompop.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "session/zrdatastoresession.h"
#include "upload/zrclientfailurestandingquery.h"

namespace {
namespace cfrd {
constexpr wchar_t kReportTypePath[] = L"ZrClientFailureReportObject.ZrDatastoreObject";
constexpr char kFullySyncedField[] = "fs";
}  // namespace cfrd
}  // namespace

ZrClientFailureReportDeleter* ZrClientFailureReportDeleter::instance() {
  // Made by the first caller (the initialisation is thread-safe), never freed.
  static ZrClientFailureReportDeleter* const s_deleter = new ZrClientFailureReportDeleter();
  return s_deleter;
}

ZrClientFailureReportDeleter::ZrClientFailureReportDeleter()
    : m_log(zrGetLogger(L"datastore.client_failure_report_deleter")),
      m_query(std::make_unique<ZrClientFailureStandingQuery>(
          [this](ZrDatastoreSession* session) { return buildQuery(session); },
          [this](std::unique_ptr<ZrRecord> record) { removeReport(std::move(record)); })) {}

ZrClientFailureReportDeleter::~ZrClientFailureReportDeleter() { m_query->close(); }

void ZrClientFailureReportDeleter::start(const std::shared_ptr<ZrDatastoreSession>& session, int32_t userId) {
  {
    ZrMutexLock lock(m_lock);
    if (m_started || !session) return;
    m_started = true;
    m_session = session;
    m_userId = userId;
  }
  m_query->open(session);
  ZR_LOG(m_log, ZR_LOG_INFO, L"deleter started. user=" << userId);
}

bool ZrClientFailureReportDeleter::isStarted() {
  ZrMutexLock lock(m_lock);
  return m_started;
}

size_t ZrClientFailureReportDeleter::queryOpenCount() { return m_query->openCount(); }

std::unique_ptr<ZrQuery> ZrClientFailureReportDeleter::buildQuery(ZrDatastoreSession* session) {
  int32_t userId = 0;
  {
    ZrMutexLock lock(m_lock);
    userId = m_userId;
  }
  return ZrClientFailureStandingQuery::makeBucketQuery(
      session, userId, kQueryName, cfrd::kReportTypePath,
      std::make_unique<ZrEqualOp>(cfrd::kFullySyncedField, ZrValue(true)));
}

void ZrClientFailureReportDeleter::removeReport(std::unique_ptr<ZrRecord> record) {
  std::unique_ptr<ZrDatastoreObject> object;
  if (record) {
    try {
      object = ZrDatastoreObject::createFromRecord(std::move(record));
    } catch (const ZrException&) {
      object.reset();
    }
  }
  if (!object) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Query response has no object.");
    return;
  }
  std::shared_ptr<ZrDatastoreSession> session;
  {
    ZrMutexLock lock(m_lock);
    session = m_session;
  }
  const int32_t status = session->removeRecord(object->getDsId(), kPurgeRemoveFlags);
  if (status != 0) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"Removing a report object failed. " << object->getDsId().getPath() << L" status=" << status);
    return;
  }
  ZR_LOG(m_log, ZR_LOG_INFO, L"A report object is deleted. " << object->getObjectType().getName());
}
