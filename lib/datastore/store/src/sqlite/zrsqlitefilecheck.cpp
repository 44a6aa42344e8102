#include "sqlite/zrsqlitefilecheck.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "log/zrlog.h"
#include "sqlite/zrsqliteprocess.h"
#include "sqlite/zrsqliterecordchecksum.h"
#include "sqlite/zrsqlitewalcheck.h"
#include "text/zrunicode.h"

namespace {

// ---- The file header (big-endian fields). ----
constexpr char kMagic[] = "SQLite format 3";  // 16 bytes with the NUL
constexpr size_t kMagicBytes = sizeof kMagic;
constexpr size_t kHeaderBytes = 100;
constexpr size_t kPageSizeOffset = 16;
constexpr size_t kChangeCounterOffset = 24;
constexpr size_t kPageCountOffset = 28;
constexpr size_t kVersionValidForOffset = 92;
// The read and write format versions: 2 for a database in WAL mode.
constexpr size_t kWriteVersionOffset = 18;
constexpr size_t kReadVersionOffset = 19;
constexpr uint8_t kWalModeFileVersion = 2;
// A stored page size of 1 means 65536.
constexpr uint32_t kLargestPageMark = 1;
constexpr uint32_t kLargestPageSize = 65536;
// The files SQLite keeps beside the main file.
constexpr std::array<const wchar_t*, 3> kCompanions = {L"-wal", L"-shm", L"-journal"};
constexpr wchar_t kWalSuffix[] = L"-wal";

uint32_t bigEndian32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return value;
}

uint32_t bigEndian16(const std::string& bytes, size_t offset) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset])) << 8) | static_cast<uint8_t>(bytes[offset + 1]);
}

// The "file:" URI of path with the immutable flag: SQLite reads the file
// without locks and never creates its "-wal" and "-shm" companions.
std::string immutableUri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || std::strchr("/-._~", c) != nullptr) {
      uri.push_back(c);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[byte >> 4]);
      uri.push_back(kHex[byte & 0xf]);
    }
  }
  return uri + "?immutable=1";
}

// Corruption as SQLite reports it; every other failure (a lock, a missing
// permission, memory) says nothing about the file.
bool isDamage(int extendedCode) {
  const int primary = extendedCode & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || extendedCode == SQLITE_IOERR_SHORT_READ;
}

// Every record of ZrBase that carries a checksum against its bytes: "" when
// all match (or the file has no sums yet), else what was found. A read
// that SQLite refuses sets code.
std::wstring checkRecordSums(sqlite3* db, int& code) {
  code = SQLITE_OK;
  sqlite3_stmt* stmt = nullptr;
  bool present = false;
  if (sqlite3_prepare_v2(db, ZrSqliteRecordChecksum::kHasColumnSql, -1, &stmt, nullptr) == SQLITE_OK) {
    present = sqlite3_step(stmt) == SQLITE_ROW;
  }
  sqlite3_finalize(stmt);
  stmt = nullptr;
  if (!present) return L"";
  int64_t records = 0;
  int64_t mismatches = 0;
  std::wstring first;
  int rc = sqlite3_prepare_v2(db, "SELECT p, data, zr_sum FROM ZrBase;", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt)) {
    ++records;
    const auto* key = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
    const std::string_view keyBytes(key != nullptr ? key : "", static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    const void* data = sqlite3_column_blob(stmt, 1);
    const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt, 1));
    const int sumType = sqlite3_column_type(stmt, 2);
    const int64_t sum = sumType == SQLITE_INTEGER ? sqlite3_column_int64(stmt, 2) : 0;
    if (ZrSqliteRecordChecksum::check(sumType, sum, keyBytes, data, size) ==
        ZrSqliteRecordChecksum::Verdict::kMismatch) {
      if (mismatches++ == 0) first = zr::fromNarrow(keyBytes);
    }
  }
  if (rc != SQLITE_DONE) code = sqlite3_extended_errcode(db);
  sqlite3_finalize(stmt);
  if (mismatches == 0) return L"";
  return L"record checksum mismatch: " + std::to_wstring(mismatches) + L" of " + std::to_wstring(records) +
         L" records, the first at \"" + first + L"\"";
}

}  // namespace

ZrSqliteFileCheck::ZrSqliteFileCheck(std::wstring directory, std::wstring fileName)
    : ZrDatabaseFileCheck(std::move(directory), std::move(fileName)) {}

ZrSqliteFileCheck::~ZrSqliteFileCheck() = default;

