#pragma once
// ZrSqliteDbListener: what a SQLite connection reports to while it steps
// through the rows of a query: each row's record, decoded; whether enough
// results have come; and a failed step. Used only on the thread that runs
// the query.

#include <memory>

class ZrRecord;

class ZrSqliteDbListener {
 public:
  virtual ~ZrSqliteDbListener() = default;
  // One row's record; the listener owns it from now on.
  virtual void onRecord(std::unique_ptr<ZrRecord> record) = 0;
  // True when no more rows are wanted.
  virtual bool maxResultsFound() = 0;
  // Stepping through the rows failed.
  virtual void onError() = 0;
};
