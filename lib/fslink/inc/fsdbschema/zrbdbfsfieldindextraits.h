#pragma once
// The traits of the sync engine database's two field indexes in its
// Berkeley DB form (ZrBdbFieldIndexT of the store), and the key layouts of
// their values:
//
//   ZrBdbDsIdIndexTrait  "dsid" of ZrFsInfo records, a path: its text in
//                        UTF-8 followed by one zero byte ("dsid.db")
//   ZrBdbFsIdIndexTrait  "fs_id" of ZrFsInfo records, a signed 64-bit
//                        integer: 8 bytes, big-endian ("fsid.db")
//
// A record of another type, or without the field's value of that kind, is
// not indexed. Decoding an fs_id key shorter than 8 bytes throws
// ZrContigBufException "offset is past the end of buffer".
//
// Thread safety: stateless.

#include <db_cxx.h>

#include <cstdint>
#include <string>

#include "bdb/zrbdbfieldindext.h"
#include "bdb/zrbdbfieldindextraits.h"
#include "bdb/zrbdbfieldrecorditeratort.h"
#include "bdb/zrdbt.h"
#include "fsinfo/zrfsinfo.h"
#include "record/zrvalue.h"
#include "util/zrpath.h"

struct ZrBdbDsIdIndexTrait {
  static constexpr const char* kField = ZrFsInfo::kDsIdField;
  static constexpr wchar_t kFieldName[] = L"dsid";
  static constexpr wchar_t kRecordType[] = L"ZrFsInfo";
  static constexpr char kFileName[] = "dsid.db";
};

struct ZrBdbFsIdIndexTrait {
  static constexpr const char* kField = ZrFsInfo::kFsIdField;
  static constexpr wchar_t kFieldName[] = L"fs_id";
  static constexpr wchar_t kRecordType[] = L"ZrFsInfo";
  static constexpr char kFileName[] = "fsid.db";
};

template <>
struct ZrBdbFieldValue<ZrPath> {
  static bool read(const ZrRecord& record, const char* field, ZrPath& out);
  static bool fromValue(const ZrValue& value, ZrPath& out) { return value.getPath(out); }
  static void encode(ZrDbt& key, const ZrPath& value);
  static ZrPath decode(const Dbt& key);
  static std::wstring printable(const ZrPath& value) { return value.getPath(); }
};

template <>
struct ZrBdbFieldValue<int64_t> {
  // Bytes of a key.
  static constexpr uint32_t kKeyBytes = 8;

  static bool read(const ZrRecord& record, const char* field, int64_t& out);
  static bool fromValue(const ZrValue& value, int64_t& out);
  static void encode(ZrDbt& key, int64_t value);
  static int64_t decode(const Dbt& key);
  static int64_t printable(int64_t value) { return value; }
};

using ZrBdbFsDsIdIndex = ZrBdbFieldIndexT<ZrBdbDsIdIndexTrait, ZrPath>;
using ZrBdbFsIdIndex = ZrBdbFieldIndexT<ZrBdbFsIdIndexTrait, int64_t>;
