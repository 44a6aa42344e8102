/*
 * Derives two-byte secondary keys that tell whether a file group has an entry marked for download
 * or resumable, and walks those keys to answer queries. extractKey builds the key from a record's
 * entries and leaves out records with neither flag. createIterator picks one of two scans from the
 * query's hint, and each scan starts and stops by the same two bytes.
 */
#include "bdb/zrbdbdownloadmgrindex.h"

#include <db_cxx.h>

#include "bdb/zrbdbrecorditerator.h"
#include "bdb/zrdbt.h"
#include "dsobject/zrdatastoretypenames.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "query/zrquery.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"

namespace {

constexpr wchar_t kDownloadMgrLayoutText[] = L"ZrDbt: setDownloadMgrState setFromBuf p=";

// Stored keys and scan starts both come from here, marked byte first. shouldStop decodes that
// order by hand, so a change here must be made there too.
std::string encodeState(bool marked, bool resumable) {
  return std::string{char(marked ? 1 : 0), char(resumable ? 1 : 0)};
}

ZrLogger* downloadMgrIndexLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.bdb.database.index.download_mgr");
  return s_log;
}

}  // namespace

class ZrBdbDownloadMgrIndex::RecordIterator : public ZrBdbRecordIterator {
 public:
  RecordIterator(bool marked, ZrBdbCursor cursor)
      : ZrBdbRecordIterator(L"ZrBdbDownloadMgrIndex", /*secondary=*/true, ZrPath(), std::move(cursor)),
        m_marked(marked) {}

  // A marked scan starts at bytes 1,0 and a resumable one at 0,1. Bytes 0,0 are never stored by
  // extractKey.
  void getStartKey(ZrDbt& key) override { key.setKeyBytes(encodeState(m_marked, !m_marked), kDownloadMgrLayoutText); }

  bool shouldStop(const Dbt& key) override {
    const auto* bytes = static_cast<const uint8_t*>(key.get_data());
    // The size is tested before each byte is read, so a key too short for a flag counts as having
    // it clear.
    const bool marked = key.get_size() >= 1 && bytes[0] != 0;
    const bool resumable = key.get_size() >= kKeySize && bytes[1] != 0;
    if (m_marked && !marked) {
      ZR_LOG(downloadMgrIndexLog(), ZR_LOG_DEBUG2, L"shouldStop: not marked for download");
      return true;
    }
    if (!m_marked && !resumable) {
      ZR_LOG(downloadMgrIndexLog(), ZR_LOG_DEBUG2, L"shouldStop: not resumable");
      return true;
    }
    ZR_LOG(downloadMgrIndexLog(), ZR_LOG_DEBUG2, L"shouldStop: not stopping");
    return false;
  }

 private:
  bool m_marked;
};

ZrBdbDownloadMgrIndex::~ZrBdbDownloadMgrIndex() = default;

int ZrBdbDownloadMgrIndex::extractKey(const Dbt& /*primaryKey*/, const Dbt& data, Dbt& result) {
  const std::unique_ptr<ZrRecord> record = plainRecord(data);
  if (!record->getObjectType().isA(zr_type_name::kFileGroup)) return DB_DONOTINDEX;
  bool marked = false;
  bool resumable = false;
  const ZrRecordField map = record->lookupField(kMapField);
  ZrRecord entries(ZrRecord::kUnbound);
  if (map.isValid() && map.getRecord(entries)) {
    // One flagged entry is enough, and the flags may come from different entries: one requested
    // and another resumable give bytes 1,1, which also ends the loop early.
    for (ZrRecordFieldIterator it = entries.beginFields(); it.hasNext() && !(marked && resumable); ++it) {
      it.next();
      ZrRecord entry(ZrRecord::kUnbound);
      if (!it.field().getRecord(entry)) continue;
      bool flag = false;
      if (ZrRecordAccess::getBool(entry, kRequestedField, flag) == ZrRecordAccess::kFound && flag) marked = true;
      flag = false;
      if (ZrRecordAccess::getBool(entry, kResumableField, flag) == ZrRecordAccess::kFound && flag) resumable = true;
    }
  }
  if (!marked && !resumable) return DB_DONOTINDEX;
  static_cast<ZrDbt&>(result).setKeyBytes(encodeState(marked, resumable), kDownloadMgrLayoutText);
  return 0;
}

bool ZrBdbDownloadMgrIndex::createIterator(const ZrQuery& query, std::unique_ptr<ZrRecordIterator>& out) {
  const std::wstring hints = query.getHints();
  // Any other hint is declined with false, and out is left untouched.
  if (hints != kMarkedHint && hints != kResumableHint) return false;
  out = std::make_unique<RecordIterator>(hints == kMarkedHint, newCursor());
  return true;
}
