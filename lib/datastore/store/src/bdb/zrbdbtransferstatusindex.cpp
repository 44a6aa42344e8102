/*
 * Gives every record a one-byte key, 1 when a transfer is pending and 0 when not, and lets queries
 * that carry kHint scan the pending ones. Whether a transfer is pending is decided by the
 * installed ZrSyncIndexPredicates when the key is extracted, not when the query runs.
 */
#include "bdb/zrbdbtransferstatusindex.h"

#include <db_cxx.h>

#include "bdb/zrbdbrecorditerator.h"
#include "bdb/zrdbt.h"
#include "bdb/zrsyncindexpredicates.h"
#include "log/zrlog.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"

namespace {

constexpr wchar_t kTransferStatusLayoutText[] = L"ZrDbt: transfer status setFromBuf p=";

}  // namespace

class ZrBdbTransferStatusIndex::RecordIterator : public ZrBdbRecordIterator {
 public:
  explicit RecordIterator(ZrBdbCursor cursor)
      : ZrBdbRecordIterator(L"ZrBdbTransferStatusIndex", /*secondary=*/true, ZrPath(), std::move(cursor)) {}

  // Starting at byte 1 passes over all the entries with key 0.
  void getStartKey(ZrDbt& key) override { key.setKeyBytes(std::string(1, char(1)), kTransferStatusLayoutText); }

  bool shouldStop(const Dbt& key) override {
    static ZrLogger* const s_log = zrGetLogger(L"datastore.bdb.database.index.transfer_status");
    // The size is tested before the first byte is read, and an empty key counts as not pending.
    const bool pending = key.get_size() >= 1 && static_cast<const uint8_t*>(key.get_data())[0] != 0;
    ZR_LOG(s_log, ZR_LOG_DEBUG2, (pending ? L"shouldStop: not stopping" : L"shouldStop: no pending transfer"));
    return !pending;
  }
};

ZrBdbTransferStatusIndex::~ZrBdbTransferStatusIndex() = default;

int ZrBdbTransferStatusIndex::extractKey(const Dbt& /*primaryKey*/, const Dbt& data, Dbt& result) {
  const std::shared_ptr<ZrSyncIndexPredicates> predicates = ZrSyncIndexPredicates::installed();
  // With no predicates installed the record is filed under 0, and pending scans do not return it.
  const bool pending = predicates && predicates->isTransferPending(*plainRecord(data));
  static_cast<ZrDbt&>(result).setKeyBytes(std::string(1, char(pending ? 1 : 0)), kTransferStatusLayoutText);
  return 0;
}

bool ZrBdbTransferStatusIndex::createIterator(const ZrQuery& query, std::unique_ptr<ZrRecordIterator>& out) {
  if (query.getHints() != kHint) return false;
  out = std::make_unique<RecordIterator>(newCursor());
  return true;
}
