#pragma once
// ZrBdbUserIdObjectTypeIndex: the index of every record by its user id (the
// bucket of its path), its type path reversed and its path. Since a reversed
// type path begins with the reversed path of each of its base types, the
// records of one user and type lie together, their subtypes right after
// them. It serves a query under a bucket with tests on types other than
// ZrDatastoreObject and ZrObject, one key range per test.
//
// Thread safety: as ZrBdbIndex.

#include "bdb/zrbdbindex.h"

class ZrBdbUserIdObjectTypeIndex : public ZrBdbIndex {
 public:
  static constexpr int32_t kKind = 2;
  explicit ZrBdbUserIdObjectTypeIndex(std::string name) : ZrBdbIndex(std::move(name)) {}
  ~ZrBdbUserIdObjectTypeIndex() override;

  bool createIterator(const ZrQuery& query, std::unique_ptr<ZrRecordIterator>& out) override;

 protected:
  int extractKey(const Dbt& primaryKey, const Dbt& data, Dbt& result) override;

 private:
  class RecordIterator;
};
