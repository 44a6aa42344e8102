#pragma once
// ZrBdbSyncChidIndex: the index of records by their client change id
// ("clch", 64-bit); records without one are not indexed. It serves only
// queries hinted "qhints_client_chid", reading from one above the smallest
// "clch greater than" value of their tests (from 1 without one) to the end.
//
// Thread safety: as ZrBdbIndex.

#include "bdb/zrbdbindex.h"

class ZrBdbSyncChidIndex : public ZrBdbIndex {
 public:
  static constexpr int32_t kKind = 10;
  static constexpr wchar_t kHint[] = L"qhints_client_chid";
  static constexpr char kField[] = "clch";

  explicit ZrBdbSyncChidIndex(std::string name) : ZrBdbIndex(std::move(name)) {}
  ~ZrBdbSyncChidIndex() override;

  bool createIterator(const ZrQuery& query, std::unique_ptr<ZrRecordIterator>& out) override;
  // Records come by ascending "clch".
  std::string orderField() const override { return kField; }

 protected:
  int extractKey(const Dbt& primaryKey, const Dbt& data, Dbt& result) override;

 private:
  class RecordIterator;
};
