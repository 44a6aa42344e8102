/*
 * Parses stored records and turns a parse failure into a status, a log entry and a count. Both
 * parse overloads go through parseNamed, which calls report on failure; report can also be called
 * directly for damage found elsewhere. The counter is shared by the whole process, not kept per
 * store.
 */
#include "db/zrdamagedrecords.h"

#include <utility>
#include <vector>

#include "buf/zrdatablock.h"
#include "db/zrdatabase.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "metric/zrcountermetric.h"
#include "metric/zrmetricprovider.h"
#include "record/zrrecord.h"
#include "util/zrpath.h"

namespace {

// Publishes the one counter; lives until the process ends.
class DamagedRecordMetrics : public ZrMetricProvider {
 public:
  DamagedRecordMetrics() : m_damaged(ZrDamagedRecords::kMetricPath) {}
  // Leaves the manager while m_damaged still exists, since members are destroyed only after this
  // body has run.
  ~DamagedRecordMetrics() override { leaveManager(); }

  // The pointer refers to a member, so it is valid only as long as this provider.
  std::vector<ZrMetric*> getMetrics() override { return {&m_damaged}; }
  ZrCounterMetric& damaged() { return m_damaged; }

 private:
  ZrCounterMetric m_damaged;
};

DamagedRecordMetrics& metrics() {
  static DamagedRecordMetrics s_metrics;
  return s_metrics;
}

ZrLogger* damagedRecordsLog() {
  static ZrLogger* const s_log = zrGetLogger(ZrDamagedRecords::kLoggerName);
  return s_log;
}

}  // namespace

// Takes a callable instead of a name, so the name is fetched only when there is damage to report.
// Only ZrException becomes DBS_DAMAGED; other exceptions, such as std::bad_alloc, reach the
// caller.
template <class StoreName>
ZrDatabaseStatus ZrDamagedRecords::parseNamed(const StoreName& storeName, const ZrPath& path,
                                              std::unique_ptr<ZrDataBlock> block, ZrRecord& out) {
  try {
    // Ownership of the block passes to the record here, so the block cannot be used again after a
    // failure.
    out.parseDataBlock(/*validate=*/true, block.release());
  } catch (const ZrException& e) {
    report(storeName(), path, e.message());
    return DBS_DAMAGED;
  }
  return DBS_SUCCESS;
}

ZrDatabaseStatus ZrDamagedRecords::parse(const std::wstring& store, const ZrPath& path,
                                         std::unique_ptr<ZrDataBlock> block, ZrRecord& out) {
  return parseNamed([&store] { return store; }, path, std::move(block), out);
}

ZrDatabaseStatus ZrDamagedRecords::parse(const ZrDatabase& store, const ZrPath& path,
                                         std::unique_ptr<ZrDataBlock> block, ZrRecord& out) {
  // Capturing by reference is fine, because parseNamed calls the lambda before it returns.
  return parseNamed([&store] { return store.storeName(); }, path, std::move(block), out);
}

void ZrDamagedRecords::report(const std::wstring& store, const ZrPath& path, const std::wstring& finding) {
  // Counted before logging, so the count does not depend on the log level.
  metrics().damaged().incr(1);
  const std::wstring& text = path.getPath();
  ZR_LOG_LOC(
      damagedRecordsLog(), ZR_LOG_ERROR,
      L"damaged record at \"" << (text.empty() ? L"<unknown path>" : text) << L"\" in " << store << L": " << finding);
}

int64_t ZrDamagedRecords::count() { return metrics().damaged().getValue(); }
