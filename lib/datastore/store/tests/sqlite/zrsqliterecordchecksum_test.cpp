#include "sqlite/zrsqliterecordchecksum.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/zrdamagedrecords.h"
#include "db/zrdatabasecontract.h"
#include "dsid/zrdsid.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"
#include "schema/zrdefaultrecordschemas.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrsqlitefilecheck.h"
#include "sqlite/zrxmlschemadata.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "zrdatastoreobjecttypes.h"

namespace zrsqliterecordchecksum_test {
namespace {

namespace fs = std::filesystem;

constexpr int kRecords = 8;
constexpr int kDamaged = 3;
// SQLite keeps a 64-bit integer as 8 big-endian bytes.
constexpr size_t kSumBytes = 8;
constexpr unsigned kBitsPerByte = 8;

// The base table as files made before record checksums have it.
constexpr char kTableWithoutSums[] =
    "CREATE TABLE IF NOT EXISTS ZrBase (id INTEGER PRIMARY KEY AUTOINCREMENT,p TEXT NOT NULL,data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_p ON ZrBase(p);";
// How older code writes a record.
constexpr char kOlderUpsert[] =
    "INSERT INTO ZrBase (p, data) VALUES (?1, ?2) ON CONFLICT(p) DO UPDATE SET data = excluded.data RETURNING id;";
constexpr char kOlderUpdate[] = "UPDATE ZrBase SET data = ?2 WHERE p = ?1;";

std::shared_ptr<const ZrRecordSchemaSet> volumeSchemas() {
  static const ZrXmlSchemaData data(ZrDefaultRecordSchemas::localVolumeDatabase());
  return data.schemaSet();
}

std::wstring pathOf(int i) { return L"/zr/1/r" + std::to_wstring(i); }
// Long and distinct, so that a test finds a record's bytes in the file.
std::wstring nameOf(int i) { return L"the-name-of-record-" + std::to_wstring(i) + L"-kept-in-the-file"; }

using zrtest::readFile;
using zrtest::writeFile;

// Where the only copy of needle lies in bytes; npos when there is none or
// more than one.
size_t onlyOffset(const std::string& bytes, const std::string& needle) {
  const size_t first = bytes.find(needle);
  if (first == std::string::npos || bytes.find(needle, first + 1) != std::string::npos) return std::string::npos;
  return first;
}

// The stored bytes of record i, whose name is also kept (shredded) outside
// them.
std::string recordBytesOf(int i) {
  const std::vector<uint8_t> bytes = zrdbcontract::packedBytes(zrdbcontract::objectRecord(pathOf(i), nameOf(i)));
  return std::string(bytes.begin(), bytes.end());
}

// Where the name of record i lies inside the only copy of its stored bytes;
// npos when there is none.
size_t nameInRecordOffset(const std::string& bytes, int i) {
  const std::string record = recordBytesOf(i);
  const size_t start = onlyOffset(bytes, record);
  const size_t name = record.find(zr::toNarrow(nameOf(i)));
  return start == std::string::npos || name == std::string::npos ? std::string::npos : start + name;
}

std::string sumBytesOf(int64_t sum) {
  std::string bytes(kSumBytes, '\0');
  auto value = static_cast<uint64_t>(sum);
  for (size_t i = kSumBytes; i-- > 0;) {
    bytes[i] = static_cast<char>(value & 0xff);
    value >>= kBitsPerByte;
  }
  return bytes;
}

int64_t sumOf(int i) {
  const std::vector<uint8_t> bytes = zrdbcontract::packedBytes(zrdbcontract::objectRecord(pathOf(i), nameOf(i)));
  return ZrSqliteRecordChecksum::of(zr::toNarrow(pathOf(i)), bytes.data(), bytes.size());
}

// A connection to the file of its own, as another program would have.
class RawFile {
 public:
  explicit RawFile(const std::string& path) { EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &m_db)); }
  ~RawFile() { sqlite3_close(m_db); }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  void exec(const char* sql) { EXPECT_EQ(SQLITE_OK, sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr)) << sql; }
  // Runs sql with the record's path and bytes as ?1 and ?2.
  void write(const char* sql, int i, const std::wstring& name) {
    const std::vector<uint8_t> bytes = zrdbcontract::packedBytes(zrdbcontract::objectRecord(pathOf(i), name));
    const std::string path = zr::toNarrow(pathOf(i));
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr)) << sql;
    sqlite3_bind_text(stmt, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
    EXPECT_EQ(SQLITE_DONE, rc) << sql;
    sqlite3_finalize(stmt);
  }
  // Runs sql with the record's path, the given bytes and their sum under
  // that path as ?1, ?2 and ?3.
  void writeBytes(const char* sql, int i, const std::vector<uint8_t>& bytes) {
    const std::string path = zr::toNarrow(pathOf(i));
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr)) << sql;
    sqlite3_bind_text(stmt, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    if (sqlite3_bind_parameter_count(stmt) >= 3) {
      sqlite3_bind_int64(stmt, 3, ZrSqliteRecordChecksum::of(path, bytes.data(), bytes.size()));
    }
    EXPECT_EQ(SQLITE_DONE, sqlite3_step(stmt)) << sql;
    EXPECT_EQ(1, sqlite3_changes(m_db)) << sql;
    sqlite3_finalize(stmt);
  }
  // The first column of the first row of sql, as an integer.
  int64_t number(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr)) << sql;
    const int64_t value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return value;
  }
  // The stored sum of the record, "NULL" when it has none.
  std::string sum(int i) {
    const std::string path = zr::toNarrow(pathOf(i));
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(m_db, "SELECT zr_sum FROM ZrBase WHERE p = ?1;", -1, &stmt, nullptr));
    sqlite3_bind_text(stmt, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    std::string value = "<no row>";
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      value = sqlite3_column_type(stmt, 0) == SQLITE_NULL ? "NULL" : std::to_string(sqlite3_column_int64(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return value;
  }

 private:
  sqlite3* m_db = nullptr;
};

class ZrSqliteRecordChecksumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterDatastoreObjectTypes();
    m_db = std::make_unique<ZrSqliteDatabase>(ZrPath(m_dir.wpath("db")), volumeSchemas());
  }

  void saveAll() {
    m_db->open();
    for (int i = 0; i < kRecords; ++i) {
      ASSERT_EQ(DBS_SUCCESS,
                m_db->saveRecord(ZrDsId(pathOf(i)), zrdbcontract::objectRecord(pathOf(i), nameOf(i)), nullptr));
    }
    m_db->close();  // the last connection's close moves the log into the file
    ASSERT_FALSE(fs::exists(m_db->filePath() + "-wal"));
  }

  // Flips mask in the byte at offset of the closed database's file.
  void flip(size_t offset, uint8_t mask) {
    std::string bytes = readFile(m_db->filePath());
    ASSERT_LT(offset, bytes.size());
    bytes[offset] = static_cast<char>(static_cast<uint8_t>(bytes[offset]) ^ mask);
    writeFile(m_db->filePath(), bytes);
  }

  // The status of reading record i; name receives its name when read.
  ZrDatabaseStatus read(int i, std::wstring& name) {
    ZrRecord record;
    const ZrDatabaseStatus status = m_db->getRecord(ZrDsId(pathOf(i)), record, nullptr);
    name = status == DBS_SUCCESS ? zrdbcontract::nameOf(record) : std::wstring();
    return status;
  }

  std::wstring inspect() {
    ZrSqliteFileCheck check(m_db->directory().getPath(), m_db->fileName());
    return check.inspect();
  }

  zrtest::TempDir m_dir;
  std::unique_ptr<ZrSqliteDatabase> m_db;
};

