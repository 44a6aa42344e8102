/*
 * Collects the records a query hands over and gives them out one at a time, in arrival order,
 * either as loaded infos or as raw records. Both ways of reading advance the same position, so a
 * record taken by one is gone for the other, while printing shows what is left without taking it.
 */
#include "fsdb/zrfsdbaggregator.h"

#include <ostream>

#include "fsinfo/zrfsinfo.h"

ZrFsDbAggregator::~ZrFsDbAggregator() = default;

void ZrFsDbAggregator::handleRecord(ZrQuery* /*query*/, std::unique_ptr<ZrRecord> record) {
  if (record) m_records.push_back(std::move(record));
}

bool ZrFsDbAggregator::next(std::unique_ptr<ZrFsInfo>& info) {
  if (m_next == m_records.size()) return false;
  // The position moves on before the load, so a record whose load throws is consumed and the
  // following call starts with the one after it.
  const std::unique_ptr<ZrRecord> record = std::move(m_records[m_next++]);
  auto loaded = std::make_unique<ZrFsInfo>();
  loaded->load(*record);
  info = std::move(loaded);
  return true;
}

bool ZrFsDbAggregator::nextRecord(std::unique_ptr<ZrRecord>& record) {
  if (m_next == m_records.size()) return false;
  record = std::move(m_records[m_next++]);
  return true;
}

void ZrFsDbAggregator::printAll(std::wostream& os) const {
  for (size_t i = m_next; i < m_records.size(); ++i) {
    const std::unique_ptr<ZrRecord>& record = m_records[i];
    os << L"\n  [";
    ZrFsInfo info;
    try {
      info.load(*record);
      os << info;
    } catch (const ZrRecordException&) {
      os << record.get();  // not an engine record: its raw form
    }
    os << L"]";
  }
}