std::wstring ZrSqliteFileCheck::inspect() {
  const std::wstring path = databasePath();
  const int64_t size = sizeOf(path);
  // Committed pages may still live only in the write-ahead log: the main
  // file is then allowed to be shorter than its header says.
  const bool hasWal = sizeOf(path + kWalSuffix) > 0;
  if (size == 0 && !hasWal) return L"zero-byte file";
  uint32_t pageSize = 0;
  // A database in WAL mode without its "-wal" is open nowhere (the last
  // connection to close removes it): it is read as it lies, so that the
  // check leaves no companion file behind.
  bool readAsItLies = false;
  if (size > 0) {
    if (size < static_cast<int64_t>(kHeaderBytes)) {
      return truncatedText(size, L"shorter than its " + std::to_wstring(kHeaderBytes) + L"-byte header");
    }
    const std::string header = readHead(path, kHeaderBytes);
    if (header.size() < kHeaderBytes) return unreadable(path);
    if (header.compare(0, kMagicBytes, kMagic, kMagicBytes) != 0) return L"header magic wrong";
    pageSize = bigEndian16(header, kPageSizeOffset);
    if (pageSize == kLargestPageMark) pageSize = kLargestPageSize;
    if (!validPageSize(pageSize)) return L"bad page size " + std::to_wstring(pageSize);
    readAsItLies = !exists(path + kWalSuffix) &&
                   static_cast<uint8_t>(header[kWriteVersionOffset]) == kWalModeFileVersion &&
                   static_cast<uint8_t>(header[kReadVersionOffset]) == kWalModeFileVersion;
    if (!hasWal) {
      if (size % pageSize != 0) {
        return truncatedText(size, L"not a whole number of " + std::to_wstring(pageSize) + L"-byte pages");
      }
      // The page count is valid only while the version-valid-for number
      // matches the change counter.
      const uint32_t pages = bigEndian32(header, kPageCountOffset);
      const bool countValid =
          pages != 0 && bigEndian32(header, kChangeCounterOffset) == bigEndian32(header, kVersionValidForOffset);
      if (countValid && size < static_cast<int64_t>(pages) * pageSize) {
        return truncatedText(
            size, L"the header says " + std::to_wstring(pages) + L" pages of " + std::to_wstring(pageSize) + L" bytes");
      }
    }
  }

  // The open below would read the log as far as it checks and drop the
  // rest without a word.
  if (hasWal) {
    const std::wstring logFinding = ZrSqliteWalCheck::inspect(path + kWalSuffix, pageSize);
    if (!logFinding.empty()) return logFinding;
  }

  // Read-only: the check never checkpoints or removes a "-wal" it reads.
  ZrSqliteProcess::configure();
  sqlite3* db = nullptr;
  const std::string file = zr::toSystemPath(path);
  int rc = readAsItLies
               ? sqlite3_open_v2(immutableUri(file).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr)
               : sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::wstring finding;
  bool checked = false;
  // The code of a read of the records that SQLite refused.
  int failedCode = SQLITE_OK;
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyMillis);
    sqlite3_stmt* stmt = nullptr;
    // The whole check, not quick_check: an index entry that no longer
    // matches its row (a path that finds nothing) is seen only here.
    rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        const unsigned char* first = sqlite3_column_text(stmt, 0);
        std::string result = first == nullptr ? std::string() : reinterpret_cast<const char*>(first);
        std::replace(result.begin(), result.end(), '\n', ' ');  // one log line
        checked = true;
        if (result != "ok") finding = L"integrity check failed: " + zr::fromNarrow(result);
      }
    }
    sqlite3_finalize(stmt);
    // The pages are whole: each record is held to its checksum.
    if (checked && finding.empty()) {
      int sumsCode = SQLITE_OK;
      finding = checkRecordSums(db, sumsCode);
      if (sumsCode != SQLITE_OK && finding.empty()) {
        checked = false;
        failedCode = sumsCode;
      }
    }
  }
  if (!checked) {
    const int code = failedCode != SQLITE_OK ? failedCode : db == nullptr ? rc : sqlite3_extended_errcode(db);
    const std::wstring message = zr::fromNarrow(db == nullptr ? sqlite3_errstr(rc) : sqlite3_errmsg(db));
    if (isDamage(code)) {
      finding = L"integrity check failed: " + message + L" (" + std::to_wstring(code) + L")";
    } else {
      ZR_LOG(m_log, ZR_LOG_WARNING,
             L"database \"" << path << L"\" could not be checked: " << message << L" (" << code << L")");
    }
  }
  sqlite3_close_v2(db);
  return finding;
}

std::vector<std::wstring> ZrSqliteFileCheck::filesToMove() const {
  std::vector<std::wstring> files;
  const std::wstring main = databasePath();
  for (const wchar_t* companion : kCompanions) {
    if (exists(main + companion)) files.push_back(main + companion);
  }
  files.push_back(main);
  return files;
}

std::wstring ZrSqliteFileCheck::movedName(const std::wstring& file, const std::wstring& suffix) const {
  const std::wstring main = databasePath();
  if (file != main && file.starts_with(main)) return main + suffix + file.substr(main.size());
  return file + suffix;
}
