#pragma once
// ZrDatabaseListener: receives the results of one ZrDatabase::executeQuery,
// one call of handleRecord per matching record, before executeQuery
// returns. The listener owns every record it is given. A back end that
// fails in the middle of a query may also report the status through
// handleStatus before it returns that status.
//
// Thread safety: called on the thread that runs executeQuery; a listener
// serves one query execution at a time.

#include <memory>

#include "db/zrdatabasestatus.h"

class ZrDsId;
class ZrQuery;
class ZrRecord;

class ZrDatabaseListener {
 public:
  virtual ~ZrDatabaseListener() = default;

  // A failure of the running query (DBS_FAILURE); does nothing by default.
  virtual void handleStatus(ZrDatabaseStatus status);
  // One result of the query; the listener takes the record over.
  virtual void handleRecord(ZrQuery* query, std::unique_ptr<ZrRecord> record) = 0;
  // The same with the record's datastore id, which the database read while
  // it tested the record; a listener that reads the id overrides this to
  // take it as read. By default the id is dropped and handleRecord runs.
  virtual void handleRecordWithPath(ZrQuery* query, std::unique_ptr<ZrRecord> record, const ZrDsId& path);
};
