#include "query/zrquerynotificationtask.h"

#include <exception>
#include <ostream>
#include <sstream>

#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "query/zrquerylistener.h"
#include "query/zrrecordchanges.h"
#include "record/zrrecord.h"
#include "task/zrtaskgroup.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* perfLog() {
  static ZrLogger* const log = zrGetLogger(L"perf.datastore.query");
  return log;
}

constexpr int32_t kTaskKind = 0;

// The record's path for the log line; empty when it has none.
void printRecordPath(std::wostream& os, const ZrRecord* record) {
  if (record == nullptr) return;
  bool ok = false;
  os << ZrDatastoreObject::readDsIdIfPresent(*record, ok);
}

}  // namespace

const wchar_t kAclUpdateTaskText[] = L" handleAclUpdate";
const wchar_t kUpdatesCompleteTaskText[] = L" updatesComplete";
const wchar_t kReopeningTaskText[] = L" handleReopening";
const wchar_t kErrorTaskText[] = L" handleError";

ZrQueryNotificationTask::ZrQueryNotificationTask(ZrQueryListener& listener, std::wstring queryName)
    : ZrTask(kTaskKind, listener.getTaskGroup()->getTaskManager()),
      m_listener(listener),
      m_queryName(std::move(queryName)) {}

ZrQueryNotificationTask::~ZrQueryNotificationTask() = default;

int ZrQueryNotificationTask::logLevel() const { return ZR_LOG_DEBUG3; }

void ZrQueryNotificationTask::execute() {
  const int level = logLevel();
  if (perfLog()->isEnabled(level)) {
    std::wostringstream text;
    describe(text);
    ZR_LOG(perfLog(), level, m_queryName << text.str());
  }
  deliver(m_listener);
}

// ---- ZrUpdateObjectTask ----

ZrUpdateObjectTask::ZrUpdateObjectTask(ZrQueryListener& listener, std::wstring queryName,
                                       std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes,
                                       bool flag)
    : ZrQueryNotificationTask(listener, std::move(queryName)),
      m_record(std::move(record)),
      m_changes(std::move(changes)),
      m_flag(flag) {}

ZrUpdateObjectTask::~ZrUpdateObjectTask() { cancelForDestruction(); }

void ZrUpdateObjectTask::describe(std::wostream& os) const {
  os << L" handleUpdate ";
  printRecordPath(os, m_record.get());
}

void ZrUpdateObjectTask::deliver(ZrQueryListener& listener) {
  listener.handleUpdate(std::move(m_record), std::move(m_changes), m_flag);
}

// ---- ZrRemoveObjectTask ----

ZrRemoveObjectTask::ZrRemoveObjectTask(ZrQueryListener& listener, std::wstring queryName,
                                       std::unique_ptr<ZrRecord> record, bool flag)
    : ZrQueryNotificationTask(listener, std::move(queryName)), m_record(std::move(record)), m_flag(flag) {}

ZrRemoveObjectTask::~ZrRemoveObjectTask() { cancelForDestruction(); }

void ZrRemoveObjectTask::describe(std::wostream& os) const {
  os << L" handleRemove ";
  printRecordPath(os, m_record.get());
}

void ZrRemoveObjectTask::deliver(ZrQueryListener& listener) { listener.handleRemove(std::move(m_record), m_flag); }

// ---- ZrRecordBatch ----

ZrRecordBatch::ZrRecordBatch(size_t reserved) { m_entries.reserve(reserved); }

bool ZrRecordBatch::add(std::unique_ptr<ZrRecord>& record, std::unique_ptr<ZrRecordChanges>& changes, bool flag,
                        bool remove) {
  ZrMutexLock lock(m_lock);
  if (m_taken || m_entries.size() >= ZrQuery::kExecutionBatchRecords) return false;
  m_entries.push_back(Entry{std::move(record), remove ? nullptr : std::move(changes), flag, remove});
  return true;
}

size_t ZrRecordBatch::size() const {
  ZrMutexLock lock(m_lock);
  return m_entries.size();
}

