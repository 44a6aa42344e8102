#include "migration/zrrecordcopymigration.h"

#include <exception>
#include <utility>

#include "db/zrdatabase.h"
#include "db/zrdatabaselistener.h"
#include "db/zrtxn.h"
#include "dsid/zrdsid.h"
#include "log/zrlog.h"
#include "migration/zrdbmigrationexception.h"
#include "migration/zrmigrationprogressevent.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"
#include "util/zrpath.h"

ZrRecordCopyMigration::ZrRecordCopyMigration(std::wstring name, ZrLogger* log, const Texts& texts)
    : m_log(log), m_texts(texts), m_name(std::move(name)) {}

ZrRecordCopyMigration::~ZrRecordCopyMigration() = default;

void ZrRecordCopyMigration::migrate(ZrDatabase& source, ZrDatabase& target) {
  ZR_LOG(m_log, ZR_LOG_INFO, m_name << m_texts.startLine);
  m_target = &target;
  m_batchCount = 0;
  m_migrated = 0;
  postProgress(zrmigration::kStarted, std::wstring(), m_migrated);
  try {
    startNewTxn(L"Initial exhaustive transaction start failed");
    onCopyStart();
    copy(source);
    commit(L"Initial exhaustive transaction commit failed");
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"migrate failed with exception " << e);
    // Destroying the transaction rolls back the batch it holds.
    m_txn.reset();
    throw;
  } catch (...) {
    // Not ours to log, but never left with an open transaction.
    m_txn.reset();
    throw;
  }
  // Gives the target's write connection back.
  m_txn.reset();
  postProgress(zrmigration::kFinished, std::wstring(), m_migrated);
  ZR_LOG(m_log, ZR_LOG_INFO, m_name << L" - finished migration.  " << m_migrated << L" records migrated");
}

void ZrRecordCopyMigration::copy(ZrDatabase& source) {
  ZrQuery query(nullptr);
  query.setName(m_texts.queryName);
  query.setPath(ZrDsId(L"/"));
  // Every record, deleted ones too: a tombstone left behind would bring
  // the record back at the next sync.
  query.setNotifyMask(ZrQuery::kDefaultNotifyMask | ZrQuery::kNotifyRemovedExecute);
  addQueryTests(query);
  m_recordFailure = nullptr;
  const ZrDatabaseStatus status = source.executeQuery(&query, &listener());
  if (m_recordFailure) {
    std::exception_ptr failure = std::move(m_recordFailure);
    m_recordFailure = nullptr;
    std::rethrow_exception(failure);
  }
  if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"executeQuery failed with status " << status);
    raise(Step::kQuery, L"Initial exhaustive query for migration failed");
  }
}

void ZrRecordCopyMigration::startNewTxn(const wchar_t* what) {
  // The open transaction goes first: a back end with one write connection
  // hands it to the next transaction only once the previous one is gone.
  m_txn.reset();
  m_txn = m_target->createTxn();
  const ZrDatabaseStatus status = m_txn->start();
  if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"txn start failed with status " << status);
    raise(Step::kTxnStart, what);
  }
}

void ZrRecordCopyMigration::commit(const wchar_t* what) {
  const ZrDatabaseStatus status = m_txn->commit();
  if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"txn commit failed with status " << status);
    raise(Step::kCommit, what);
  }
}

void ZrRecordCopyMigration::logCommittedBatch(uint32_t records) {
  ZR_LOG(m_log, ZR_LOG_INFO, L"Committed batch: " << records << L" records migrated");
}

void ZrRecordCopyMigration::fail(Step /*step*/, const wchar_t* message) { throw ZrDbMigrationException(message); }

void ZrRecordCopyMigration::raise(Step step, const wchar_t* message) {
  fail(step, message);
  throw ZrDbMigrationException(message);
}

void ZrRecordCopyMigration::migrateRecord(const ZrRecord& record) {
  try {
    copyRecord(record);
  } catch (...) {
    // A back end that turns a listener's exception into a failed query
    // status still has the migration end with the record's own failure.
    if (!m_recordFailure) m_recordFailure = std::current_exception();
    throw;
  }
}

void ZrRecordCopyMigration::copyRecord(const ZrRecord& record) {
  ZrRecord converted;
  if (!convertRecord(record, converted)) return;
  const ZrPath key = recordKey(record, converted);
  const ZrDatabaseStatus status = m_target->saveRecord(key, converted, m_txn.get());
  if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"save failed at " << key << L" with status " << status);
    raise(Step::kSave, L"save failed for migrated record");
  }
  onSaved(key);
  if (m_migrated % progressStride() == 0) postProgress(zrmigration::kRecord, key.getPath(), m_migrated);
  if (++m_batchCount >= kBatchSize) {
    commit(L"saveRecord transaction commit failed");
    startNewTxn(L"saveRecord transaction start failed");
    m_batchCount = 0;
    logCommittedBatch(m_migrated + 1);
  }
  ++m_migrated;
}
