#pragma once
// ZrBdbRefVectorMembershipIndex: the index of records by each of their
// memberships, removed ones included: one key per membership, the text
// vector name, "_", "1" (removed) or "0", "_", owner path. It serves a query
// whose every test restricts it to the direct children of a named vector
// (ZrChildSpec with a vector name), one key range per distinct (vector name
// and state, owner path) pair; include_removed adds the removed range.
//
// Thread safety: as ZrBdbIndex.

#include "bdb/zrbdbindex.h"

class ZrBdbRefVectorMembershipIndex : public ZrBdbIndex {
 public:
  static constexpr int32_t kKind = 7;
  static constexpr wchar_t kLiveInfix[] = L"_0_";
  static constexpr wchar_t kRemovedInfix[] = L"_1_";

  explicit ZrBdbRefVectorMembershipIndex(std::string name) : ZrBdbIndex(std::move(name)) {}
  ~ZrBdbRefVectorMembershipIndex() override;

  bool createIterator(const ZrQuery& query, std::unique_ptr<ZrRecordIterator>& out) override;

 protected:
  int extractKey(const Dbt& primaryKey, const Dbt& data, Dbt& result) override;

 private:
  class RecordIterator;
};
