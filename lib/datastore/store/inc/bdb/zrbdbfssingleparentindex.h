#pragma once
// ZrBdbFsSingleParentIndex: the index of file-system records by their one
// parent folder: the owner path of the first live membership in the vector
// "filefolder", else in "graveyard". Records with neither are not indexed.
// It serves a query whose every test restricts it to the direct children
// of a vector that are single entries (ZrChildSpec with single_entry), one
// key range per distinct vector path.
//
// Thread safety: as ZrBdbIndex.

#include "bdb/zrbdbindex.h"

class ZrBdbFsSingleParentIndex : public ZrBdbIndex {
 public:
  static constexpr int32_t kKind = 5;
  static constexpr wchar_t kFolderVector[] = L"filefolder";
  static constexpr wchar_t kGraveyardVector[] = L"graveyard";

  explicit ZrBdbFsSingleParentIndex(std::string name) : ZrBdbIndex(std::move(name)) {}
  ~ZrBdbFsSingleParentIndex() override;

  bool createIterator(const ZrQuery& query, std::unique_ptr<ZrRecordIterator>& out) override;

  // The parent path a stored record is indexed under (empty: not indexed).
  static ZrPath parentOf(const ZrRecord& record);

 protected:
  int extractKey(const Dbt& primaryKey, const Dbt& data, Dbt& result) override;

 private:
  class RecordIterator;
};
