/*
 * Indexes records by the bucket of their path and by whether metadata or file content still needs
 * syncing, so that a sync query need not read the whole store. A key holds the bucket id as user
 * id, then one byte for each of the two flags. The predicates installed at the time of a write
 * decide the flags. A query selects this index by its hint text, and the iterator stops at the
 * first key with another user or without the wanted flag.
 */
#include "bdb/zrbdbclientsyncindex.h"

#include <db_cxx.h>

#include "bdb/zrbdbrecorditerator.h"
#include "bdb/zrdbt.h"
#include "bdb/zrsyncindexpredicates.h"
#include "dsid/zrdsid.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "query/zrquery.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"

namespace {

constexpr wchar_t kClientSyncLayoutText[] = L"ZrDbt: userid/syncstate setFromBuf p=";

ZrLogger* clientSyncIndexLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.bdb.database.index.client_sync_state");
  return s_log;
}

}  // namespace

class ZrBdbClientSyncIndex::RecordIterator : public ZrBdbRecordIterator {
 public:
  RecordIterator(uint32_t userId, bool metadataMode, ZrBdbCursor cursor)
      : ZrBdbRecordIterator(L"ZrBdbClientSyncIndex", /*secondary=*/true, ZrPath(), std::move(cursor)),
        m_userId(userId),
        m_metadataMode(metadataMode) {}

  void getStartKey(ZrDbt& key) override {
    // For the metadata of user 7 the start key is 00 00 00 07 01 00. The walk then covers the keys
    // ending in 01 00 and 01 01 before it meets user 8.
    key.setKeyBytes(encodeKey(m_userId, m_metadataMode, !m_metadataMode), kClientSyncLayoutText);
  }

  bool shouldStop(const Dbt& key) override {
    uint32_t userId = 0;
    bool metadata = false;
    bool file = false;
    decodeKey(key.get_data(), key.get_size(), userId, metadata, file);
    const wchar_t* why = nullptr;
    if (userId != m_userId) {
      why = L"shouldStop: user id mismatch";
    } else if (m_metadataMode && !metadata) {
      why = L"shouldStop: metadata fully synced";
    } else if (!m_metadataMode && !file) {
      why = L"shouldStop: files fully synced";
    }
    ZR_LOG(clientSyncIndexLog(), ZR_LOG_DEBUG2, (why ? why : L"shouldStop: not stopping"));
    return why != nullptr;
  }

 private:
  uint32_t m_userId;
  bool m_metadataMode;
};

ZrBdbClientSyncIndex::~ZrBdbClientSyncIndex() = default;

std::string ZrBdbClientSyncIndex::encodeKey(uint32_t userId, bool metadata, bool file) {
  std::string bytes;
  // The high byte goes first, so that comparing bytes sorts the ids by number: 258 becomes 00 00
  // 01 02 and comes after 00 00 00 FF.
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(char(uint8_t(userId >> shift)));
  bytes.push_back(char(metadata ? 1 : 0));
  bytes.push_back(char(file ? 1 : 0));
  return bytes;
}

void ZrBdbClientSyncIndex::decodeKey(const void* data, uint32_t size, uint32_t& userId, bool& metadata, bool& file) {
  ZrContigBuf buf;
  if (size > 0) buf.appendBytes(data, size);
  userId = buf.readU32At(0);
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The size is tested before each byte is read, so a key that ends after the user id gives both
  // flags as false.
  metadata = size > kUserIdSize && bytes[kUserIdSize] != 0;
  file = size > kUserIdSize + 1 && bytes[kUserIdSize + 1] != 0;
}

int ZrBdbClientSyncIndex::extractKey(const Dbt& /*primaryKey*/, const Dbt& data, Dbt& result) {
  const std::unique_ptr<ZrRecord> record = plainRecord(data);
  ZrPath path;
  ZrRecordAccess::getPath(*record, "p", path);
  // The shared pointer keeps one set of predicates alive for both tests. With none installed both
  // flags are 0; the record still gets a key, but one that neither hint leads to.
  const std::shared_ptr<ZrSyncIndexPredicates> predicates = ZrSyncIndexPredicates::installed();
  const bool metadata = predicates && predicates->isMetaSyncRequired(*record);
  const bool file = predicates && predicates->isFileSyncRequired(*record);
  static_cast<ZrDbt&>(result).setKeyBytes(encodeKey(uint32_t(ZrDsId::findBucketId(path)), metadata, file),
                                          kClientSyncLayoutText);
  return 0;
}

bool ZrBdbClientSyncIndex::createIterator(const ZrQuery& query, std::unique_ptr<ZrRecordIterator>& out) {
  const std::wstring hints = query.getHints();
  if (hints != kMetadataHint && hints != kFileHint) return false;
  out = std::make_unique<RecordIterator>(uint32_t(ZrDsId::findBucketId(query.getPath())), hints == kMetadataHint,
                                         newCursor());
  return true;
}
