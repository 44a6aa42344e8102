#pragma once
// The traits of the field indexes (ZrBdbFieldIndexT): which field of which
// record type an index keys on, and how a value of the field's type is read
// from a record and written as a key.
//
//   ZrBdbTempMonitoredIndexTrait  "mon_tmp" of ZrFileGroup records
//   ZrBdbOverQuotaIndexTrait      "over_quota" of ZrFileGroup records
//
// ZrBdbFieldValue<T> does the value's part; only bool is needed so far (a
// one-byte key, 1 or 0).
//
// Thread safety: stateless.

#include <db_cxx.h>

#include "bdb/zrdbt.h"
#include "object/zrrecordaccess.h"
#include "record/zrvalue.h"

struct ZrBdbTempMonitoredIndexTrait {
  static constexpr int32_t kKind = 11;
  static constexpr char kField[] = "mon_tmp";
  static constexpr wchar_t kFieldName[] = L"mon_tmp";
  static constexpr wchar_t kRecordType[] = L"ZrFileGroup";
};

struct ZrBdbOverQuotaIndexTrait {
  static constexpr int32_t kKind = 12;
  static constexpr char kField[] = "over_quota";
  static constexpr wchar_t kFieldName[] = L"over_quota";
  static constexpr wchar_t kRecordType[] = L"ZrFileGroup";
};

template <class T>
struct ZrBdbFieldValue;

template <>
struct ZrBdbFieldValue<bool> {
  // Whether the record has the field with a value of this type.
  static bool read(const ZrRecord& record, const char* field, bool& out) {
    return ZrRecordAccess::getBool(record, field, out) == ZrRecordAccess::kFound;
  }
  // The value of a query's comparison, when it is of this type.
  static bool fromValue(const ZrValue& value, bool& out) { return value.getBool(out); }
  static void encode(ZrDbt& key, bool value) { key.setBool(value); }
  static bool decode(const Dbt& key) { return ZrDbt::toBool(key); }
  static int printable(bool value) { return value ? 1 : 0; }
};
