#pragma once
// ZrBdbFsDNSingleParentIndex: the index of file-system records by their
// name ("dn") and their one parent folder (as ZrBdbFsSingleParentIndex):
// the name's text, then the parent path's text. It serves a query whose
// every test compares "dn" for equality and restricts it to the direct
// children of a vector, one key range per distinct (name, vector) pair.
//
// Thread safety: as ZrBdbIndex.

#include "bdb/zrbdbindex.h"

class ZrBdbFsDNSingleParentIndex : public ZrBdbIndex {
 public:
  static constexpr int32_t kKind = 6;
  static constexpr char kNameField[] = "dn";

  explicit ZrBdbFsDNSingleParentIndex(std::string name) : ZrBdbIndex(std::move(name)) {}
  ~ZrBdbFsDNSingleParentIndex() override;

  bool createIterator(const ZrQuery& query, std::unique_ptr<ZrRecordIterator>& out) override;

 protected:
  int extractKey(const Dbt& primaryKey, const Dbt& data, Dbt& result) override;

 private:
  class RecordIterator;
};
