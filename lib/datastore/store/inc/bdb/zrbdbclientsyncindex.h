#pragma once
// ZrBdbClientSyncIndex: the index of every record by its user id and sync
// state: 4 bytes user id (the bucket of the record's path, big-endian), 1
// when the record needs its metadata synced, 1 when it needs its file
// synced (ZrSyncIndexPredicates). Keys of one user sort (u,0,0), (u,0,1),
// (u,1,0), (u,1,1). It serves the hinted queries "qhints_bdb_metadata_sync"
// (reads (u,1,0) and (u,1,1)) and "qhints_bdb_file_sync" (reads (u,0,1)).
//
// Thread safety: as ZrBdbIndex.

#include "bdb/zrbdbindex.h"

class ZrBdbClientSyncIndex : public ZrBdbIndex {
 public:
  static constexpr int32_t kKind = 3;
  static constexpr wchar_t kMetadataHint[] = L"qhints_bdb_metadata_sync";
  static constexpr wchar_t kFileHint[] = L"qhints_bdb_file_sync";
  static constexpr uint32_t kUserIdSize = 4;

  explicit ZrBdbClientSyncIndex(std::string name) : ZrBdbIndex(std::move(name)) {}
  ~ZrBdbClientSyncIndex() override;

  bool createIterator(const ZrQuery& query, std::unique_ptr<ZrRecordIterator>& out) override;

  // The key layout: user id, metadata flag, file flag.
  static std::string encodeKey(uint32_t userId, bool metadata, bool file);
  // Throws ZrContigBufException for a key shorter than the user id.
  static void decodeKey(const void* data, uint32_t size, uint32_t& userId, bool& metadata, bool& file);

 protected:
  int extractKey(const Dbt& primaryKey, const Dbt& data, Dbt& result) override;

 private:
  class RecordIterator;
};
