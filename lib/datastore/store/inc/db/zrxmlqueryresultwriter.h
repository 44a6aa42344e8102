#pragma once
// ZrXmlQueryResultWriter: writes each result of a query execution as the
// record's XML element (one tab deep) to a file appender, one write per
// record, and counts them. dumpDatabaseToXml wraps such a run into a
// complete XML file: the declaration, "<dump>", the records, "</dump>".
//
// Thread safety: one execution at a time; the appender is not shared with
// another writer while the query runs.

#include <cstdint>
#include <string>

#include "db/zrdatabaselistener.h"

class ZrDatabase;
class ZrFileAppender;

class ZrXmlQueryResultWriter : public ZrDatabaseListener {
 public:
  // The appender stays the caller's.
  explicit ZrXmlQueryResultWriter(ZrFileAppender* appender) : m_appender(appender) {}

  void handleRecord(ZrQuery* query, std::unique_ptr<ZrRecord> record) override;

  int32_t count = 0;

 private:
  ZrFileAppender* m_appender;
};

// Writes the results of the query over the database to an XML file at
// filePath (appended to what the file holds). A null query writes the frame
// only; a file that cannot be opened gets nothing and the call returns
// normally. The caller keeps the database from changing meanwhile.
void dumpDatabaseToXml(const std::wstring& filePath, ZrDatabase& database, ZrQuery* query);
