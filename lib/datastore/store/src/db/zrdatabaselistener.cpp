/*
 * Gives listeners default callbacks: statuses are ignored, and a record with its path goes to
 * handleRecord without it.
 */
#include "db/zrdatabaselistener.h"

#include <utility>

#include "record/zrrecord.h"

void ZrDatabaseListener::handleStatus(ZrDatabaseStatus /*status*/) {}

void ZrDatabaseListener::handleRecordWithPath(ZrQuery* query, std::unique_ptr<ZrRecord> record,
                                              const ZrDsId& /*path*/) {
  handleRecord(query, std::move(record));
}
