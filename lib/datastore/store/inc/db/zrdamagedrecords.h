#pragma once
// ZrDamagedRecords: what every database back end does with stored bytes that
// turn out to be damaged when they are read: bytes under a path that are not
// a valid record, or a page the storage engine refuses (a failed checksum).
// The read answers DBS_DAMAGED instead of handing out a record whose field
// access would throw later in the caller; one error line on the logger
// "datastore.db.damage" names the record's path and the store, and the
// counter kMetricPath grows by one.
//
// parse() is the one validating read of stored bytes: a single linear pass
// over the record's blocks (ZrRecord::validateBlock) before anything reads a
// field, so a record it returns can be read through every field accessor
// without an exception.
//
// Thread safety: any thread may call; the counter moves atomically.

#include <cstdint>
#include <memory>
#include <string>

#include "db/zrdatabasestatus.h"

class ZrDataBlock;
class ZrDatabase;
class ZrPath;
class ZrRecord;

class ZrDamagedRecords {
 public:
  // The counter of damaged records met by any database of the process.
  static constexpr wchar_t kMetricPath[] = L"/db/damaged_records";
  // The logger of the error lines.
  static constexpr wchar_t kLoggerName[] = L"datastore.db.damage";

  ZrDamagedRecords() = delete;

  // Parses and validates the bytes of the record stored at path in store
  // (a file name or a description, for the log line). DBS_SUCCESS with the
  // record in out, or DBS_DAMAGED after report() with out unchanged.
  static ZrDatabaseStatus parse(const std::wstring& store, const ZrPath& path, std::unique_ptr<ZrDataBlock> block,
                                ZrRecord& out);
  // The same for a record of the database, whose storeName() is built only
  // when the bytes are damaged (a sound read does not pay for the name).
  static ZrDatabaseStatus parse(const ZrDatabase& store, const ZrPath& path, std::unique_ptr<ZrDataBlock> block,
                                ZrRecord& out);
  // Logs the damaged record (its path, the store and what was found) and
  // counts it. An empty path text stands for a record whose path is not
  // known (a page that could not be read at all).
  static void report(const std::wstring& store, const ZrPath& path, const std::wstring& finding);
  // The damaged records counted so far.
  static int64_t count();

 private:
  // parse, with the store's name asked of storeName only for the report.
  template <class StoreName>
  static ZrDatabaseStatus parseNamed(const StoreName& storeName, const ZrPath& path, std::unique_ptr<ZrDataBlock> block,
                                     ZrRecord& out);
};
