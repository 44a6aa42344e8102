/*
 * Keeps just the id of each record a query delivers and hands the ids out last first, with a
 * default-constructed id once none is left.
 */
#include "fsdb/zrfsdbaggregatorlite.h"

#include "fsinfo/zrfsinfo.h"
#include "record/zrrecord.h"

ZrFsDbAggregatorLite::~ZrFsDbAggregatorLite() = default;

void ZrFsDbAggregatorLite::handleRecord(ZrQuery* /*query*/, std::unique_ptr<ZrRecord> record) {
  if (!record) return;
  ZrFsInfo info;
  info.load(*record);
  m_dsIds.push_back(info.getDsId());
}

ZrDsId ZrFsDbAggregatorLite::next() {
  if (m_dsIds.empty()) return ZrDsId();
  ZrDsId last = std::move(m_dsIds.back());
  m_dsIds.pop_back();
  return last;
}
