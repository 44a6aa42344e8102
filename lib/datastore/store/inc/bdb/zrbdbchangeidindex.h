#pragma once
// ZrBdbChangeIdIndex: the index of every record by its change id (8 bytes,
// big-endian). It serves a query with a lowest change id other than 0 whose
// path is the root DsId or lies above it, reading from that change id to the
// end of the index. A query that ignores its lowest change id is left to
// the other indexes or the scan, since records below it would be missed.
//
// Thread safety: as ZrBdbIndex.

#include "bdb/zrbdbindex.h"

class ZrBdbChangeIdIndex : public ZrBdbIndex {
 public:
  static constexpr int32_t kKind = 1;
  explicit ZrBdbChangeIdIndex(std::string name) : ZrBdbIndex(std::move(name)) {}
  ~ZrBdbChangeIdIndex() override;

  bool createIterator(const ZrQuery& query, std::unique_ptr<ZrRecordIterator>& out) override;
  // Records come by ascending "ch".
  std::string orderField() const override { return "ch"; }

 protected:
  int extractKey(const Dbt& primaryKey, const Dbt& data, Dbt& result) override;

 private:
  class RecordIterator;
};
