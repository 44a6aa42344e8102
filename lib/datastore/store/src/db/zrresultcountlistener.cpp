/*
 * Counts the records a query delivers and destroys each on arrival, so none pile up.
 */
#include "db/zrresultcountlistener.h"

#include "record/zrrecord.h"

void ZrResultCountListener::handleRecord(ZrQuery* /*query*/, std::unique_ptr<ZrRecord> /*record*/) { ++count; }
