#pragma once
// ZrBdbPrimaryRecordIterator: the table scan of a query that no index
// serves. It reads the primary database in key order from the query's root
// path onward, keeps the records whose path lies under the root and stops at
// the first key whose path text no longer begins with the root's text
// (compared without regard to case). With the root "/" it reads everything.
//
// Thread safety: as ZrBdbRecordIterator.

#include "bdb/zrbdbrecorditerator.h"

class ZrQuery;

class ZrBdbPrimaryRecordIterator : public ZrBdbRecordIterator {
 public:
  static constexpr wchar_t kName[] = L"primary";

  // Reads from the query's root path.
  ZrBdbPrimaryRecordIterator(const ZrQuery& query, ZrBdbCursor cursor);
  ~ZrBdbPrimaryRecordIterator() override;

  int positionCursor() override;
  void getStartKey(ZrDbt& key) override;
  bool shouldStop(const Dbt& key) override;

 private:
  ZrPath m_rootPath;
};
