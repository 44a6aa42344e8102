/*
 * Stands between a SQLite query and the receiver of its results, and filters the records one at a
 * time. onRecord counts the record, asks whether this run may deliver it, applies the query's own
 * test and moves it on, with its path if the test supplied one. That test is given the same
 * counters maxResultsFound consults, so the limit does not rest on m_count, which includes
 * rejected records.
 */
#include "sqlite/zrsqlitedblistenerimpl.h"

#include "db/zrdatabaselistener.h"
#include "dsid/zrdsid.h"
#include "log/zrlog.h"
#include "record/zrrecord.h"

ZrSqliteDbListenerImpl::ZrSqliteDbListenerImpl(ZrQuery& query, ZrQuery::Counters& counters,
                                               ZrDatabaseListener& receiver, int specIndex)
    : m_log(zrGetLogger(L"sqlite.db.listenerImpl")),
      m_query(query),
      m_counters(counters),
      m_receiver(receiver),
      m_specIndex(specIndex) {}

// With a spec index set, a record belongs to the first spec it passes. For index 2, a record
// passing specs 0 and 2 is refused, so runs over several specs do not deliver it twice.
bool ZrSqliteDbListenerImpl::belongsToThisRun(const ZrRecord& record) const {
  if (m_specIndex < 0) return true;
  ZrQuery::TestSpecIterator tests(m_query);
  const ZrQuery::TestSpec* spec = nullptr;
  for (int index = 0; tests.next(spec); ++index) {
    const bool passes = spec->testRecord(nullptr, record);
    if (index == m_specIndex) return passes;
    if (passes) return false;
  }
  return false;
}

void ZrSqliteDbListenerImpl::onRecord(std::unique_ptr<ZrRecord> record) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Get object # " << m_count << L". fullname: " << record->getObjectTypePath());
  ++m_count;
  if (!belongsToThisRun(*record)) return;
  // The id the test reads goes on with the record, read once.
  ZrDsId path;
  if (!m_query.testRecord(*record, &m_counters, /*live=*/false, /*tester=*/nullptr, &path)) return;
  ++m_delivered;
  if (path.getPath().empty()) {
    m_receiver.handleRecord(&m_query, std::move(record));
  } else {
    m_receiver.handleRecordWithPath(&m_query, std::move(record), path);
  }
}

bool ZrSqliteDbListenerImpl::maxResultsFound() {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"maxResultsFound . num obj: " << m_count);
  return m_query.limitReached(m_counters);
}

void ZrSqliteDbListenerImpl::onError() { ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"error in sqlite query for #" << m_count); }
