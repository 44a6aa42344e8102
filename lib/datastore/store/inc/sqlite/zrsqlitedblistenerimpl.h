#pragma once
// ZrSqliteDbListenerImpl: the listener a SQLite database hands to its
// connection for one SELECT of a query. The SELECT is only a pre-filter, so
// every record it returns is tested against the query here; matching
// records go on to the caller's ZrDatabaseListener, the rest are dropped.
//
// A query with several test specifications runs one SELECT per
// specification, each with its own listener over counters shared by all
// runs. The run of specification k takes only the records whose first
// passing specification is k: a record that passes an earlier one was
// already judged in that run, and one that passes only a later one is
// judged in the later run. So every record is judged once, and the paging
// windows and max_res count over the whole query.
//
// Used only on the thread that runs the query.

#include <cstdint>
#include <memory>

#include "query/zrquery.h"
#include "sqlite/zrsqlitedblistener.h"

class ZrDatabaseListener;
class ZrLogger;

class ZrSqliteDbListenerImpl : public ZrSqliteDbListener {
 public:
  // specIndex: the specification this run compiled, or -1 for a query run
  // without one. query, counters and receiver must outlive the listener.
  ZrSqliteDbListenerImpl(ZrQuery& query, ZrQuery::Counters& counters, ZrDatabaseListener& receiver, int specIndex = -1);

  void onRecord(std::unique_ptr<ZrRecord> record) override;
  bool maxResultsFound() override;
  void onError() override;

  // Records the SELECT returned so far.
  int64_t count() const { return m_count; }
  // Records handed to the receiver.
  int64_t delivered() const { return m_delivered; }

 private:
  // Whether this run is the one that judges the record.
  bool belongsToThisRun(const ZrRecord& record) const;

  ZrLogger* m_log;
  ZrQuery& m_query;
  ZrQuery::Counters& m_counters;
  ZrDatabaseListener& m_receiver;
  int m_specIndex;
  int64_t m_count = 0;
  int64_t m_delivered = 0;
};
