#include "upload/zrclientfailurestandingquery.h"

#include <memory>
#include <utility>

#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "query/zrrecordchanges.h"
#include "query/zrtestop.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "session/zrdatastoresession.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"

namespace {
namespace cfsq {
// Live records and live batches, with the existing results first.
constexpr ZrQuery::NotifyMask kStandingQueryMask = ZrQuery::kNotifyLive | ZrQuery::kNotifyLiveBatch;
}  // namespace cfsq
}  // namespace

class ZrClientFailureStandingQuery::Listener : public ZrQueryListener {
 public:
  Listener(ZrClientFailureStandingQuery& owner, ZrDatastoreSession* session)
      : ZrQueryListener(session), m_owner(owner) {}

  using ZrQueryListener::handleRemove;
  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> /*changes*/,
                    bool /*flag*/) override {
    m_owner.m_handle(std::move(record));
  }
  void handleRemove(std::unique_ptr<ZrRecord> record, bool /*flag*/) override {
    if (m_owner.m_removed) m_owner.m_removed(std::move(record));
  }
  // The query is closed and opened again from another thread: closing
  // waits for this listener's callbacks.
  void handleReopening() override { m_owner.scheduleReopen(); }

 private:
  ZrClientFailureStandingQuery& m_owner;
};

class ZrClientFailureStandingQuery::ReopenTask : public ZrTask {
 public:
  ReopenTask(ZrClientFailureStandingQuery& owner, ZrTaskManager* pool) : ZrTask(0, pool), m_owner(owner) {}
  ~ReopenTask() override { cancelForDestruction(); }
  void execute() override { m_owner.reopen(); }

 private:
  ZrClientFailureStandingQuery& m_owner;
};

std::unique_ptr<ZrQuery> ZrClientFailureStandingQuery::makeBucketQuery(ZrDatastoreSession* session, int32_t bucketId,
                                                                       const std::wstring& name,
                                                                       const std::wstring& typePath,
                                                                       std::unique_ptr<ZrTestOp> test) {
  ZrDsId root;
  ZrDsIdManager::instance()->getWorkingDsId(root, bucketId);
  auto query = std::make_unique<ZrQuery>(session, root, 0);
  query->setName(name);
  query->addTest(ZrObjectType(typePath), std::move(test));
  return query;
}

ZrClientFailureStandingQuery::ZrClientFailureStandingQuery(Builder build, RecordHandler handle)
    : ZrClientFailureStandingQuery(std::move(build), std::move(handle), nullptr) {}

ZrClientFailureStandingQuery::ZrClientFailureStandingQuery(Builder build, RecordHandler handle, RecordHandler removed)
    : m_build(std::move(build)),
      m_handle(std::move(handle)),
      m_removed(std::move(removed)),
      m_reopenGroup(std::make_unique<ZrTaskGroup>(ZrThreadTaskManager::getDefault(), true)) {
  m_reopenGroup->setName(L"ZrClientFailureStandingQuery reopen");
}

ZrClientFailureStandingQuery::~ZrClientFailureStandingQuery() { close(); }

void ZrClientFailureStandingQuery::open(const std::shared_ptr<ZrDatastoreSession>& session) {
  ZrMutexLock lock(m_lock);
  if (m_open || !session) return;
  m_open = true;
  m_session = session;
  m_reopenGroup->start();
  openLocked();
}

void ZrClientFailureStandingQuery::close() {
  // A reopening that is running finishes first; later ones are dropped.
  m_reopenGroup->stop();
  ZrMutexLock lock(m_lock);
  if (!m_open) return;
  m_open = false;
  closeLocked();
  m_session.reset();
}

size_t ZrClientFailureStandingQuery::openCount() {
  ZrMutexLock lock(m_lock);
  return m_openCount;
}

void ZrClientFailureStandingQuery::openLocked() {
  m_listener = std::make_unique<Listener>(*this, m_session.get());
  m_query = m_build(m_session.get());
  ++m_openCount;
  const ZrQuery::NotifyMask mask =
      m_removed ? cfsq::kStandingQueryMask | ZrQuery::kNotifyRemovedLive : cfsq::kStandingQueryMask;
  m_query->open(m_listener.get(), mask, false);
}

void ZrClientFailureStandingQuery::closeLocked() {
  // Closing waits for the listener's queued callbacks, which never take
  // the mutex.
  if (m_query) m_query->close();
  m_query.reset();
  m_listener.reset();
}

void ZrClientFailureStandingQuery::scheduleReopen() {
  m_reopenGroup->addTask(std::make_unique<ReopenTask>(*this, m_reopenGroup->getTaskManager()));
}

void ZrClientFailureStandingQuery::reopen() {
  ZrMutexLock lock(m_lock);
  if (!m_open) return;
  closeLocked();
  openLocked();
}
