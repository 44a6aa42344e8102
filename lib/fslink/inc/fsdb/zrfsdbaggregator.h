#pragma once
// ZrFsDbAggregator: a database listener that keeps the records of one query
// of the engine's database, in arrival order, for the caller to take as
// ZrFsInfo values afterwards. Records still held are freed with it.
//
// Filled on the thread running the query and read by the same caller after
// the query returned; no lock.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <vector>

#include "db/zrdatabaselistener.h"
#include "record/zrrecord.h"

class ZrFsInfo;

class ZrFsDbAggregator : public ZrDatabaseListener {
 public:
  ZrFsDbAggregator() = default;
  ~ZrFsDbAggregator() override;
  ZrFsDbAggregator(const ZrFsDbAggregator&) = delete;
  ZrFsDbAggregator& operator=(const ZrFsDbAggregator&) = delete;

  void handleRecord(ZrQuery* query, std::unique_ptr<ZrRecord> record) override;

  // The records not taken yet.
  size_t size() const { return m_records.size() - m_next; }
  // False when no record is left. Otherwise takes the oldest record and
  // loads it into a new ZrFsInfo that replaces info; a record that does not
  // load is dropped and its ZrRecordException passed on, info unchanged.
  bool next(std::unique_ptr<ZrFsInfo>& info);
  // False when no record is left; otherwise takes the oldest record as it
  // came.
  bool nextRecord(std::unique_ptr<ZrRecord>& record);
  // For each held record: a line break, "  [", the record as ZrFsInfo text,
  // "]". The records stay held.
  void printAll(std::wostream& os) const;

 private:
  // In arrival order; those before m_next were taken (a look-up mostly
  // holds one record, which a vector keeps without a block of its own).
  std::vector<std::unique_ptr<ZrRecord>> m_records;
  size_t m_next = 0;
};