std::vector<ZrRecordBatch::Entry> ZrRecordBatch::take() {
  ZrMutexLock lock(m_lock);
  m_taken = true;
  return std::move(m_entries);
}

// ---- ZrRecordBatchTask ----

ZrRecordBatchTask::ZrRecordBatchTask(ZrQueryListener& listener, std::wstring queryName)
    : ZrRecordBatchTask(listener, std::move(queryName),
                        std::make_shared<ZrRecordBatch>(ZrQuery::kExecutionBatchRecords)) {}

ZrRecordBatchTask::ZrRecordBatchTask(ZrQueryListener& listener, std::wstring queryName,
                                     std::shared_ptr<ZrRecordBatch> batch)
    : ZrQueryNotificationTask(listener, std::move(queryName)), m_batch(std::move(batch)) {}

ZrRecordBatchTask::~ZrRecordBatchTask() {
  cancelForDestruction();
  // A task deleted without running takes its records with it: a query must
  // not go on adding to them.
  (void)m_batch->take();
}

void ZrRecordBatchTask::addUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes,
                                  bool flag) {
  (void)m_batch->add(record, changes, flag, false);
}

void ZrRecordBatchTask::addRemove(std::unique_ptr<ZrRecord> record, bool flag) {
  std::unique_ptr<ZrRecordChanges> none;
  (void)m_batch->add(record, none, flag, true);
}

void ZrRecordBatchTask::describe(std::wostream& os) const { os << L" " << m_batch->size() << L" records"; }

void ZrRecordBatchTask::deliver(ZrQueryListener& listener) {
  std::vector<ZrRecordBatch::Entry> entries = m_batch->take();
  listener.recordBatchBegins();
  for (ZrRecordBatch::Entry& entry : entries) {
    try {
      if (entry.remove) {
        listener.handleRemove(std::move(entry.record), entry.flag);
      } else {
        listener.handleUpdate(std::move(entry.record), std::move(entry.changes), entry.flag);
      }
    } catch (const ZrException&) {
      throw;  // ends the process, as for a task of its own
    } catch (const std::exception& e) {
      ZR_LOG_LOC(perfLog(), ZR_LOG_ERROR, getQueryName() << L" Unhandled Exception (STL) " << zr::fromNarrow(e.what()));
    }
  }
  entries.clear();
  // A ZrException above ends the process: the bracket stays open only then.
  listener.recordBatchEnds();
}

// ---- ZrFailTestSpecTask ----

ZrFailTestSpecTask::ZrFailTestSpecTask(ZrQueryListener& listener, std::wstring queryName,
                                       std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes)
    : ZrQueryNotificationTask(listener, std::move(queryName)),
      m_record(std::move(record)),
      m_changes(std::move(changes)) {}

ZrFailTestSpecTask::~ZrFailTestSpecTask() { cancelForDestruction(); }

void ZrFailTestSpecTask::describe(std::wostream& os) const {
  os << L" handleFailTestSpec ";
  printRecordPath(os, m_record.get());
}

void ZrFailTestSpecTask::deliver(ZrQueryListener& listener) {
  listener.handleFailTestSpec(std::move(m_record), std::move(m_changes));
}

// ---- ZrAccessRevokedTask ----

ZrAccessRevokedTask::ZrAccessRevokedTask(ZrQueryListener& listener, std::wstring queryName, const ZrPath& path,
                                         ZrChangeId changeId, bool flag)
    : ZrQueryNotificationTask(listener, std::move(queryName)), m_path(path), m_changeId(changeId), m_flag(flag) {}

ZrAccessRevokedTask::~ZrAccessRevokedTask() { cancelForDestruction(); }

void ZrAccessRevokedTask::describe(std::wostream& os) const { os << L" handleAccessRevoked"; }

void ZrAccessRevokedTask::deliver(ZrQueryListener& listener) {
  listener.handleAccessRevoked(m_path, m_changeId, m_flag);
}
