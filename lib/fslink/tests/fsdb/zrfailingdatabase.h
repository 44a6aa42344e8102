#pragma once
// The real store of a test's engine database, with saves, removals and
// commits that fail on demand, for the tests of the code that writes
// records and must tell a failed write apart from a done one. failSave may
// be set from any thread; the other settings belong to the test's thread.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/zrdatabase.h"
#include "db/zrdatabaselistener.h"
#include "db/zrdatabasestatus.h"
#include "db/zrtxn.h"
#include "record/zrrecord.h"

namespace zrfsdbtest {

// A transaction whose commit can be made to fail without committing.
class FailingTxn : public ZrTxn {
 public:
  FailingTxn(std::unique_ptr<ZrTxn> inner, const bool& failCommit)
      : inner(std::move(inner)), m_failCommit(failCommit) {}
  ZrDatabaseStatus start() override { return inner->start(); }
  ZrDatabaseStatus commit() override { return m_failCommit ? DBS_FAILURE : inner->commit(); }
  ZrDatabaseStatus abort() override { return inner->abort(); }
  std::unique_ptr<ZrTxn> inner;

 private:
  const bool& m_failCommit;
};

// The real store, with saves, removals and commits that fail on demand.
class FailingDatabase : public ZrDatabase {
 public:
  explicit FailingDatabase(std::unique_ptr<ZrDatabase> inner) : m_inner(std::move(inner)) { isOpen = m_inner->isOpen; }
  void close() override {
    m_inner->close();
    isOpen = false;
  }
  ZrDatabaseStatus drop() override { return m_inner->drop(); }
  ZrDatabaseStatus truncate() override { return m_inner->truncate(); }
  ZrDatabaseStatus getRecord(const ZrPath& path, ZrDataBlock& block, ZrTxn* txn) override {
    return m_inner->getRecord(path, block, unwrap(txn));
  }
  ZrDatabaseStatus getRecord(const ZrPath& path, ZrRecord& record, ZrTxn* txn) override {
    return m_inner->getRecord(path, record, unwrap(txn));
  }
  ZrDatabaseStatus saveRecord(const ZrPath& path, const ZrDataBlock& block, ZrTxn* txn) override {
    if (beforeSave) beforeSave();
    return failSave ? DBS_FAILURE : m_inner->saveRecord(path, block, unwrap(txn));
  }
  ZrDatabaseStatus saveRecord(const ZrPath& path, const ZrRecord& record, ZrTxn* txn) override {
    if (beforeSave) beforeSave();
    return failSave ? DBS_FAILURE : m_inner->saveRecord(path, record, unwrap(txn));
  }
  ZrDatabaseStatus updateRecordFields(const ZrPath& path, const ZrRecord& record,
                                      const std::vector<std::string>& fields, ZrTxn* txn) override {
    if (beforeSave) beforeSave();
    return failSave ? DBS_FAILURE : m_inner->updateRecordFields(path, record, fields, unwrap(txn));
  }
  ZrDatabaseStatus remove(const ZrPath& path, ZrTxn* txn) override {
    if (removesBeforeFailure == 0) return DBS_FAILURE;
    if (removesBeforeFailure > 0) --removesBeforeFailure;
    return m_inner->remove(path, unwrap(txn));
  }
  ZrDatabaseStatus executeQuery(ZrQuery* query, ZrDatabaseListener* listener) override {
    ++queries;
    // Counts the records the store hands over.
    struct Counting : ZrDatabaseListener {
      Counting(ZrDatabaseListener& inner, size_t& count) : inner(inner), count(count) {}
      void handleStatus(ZrDatabaseStatus status) override { inner.handleStatus(status); }
      void handleRecord(ZrQuery* q, std::unique_ptr<ZrRecord> record) override {
        ++count;
        inner.handleRecord(q, std::move(record));
      }
      ZrDatabaseListener& inner;
      size_t& count;
    } counting(*listener, recordsRead);
    return m_inner->executeQuery(query, &counting);
  }
  ZrDatabaseStatus getRecordsByField(const ZrObjectType& type, const std::string& field, const ZrValue& value,
                                     ZrDatabaseListener& listener) override {
    return m_inner->getRecordsByField(type, field, value, listener);
  }
  ZrDatabase& inner() { return *m_inner; }
  std::unique_ptr<ZrTxn> createTxn() override { return std::make_unique<FailingTxn>(m_inner->createTxn(), failCommit); }
  bool hasInternalLocking() override { return true; }

  std::atomic<bool> failSave{false};
  // Runs on the saving thread before each save, failed or not; set before
  // the saves it is to see.
  std::function<void()> beforeSave;
  bool failCommit = false;
  size_t queries = 0;
  size_t recordsRead = 0;
  // Removals that succeed before every further one fails; -1: all succeed.
  int removesBeforeFailure = -1;

 private:
  static ZrTxn* unwrap(ZrTxn* txn) {
    if (txn == nullptr) return nullptr;
    ZrTxn* inner = static_cast<FailingTxn*>(txn)->inner.get();
    if (txn->keepsEachWriteWhole()) inner->keepEachWriteWhole();
    return inner;
  }
  std::unique_ptr<ZrDatabase> m_inner;
};

}  // namespace zrfsdbtest
