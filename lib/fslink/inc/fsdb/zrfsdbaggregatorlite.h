#pragma once
// ZrFsDbAggregatorLite: a database listener that keeps only the datastore
// ids of the engine records a query yields, handing them back last first.
// A record that does not load as a ZrFsInfo fails the query with its
// ZrRecordException.
//
// Filled on the thread running the query and read by the same caller after
// the query returned; no lock.

#include <deque>
#include <memory>

#include "db/zrdatabaselistener.h"
#include "dsid/zrdsid.h"

class ZrFsDbAggregatorLite : public ZrDatabaseListener {
 public:
  ZrFsDbAggregatorLite() = default;
  ~ZrFsDbAggregatorLite() override;
  ZrFsDbAggregatorLite(const ZrFsDbAggregatorLite&) = delete;
  ZrFsDbAggregatorLite& operator=(const ZrFsDbAggregatorLite&) = delete;

  void handleRecord(ZrQuery* query, std::unique_ptr<ZrRecord> record) override;

  size_t size() const { return m_dsIds.size(); }
  // The most recently added id, removed; an empty id when none is left.
  ZrDsId next();

 private:
  std::deque<ZrDsId> m_dsIds;
};
