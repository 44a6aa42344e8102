#pragma once
// ZrDbt: a Berkeley DB key or data descriptor (Dbt) with one encoder per key
// layout of the store (ZrBdbKeyCodec) and the decoders and key extractors
// that read keys and stored values back (ZrBdbKeyCodec, ZrBdbValueCodec).
//
// ZrDbt adds no members to Dbt and its destructor releases nothing: bytes an
// encoder allocated (malloc, flag DB_DBT_APPMALLOC) are released by an
// explicit freeData() after a lookup, or by Berkeley DB (through the
// environment's malloc/free) when the Dbt is the result of a secondary-key
// callback. An encoder called on a descriptor that still holds allocated
// bytes frees them first. The data-block encoder borrows the block's bytes
// (flags 0); the block keeps them.
//
// Every encoder logs at level 9 on "datastore.bdb.dbt" its text and the
// address of the new data ("ZrDbt: ZrPath setFromBuf p=0x...").
//
// Thread safety: none; a descriptor is used by one thread at a time. The
// static decoders share nothing.

#include <db_cxx.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class ZrDataBlock;
class ZrObjectType;
class ZrPath;
class ZrRecord;

class ZrDbt : public Dbt {
 public:
  ZrDbt() = default;
  ZrDbt(const ZrDbt&) = default;
  ZrDbt& operator=(const ZrDbt&) = default;
  // Releases nothing (see freeData).
  ~ZrDbt() {}

  // Frees allocated data (DB_DBT_APPMALLOC, DB_DBT_MALLOC or DB_DBT_REALLOC)
  // with the process's free and sets data and size to 0; borrowed data is
  // only forgotten.
  void freeData();

  // ---- Encoders ----
  void setPath(const ZrPath& path);
  void setParentPath(const ZrPath& parentPath);
  void setDataBlock(const ZrDataBlock& block);
  void setChangeId(int64_t changeId);
  void setUserIdObjectType(uint32_t userId, const ZrObjectType& type, const ZrPath& path);
  void setBool(bool value);
  // Takes a key built elsewhere (the layouts of the secondary indexes): the
  // bytes are copied into allocated data; logText names the layout in the log.
  void setKeyBytes(std::string_view bytes, const wchar_t* logText);

  // ---- Key decoders ----
  static ZrPath toPath(const Dbt& key);
  static int64_t toChangeId(const Dbt& key);
  static void toUserIdObjectType(const Dbt& key, uint32_t& userId, ZrObjectType& type, ZrPath& path);
  static bool toBool(const Dbt& key);

  // ---- Value decoders ----
  // The stored bytes as a new record (not validated) in out, replacing what
  // out held (out is empty when parsing throws). With takeOver the Dbt's
  // data, allocated by Berkeley DB with malloc (DB_DBT_MALLOC), is released
  // and its data pointer and size become 0.
  static void toRecord(Dbt& data, std::unique_ptr<ZrRecord>& out, bool takeOver);
  // toRecord with take-over, then an encoded value is unwrapped. A value that
  // is not a record throws; a wrapper that fails to decode leaves out empty.
  static void toDecodedRecord(Dbt& data, std::unique_ptr<ZrRecord>& out);

  // ---- Key extractors (the stored value in, the key source out) ----
  static int64_t extractChangeId(const Dbt& data);
  static void extractUserIdObjectType(const Dbt& data, int32_t& userId, ZrPath& path, ZrObjectType& type);
  static void extractParentInVector(const Dbt& data, const std::wstring& vectorName, ZrPath& out);
  static void extractMembershipKeys(const Dbt& data, std::vector<std::wstring>& out);

 private:
  // Frees what the descriptor holds, then takes a malloc'd copy of bytes;
  // logs unless logText is null.
  void takeBytes(std::string_view bytes, const wchar_t* logText);
};