// The sum is the format of the files: zlib's CRC-32 and Adler-32 of the key's
// length (8 bytes, little-endian), the key and the bytes, whichever way it is
// computed. Every length up to well past the runs it sums in, at every
// alignment, with keys from empty to longer than a run.
TEST(ZrSqliteRecordChecksumFormat, IsZlibsTwoSumsOfLengthKeyAndBytesAtEveryLengthAndAlignment) {
  constexpr size_t kLongest = 9000;
  constexpr size_t kAlignments = 4;
  std::vector<uint8_t> bytes(kLongest + kAlignments);
  uint32_t seed = 7;
  for (uint8_t& byte : bytes) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(seed >> 16);
  }
  const auto reference = [](std::string_view key, const uint8_t* data, size_t size) {
    uint8_t length[8] = {};
    uint64_t keySize = key.size();
    for (uint8_t& byte : length) {
      byte = static_cast<uint8_t>(keySize & 0xff);
      keySize >>= 8;
    }
    uLong crc = crc32(0L, Z_NULL, 0);
    uLong adler = adler32(0L, Z_NULL, 0);
    for (const auto& [piece, pieceSize] : {std::pair<const Bytef*, size_t>{length, sizeof(length)},
                                           {reinterpret_cast<const Bytef*>(key.data()), key.size()},
                                           {data, size}}) {
      crc = crc32(crc, piece, static_cast<uInt>(pieceSize));
      adler = adler32(adler, piece, static_cast<uInt>(pieceSize));
    }
    return static_cast<int64_t>((static_cast<uint64_t>(crc) << 32) | static_cast<uint64_t>(adler));
  };
  const std::string longKey(5000, 'k');
  int mismatches = 0;
  int checked = 0;
  for (const std::string& key : {std::string(), std::string("/zr/12/7_100042"), longKey}) {
    for (size_t size = 0; size <= kLongest; size += size < 600 ? 1 : 37) {
      for (size_t offset = 0; offset < kAlignments; ++offset) {
        const uint8_t* data = bytes.data() + offset;
        ++checked;
        if (ZrSqliteRecordChecksum::of(key, data, size) != reference(key, data, size)) {
          if (++mismatches < 5)
            ADD_FAILURE() << "key " << key.size() << " bytes, size " << size << ", offset " << offset;
        }
      }
    }
  }
  EXPECT_EQ(0, mismatches) << "of " << checked;
  // A sum stored by the format reads as matching, one bit off does not.
  const int64_t stored = reference("k", bytes.data(), 700);
  EXPECT_EQ(ZrSqliteRecordChecksum::Verdict::kMatches,
            ZrSqliteRecordChecksum::check(SQLITE_INTEGER, stored, "k", bytes.data(), 700));
  EXPECT_EQ(ZrSqliteRecordChecksum::Verdict::kMismatch,
            ZrSqliteRecordChecksum::check(SQLITE_INTEGER, stored ^ 1, "k", bytes.data(), 700));
}

