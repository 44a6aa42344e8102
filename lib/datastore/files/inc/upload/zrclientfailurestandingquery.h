#pragma once
// ZrClientFailureStandingQuery: one standing query of the failure-report
// machinery (the deleter's, the configurator's) and of the service's
// followers of its volume, opened through a session and opened afresh, from
// a query its builder makes anew, whenever the volume says the query must
// be reopened. Every record the query reports is
// handed to the record handler on the query listener's serial group, on the
// session's callback pool; given a removal handler, so is every record the
// query reports removed or deleted, to that handler, in the same order (the
// service's search index follows its volume this way).
//
// Thread safety: open and close may be called from any thread but the
// handler's; one mutex orders them and the reopening, which runs on a
// serial group of its own on the default pool. The handler runs without
// that mutex.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrDatastoreSession;
class ZrQuery;
class ZrRecord;
class ZrTaskGroup;
class ZrTestOp;

class ZrClientFailureStandingQuery {
 public:
  // Makes the query (name, root, tests) on the session.
  using Builder = std::function<std::unique_ptr<ZrQuery>(ZrDatastoreSession* session)>;
  // Takes one reported record; null when the notification carried none.
  using RecordHandler = std::function<void(std::unique_ptr<ZrRecord> record)>;

  // A query named name over the working id of the bucket, for objects of
  // the type (path of type names) that pass test (null: every one).
  static std::unique_ptr<ZrQuery> makeBucketQuery(ZrDatastoreSession* session, int32_t bucketId,
                                                  const std::wstring& name, const std::wstring& typePath,
                                                  std::unique_ptr<ZrTestOp> test);

  ZrClientFailureStandingQuery(Builder build, RecordHandler handle);
  // The same, with the removals handed to removed.
  ZrClientFailureStandingQuery(Builder build, RecordHandler handle, RecordHandler removed);
  ZrClientFailureStandingQuery(const ZrClientFailureStandingQuery&) = delete;
  ZrClientFailureStandingQuery& operator=(const ZrClientFailureStandingQuery&) = delete;
  // Closes the query.
  ~ZrClientFailureStandingQuery();

  // Opens the query through the session, which is kept until close.
  void open(const std::shared_ptr<ZrDatastoreSession>& session) ZR_EXCLUDES(m_lock);
  // Closes the query; waits for a reopening that is running.
  void close() ZR_EXCLUDES(m_lock);

  // How many times the query was opened (the first open and each reopening).
  size_t openCount() ZR_EXCLUDES(m_lock);

 private:
  class Listener;
  class ReopenTask;

  void openLocked() ZR_REQUIRES(m_lock);
  void closeLocked() ZR_REQUIRES(m_lock);
  void scheduleReopen() ZR_EXCLUDES(m_lock);
  void reopen() ZR_EXCLUDES(m_lock);

  const Builder m_build;
  const RecordHandler m_handle;
  // Null: removals are not asked for.
  const RecordHandler m_removed;
  const std::unique_ptr<ZrTaskGroup> m_reopenGroup;
  ZrMutex m_lock;
  bool m_open ZR_GUARDED_BY(m_lock) = false;
  size_t m_openCount ZR_GUARDED_BY(m_lock) = 0;
  std::shared_ptr<ZrDatastoreSession> m_session ZR_GUARDED_BY(m_lock);
  std::unique_ptr<Listener> m_listener ZR_GUARDED_BY(m_lock);
  std::unique_ptr<ZrQuery> m_query ZR_GUARDED_BY(m_lock);
};
