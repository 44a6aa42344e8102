#pragma once
// The query notification tasks: each carries one notification of a query to
// its ZrQueryListener and runs on the listener's serial task group (the
// query's notification entry points create them). Running logs a line on
// "perf.datastore.query" and hands the payload to the listener's callback;
// ownership passes with it. A task destroyed without running deletes what
// it still holds.
//
//   ZrUpdateObjectTask     record, changes, flag    -> handleUpdate
//   ZrRemoveObjectTask     record, flag             -> handleRemove
//   ZrRecordBatchTask      updates and removals     -> recordBatchBegins,
//                          of an execution (or         handleUpdate and
//                          gathered live ones),        handleRemove, each,
//                          in order                    recordBatchEnds
//   ZrFailTestSpecTask     record, changes          -> handleFailTestSpec
//   ZrAccessRevokedTask    path, change id, flag    -> handleAccessRevoked
//   ZrAclUpdateTask                                 -> handleAclUpdate
//   ZrUpdatesCompleteTask                           -> updatesComplete
//   ZrReopeningTask                                 -> handleReopening
//   ZrErrorTask                                     -> handleError
//
// Thread safety: built on the notifying thread under the query's mutex, run
// on a thread of the listener's task manager.

#include <memory>
#include <string>
#include <vector>

#include "log/zrlogger.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "task/zrtask.h"
#include "util/zrpath.h"

class ZrRecord;
class ZrRecordChanges;

class ZrQueryNotificationTask : public ZrTask {
 public:
  ~ZrQueryNotificationTask() override;

  void execute() final;

  const std::wstring& getQueryName() const { return m_queryName; }

 protected:
  // A task without delay on the task manager of the listener's group.
  ZrQueryNotificationTask(ZrQueryListener& listener, std::wstring queryName);

  // The log line's level and text after the query's name.
  virtual int logLevel() const;
  virtual void describe(std::wostream& os) const = 0;
  // Hands the payload to the listener.
  virtual void deliver(ZrQueryListener& listener) = 0;

 private:
  ZrQueryListener& m_listener;
  std::wstring m_queryName;
};

class ZrUpdateObjectTask final : public ZrQueryNotificationTask {
 public:
  ZrUpdateObjectTask(ZrQueryListener& listener, std::wstring queryName, std::unique_ptr<ZrRecord> record,
                     std::unique_ptr<ZrRecordChanges> changes, bool flag);
  ~ZrUpdateObjectTask() override;

 private:
  void describe(std::wostream& os) const override;
  void deliver(ZrQueryListener& listener) override;

  std::unique_ptr<ZrRecord> m_record;
  std::unique_ptr<ZrRecordChanges> m_changes;
  bool m_flag;
};

class ZrRemoveObjectTask final : public ZrQueryNotificationTask {
 public:
  ZrRemoveObjectTask(ZrQueryListener& listener, std::wstring queryName, std::unique_ptr<ZrRecord> record, bool flag);
  ~ZrRemoveObjectTask() override;

 private:
  void describe(std::wostream& os) const override;
  void deliver(ZrQueryListener& listener) override;

  std::unique_ptr<ZrRecord> m_record;
  bool m_flag;
};

// The updates and removals one ZrRecordBatchTask delivers. An execution
// fills it before the task is queued; a standing query that gathers its live
// notifications (ZrQuery::setGatherLiveNotifications) goes on adding to it
// while the task waits in the listener's queue, until the task takes the
// records as it runs (or is deleted without running).
//
// Thread safety: every method may be called from any thread (its own lock,
// taken inside the query's mutex and never around a call out).
class ZrRecordBatch {
 public:
  struct Entry {
    std::unique_ptr<ZrRecord> record;
    std::unique_ptr<ZrRecordChanges> changes;
    bool flag = false;
    bool remove = false;
  };

  ZrRecordBatch() = default;
  // Room for that many records up front (an execution's batch fills up to
  // ZrQuery::kExecutionBatchRecords; growing to it allocates again and again).
  explicit ZrRecordBatch(size_t reserved);
  ZrRecordBatch(const ZrRecordBatch&) = delete;
  ZrRecordBatch& operator=(const ZrRecordBatch&) = delete;