// One flipped bit in the file, where the stored bytes of a record or its sum
// lie. SQLite's own check finds nothing wrong with such a file: the pages
// are whole, only a value changed. The record answers as damaged, never with
// other contents; every other record reads as it was saved.
TEST_F(ZrSqliteRecordChecksumTest, AFlippedBitInARecordAnswersDamagedNeverOtherContents) {
  struct Damage {
    const char* label;
    // The bytes whose only copy in the file holds the flip.
    std::string needle;
    size_t at;
    uint8_t mask;
  };
  const std::string name = zr::toNarrow(nameOf(kDamaged));
  const std::string record = recordBytesOf(kDamaged);
  const size_t nameAt = record.find(name);
  ASSERT_NE(std::string::npos, nameAt);
  const Damage damages[] = {
      // Still a valid record, with another name: served as it was before.
      {"a letter of the record's name", record, nameAt + name.size() / 2, 0x01},
      {"the high bit of a letter of the name", record, nameAt, 0x80},
      {"the record's stored checksum", sumBytesOf(sumOf(kDamaged)), kSumBytes - 1, 0x10},
  };
  saveAll();
  const std::string pristine = readFile(m_db->filePath());
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.label);
    writeFile(m_db->filePath(), pristine);
    const size_t offset = onlyOffset(pristine, damage.needle);
    ASSERT_NE(std::string::npos, offset);
    flip(offset + damage.at, damage.mask);

    m_db->open();
    const int64_t before = ZrDamagedRecords::count();
    int taken = 0;
    int refused = 0;
    for (int i = 0; i < kRecords; ++i) {
      std::wstring read;
      const ZrDatabaseStatus status = this->read(i, read);
      if (status == DBS_SUCCESS) {
        ++taken;
        EXPECT_EQ(nameOf(i), read) << i;
      } else {
        ++refused;
        EXPECT_EQ(DBS_DAMAGED, status) << i;
        EXPECT_EQ(kDamaged, i);
      }
    }
    EXPECT_EQ(kRecords - 1, taken);
    EXPECT_EQ(1, refused);

    // A query reads every row and leaves the damaged one out.
    ZrQuery query(nullptr);
    query.setPath(ZrDsId(L"/zr/1"));
    zrdbcontract::CollectingListener listener;
    EXPECT_EQ(DBS_DAMAGED, m_db->executeQuery(&query, &listener));
    EXPECT_EQ(static_cast<size_t>(kRecords - 1), listener.paths.size());
    for (const std::wstring& path : listener.paths) EXPECT_NE(pathOf(kDamaged), path);
    EXPECT_EQ(before + 2, ZrDamagedRecords::count());
    m_db->close();

    // The check before an open finds it too, and names the record.
    const std::wstring finding = inspect();
    EXPECT_NE(std::wstring::npos, finding.find(L"record checksum mismatch: 1 of 8 records")) << finding;
    EXPECT_NE(std::wstring::npos, finding.find(pathOf(kDamaged))) << finding;
  }
  writeFile(m_db->filePath(), pristine);
  EXPECT_EQ(L"", inspect());
}

