#pragma once
// ZrRecordCopyMigration: the copy loop the database migrators share.
// migrate runs one exhaustive query over the source and saves every record
// it delivers into the target, inside target transactions of
// kBatchSize records each; every transaction is started before anything is
// saved in it, and one that cannot be started ends the migration. Progress
// is posted as state 0 (started), 1 for every progressStride()-th record
// (with its key; the first record posts too) and 2 (finished). Batches
// committed before a failure stay in the target; the open batch is rolled
// back when its transaction is destroyed. A record's failure ends the
// migration with the record's own exception, also where the source's query
// turns it into a failed status.
//
// A subclass names the migrator's logger, texts and query tests, and finds
// the key each record is saved under; the schema migrations below it supply
// convertRecord.
//
// Thread safety: one migrate at a time, on the caller's thread (the record
// callbacks run there too, inside the source's executeQuery).

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "migration/zrdbmigration.h"

class ZrDatabaseListener;
class ZrLogger;
class ZrPath;
class ZrQuery;
class ZrTxn;

class ZrRecordCopyMigration : public virtual ZrDbMigration {
 public:
  // Records saved per target transaction.
  static constexpr uint32_t kBatchSize = 10000;

  void migrate(ZrDatabase& source, ZrDatabase& target) override;
  void migrateRecord(const ZrRecord& record) override;
  // Nothing to prepare.
  void onCopyStart() override {}

  const std::wstring& getName() const override { return m_name; }
  uint32_t getMigratedCount() const { return m_migrated; }

 protected:
  // The texts that tell the migrators apart in the log.
  struct Texts {
    // Follows the name on the first line of a migration.
    const wchar_t* startLine;
    // The name of the exhaustive query.
    const wchar_t* queryName;
  };

  ZrRecordCopyMigration(std::wstring name, ZrLogger* log, const Texts& texts);
  ~ZrRecordCopyMigration() override;

  // Adds the tests that pick the records to copy (none: every record).
  virtual void addQueryTests(ZrQuery& query) = 0;
  // The key source is saved under (converted is what will be saved); throws
  // ZrDbMigrationException when there is none.
  virtual ZrPath recordKey(const ZrRecord& source, const ZrRecord& converted) = 0;
  // Called after a record was saved under key.
  virtual void onSaved(const ZrPath& key) = 0;
  // Posts one progress event.
  virtual void postProgress(int32_t state, const std::wstring& text, int64_t count) = 0;
  // The listener the source's query delivers its records to; it hands each
  // to migrateRecord.
  virtual ZrDatabaseListener& listener() = 0;
  // Records per progress event of state 1: a record posts when the count
  // of records saved before it is a multiple of the stride.
  virtual uint32_t progressStride() const { return 1; }
  // Logs that a batch was committed; records counts the batch's records
  // and all before it.
  virtual void logCommittedBatch(uint32_t records);

  // The steps of the copy that can fail.
  enum class Step { kQuery, kTxnStart, kSave, kCommit };
  // Throws the exception of a failed step (message is the default text);
  // the default throws ZrDbMigrationException(message).
  virtual void fail(Step step, const wchar_t* message);

  ZrLogger* log() const { return m_log; }

 private:
  // A new transaction in place of the open one (which is destroyed first),
  // started; throws when it cannot be started.
  void startNewTxn(const wchar_t* what);
  void commit(const wchar_t* what);
  // fail(step, message), and ZrDbMigrationException should it return.
  [[noreturn]] void raise(Step step, const wchar_t* message);
  void copy(ZrDatabase& source);
  // migrateRecord's work.
  void copyRecord(const ZrRecord& record);

  ZrLogger* const m_log;
  const Texts m_texts;
  ZrDatabase* m_target = nullptr;
  // Open between the start of a migration and its end.
  std::unique_ptr<ZrTxn> m_txn;
  const std::wstring m_name;
  // Records saved since the last commit.
  uint32_t m_batchCount = 0;
  uint32_t m_migrated = 0;
  // The first exception a record's copy threw during the source's query.
  std::exception_ptr m_recordFailure;
};
