/*
 * Keeps the first record a query delivers and drops later ones with a debug message, so extra
 * matches neither replace the result nor fail the query.
 */
#include "localvolume/zrsingleresultdblistener.h"

#include "log/zrlog.h"
#include "record/zrrecord.h"

ZrSingleResultDbListener::ZrSingleResultDbListener() : m_log(zrGetLogger(L"datastore.local_volume")) {}

ZrSingleResultDbListener::~ZrSingleResultDbListener() = default;

void ZrSingleResultDbListener::handleRecord(ZrQuery* /*query*/, std::unique_ptr<ZrRecord> record) {
  if (m_record) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"multiple results received for single-result query listener, discarding");
    return;
  }
  m_record = std::move(record);
}