// A file made before record checksums opens, reads and is queried as
// before; the open gives it the column, and a record gets its sum when it is
// written again. A second open changes nothing more.
TEST_F(ZrSqliteRecordChecksumTest, AFileWithoutChecksumsOpensReadsAndGetsThemAsRecordsAreWritten) {
  fs::create_directories(m_dir.path("db"));
  {
    RawFile older(m_db->filePath());
    older.exec("PRAGMA journal_mode = WAL;");
    older.exec(kTableWithoutSums);
    for (int i = 0; i < kRecords; ++i) older.write(kOlderUpsert, i, nameOf(i));
  }
  EXPECT_EQ(L"", inspect());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    m_db->open();
    for (int i = 0; i < kRecords; ++i) {
      std::wstring name;
      EXPECT_EQ(DBS_SUCCESS, read(i, name)) << i;
      EXPECT_EQ(nameOf(i), name);
    }
    ZrQuery query(nullptr);
    query.setPath(ZrDsId(L"/zr/1"));
    zrdbcontract::CollectingListener listener;
    EXPECT_EQ(DBS_SUCCESS, m_db->executeQuery(&query, &listener));
    EXPECT_EQ(static_cast<size_t>(kRecords), listener.paths.size());
    if (round == 0) {
      ASSERT_EQ(DBS_SUCCESS, m_db->saveRecord(ZrDsId(pathOf(kDamaged)),
                                              zrdbcontract::objectRecord(pathOf(kDamaged), nameOf(kDamaged)), nullptr));
    }
    RawFile raw(m_db->filePath());
    EXPECT_EQ(std::to_string(sumOf(kDamaged)), raw.sum(kDamaged));
    EXPECT_EQ("NULL", raw.sum(0));
    m_db->close();
  }

  // The record written again is now held to its sum.
  const size_t offset = nameInRecordOffset(readFile(m_db->filePath()), kDamaged);
  ASSERT_NE(std::string::npos, offset);
  flip(offset, 0x01);
  m_db->open();
  std::wstring name;
  EXPECT_EQ(DBS_DAMAGED, read(kDamaged, name));
  m_db->close();
}

