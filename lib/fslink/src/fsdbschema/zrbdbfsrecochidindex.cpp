/*
 * Indexes records by their unsigned reco_chid and serves queries that carry this index's hint and
 * ask for values below a limit. Keys are written highest byte first, which makes Berkeley DB's
 * bytewise key order the numeric order. The iterator depends on that: it starts at 0 and ends at
 * the first key that reaches the limit, without looking at the rest.
 */
#include "fsdbschema/zrbdbfsrecochidindex.h"

#include <db_cxx.h>

#include <limits>
#include <string_view>

#include "bdb/zrbdbrecorditerator.h"
#include "bdb/zrdbt.h"
#include "log/zrlog.h"
#include "query/zrcompop.h"
#include "query/zrquery.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"

namespace {

void encodeChid(ZrDbt& key, uint64_t value) {
  char bytes[ZrBdbFsRecoChidIndex::kKeyBytes];
  // The lowest byte goes last: 255 ends in 0, 255 and 256 ends in 1, 0, so a bytewise comparison
  // puts 255 first. Lowest byte first would break the iterator's early stop.
  for (int i = int(ZrBdbFsRecoChidIndex::kKeyBytes) - 1; i >= 0; --i, value >>= 8) {
    bytes[i] = static_cast<char>(value & 0xff);
  }
  key.setKeyBytes(std::string_view(bytes, ZrBdbFsRecoChidIndex::kKeyBytes), L"uint64 reco_chid");
}

uint64_t decodeChid(const Dbt& key) {
  // Checked before the loop, which would otherwise read past the end of a short key.
  if (key.get_size() < ZrBdbFsRecoChidIndex::kKeyBytes) {
    throw ZrContigBufException(L"offset is past the end of buffer");
  }
  const auto* bytes = static_cast<const uint8_t*>(key.get_data());
  uint64_t value = 0;
  for (uint32_t i = 0; i < ZrBdbFsRecoChidIndex::kKeyBytes; ++i) value = value << 8 | bytes[i];
  return value;
}

// The unsigned value of a test or field; false for another kind.
bool unsignedOf(const ZrValue& value, uint64_t& out) { return value.getInteger(out, ZrValue::kUnsignedBlock); }

}  // namespace

class ZrBdbFsRecoChidIndex::RecordIterator : public ZrBdbRecordIterator {
 public:
  RecordIterator(uint64_t limit, ZrBdbCursor cursor)
      : ZrBdbRecordIterator(L"ZrBdbFsRecoChidIndex", /*secondary=*/true, ZrPath(), std::move(cursor)), m_limit(limit) {}

  void getStartKey(ZrDbt& key) override {
    ZR_LOG(logger(), ZR_LOG_DEBUG2, self() << L" start at 0, stop at " << m_limit);
    encodeChid(key, 0);
  }

  bool shouldStop(const Dbt& key) override {
    const uint64_t value = decodeChid(key);
    ZR_LOG(logger(), ZR_LOG_DEBUG2, self() << L" found " << value << L", stop at " << m_limit);
    // The limit itself is left out: with a limit of 5, key 4 is still delivered and key 5 ends the
    // walk.
    return value >= m_limit;
  }

 private:
  const uint64_t m_limit;
};

ZrBdbFsRecoChidIndex::~ZrBdbFsRecoChidIndex() = default;

int ZrBdbFsRecoChidIndex::extractKey(const Dbt& /*primaryKey*/, const Dbt& data, Dbt& result) {
  const std::unique_ptr<ZrRecord> record = plainRecord(data);
  const ZrRecordField field = record->lookupField(kField);
  ZrValue value;
  uint64_t chid = 0;
  // A record without the field, or with a value of another kind, stays in the primary database but
  // gets no entry here, so a walk over this index does not meet it.
  if (!field.isValid() || !field.getValue(value) || !unsignedOf(value, chid)) return DB_DONOTINDEX;
  ZR_LOG(logger(), ZR_LOG_DEBUG2, L"scallback: indexing field reco_chid with unique value " << chid);
  // The cast requires that the result passed in really is a ZrDbt.
  encodeChid(static_cast<ZrDbt&>(result), chid);
  return 0;
}

bool ZrBdbFsRecoChidIndex::createIterator(const ZrQuery& query, std::unique_ptr<ZrRecordIterator>& out) {
  // The hints must equal kHint exactly; a query that sets others besides it gets no iterator from
  // here.
  if (query.getHints() != kHint) return false;
  ZR_LOG(logger(), ZR_LOG_DEBUG2, L"using index");
  bool found = false;
  uint64_t limit = 0;
  ZrQuery::TestSpecIterator specs(query);
  const ZrQuery::TestSpec* spec = nullptr;
  while (specs.next(spec)) {
    const auto* less = dynamic_cast<const ZrLessThanOp*>(spec->getTestOp());
    uint64_t value = 0;
    if (!less || less->getFieldName() != kField || !unsignedOf(less->getValue(), value)) continue;
    // The largest limit is kept so that the walk reaches far enough for each less-than test:
    // limits 5 and 9 give 9.
    if (!found || value > limit) limit = value;
    found = true;
  }
  // Without a usable limit the walk goes on up to the largest 64-bit value.
  out = std::make_unique<RecordIterator>(found ? limit : std::numeric_limits<uint64_t>::max(), newCursor());
  return true;
}
