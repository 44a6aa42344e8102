#pragma once
// ZrBdbValueCodec: what the Berkeley DB primary database stores as values and
// how its readers and index key extractors read them, without Berkeley DB
// itself (ZrDbt hands the bytes over). A value is a packed record; with
// compression on it is instead the packed carrier of a ZrZlibEncodedRecord
// that also holds the plain key fields "bdb-c" (change id, when the record
// has one), "bdb-t" (type path), "bdb-p" (the storage path) and "bdb-o" (the
// path's bucket, -1 outside the root), so the change-id and user-id indexes
// need not decompress.
//
// The key extractors parse stored bytes without validation, as the store's
// own data is, except that the length in a value's header must be its size
// (a value cut short is refused, not read with its type name cut off); every
// read stays inside the bytes (a damaged value throws a ZrException).
// Readers that hand records out take them through readStored, which
// validates them whole.
// Encoded values are recognised by a type that derives from ZrEncodedRecord
// and unwrapped through the object manager, so the encoding classes must be
// registered (the datastore's type table, zrRegisterDatastoreObjectTypes).
//
// All functions are thread-safe (they share nothing).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/zrdatabasestatus.h"

class ZrDataBlock;
class ZrObjectType;
class ZrPath;
class ZrRecord;

class ZrBdbValueCodec {
 public:
  // The separator between the parts of a membership key text.
  static constexpr wchar_t kMembershipKeySeparator = L'_';

  // The bytes as a record (copied), not validated.
  static std::unique_ptr<ZrRecord> toRecord(const void* data, uint32_t size);
  // The block taken over as a record, not validated.
  static std::unique_ptr<ZrRecord> toRecord(std::unique_ptr<ZrDataBlock> block);

  // The stored value at path of store as the plain record a reader is
  // handed, into out: the bytes validated whole (with the header check of
  // toRecord), and an encoded value unwrapped and its plain record validated
  // as well. DBS_SUCCESS, or DBS_DAMAGED once ZrDamagedRecords has reported
  // the value (out then holds nothing a reader may use).
  static ZrDatabaseStatus readStored(const std::wstring& store, const ZrPath& path, std::unique_ptr<ZrDataBlock> block,
                                     ZrRecord& out);

  // Whether the record is an encoded value (type derived from ZrEncodedRecord).
  static bool isEncoded(const ZrRecord& record);
  // Whether the record's type is exactly ZrZlibEncodedRecord.
  static bool isZlibEncoded(const ZrRecord& record);
  // The plain record inside an encoded value (not validated). Throws when the
  // type has no registered encoding class or decoding fails.
  static std::unique_ptr<ZrRecord> decodeRecord(const ZrRecord& encoded);

  // Key sources of the indexes; each takes the stored record as read.
  // The change id: "bdb-c" of an encoded value (0 when absent), else "ch"
  // (0 when absent).
  static int64_t extractChangeId(const ZrRecord& stored);
  // User id, path and type: from "bdb-o" (-1 when absent or not an integer),
  // "bdb-p" and "bdb-t" of an encoded value; else from the path "p", its
  // bucket (-1 outside the root) and the record's own type.
  static void extractUserIdObjectType(const ZrRecord& stored, int32_t& userId, ZrPath& path, ZrObjectType& type);
  // The owner path of the first membership that is not removed and belongs
  // to the vector of exactly that name; empty when there is none.
  static void extractParentInVector(const ZrRecord& stored, const std::wstring& vectorName, ZrPath& out);
  // One text per membership, removed ones included, in the record's order:
  // vector name, "_", "1" removed or "0", "_", owner path. Appended to out.
  static void extractMembershipKeys(const ZrRecord& stored, std::vector<std::wstring>& out);

  // The value stored with compression on: the record packed and compressed
  // into a ZrZlibEncodedRecord carrier with the plain key fields for the
  // path, packed. Throws ZrZlibError, or the record's exceptions for a
  // damaged record.
  static std::unique_ptr<ZrRecord> encodeForStorage(const ZrRecord& record, const ZrPath& path);
};
