#pragma once
// ZrBdbTransferStatusIndex: the index of every record by one byte, 1 when a
// transfer of it is pending (ZrSyncIndexPredicates). It serves the hinted
// query "qhints_bdb_transfer_status", which reads the pending ones.
//
// Thread safety: as ZrBdbIndex.

#include "bdb/zrbdbindex.h"

class ZrBdbTransferStatusIndex : public ZrBdbIndex {
 public:
  static constexpr int32_t kKind = 15;
  static constexpr wchar_t kHint[] = L"qhints_bdb_transfer_status";

  explicit ZrBdbTransferStatusIndex(std::string name) : ZrBdbIndex(std::move(name)) {}
  ~ZrBdbTransferStatusIndex() override;

  bool createIterator(const ZrQuery& query, std::unique_ptr<ZrRecordIterator>& out) override;

 protected:
  int extractKey(const Dbt& primaryKey, const Dbt& data, Dbt& result) override;

 private:
  class RecordIterator;
};
