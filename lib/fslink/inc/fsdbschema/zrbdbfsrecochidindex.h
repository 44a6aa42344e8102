#pragma once
// ZrBdbFsRecoChidIndex: the index of the sync engine database's Berkeley DB
// form ("reco_chid.db") by each record's reconciliation change id
// ("reco_chid", unsigned 64-bit, key 8 bytes big-endian); records without
// an unsigned value are not indexed. It serves only queries hinted
// "qhints_reco_chid": its cursor reads from key 0 up to, not including, the
// limit, the value of the query's "reco_chid" less-than test (of several,
// the largest; without one, to the end).
//
// Thread safety: as ZrBdbIndex.

#include <cstdint>
#include <memory>
#include <string>

#include "bdb/zrbdbindex.h"
#include "fsinfo/zrfsinfo.h"

class ZrBdbFsRecoChidIndex : public ZrBdbIndex {
 public:
  static constexpr wchar_t kHint[] = L"qhints_reco_chid";
  static constexpr const char* kField = ZrFsInfo::kRecoChidField;
  static constexpr char kFileName[] = "reco_chid.db";
  // Bytes of a key.
  static constexpr uint32_t kKeyBytes = 8;

  class RecordIterator;

  explicit ZrBdbFsRecoChidIndex(std::string name = kFileName) : ZrBdbIndex(std::move(name)) {}
  ~ZrBdbFsRecoChidIndex() override;

  bool createIterator(const ZrQuery& query, std::unique_ptr<ZrRecordIterator>& out) override;

 protected:
  int extractKey(const Dbt& primaryKey, const Dbt& data, Dbt& result) override;
};