// Older code still reads and writes a file of this code: it knows nothing
// of the sums, and a record it writes again loses its sum instead of
// keeping one that no longer matches.
TEST_F(ZrSqliteRecordChecksumTest, OlderCodeWritingAFileLeavesNoStaleSumBehind) {
  saveAll();
  {
    RawFile older(m_db->filePath());
    older.write(kOlderUpsert, 0, L"renamed by older code");
    older.write(kOlderUpdate, 1, L"updated by older code");
    older.write(kOlderUpsert, kRecords, nameOf(kRecords));  // a new record
    // The same bytes again: the sum still matches and stays.
    older.write(kOlderUpdate, 2, nameOf(2));
    EXPECT_EQ("NULL", older.sum(0));
    EXPECT_EQ("NULL", older.sum(1));
    EXPECT_EQ("NULL", older.sum(kRecords));
    EXPECT_EQ(std::to_string(sumOf(2)), older.sum(2));
  }
  EXPECT_EQ(L"", inspect());
  m_db->open();
  std::wstring name;
  EXPECT_EQ(DBS_SUCCESS, read(0, name));
  EXPECT_EQ(L"renamed by older code", name);
  EXPECT_EQ(DBS_SUCCESS, read(1, name));
  EXPECT_EQ(L"updated by older code", name);
  EXPECT_EQ(DBS_SUCCESS, read(kRecords, name));
  EXPECT_EQ(nameOf(kRecords), name);
  for (int i = 2; i < kRecords; ++i) {
    EXPECT_EQ(DBS_SUCCESS, read(i, name));
    EXPECT_EQ(nameOf(i), name);
  }
  m_db->close();
}

// A record's path lies in the file several times: in its bytes, in its row
// and in the index the reads look it up by. A flipped bit in any copy is
// found before the open; one in the index would otherwise leave the record
// unfound without a word.
TEST_F(ZrSqliteRecordChecksumTest, AFlipInAnyCopyOfARecordsPathIsFoundBeforeTheOpen) {
  saveAll();
  const std::string pristine = readFile(m_db->filePath());
  // The last letter: "r3" becomes "r2", the path of another record.
  const std::string path = zr::toNarrow(pathOf(kDamaged));
  std::vector<size_t> copies;
  for (size_t at = pristine.find(path); at != std::string::npos; at = pristine.find(path, at + 1)) {
    copies.push_back(at);
  }
  ASSERT_GE(copies.size(), 3u);
  int unfound = 0;
  for (const size_t at : copies) {
    SCOPED_TRACE(at);
    writeFile(m_db->filePath(), pristine);
    flip(at + path.size() - 1, 0x01);
    EXPECT_NE(L"", inspect());
    m_db->open();
    std::wstring name;
    const ZrDatabaseStatus status = read(kDamaged, name);
    if (status == DBS_NOT_FOUND) ++unfound;
    // Never another record's contents under this path.
    if (status == DBS_SUCCESS) {
      EXPECT_EQ(nameOf(kDamaged), name);
    }
    m_db->close();
  }
  // The index copy: the look-up finds nothing, which only the check sees.
  EXPECT_EQ(1, unfound);
}

// Rows lost with a page of the b-tree leave the sums nothing to compare:
// the check before the open finds them as pages that no tree uses.
TEST_F(ZrSqliteRecordChecksumTest, RowsDroppedWithTheirPageAreFoundBeforeTheOpen) {
  constexpr int kManyRecords = 200;      // enough for an interior page
  constexpr size_t kNameLength = 300;    // about a dozen records a page
  constexpr int kInteriorTablePage = 5;  // SQLite's page type
  constexpr size_t kCellCountAt = 3;     // big-endian, 2 bytes
  m_db->open();
  for (int i = 0; i < kManyRecords; ++i) {
    const ZrRecord record = zrdbcontract::objectRecord(pathOf(i), std::wstring(kNameLength, L'a' + i % 26));
    ASSERT_EQ(DBS_SUCCESS, m_db->saveRecord(ZrDsId(pathOf(i)), record, nullptr));
  }
  m_db->close();
  int64_t root = 0;
  int64_t pageSize = 0;
  {
    RawFile raw(m_db->filePath());
    root = raw.number("SELECT rootpage FROM sqlite_master WHERE name = 'ZrBase';");
    pageSize = raw.number("PRAGMA page_size;");
  }
  const auto page = static_cast<size_t>((root - 1) * pageSize);
  std::string bytes = readFile(m_db->filePath());
  ASSERT_EQ(kInteriorTablePage, bytes.at(page));
  EXPECT_EQ(L"", inspect());
  // One child fewer: the rows under it are gone from the table.
  const auto cells = static_cast<uint16_t>((static_cast<uint8_t>(bytes[page + kCellCountAt]) << kBitsPerByte) |
                                           static_cast<uint8_t>(bytes[page + kCellCountAt + 1]));
  ASSERT_GT(cells, 1);
  const auto fewer = static_cast<uint16_t>(cells - 1);
  bytes[page + kCellCountAt] = static_cast<char>(fewer >> kBitsPerByte);
  bytes[page + kCellCountAt + 1] = static_cast<char>(fewer & 0xff);
  writeFile(m_db->filePath(), bytes);
  EXPECT_EQ(0u, inspect().find(L"integrity check failed: ")) << inspect();
}

