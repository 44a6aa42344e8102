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
//                          of an execution, in order   handleUpdate and
//                                                      handleRemove, each,
//                                                      recordBatchEnds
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

// Consecutive updates and removals of one execution, delivered in their
// order by one task: one hand-over to the listener's group for many records.
// A std::exception of one callback is logged and the next record delivered,
// as the task manager does for tasks of their own.
class ZrRecordBatchTask final : public ZrQueryNotificationTask {
 public:
  ZrRecordBatchTask(ZrQueryListener& listener, std::wstring queryName);
  ~ZrRecordBatchTask() override;

  void addUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes, bool flag);
  void addRemove(std::unique_ptr<ZrRecord> record, bool flag);
  size_t size() const { return m_entries.size(); }

 private:
  struct Entry {
    std::unique_ptr<ZrRecord> record;
    std::unique_ptr<ZrRecordChanges> changes;
    bool flag = false;
    bool remove = false;
  };

  void describe(std::wostream& os) const override;
  void deliver(ZrQueryListener& listener) override;

  std::vector<Entry> m_entries;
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
