/*
 * Drives a Berkeley DB cursor and hands out one decoded ZrRecord per nextRecord call. The first
 * call positions the cursor, using the start key or the positionCursor override of a subclass.
 * Each record read then goes through shouldStop, the root check and ZrBdbValueCodec::readStored.
 * Damaged records are counted in m_damaged and passed over, while m_done marks that the range has
 * ended.
 */
#include "bdb/zrbdbrecorditerator.h"

#include <db_cxx.h>

#include <sstream>

#include "bdb/zrbdbexception.h"
#include "bdb/zrbdbvaluecodec.h"
#include "buf/zrdatablock.h"
#include "db/zrdamagedrecords.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "record/zrrecord.h"

ZrBdbRecordIterator::ZrBdbRecordIterator(std::wstring name, bool secondary, const ZrPath& root, ZrBdbCursor cursor)
    : m_cursor(std::move(cursor)), m_name(std::move(name)), m_root(root), m_secondary(secondary) {
  // Berkeley DB resizes these two buffers as keys arrive and reuses them from step to step. They
  // belong to this object, and the destructor has to free them.
  m_key.set_flags(DB_DBT_REALLOC);
  m_primaryKey.set_flags(DB_DBT_REALLOC);
}

ZrBdbRecordIterator::~ZrBdbRecordIterator() {
  m_cursor.freeHandle();
  m_key.freeData();
  m_primaryKey.freeData();
}

ZrLogger* ZrBdbRecordIterator::logger() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.bdb.database.record_iterator");
  return s_log;
}

std::wstring ZrBdbRecordIterator::self() const {
  std::wostringstream os;
  os << L"*ZrBdbRecordIterator (this=" << static_cast<const void*>(this) << L", name=" << m_name << L")";
  return os.str();
}

// DB_SET_RANGE lands on the smallest key not below the start key. The result is Berkeley DB's own
// code, and anything but 0 means there is no position to read from. pget needs a secondary cursor,
// so an iterator over the primary database must override this.
int ZrBdbRecordIterator::positionCursor() {
  ZrDbt start;
  getStartKey(start);
  // Berkeley DB writes the key it found into the same descriptor.
  start.set_flags(DB_DBT_REALLOC);
  ZrDbt primaryKey;
  primaryKey.set_flags(DB_DBT_REALLOC);
  // Only the position matters here; the first read fetches the record.
  Dbt data;
  // A partial read of zero bytes into caller memory copies nothing, so no data buffer has to be
  // supplied or freed.
  data.set_flags(DB_DBT_USERMEM | DB_DBT_PARTIAL);
  const int rc = m_cursor->pget(&start, &primaryKey, &data, DB_SET_RANGE);
  start.freeData();
  primaryKey.freeData();
  switch (rc) {
    case 0:
      break;
    case DB_KEYEMPTY:
      ZR_LOG_LOC(logger(), ZR_LOG_ERROR, L"positionCursor(): Key empty.");
      break;
    case DB_NOTFOUND:
      ZR_LOG(logger(), ZR_LOG_DEBUG1, L"positionCursor(): Key not found.");
      break;
    case DB_SECONDARY_BAD:
      ZR_LOG_LOC(logger(), ZR_LOG_ERROR, L"positionCursor(): Nonexistent key used.");
      break;
    default:
      ZR_LOG_LOC(logger(), ZR_LOG_ERROR, L"positionCursor(): Error code " << rc);
      break;
  }
  return rc;
}

bool ZrBdbRecordIterator::underRoot(const Dbt& key) const {
  const ZrPath path = ZrDbt::toPath(key);
  const std::wstring& text = path.getPath();
  const std::wstring& root = m_root.getPath();
  // A shared prefix is not enough; the root must end at a path boundary. For the root "/1/a", both
  // "/1/a" and "/1/a/b" are kept and "/1/ab" is dropped. The root must not be empty, since back()
  // is read from it; nextRecord checks that first.
  bool kept = text.compare(0, root.size(), root) == 0 &&
              (text.size() == root.size() || text[root.size()] == m_root.getSeparator() ||
               root.back() == m_root.getSeparator());
  if (!kept) {
    ZR_LOG(logger(), ZR_LOG_DEBUG2, L"discarding result \"" << text << L"\" sibling of root \"" << root << L"\"");
  }
  return kept;
}

// Turns DB_RUNRECOVERY into a reported, early end of the scan that counts as one damage. For other
// codes it returns false and leaves the handling to the caller.
bool ZrBdbRecordIterator::endOnUnreadablePage(int rc) {
  if (rc != DB_RUNRECOVERY) return false;
  ++m_damaged;
  m_done = true;
  ZrDamagedRecords::report(m_store, ZrPath(),
                           L"a page of the " + m_name + L" scan cannot be read:" + zrBdbErrorText(rc));
  return true;
}

bool ZrBdbRecordIterator::nextRecord(std::unique_ptr<ZrRecord>& out) {
  if (!m_positioned) {
    const int rc = positionCursor();
    if (rc != 0) {
      endOnUnreadablePage(rc);
      return false;
    }
    m_positioned = true;
  }
  if (m_done) return false;
  for (;;) {
    ZrDbt data;
    data.set_flags(DB_DBT_MALLOC);
    // Positioning already stands on the first match, so the first read takes the current record;
    // DB_NEXT would skip it.
    const u_int32_t step = m_first ? DB_CURRENT : DB_NEXT;
    m_first = false;
    const int rc =
        m_secondary ? m_cursor->pget(&m_key, &m_primaryKey, &data, step) : m_cursor->get(&m_key, &data, step);
    // The entry under the cursor has been deleted. m_first is already false, so the next round
    // moves on with DB_NEXT.
    if (rc == DB_KEYEMPTY) continue;
    if (rc == DB_NOTFOUND) return false;
    if (endOnUnreadablePage(rc)) return false;
    if (rc != 0) {
      ZR_LOG(logger(), ZR_LOG_WARNING, self() << L".nextRecord: " << zrBdbErrorText(rc));
      throw ZrBdbException(rc);  // logged above
    }
    m_done = shouldStop(m_key);
    // underRoot reads the key as a path, so iterators whose keys have another layout pass an empty
    // root to skip it.
    const bool kept = !m_done && (m_root.getPath().empty() || underRoot(m_key));
    if (kept) {
      // Berkeley DB's bytes are copied once and its copy released.
      auto block = std::make_unique<ZrDataBlock>();
      if (data.get_size() > 0) block->assign(data.get_size(), data.get_data());
      data.freeData();
      auto record = std::make_unique<ZrRecord>(ZrRecord::kUnbound);
      const ZrPath path = ZrDbt::toPath(m_secondary ? m_primaryKey : m_key);
      if (ZrBdbValueCodec::readStored(m_store, path, std::move(block), *record) != DBS_SUCCESS) {
        ++m_damaged;
        continue;
      }
      out = std::move(record);
      return true;
    }
    // Berkeley DB allocated these bytes for this read, so they must be freed for a rejected record
    // too.
    data.freeData();
    if (m_done) return false;
  }
}
