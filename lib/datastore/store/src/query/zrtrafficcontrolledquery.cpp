#include "query/zrtrafficcontrolledquery.h"

#include <memory>
#include <utility>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "query/zrmembershipspec.h"
#include "query/zrtcqinternal.h"
#include "query/zrtestop.h"
#include "query/zrtrafficcontrolledquerylistener.h"

using zrtcq_internal::kExecuteNotifyMask;
using zrtcq_internal::kFirstBatchSize;
using zrtcq_internal::kOpenHighWatermark;
using zrtcq_internal::kOpenLowWatermark;
using zrtcq_internal::kOpenNotifyMask;
using zrtcq_internal::QueryExecutor;
using zrtcq_internal::QueryInfo;
using zrtcq_internal::tcqLog;

ZrTrafficControlledQuery::ZrTrafficControlledQuery(ZrQuerySession* session)
    : m_info(std::make_unique<QueryInfo>(session)) {}

ZrTrafficControlledQuery::~ZrTrafficControlledQuery() {
  try {
    close();
  } catch (const ZrException& e) {
    ZR_LOG_LOC(tcqLog(), ZR_LOG_ERROR, m_info->name() << L"in destructor, close threw an exception: " << e.text());
  } catch (const std::exception& e) {
    ZR_LOG_LOC(tcqLog(), ZR_LOG_ERROR, m_info->name() << L"in destructor, close threw an exception: " << e.what());
  }
  m_executor.reset();
  m_info.reset();
}

ZrQuery& ZrTrafficControlledQuery::templateQuery() { return m_info->templateQuery(); }

bool ZrTrafficControlledQuery::isRunning() const { return m_executor && m_executor->isRunning(); }

void ZrTrafficControlledQuery::addTest(const ZrObjectType& type, int firstRun, std::unique_ptr<ZrTestOp> testOp,
                                       std::unique_ptr<ZrMembershipSpec> memberSpec) {
  if (isRunning()) {
    ZR_LOG_LOC(tcqLog(), ZR_LOG_ERROR,
               m_info->name() << L" ZrTrafficControlledQuery::addTest. Already running. Cannot add test.");
    return;  // the operator and the specification are deleted here
  }
  m_info->addTest(type, firstRun, std::move(testOp), std::move(memberSpec));
}

bool ZrTrafficControlledQuery::bind(ZrTrafficControlledQueryListener* listener, const wchar_t* refusal) {
  m_listener = listener;
  if (listener != nullptr) listener->start();
  if (listener == nullptr || isRunning()) {
    ZR_LOG_LOC(tcqLog(), ZR_LOG_ERROR, m_info->name() << refusal);
    return false;
  }
  return true;
}

void ZrTrafficControlledQuery::ensureExecutor() {
  // An executor works for one listener's mediator; a new listener gets a
  // new one (never while running).
  if (m_executor && m_executor->mediator() == m_listener->getMediator()) return;
  m_executor.reset();
  m_executor = std::make_unique<QueryExecutor>(*m_info, m_listener->getMediator());
}

void ZrTrafficControlledQuery::execute(ZrTrafficControlledQueryListener* listener, ZrChangeId chid) {
  ZR_LOG(tcqLog(), ZR_LOG_DEBUG1,
         m_info->name() << L" ZrTrafficControlledQuery::execute. chid=" << chid << L" batchSize=" << kFirstBatchSize
                        << L" mask=" << kExecuteNotifyMask << L" watermark=" << 0);
  if (!bind(listener, L" ZrTrafficControlledQuery::execute Cannot start query.")) return;
  ensureExecutor();
  m_executor->setMode(zrtcq_internal::kModeExec);
  m_listener->getMediator()->prepareForExecQuery(m_executor.get(), chid, kFirstBatchSize, m_info->useClientChid(),
                                                 m_info->name());
  m_executor->execute();
}

void ZrTrafficControlledQuery::open(ZrTrafficControlledQueryListener* listener, ZrChangeId chid) {
  ZR_LOG(tcqLog(), ZR_LOG_DEBUG1,
         m_info->name() << L" ZrTrafficControlledQuery::open. watermarks=" << kOpenLowWatermark << L"<"
                        << kOpenHighWatermark << L" batchSize=" << kFirstBatchSize << L" mask=" << kOpenNotifyMask);
  if (!bind(listener, L" ZrTrafficControlledQuery::open Cannot start query.")) return;
  ensureExecutor();
  m_executor->setMode(zrtcq_internal::kModeOpenWithInitExec);
  m_listener->getMediator()->prepareForOpenQueryWithInitExec(m_executor.get(), chid, kFirstBatchSize,
                                                             kOpenHighWatermark, kOpenLowWatermark, true,
                                                             m_info->useClientChid(), m_info->name());
  m_executor->openWithInitExec();
}

void ZrTrafficControlledQuery::close() {
  ZR_LOG(tcqLog(), ZR_LOG_DEBUG1, m_info->name() << L" ZrTrafficControlledQuery::close");
  if (m_executor) m_executor->close();
}