  // Appends an update (changes may be set) or a removal unless the records
  // were taken or the batch holds ZrQuery::kExecutionBatchRecords; when it
  // refuses, the payload stays with the caller.
  bool add(std::unique_ptr<ZrRecord>& record, std::unique_ptr<ZrRecordChanges>& changes, bool flag, bool remove)
      ZR_EXCLUDES(m_lock);
  size_t size() const ZR_EXCLUDES(m_lock);
  // The records in the order added; later adds are refused.
  std::vector<Entry> take() ZR_EXCLUDES(m_lock);

 private:
  mutable ZrMutex m_lock;
  std::vector<Entry> m_entries ZR_GUARDED_BY(m_lock);
  bool m_taken ZR_GUARDED_BY(m_lock) = false;
};

// Consecutive updates and removals of one execution, or the live ones a
// gathering standing query received meanwhile, delivered in their order by
// one task: one hand-over to the listener's group for many records. A
// std::exception of one callback is logged and the next record delivered,
// as the task manager does for tasks of their own.
class ZrRecordBatchTask final : public ZrQueryNotificationTask {
 public:
  // With a batch of its own, for an execution.
  ZrRecordBatchTask(ZrQueryListener& listener, std::wstring queryName);
  // Delivering what the batch holds when the task runs.
  ZrRecordBatchTask(ZrQueryListener& listener, std::wstring queryName, std::shared_ptr<ZrRecordBatch> batch);
  ~ZrRecordBatchTask() override;

  void addUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes, bool flag);
  void addRemove(std::unique_ptr<ZrRecord> record, bool flag);
  size_t size() const { return m_batch->size(); }

 private:
  void describe(std::wostream& os) const override;
  void deliver(ZrQueryListener& listener) override;

  const std::shared_ptr<ZrRecordBatch> m_batch;
};

class ZrFailTestSpecTask final : public ZrQueryNotificationTask {
 public:
  ZrFailTestSpecTask(ZrQueryListener& listener, std::wstring queryName, std::unique_ptr<ZrRecord> record,
                     std::unique_ptr<ZrRecordChanges> changes);
  ~ZrFailTestSpecTask() override;

 private:
  void describe(std::wostream& os) const override;
  void deliver(ZrQueryListener& listener) override;

  std::unique_ptr<ZrRecord> m_record;
  std::unique_ptr<ZrRecordChanges> m_changes;
};

class ZrAccessRevokedTask final : public ZrQueryNotificationTask {
 public:
  ZrAccessRevokedTask(ZrQueryListener& listener, std::wstring queryName, const ZrPath& path, ZrChangeId changeId,
                      bool flag);
  ~ZrAccessRevokedTask() override;

 private:
  void describe(std::wostream& os) const override;
  void deliver(ZrQueryListener& listener) override;

  ZrPath m_path;
  ZrChangeId m_changeId;
  bool m_flag;
};

// The notifications without payload, one class per listener callback.
template <void (ZrQueryListener::*Slot)(), int Level, const wchar_t* Text>
class ZrSignalQueryTask final : public ZrQueryNotificationTask {
 public:
  ZrSignalQueryTask(ZrQueryListener& listener, std::wstring queryName)
      : ZrQueryNotificationTask(listener, std::move(queryName)) {}
  ~ZrSignalQueryTask() override { cancelForDestruction(); }

 private:
  int logLevel() const override { return Level; }
  void describe(std::wostream& os) const override { os << Text; }
  void deliver(ZrQueryListener& listener) override { (listener.*Slot)(); }
};

extern const wchar_t kAclUpdateTaskText[];
extern const wchar_t kUpdatesCompleteTaskText[];
extern const wchar_t kReopeningTaskText[];
extern const wchar_t kErrorTaskText[];

using ZrAclUpdateTask = ZrSignalQueryTask<&ZrQueryListener::handleAclUpdate, ZR_LOG_DEBUG3, kAclUpdateTaskText>;
using ZrUpdatesCompleteTask =
    ZrSignalQueryTask<&ZrQueryListener::updatesComplete, ZR_LOG_DEBUG1, kUpdatesCompleteTaskText>;
using ZrReopeningTask = ZrSignalQueryTask<&ZrQueryListener::handleReopening, ZR_LOG_DEBUG3, kReopeningTaskText>;
using ZrErrorTask = ZrSignalQueryTask<&ZrQueryListener::handleError, ZR_LOG_DEBUG3, kErrorTaskText>;
