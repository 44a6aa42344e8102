/*
 * Walks the primary database in key order from the query's path and ends at the first key that no
 * longer begins with it. It replaces positionCursor, because the base version uses pget, which
 * works on secondary databases, and so getStartKey has nothing to do.
 */
#include "bdb/zrbdbprimaryrecorditerator.h"

#include <db_cxx.h>

#include "log/zrlog.h"
#include "query/zrquery.h"
#include "text/zrunicode.h"

ZrBdbPrimaryRecordIterator::ZrBdbPrimaryRecordIterator(const ZrQuery& query, ZrBdbCursor cursor)
    : ZrBdbRecordIterator(kName, /*secondary=*/false, query.getPath(), std::move(cursor)),
      m_rootPath(query.getPath()) {}

ZrBdbPrimaryRecordIterator::~ZrBdbPrimaryRecordIterator() = default;

int ZrBdbPrimaryRecordIterator::positionCursor() {
  ZrDbt key;
  key.setPath(m_rootPath);
  key.set_flags(DB_DBT_REALLOC);
  Dbt data;
  data.set_flags(DB_DBT_USERMEM | DB_DBT_PARTIAL);
  const int rc = cursor()->get(&key, &data, DB_SET_RANGE);
  key.freeData();
  return rc;
}

void ZrBdbPrimaryRecordIterator::getStartKey(ZrDbt& /*key*/) {}

bool ZrBdbPrimaryRecordIterator::shouldStop(const Dbt& key) {
  const std::wstring& root = m_rootPath.getPath();
  if (root == L"/") return false;
  const ZrPath current = ZrDbt::toPath(key);
  const std::wstring& text = current.getPath();
  // This tests a bare prefix: for the root "/1/a" the key "/1/ab" does not stop the scan, and
  // underRoot in the base class drops it.
  const bool stop = text.size() < root.size() || zr::compareCaseless(text.substr(0, root.size()), root) != 0;
  ZR_LOG(logger(), ZR_LOG_DEBUG2,
         L"shouldStop(): query path " << root << L", current path " << text << L", stop: " << (stop ? 1 : 0));
  return stop;
}
