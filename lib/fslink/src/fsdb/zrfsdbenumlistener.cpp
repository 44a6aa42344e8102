/*
 * Loads each non-null record a query delivers into an info and passes it on at once, keeping a
 * count.
 */
#include "fsdb/zrfsdbenumlistener.h"

#include "fsinfo/zrfsinfo.h"
#include "record/zrrecord.h"

ZrFsDbEnumListener::~ZrFsDbEnumListener() = default;

void ZrFsDbEnumListener::handleRecord(ZrQuery* /*query*/, std::unique_ptr<ZrRecord> record) {
  if (!record) return;
  // Counted before the load, so a record that throws there is counted too.
  ++m_count;
  auto info = std::make_unique<ZrFsInfo>();
  info->load(*record);
  onFsInfo(std::move(info));
}
