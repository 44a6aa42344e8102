#include "sqlite/zrsqlitewalcheck.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "db/zrdatabasecontract.h"
#include "dsid/zrdsid.h"
#include "record/zrrecord.h"
#include "schema/zrdefaultrecordschemas.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrsqlitefilecheck.h"
#include "sqlite/zrxmlschemadata.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "zrdatastoreobjecttypes.h"

namespace zrsqlitewalcheck_test {
namespace {

namespace fs = std::filesystem;

constexpr int kRecords = 8;
// The log's layout with the store's 4096-byte pages.
constexpr size_t kLogHeaderBytes = 32;
constexpr size_t kFrameHeaderBytes = 24;
constexpr size_t kPageBytes = 4096;
constexpr size_t kFrameBytes = kFrameHeaderBytes + kPageBytes;
constexpr size_t kCheckpointSequenceAt = 12;
constexpr size_t kFrameSaltAt = 8;

std::shared_ptr<const ZrRecordSchemaSet> volumeSchemas() {
  static const ZrXmlSchemaData data(ZrDefaultRecordSchemas::localVolumeDatabase());
  return data.schemaSet();
}

std::wstring pathOf(int i) { return L"/zr/1/r" + std::to_wstring(i); }

using zrtest::readFile;
using zrtest::writeFile;

size_t frameAt(size_t index) { return kLogHeaderBytes + index * kFrameBytes; }

class ZrSqliteWalCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterDatastoreObjectTypes();
    // Copied while the database is open: the records, each saved in a
    // transaction of its own, live in the "-wal" only.
    ZrSqliteDatabase db(ZrPath(m_dir.wpath("db")), volumeSchemas());
    db.open();
    for (int i = 0; i < kRecords; ++i) {
      ASSERT_EQ(DBS_SUCCESS, db.saveRecord(ZrDsId(pathOf(i)), zrdbcontract::objectRecord(pathOf(i), L"x"), nullptr));
    }
    m_file = readFile(db.filePath());
    m_log = readFile(db.filePath() + "-wal");
    db.close();
    fs::create_directories(m_dir.path("image"));
    ASSERT_GT(m_log.size(), frameAt(kRecords));
  }

  std::string imageFile() const { return m_dir.path("image") + "/" + zr::toNarrow(ZrSqliteDatabase::kDefaultFileName); }

  // The check of the image whose log is log.
  std::wstring inspect(const std::string& log) {
    writeFile(imageFile(), m_file);
    writeFile(imageFile() + "-wal", log);
    fs::remove(imageFile() + "-shm");
    ZrSqliteFileCheck check(m_dir.wpath("image"), ZrSqliteDatabase::kDefaultFileName);
    return check.inspect();
  }

  // The records an open of the image finds.
  int found() {
    ZrSqliteDatabase db(ZrPath(m_dir.wpath("image")), volumeSchemas());
    db.open();
    int count = 0;
    for (int i = 0; i < kRecords; ++i) {
      ZrRecord record;
      if (db.getRecord(ZrDsId(pathOf(i)), record, nullptr) == DBS_SUCCESS) ++count;
    }
    db.close();
    return count;
  }

  zrtest::TempDir m_dir;
  std::string m_file;
  std::string m_log;
};

// SQLite's recovery keeps the log up to its first frame that does not
// check and drops the rest without a word, committed records included; the
// check finds such a log before the open. A log cut short, as a crash
// leaves it, loses only what was never committed and is no damage.
TEST_F(ZrSqliteWalCheckTest, ACommittedTransactionBehindADamagedFrameIsFoundACutTailIsNot) {
  struct Damage {
    const char* label;
    size_t at;
    uint8_t mask;
    const wchar_t* finding;
  };
  const Damage damages[] = {
      {"a byte of the second frame's page", frameAt(1) + kFrameHeaderBytes + kPageBytes / 2, 0x04,
       L"write-ahead log damaged: frame 1 does not check"},
      {"a salt of the second frame", frameAt(1) + kFrameSaltAt, 0x01,
       L"write-ahead log damaged: frame 1 does not check"},
      {"the log header's checkpoint sequence", kCheckpointSequenceAt, 0x01,
       L"write-ahead log damaged: its header does not check"},
  };
  EXPECT_EQ(L"", inspect(m_log));
  EXPECT_EQ(kRecords, found());
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.label);
    std::string log = m_log;
    log[damage.at] = static_cast<char>(static_cast<uint8_t>(log[damage.at]) ^ damage.mask);
    const std::wstring finding = inspect(log);
    EXPECT_EQ(0u, finding.find(damage.finding)) << finding;
    // What an open without the check makes of it: records gone, no error.
    EXPECT_LT(found(), kRecords);
  }

  SCOPED_TRACE("cut in the middle of the last frame");
  const size_t frames = (m_log.size() - kLogHeaderBytes) / kFrameBytes;
  EXPECT_EQ(L"", inspect(m_log.substr(0, frameAt(frames - 1) + kFrameBytes / 2)));
  EXPECT_EQ(kRecords - 1, found());
}

}  // namespace
}  // namespace zrsqlitewalcheck_test