// A query of a type validates whole every row it reads that carries no sum
// (written by older code, or rewritten by another program since), and on a
// server (validateRecords) every row, whatever its sum says: bytes that only
// full validation finds wrong are refused there even under a sum that
// matches them. A client's rows whose sums match are the bytes its saves of
// records packed.
TEST_F(ZrSqliteRecordChecksumTest, QueriesValidateRowsWithoutSumsAndEveryRowOnAServer) {
  constexpr int kUnsummed = 5;
  constexpr char kWriteWithSum[] = "UPDATE ZrBase SET data = ?2, zr_sum = ?3 WHERE p = ?1;";
  const auto brokenBytesOf = [](int i) {
    return zrdbcontract::withBrokenToc(zrdbcontract::packedBytes(zrdbcontract::contactRecord(pathOf(i), nameOf(i))));
  };
  ASSERT_TRUE(zrdbcontract::parses(brokenBytesOf(kDamaged), false)) << "damage that only full validation sees";
  ASSERT_FALSE(zrdbcontract::parses(brokenBytesOf(kDamaged), true));
  struct Case {
    const char* label;
    bool server;
    // The damaged rows, each with a sum of its bytes or without a sum.
    std::vector<int> summed;
    std::vector<int> unsummed;
  };
  const Case cases[] = {
      {"a client", false, {}, {kUnsummed}},
      {"a server", true, {kDamaged}, {kUnsummed}},
  };
  m_db->open();
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_EQ(DBS_SUCCESS,
              m_db->saveRecord(ZrDsId(pathOf(i)), zrdbcontract::contactRecord(pathOf(i), nameOf(i)), nullptr));
  }
  m_db->close();
  const std::string pristine = readFile(m_db->filePath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(m_db->filePath(), pristine);
    {
      RawFile other(m_db->filePath());
      for (const int i : c.summed) other.writeBytes(kWriteWithSum, i, brokenBytesOf(i));
      for (const int i : c.unsummed) {
        other.writeBytes(kOlderUpdate, i, brokenBytesOf(i));
        EXPECT_EQ("NULL", other.sum(i));
      }
      for (const int i : c.summed) EXPECT_NE("NULL", other.sum(i));
    }
    m_db->validateRecords = c.server;
    m_db->open();
    const int64_t before = ZrDamagedRecords::count();
    ZrQuery query(nullptr);
    query.setPath(ZrDsId(L"/zr/1"));
    query.addTest(zrdbcontract::typeNamed(L"ZrContact"), nullptr);
    zrdbcontract::CollectingListener listener;
    EXPECT_EQ(DBS_DAMAGED, m_db->executeQuery(&query, &listener));
    std::vector<std::wstring> expected;
    for (int i = 0; i < kRecords; ++i) {
      const auto damaged = [i](const std::vector<int>& rows) { return std::count(rows.begin(), rows.end(), i) != 0; };
      if (!damaged(c.summed) && !damaged(c.unsummed)) expected.push_back(pathOf(i));
    }
    EXPECT_EQ(expected, listener.sorted());
    EXPECT_EQ(before + static_cast<int64_t>(c.summed.size() + c.unsummed.size()), ZrDamagedRecords::count());
    m_db->close();
  }
}

}  // namespace
}  // namespace zrsqliterecordchecksum_test
