#pragma once
// ZrResultCountListener: counts the results of a query execution and drops
// the records. getQueryResultCount runs its queries with one.
//
// Thread safety: as for every ZrDatabaseListener, one execution at a time.

#include <cstdint>

#include "db/zrdatabaselistener.h"

class ZrResultCountListener : public ZrDatabaseListener {
 public:
  void handleRecord(ZrQuery* query, std::unique_ptr<ZrRecord> record) override;

  int32_t count = 0;
};
