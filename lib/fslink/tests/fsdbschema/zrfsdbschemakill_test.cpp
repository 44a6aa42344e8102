// Kill trials of the sync engine database's open: a child runs initDb on an
// old Berkeley DB database and dies by SIGKILL at one point of one of the
// four migrations; a fresh initDb then ends with one whole, current
// database holding every file. ZR_FSDB_KILL_TRIALS asks for more trials,
// ZR_FSDB_KILL_RECORDS for a larger database.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/zrdatabase.h"
#include "fsdbschema/zrfsdbnormalizecasemigration.h"
#include "fsdbschema/zrfsdbschema.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "sqlite/zrsqlitedatabase.h"
#include "test_support/zrschemakilltrials.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "zrfsdbtestsupport.h"
#include "zrfslinkobjecttypes.h"

namespace zrfsdbschemakill_test {
namespace {

using namespace zrfsdbtest;

constexpr char kTrialVariable[] = "ZR_FSDB_KILL_TRIAL";
constexpr char kTrialCountVariable[] = "ZR_FSDB_KILL_TRIALS";
constexpr char kTrialRecordsVariable[] = "ZR_FSDB_KILL_RECORDS";
constexpr int kDefaultTrialRecords = 500;
constexpr int kMigrations = ZrFsDbSchema::kRevision;

int trialRecords() { return zrtest::envNumber(kTrialRecordsVariable, kDefaultTrialRecords); }

// The old form of file i: a lower-case key, folders and files taking turns.
std::wstring oldKeyOf(int i) { return L"3/docs/f" + std::to_wstring(i) + L".txt"; }
int64_t oldAttributesOf(int i) { return i % 2 == 0 ? 0x2 : 0x1; }

class ZrFsDbSchemaKillTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zrRegisterFsLinkObjectTypes();
    s_template = new zrtest::TempDir();
  }
  static void TearDownTestSuite() {
    delete s_template;
    s_template = nullptr;
  }

  // The old database every trial starts from, with its index files built.
  static std::string templateStore() {
    const std::string store = s_template->path("fslink.db");
    if (!zrtest::pathExists(store)) {
      ScopedBdbLeakPause pause;
      std::unique_ptr<ZrDatabase> db = ZrFsDbSchema().openBdbFsDb(ZrPath(zr::fromNarrow(store)));
      std::vector<std::pair<std::wstring, ZrRecord>> records;
      for (int i = 0; i < trialRecords(); ++i) {
        records.emplace_back(
            oldKeyOf(i), fileRecord({oldKeyOf(i), L"/zr/1/d" + std::to_wstring(i), 1000 + i, oldAttributesOf(i), 0}));
      }
      saveAll(*db, records);
      db->close();
    }
    return store;
  }

  static zrtest::TempDir* s_template;
};

zrtest::TempDir* ZrFsDbSchemaKillTest::s_template = nullptr;

// Runs in the child of KilledAnywhereLeavesOneWholeDatabase.
TEST_F(ZrFsDbSchemaKillTest, DISABLED_TrialChild) {
  std::string dir;
  zrtest::KillTrial trial;
  if (!zrtest::KillTrial::read(kTrialVariable, dir, trial)) GTEST_SKIP();
  zrRegisterFsLinkObjectTypes();
  ZrFsDbSchema::Options options;
  options.atPoint = trial.killAtPoint();
  ZrFsDbSchema schema(options);
  if (trial.kind == zrtest::KillTrial::Kind::kAfterRecords) {
    schema.migrations()[0] = std::make_unique<zrtest::KillingMigration<ZrFsDbNormalizeCaseMigration>>(trial.argument);
  }
  schema.initDb(ZrPath(zr::fromNarrow(dir + "/fslink.db")));
  std::_Exit(3);  // not reached: the child was to be killed
}

TEST_F(ZrFsDbSchemaKillTest, KilledAnywhereLeavesOneWholeDatabaseAndTheNextStartFinishes) {
  const int records = trialRecords();
  const int trials = zrtest::envNumber(kTrialCountVariable, zrtest::kKillTrialRounds);
  const std::string source = templateStore();
  for (int n = 0; n < trials; ++n) {
    const zrtest::KillTrial trial = zrtest::KillTrial::plan(n, records, kMigrations);
    SCOPED_TRACE("trial " + std::to_string(n) + " " + trial.describe());
    ScopedBdbLeakPause pause;
    zrtest::TempDir dir;
    const std::string store = dir.path("fslink.db");
    const bool fresh = trial.fresh();
    if (!fresh) std::filesystem::copy(source, store, std::filesystem::copy_options::recursive);

    ASSERT_TRUE(trial.runChild("ZrFsDbSchemaKillTest.DISABLED_TrialChild", kTrialVariable, dir.path()));
    // One of the two names holds a database, whatever the point.
    if (!fresh) {
      EXPECT_TRUE(zrtest::pathExists(store) || zrtest::pathExists(store + "_swap"));
    }

    ZrFsDbSchema schema;
    std::unique_ptr<ZrDatabase> db = schema.initDb(ZrPath(dir.wpath("fslink.db")));
    ASSERT_NE(nullptr, dynamic_cast<ZrSqliteDatabase*>(db.get()));
    EXPECT_EQ(ZrFsDbSchema::kRevision, schema.getSchemaInfo(*db)->getRevision());
    const int expected = fresh ? 0 : records;
    int deliveries = 0;
    const auto got = collect(*db, &deliveries);
    // Every file once, and the schema record.
    EXPECT_EQ(expected + 1, deliveries);
    int broken = 0;
    for (int i = 0; i < expected; ++i) {
      const auto found = got.find(L"3/DOCS/F" + std::to_wstring(i) + L".TXT");
      uint32_t native = 0;
      const bool whole = found != got.end() &&
                         ZrRecordAccess::getInt32(found->second, "nw_at", native) == ZrRecordAccess::kFound &&
                         native == (oldAttributesOf(i) == 0x2 ? 0x10u : 0x80u);
      broken += whole ? 0 : 1;
    }
    EXPECT_EQ(0, broken);
    EXPECT_FALSE(zrtest::pathExists(store + "_swap"));
    for (int revision = 1; revision <= kMigrations; ++revision) {
      EXPECT_FALSE(zrtest::pathExists(store + "_rev_" + std::to_string(revision)));
    }
    db.reset();
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace zrfsdbschemakill_test
