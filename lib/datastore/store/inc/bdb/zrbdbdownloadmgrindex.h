#pragma once
// ZrBdbDownloadMgrIndex: the index of file records (ZrFileGroup and its
// subtypes) by their download state: two bytes, 1 when an entry of the
// record's "global_map" asks for a download ("download_requested"), 1 when
// one asks for a resumable download ("res_dl_requested"). Records with
// neither are not indexed. It serves the hinted queries
// "qhints_bdb_marked_downloads" (records marked for download) and
// "qhints_bdb_resumable_downloads" (resumable and not marked).
//
// Thread safety: as ZrBdbIndex.

#include "bdb/zrbdbindex.h"

class ZrBdbDownloadMgrIndex : public ZrBdbIndex {
 public:
  static constexpr int32_t kKind = 4;
  static constexpr wchar_t kMarkedHint[] = L"qhints_bdb_marked_downloads";
  static constexpr wchar_t kResumableHint[] = L"qhints_bdb_resumable_downloads";
  static constexpr char kMapField[] = "global_map";
  static constexpr char kRequestedField[] = "download_requested";
  static constexpr char kResumableField[] = "res_dl_requested";
  static constexpr uint32_t kKeySize = 2;

  explicit ZrBdbDownloadMgrIndex(std::string name) : ZrBdbIndex(std::move(name)) {}
  ~ZrBdbDownloadMgrIndex() override;

  bool createIterator(const ZrQuery& query, std::unique_ptr<ZrRecordIterator>& out) override;

 protected:
  int extractKey(const Dbt& primaryKey, const Dbt& data, Dbt& result) override;

 private:
  class RecordIterator;
};
