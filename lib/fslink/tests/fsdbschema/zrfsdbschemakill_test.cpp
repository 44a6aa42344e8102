// Kill trials of the sync engine database's open: a child runs initDb on an
// old Berkeley DB database and dies by SIGKILL at one point of one of the
// four migrations; a fresh initDb then ends with one whole, current
// database holding every file. ZR_FSDB_KILL_TRIALS asks for more trials,
// ZR_FSDB_KILL_RECORDS for a larger database.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "db/zrdatabase.h"
#include "fsdbschema/zrfsdbnormalizecasemigration.h"
#include "fsdbschema/zrfsdbschema.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "sqlite/zrsqlitedatabase.h"
#include "test_support/zrspawnself.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "zrfsdbtestsupport.h"
#include "zrfslinkobjecttypes.h"

extern char** environ;

namespace zrfsdbschemakill_test {
namespace {

using namespace zrfsdbtest;
using Point = ZrFsDbSchema::Point;

constexpr char kTrialVariable[] = "ZR_FSDB_KILL_TRIAL";
constexpr char kTrialCountVariable[] = "ZR_FSDB_KILL_TRIALS";
constexpr char kTrialRecordsVariable[] = "ZR_FSDB_KILL_RECORDS";
constexpr int kDefaultTrialRecords = 500;
constexpr int kMigrations = ZrFsDbSchema::kRevision;

int envNumber(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int asked = text != nullptr ? std::atoi(text) : 0;
  return asked > 0 ? asked : fallback;
}

int trialRecords() { return envNumber(kTrialRecordsVariable, kDefaultTrialRecords); }

bool exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// The old form of file i: a lower-case key, folders and files taking turns.
std::wstring oldKeyOf(int i) { return L"3/docs/f" + std::to_wstring(i) + L".txt"; }
int64_t oldAttributesOf(int i) { return i % 2 == 0 ? 0x2 : 0x1; }

// Where a trial's child dies.
enum class KillKind { kAfterRecords = 0, kAtPoint = 1, kNewStoreAtPoint = 2 };

struct KillSpec {
  KillKind kind;
  int argument;  // records of the first migration, or a Point
};

// The kill points one round of trials visits; record counts vary by trial,
// and a point is reached in the migration the trial picks.
const KillSpec kKillRounds[] = {
    {KillKind::kAfterRecords, 1},
    {KillKind::kAtPoint, int(Point::kCopied)},
    {KillKind::kAfterRecords, -1},  // the trial picks the count
    {KillKind::kAtPoint, int(Point::kSchemaSaved)},
    {KillKind::kAtPoint, int(Point::kMovedAside)},
    {KillKind::kAfterRecords, 0},  // the last record
    {KillKind::kAtPoint, int(Point::kMovedIn)},
    {KillKind::kAtPoint, int(Point::kSwapped)},
    {KillKind::kNewStoreAtPoint, int(Point::kNewStoreBuilt)},
};

// The first migration, dying after a number of records.
class KillingMigration : public ZrFsDbNormalizeCaseMigration {
 public:
  explicit KillingMigration(int killAfter) : m_killAfter(killAfter) {}
  void migrateRecord(const ZrRecord& record) override {
    ZrFsDbNormalizeCaseMigration::migrateRecord(record);
    if (++m_count == m_killAfter) ::kill(::getpid(), SIGKILL);
  }

 private:
  const int m_killAfter;
  int m_count = 0;
};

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
    if (!exists(store)) {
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
  const char* spec = std::getenv(kTrialVariable);
  if (spec == nullptr) GTEST_SKIP();
  std::istringstream in(spec);
  std::string dir;
  int kind = 0;
  int argument = 0;
  int occurrence = 0;
  in >> dir >> kind >> argument >> occurrence;
  zrRegisterFsLinkObjectTypes();
  ZrFsDbSchema::Options options;
  int reached = 0;
  if (KillKind(kind) != KillKind::kAfterRecords) {
    options.atPoint = [argument, occurrence, &reached](Point point) {
      if (point == Point(argument) && ++reached == occurrence) ::kill(::getpid(), SIGKILL);
    };
  }
  ZrFsDbSchema schema(options);
  if (KillKind(kind) == KillKind::kAfterRecords) schema.migrations()[0] = std::make_unique<KillingMigration>(argument);
  schema.initDb(ZrPath(zr::fromNarrow(dir + "/fslink.db")));
  std::_Exit(3);  // not reached: the child was to be killed
}

TEST_F(ZrFsDbSchemaKillTest, KilledAnywhereLeavesOneWholeDatabaseAndTheNextStartFinishes) {
  const int records = trialRecords();
  const int rounds = int(std::size(kKillRounds));
  const int trials = envNumber(kTrialCountVariable, rounds);
  const std::string source = templateStore();
  for (int trial = 0; trial < trials; ++trial) {
    KillSpec spec = kKillRounds[trial % rounds];
    if (spec.kind == KillKind::kAfterRecords && spec.argument <= 0) {
      spec.argument = spec.argument == 0 ? records : 1 + (trial * 7919) % records;
    }
    // Points are met once per migration; the trial picks which one.
    const int occurrence = spec.kind == KillKind::kAtPoint ? 1 + trial % kMigrations : 1;
    SCOPED_TRACE("trial " + std::to_string(trial) + " kind " + std::to_string(int(spec.kind)) + " at " +
                 std::to_string(spec.argument) + " in migration " + std::to_string(occurrence));
    ScopedBdbLeakPause pause;
    zrtest::TempDir dir;
    const std::string store = dir.path("fslink.db");
    const bool fresh = spec.kind == KillKind::kNewStoreAtPoint;
    if (!fresh) std::filesystem::copy(source, store, std::filesystem::copy_options::recursive);

    const pid_t child = zrtest::spawnSelfTest("ZrFsDbSchemaKillTest.DISABLED_TrialChild", kTrialVariable,
                                              dir.path() + " " + std::to_string(int(spec.kind)) + " " +
                                                  std::to_string(spec.argument) + " " + std::to_string(occurrence),
                                              {});
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    // One of the two names holds a database, whatever the point.
    if (!fresh) {
      EXPECT_TRUE(exists(store) || exists(store + "_swap"));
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
    EXPECT_FALSE(exists(store + "_swap"));
    for (int n = 1; n <= kMigrations; ++n) EXPECT_FALSE(exists(store + "_rev_" + std::to_string(n)));
    db.reset();
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace zrfsdbschemakill_test
