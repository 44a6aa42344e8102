#include "fsdb/zrfsdbaggregator.h"

#include <ostream>

#include "fsinfo/zrfsinfo.h"

ZrFsDbAggregator::~ZrFsDbAggregator() = default;

void ZrFsDbAggregator::handleRecord(ZrQuery* /*query*/, std::unique_ptr<ZrRecord> record) {
  if (record) m_records.push_back(std::move(record));
}

bool ZrFsDbAggregator::next(std::unique_ptr<ZrFsInfo>& info) {
  if (m_records.empty()) return false;
  const std::unique_ptr<ZrRecord> record = std::move(m_records.front());
  m_records.pop_front();
  auto loaded = std::make_unique<ZrFsInfo>();
  loaded->load(*record);
  info = std::move(loaded);
  return true;
}

void ZrFsDbAggregator::printAll(std::wostream& os) const {
  for (const std::unique_ptr<ZrRecord>& record : m_records) {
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
