#pragma once
// ZrBdbRecordIterator: reads records of a Berkeley DB database through one
// cursor, from a start key onward, until a key lies past the range the
// iterator covers. On a secondary index the cursor returns the index key,
// the primary key and the record; on the primary database the key and the
// record. Every index class defines its iterator by the two rules
// getStartKey and shouldStop; the primary scan (ZrBdbPrimaryRecordIterator)
// places its cursor itself and keeps only the records under its root path.
//
// Stored values are validated whole and unwrapped on the way (encoded
// records come out plain); a damaged value is reported with its primary key
// and left out, and a page that fails its checksum (DB_RUNRECOVERY) is
// reported and ends the run (see ZrRecordIterator). Any other Berkeley DB
// failure while reading throws ZrBdbException.
//
// Thread safety: one thread, which holds the database's shared lock for the
// whole run.

#include <cstdint>
#include <memory>
#include <string>

#include "bdb/zrbdbcursor.h"
#include "bdb/zrdbt.h"
#include "bdb/zrrecorditerator.h"
#include "util/zrpath.h"

class ZrLogger;

class ZrBdbRecordIterator : public ZrRecordIterator {
 public:
  // name names the iterator in log lines; secondary tells that the cursor
  // runs over an index; root is empty except for the primary scan.
  ZrBdbRecordIterator(std::wstring name, bool secondary, const ZrPath& root, ZrBdbCursor cursor);
  ~ZrBdbRecordIterator() override;
  ZrBdbRecordIterator(const ZrBdbRecordIterator&) = delete;
  ZrBdbRecordIterator& operator=(const ZrBdbRecordIterator&) = delete;

  bool nextRecord(std::unique_ptr<ZrRecord>& out) override;
  void setStoreName(const std::wstring& store) override { m_store = store; }
  int64_t damagedCount() const override { return m_damaged; }

  // Places the cursor at the start key; 0 or Berkeley DB's code.
  virtual int positionCursor();
  // The key at which the range begins.
  virtual void getStartKey(ZrDbt& key) = 0;
  // Whether the key just read lies past the range.
  virtual bool shouldStop(const Dbt& key) = 0;

  const std::wstring& name() const { return m_name; }
  // "*ZrBdbRecordIterator (this=..., name=...)".
  std::wstring self() const;

 protected:
  Dbc* cursor() const { return m_cursor.get(); }
  static ZrLogger* logger();

 private:
  // Whether the key's path lies under the root (the primary scan only).
  bool underRoot(const Dbt& key) const;
  // Reports a read that failed with Berkeley DB's code rc as damage when the
  // page could not be read (true), and ends the run.
  bool endOnUnreadablePage(int rc);

  ZrBdbCursor m_cursor;
  std::wstring m_name;
  ZrPath m_root;
  bool m_first = true;
  bool m_secondary;
  bool m_positioned = false;
  bool m_done = false;
  std::wstring m_store;
  int64_t m_damaged = 0;
  // Buffers Berkeley DB reallocates from read to read; freed with the iterator.
  ZrDbt m_key;
  ZrDbt m_primaryKey;
};
