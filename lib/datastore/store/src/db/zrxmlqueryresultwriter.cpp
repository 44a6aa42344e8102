#include "db/zrxmlqueryresultwriter.h"

#include <sstream>

#include "db/zrdatabase.h"
#include "logfile/zrfileappender.h"
#include "record/zrrecord.h"

namespace {

// Record elements sit one tab inside <dump>.
constexpr int kRecordIndent = 1;
// The dump file neither rotates nor keeps backups.
constexpr int64_t kNoRotation = 0;
constexpr int kNoBackups = 0;

constexpr wchar_t kDumpHead[] = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dump>\n";
constexpr wchar_t kDumpTail[] = L"</dump>\n";

}  // namespace

void ZrXmlQueryResultWriter::handleRecord(ZrQuery* /*query*/, std::unique_ptr<ZrRecord> record) {
  ++count;
  std::wostringstream text;
  record->printXml(text, kRecordIndent);
  m_appender->write(text.str());
}

void dumpDatabaseToXml(const std::wstring& filePath, ZrDatabase& database, ZrQuery* query) {
  std::unique_ptr<ZrFileAppender> appender;
  try {
    appender = std::make_unique<ZrFileAppender>(filePath, kNoRotation, kNoBackups);
  } catch (...) {
    return;
  }
  appender->write(kDumpHead);
  if (query != nullptr) {
    ZrXmlQueryResultWriter writer(appender.get());
    // A query that fails leaves the dump with what it delivered so far.
    (void)database.executeQuery(query, &writer);
  }
  appender->write(kDumpTail);
}
