#pragma once
// ZrSqliteRecordChecksum: the checksum the SQLite store keeps beside each
// whole record, in the nullable column zr_sum of ZrBase. It covers the
// record's path (its key, as UTF-8) and its stored bytes, so a read notices
// bytes that changed on disk and a row that answers for another path. It is
// 64 bits: the CRC-32 of the covered bytes in the high half and their
// Adler-32 in the low half (zlib's two sums, independent of each other).
//
// The covered bytes are the key's length (8 bytes, little-endian), the key
// and the record's bytes. A row without a sum (NULL: written before the
// column existed, or by a program that does not know it) is read as before
// and gets one when it is written again; a sum of another type than an
// integer is damage like a wrong one.
//
// Plain functions of their arguments: any thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

class ZrSqliteRecordChecksum {
 public:
  // The column of ZrBase that holds the sum.
  static constexpr char kColumn[] = "zr_sum";
  // One row when ZrBase has the column.
  static constexpr char kHasColumnSql[] = "SELECT 1 FROM pragma_table_info('ZrBase') WHERE name = 'zr_sum';";
  // The column as older files get it (a nullable integer, no default).
  static constexpr char kAddColumnSql[] = "ALTER TABLE ZrBase ADD COLUMN zr_sum INTEGER;";
  // Clears the sum of a row whose bytes a program without sums rewrote
  // (the sum it left would no longer match): a write that sets both changes
  // the sum with the bytes.
  static constexpr char kStaleSumTriggerSql[] =
      "CREATE TRIGGER IF NOT EXISTS ZrBase_zr_sum_stale AFTER UPDATE OF data ON ZrBase FOR EACH ROW "
      "WHEN NEW.zr_sum IS OLD.zr_sum AND NEW.data IS NOT OLD.data "
      "BEGIN UPDATE ZrBase SET zr_sum = NULL WHERE id = NEW.id; END;";

  enum class Verdict {
    kMatches,
    // No sum stored: nothing to compare.
    kUnchecked,
    kMismatch,
  };

  ZrSqliteRecordChecksum() = delete;

  // The sum of the record bytes data[0, size) stored under key.
  static int64_t of(std::string_view key, const void* data, size_t size);
  // Compares a stored sum with the bytes read. storedType is SQLite's type
  // of the column (SQLITE_NULL, SQLITE_INTEGER, ...), stored its integer.
  static Verdict check(int storedType, int64_t stored, std::string_view key, const void* data, size_t size);
};
