// Secondary indexes of the Berkeley DB database: every query an index
// serves returns what the table scan returns; index files are filled from
// the primary database when they or their markers are missing; running out
// of locks while filling grows the lock table; compressed values.

#include "bdb/zrbdbindex.h"

#include <db_cxx.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bdb/zrbdbdatabase.h"
#include "bdb/zrbdbexception.h"
#include "bdb/zrbdbmetrics.h"
#include "bdb/zrbdbvaluecodec.h"
#include "bdb/zrdbt.h"
#include "bdb/zrsyncindexpredicates.h"
#include "buf/zrdatablock.h"
#include "db/zrdatabasecontract.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrrefvectormembership.h"
#include "event/zrplatformevent.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformevents.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "query/zrcompop.h"
#include "query/zrmembershipspec.h"
#include "query/zrquery.h"
#include "record/zrrecordfield.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "zrbdbtestsupport.h"

namespace zrbdbindex_test {
namespace {

using zrdbcontract::CollectingListener;

// A type path starts with the type itself and ends with its base.
constexpr wchar_t kFileType[] = L"ZrFileGroup.ZrDatastoreObject";
constexpr wchar_t kSubFileType[] = L"ZrFileRef.ZrFileGroup.ZrDatastoreObject";
constexpr wchar_t kObjectType[] = L"ZrDatastoreObject";

// One entry of a record in a named vector of an owner; its rank is its position in the list given
// to makeRecord.
struct Member {
  std::wstring vector;
  std::wstring owner;
  bool removed = false;
};

ZrRecord makeRecord(const std::wstring& typePath, const std::wstring& path, const std::wstring& name,
                    const std::vector<Member>& members, int64_t changeId) {
  ZrDatastoreObject object;
  object.setDsId(ZrDsId(path));
  object.setName(name);
  object.setChangeId(changeId);
  ZrRecord record;
  object.save(record);
  // Set after save, so that the record ends up with the requested type whatever save stored.
  record.setObjectType(ZrObjectType(typePath), false);
  uint32_t rank = 0;
  for (const Member& m : members) {
    ZrRefVectorMembership membership(ZrDsId(m.owner), m.vector, rank++);
    membership.setRemoved(m.removed);
    ZrDatastoreObject::addMembershipToRecord(record, membership);
  }
  return record;
}

// Builds the nested form global_map, "k", entry. A flag that was not asked for is left out of the
// entry and not stored as false.
void setDownloadFlags(ZrRecord& record, bool requested, bool resumable) {
  ZrRecord entry;
  if (requested) ZrRecordAccess::setBool(entry, "download_requested", true, 0);
  if (resumable) ZrRecordAccess::setBool(entry, "res_dl_requested", true, 0);
  ZrRecord map;
  map.getField("k").setRecord(entry, 0);
  record.getField("global_map").setRecord(map, 0);
}

// One stored record and what the hinted indexes should make of it.
struct Stored {
  std::wstring path;
  ZrRecord record;
  // Both flags mirror what was written for the files of /zr/1. The files of /zr/2 have
  // download_requested in their records but keep false here.
  bool marked = false;
  bool resumable = false;
};

// File records with every indexed property varied, objects and records of
// another user that share the same parents.
std::vector<Stored> dataset() {
  std::vector<Stored> out;
  // The properties follow different divisors of the file number, so that they overlap in many
  // combinations.
  for (int i = 0; i < 24; ++i) {
    const std::wstring path = L"/zr/1/f" + std::to_wstring(i);
    std::vector<Member> members;
    // Files 5, 11, 17 and 23 have a removed entry in d1 and are in the graveyard instead.
    members.push_back({L"filefolder", L"/zr/1/d" + std::to_wstring(i % 2), i % 6 == 5});
    if (i % 6 == 5) members.push_back({L"graveyard", L"/zr/1/g"});
    // Files divisible by 6, such as f0 and f6, get two entries in "tags" under different owners. A
    // query over that vector must still deliver them once.
    if (i % 3 == 0) members.push_back({L"tags", L"/zr/1/t"});
    if (i % 2 == 0) members.push_back({L"tags", L"/zr/1/u"});
    Stored s{path,
             makeRecord(i % 4 == 3 ? kSubFileType : kFileType, path, L"name" + std::to_wstring(i % 3), members, i + 1)};
    // Only even files have a client change id, equal to their number; the change id itself is the
    // number plus 1.
    if (i % 2 == 0) ZrDatastoreObject::writeClch(s.record, i);
    if (i % 3 == 0) ZrRecordAccess::setBool(s.record, "mon_tmp", true, 0);
    // Files 1, 4, 7 and so on store false, and files 2, 5, 8 store nothing, so false and absent
    // can be told apart.
    if (i % 3 == 1) ZrRecordAccess::setBool(s.record, "mon_tmp", false, 0);
    if (i % 2 == 0) ZrRecordAccess::setBool(s.record, "over_quota", true, 0);
    // By the remainder of i by 4: 0 is marked, 1 is resumable, 2 is both and 3 is neither, which
    // leaves f3 without any global_map.
    s.marked = i % 4 == 0 || i % 4 == 2;
    s.resumable = i % 4 == 1 || i % 4 == 2;
    if (s.marked || s.resumable) setDownloadFlags(s.record, s.marked, s.resumable);
    out.push_back(std::move(s));
  }
  for (int j = 0; j < 4; ++j) {
    const std::wstring path = L"/zr/1/o" + std::to_wstring(j);
    Stored s{path, makeRecord(kObjectType, path, L"obj", {{L"tags", L"/zr/1/t"}}, 100 + j)};
    ZrRecordAccess::setBool(s.record, "mon_tmp", true, 0);  // not a file: never in the field index
    out.push_back(std::move(s));
  }
  for (int k = 0; k < 4; ++k) {
    const std::wstring path = L"/zr/2/f" + std::to_wstring(k);
    // These name a folder of /zr/1 as their parent, so an index lookup by parent meets them and
    // the query's path has to keep them out.
    Stored s{path, makeRecord(kFileType, path, L"name1", {{L"filefolder", L"/zr/1/d0"}}, 200 + k)};
    ZrRecordAccess::setBool(s.record, "mon_tmp", true, 0);
    setDownloadFlags(s.record, true, false);
    out.push_back(std::move(s));
  }
  return out;
}

// The client volume's index order (with the change-id index last).
const std::vector<std::pair<int32_t, std::wstring>>& clientIndexes() {
  // A pair is the kind given to addIndex and the file name. The log line naming the index that
  // served a query is compared with these names.
  static const std::vector<std::pair<int32_t, std::wstring>> s_indexes{
      {7, L"index_ref_vector_membership.db"},
      {6, L"index_fs_dn_parent.db"},
      {5, L"index_fs_parent.db"},
      {11, L"index_temp_mon.db"},
      {12, L"index_over_quota.db"},
      {10, L"index_client_chid.db"},
      {3, L"index_sync.db"},
      {4, L"index_download.db"},
      {15, L"index_transfer_status.db"},
      {2, L"index_otype.db"},
      {1, L"index_chid.db"},
  };
  return s_indexes;
}

// Returns the database closed, with its indexes declared, so that a test can still change settings
// or add an index before open. Without indexes it serves as the reference that answers by table
// scan. Using the same path again reopens the stored data.
std::unique_ptr<ZrBdbDatabase> newDatabase(const std::string& envPath, bool indexed, bool compress = false) {
  auto db = std::make_unique<ZrBdbDatabase>(ZrPath(zr::fromNarrow(envPath)), ZrBdbDatabase::kDefaultName, compress);
  zrtest::applyBdbDefaults(*db);
  if (indexed) {
    for (const auto& [kind, name] : clientIndexes()) db->addIndex(kind, name);
  }
  return db;
}

ZrObjectType type(const wchar_t* typePath) { return ZrObjectType(typePath); }

std::unique_ptr<ZrChildSpec> child(const std::wstring& owner, const std::wstring& vector, bool includeRemoved = false,
                                   bool singleEntry = false) {
  auto spec = std::make_unique<ZrChildSpec>(ZrDsId(owner), vector, includeRemoved);
  spec->setSingleEntry(singleEntry);
  return spec;
}

// The default type is the base of all records here, so files and plain objects both pass the type
// check and the membership decides.
void addMemberTest(ZrQuery& q, std::unique_ptr<ZrMembershipSpec> spec, std::unique_ptr<ZrTestOp> op = nullptr,
                   const wchar_t* typePath = kObjectType) {
  q.addTestSpec(type(typePath), std::move(op), std::move(spec), "", true, ZrQuery::kNoLimit, 0);
}

// The sync manager's tests as the dataset fixes them: metadata sync for
// every third file, file sync for every second, pending transfers for every
// fifth (the record's name tells which file it is).
bool fileNumber(const ZrRecord& record, int& n) {
  ZrPath path;
  // The result is false, with n unchanged, for a record whose path cannot be read or is not that
  // of a file of /zr/1. Callers therefore test the result before they use n.
  if (ZrRecordAccess::getPath(record, "p", path) != ZrRecordAccess::kFound) return false;
  const std::wstring text = path.getPath();
  if (!text.starts_with(L"/zr/1/f")) return false;
  // The prefix checked above is 7 characters long, so "/zr/1/f12" leaves "12".
  n = std::stoi(text.substr(7));
  return true;
}
// The installed predicates and the expected results below share these three rules, so a change
// here moves both sides together.
bool needsMetadataSync(int n) { return n % 3 == 0; }
bool needsFileSync(int n) { return n % 2 == 0; }
bool transferPending(int n) { return n % 5 == 0; }

// Answers from the record's path alone. Objects, and files of the other user, need no sync and
// have no pending transfer.
class DatasetPredicates : public ZrSyncIndexPredicates {
 public:
  bool isMetaSyncRequired(const ZrRecord& record) override {
    int n = 0;
    return fileNumber(record, n) && needsMetadataSync(n);
  }
  bool isFileSyncRequired(const ZrRecord& record) override {
    int n = 0;
    return fileNumber(record, n) && needsFileSync(n);
  }
  bool isTransferPending(const ZrRecord& record) override {
    int n = 0;
    return fileNumber(record, n) && transferPending(n);
  }
};

struct QueryCase {
  const char* what;
  // The index expected to serve the query on the indexed database, or
  // "primary" for the table scan.
  const char* served;
  // Called again for each query object, so it must not depend on an earlier call.
  std::function<void(ZrQuery&)> build;
  // For hinted queries, whose meaning is the index's own: the records
  // expected, else the table scan of the same query decides.
  std::function<bool(const Stored&)> expected;
};

class ZrBdbIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterDatastoreObjectTypes();
    // Installed before a test opens a database, so the sync and transfer cases follow the rules of
    // the dataset.
    ZrSyncIndexPredicates::install(std::make_shared<DatasetPredicates>());
  }
  void TearDown() override {
    // Both hooks are static and outlive the test, and a fault hook may refer to the test's local
    // variables.
    ZrBdbIndex::setAssociateFaultForTesting(nullptr);
    ZrSyncIndexPredicates::install(nullptr);
  }

  // Saves each record without a transaction of the caller. A failed assertion leaves only this
  // function, and the test goes on with what was stored.
  static void fill(ZrDatabase& db, const std::vector<Stored>& records) {
    for (const Stored& s : records) ASSERT_EQ(DBS_SUCCESS, db.saveRecord(ZrDsId(s.path), s.record, nullptr));
  }

  // The sorted paths the query delivers and the index that served it.
  static std::vector<std::wstring> run(ZrDatabase& db, ZrQuery& query, std::wstring* served = nullptr) {
    // The query does not say which index served it, so the answer is taken from the debug log, and
    // the capture has to start before the query runs.
    zrtest::LogCapture capture(zrGetLogger(L"datastore.bdb.database"), ZR_LOG_DEBUG1);
    CollectingListener listener;
    EXPECT_EQ(DBS_SUCCESS, db.executeQuery(&query, &listener));
    if (served) {
      served->clear();
      for (const std::wstring& line : capture.lines()) {
        const size_t at = line.find(L"using index ");
        // The searched text is 12 characters long, so "using index index_otype.db]" gives
        // "index_otype.db": what stands between it and the closing bracket.
        if (at != std::wstring::npos) *served = line.substr(at + 12, line.find(L']', at) - at - 12);
        if (line.find(L"Unindexed query.  Performing table scan") != std::wstring::npos) *served = L"primary";
      }
    }
    // Every record is delivered once.
    std::vector<std::wstring> paths = listener.sorted();
    // In a sorted list equal paths are neighbours, so looking at adjacent pairs finds any
    // duplicate.
    EXPECT_EQ(paths.end(), std::adjacent_find(paths.begin(), paths.end())) << "a record was delivered twice";
    return paths;
  }

  // Declared first and so destroyed last, after the directory and after the databases a test holds
  // in local variables.
  zrtest::ScopedBdbMvccLeak m_leak;
  zrtest::TempDir m_dir;
};

// Stores the same records in an indexed and a plain database and runs the cases against them. A
// case passes when the expected index served it and the paths are the right ones.
TEST_F(ZrBdbIndexTest, IndexedQueriesReturnWhatTheTableScanReturns) {
  const std::vector<Stored> records = dataset();
  auto indexed = newDatabase(m_dir.path("indexed"), true);
  auto plain = newDatabase(m_dir.path("plain"), false);
  indexed->open();
  plain->open();
  fill(*indexed, records);
  fill(*plain, records);

  const QueryCase cases[] = {
      {"files of a type", "index_otype.db", [](ZrQuery& q) { q.addTest(type(kFileType), nullptr); }, nullptr},
      {"a subtype only", "index_otype.db", [](ZrQuery& q) { q.addTest(type(kSubFileType), nullptr); }, nullptr},
      {"two tests of one type", "index_otype.db",
       [](ZrQuery& q) {
         // Both tests lead to the same index key; the duplicate check in run shows that the
         // records still come once.
         q.addTest(type(kFileType), nullptr);
         q.addTest(type(kFileType), nullptr);
       },
       nullptr},
      {"base type: scan", "primary", [](ZrQuery& q) { q.addTest(type(kObjectType), nullptr); }, nullptr},
      {"no tests: scan", "primary", [](ZrQuery&) {}, nullptr},
      {"children of a folder", "index_ref_vector_membership.db",
       [](ZrQuery& q) { addMemberTest(q, child(L"/zr/1/d0", L"filefolder")); }, nullptr},
      {"children with removed ones", "index_ref_vector_membership.db",
       [](ZrQuery& q) { addMemberTest(q, child(L"/zr/1/d1", L"filefolder", true)); }, nullptr},
      {"members of any owner's vector", "index_ref_vector_membership.db",
       [](ZrQuery& q) { addMemberTest(q, child(L"", L"tags")); }, nullptr},
      {"children of two folders", "index_ref_vector_membership.db",
       [](ZrQuery& q) {
         // The folder d1 is asked for twice and d0 once, and a child may still be delivered only
         // once.
         addMemberTest(q, child(L"/zr/1/d0", L"filefolder"));
         addMemberTest(q, child(L"/zr/1/d1", L"filefolder"));
         addMemberTest(q, child(L"/zr/1/d1", L"filefolder"));
       },
       nullptr},
      {"single parent", "index_fs_parent.db",
       [](ZrQuery& q) { addMemberTest(q, child(L"/zr/1/d1", L"", false, true)); }, nullptr},
      {"name in a folder", "index_fs_dn_parent.db",
       [](ZrQuery& q) {
         // Files 4, 10, 16 and 22 have this name and folder. The files of /zr/2 have both too, but
         // lie outside the query's path.
         addMemberTest(q, child(L"/zr/1/d0", L""), std::make_unique<ZrEqualOp>("dn", ZrValue(L"name1")));
       },
       nullptr},
      {"temporarily monitored", "index_temp_mon.db",
       [](ZrQuery& q) { q.addTest(type(kFileType), std::make_unique<ZrEqualOp>("mon_tmp", ZrValue(true))); }, nullptr},
      {"monitored either way", "index_temp_mon.db",
       [](ZrQuery& q) {
         // Together the two values cover 16 files; the 8 files without the field belong to
         // neither.
         q.addTest(type(kFileType), std::make_unique<ZrEqualOp>("mon_tmp", ZrValue(true)));
         q.addTest(type(kFileType), std::make_unique<ZrEqualOp>("mon_tmp", ZrValue(false)));
       },
       nullptr},
      {"over quota", "index_over_quota.db",
       [](ZrQuery& q) { q.addTest(type(kFileType), std::make_unique<ZrEqualOp>("over_quota", ZrValue(true))); },
       nullptr},
      {"two different fields: next index", "index_otype.db",
       [](ZrQuery& q) {
         // A field index covers one field, so neither field index can answer both tests and the
         // type index takes over.
         q.addTest(type(kFileType), std::make_unique<ZrEqualOp>("mon_tmp", ZrValue(true)));
         q.addTest(type(kFileType), std::make_unique<ZrEqualOp>("over_quota", ZrValue(true)));
       },
       nullptr},
      {"client change ids", "index_client_chid.db",
       [](ZrQuery& q) {
         q.setHints(L"qhints_client_chid");
         // The two ranges overlap: a file with the id 16 or more fits both and must still arrive
         // once.
         q.addTest(type(kFileType), std::make_unique<ZrGreaterThanOp>("clch", ZrValue(int64_t(7))));
         q.addTest(type(kFileType), std::make_unique<ZrGreaterThanOp>("clch", ZrValue(int64_t(15))));
       },
       nullptr},
      {"change ids from the root", "index_chid.db",
       [](ZrQuery& q) {
         // Replaces the path /zr/1 set before the case's own function runs, so the records of
         // /zr/2 are in reach as well.
         q.setPath(ZrDsId(L"/"));
         q.setChidMin(20, false);
         q.addTest(type(kObjectType), nullptr);
       },
       nullptr},
      {"metadata to sync", "index_sync.db",
       [](ZrQuery& q) {
         q.setHints(L"qhints_bdb_metadata_sync");
         q.addTest(type(kObjectType), nullptr);
       },
       [](const Stored& s) {
         int n = 0;
         return fileNumber(s.record, n) && needsMetadataSync(n);
       }},
      {"files to sync, metadata synced", "index_sync.db",
       [](ZrQuery& q) {
         // A file that needs both kinds of sync is found under metadata only: f2 and f4 are
         // expected here, f0 and f6 are not.
         q.setHints(L"qhints_bdb_file_sync");
         q.addTest(type(kObjectType), nullptr);
       },
       [](const Stored& s) {
         int n = 0;
         return fileNumber(s.record, n) && needsFileSync(n) && !needsMetadataSync(n);
       }},
      {"pending transfers", "index_transfer_status.db",
       [](ZrQuery& q) {
         // The rule selects files 0, 5, 10, 15 and 20.
         q.setHints(L"qhints_bdb_transfer_status");
         q.addTest(type(kObjectType), nullptr);
       },
       [](const Stored& s) {
         int n = 0;
         return fileNumber(s.record, n) && transferPending(n);
       }},
      {"marked for download", "index_download.db",
       [](ZrQuery& q) {
         q.setHints(L"qhints_bdb_marked_downloads");
         q.addTest(type(kFileType), nullptr);
       },
       [](const Stored& s) { return s.marked && s.path.starts_with(L"/zr/1/"); }},
      {"resumable downloads", "index_download.db",
       [](ZrQuery& q) {
         // A file with both flags counts as marked, so f2 is left out while f1 and f5 are
         // expected.
         q.setHints(L"qhints_bdb_resumable_downloads");
         q.addTest(type(kFileType), nullptr);
       },
       [](const Stored& s) { return s.resumable && !s.marked && s.path.starts_with(L"/zr/1/"); }},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Makes a fresh query on each call, one for each database. The path is set first so that a
    // case can replace it.
    const auto build = [&c] {
      auto q = std::make_unique<ZrQuery>(nullptr);
      q->setPath(ZrDsId(L"/zr/1"));
      c.build(*q);
      return q;
    };
    std::unique_ptr<ZrQuery> query = build();
    std::wstring served;
    const int64_t hits = indexed->metrics().hits();
    const std::vector<std::wstring> got = run(*indexed, *query, &served);
    EXPECT_EQ(zr::fromNarrow(c.served), served);
    // An index that serves the query adds exactly one hit; a table scan leaves the counter alone.
    EXPECT_EQ(served == L"primary" ? hits : hits + 1, indexed->metrics().hits());

    std::vector<std::wstring> expected;
    if (c.expected) {
      for (const Stored& s : records) {
        if (c.expected(s)) expected.push_back(s.path);
      }
      std::sort(expected.begin(), expected.end());
    } else {
      std::unique_ptr<ZrQuery> same = build();
      // Without a rule of its own the case takes its truth from the plain database, which has no
      // index that could be wrong.
      expected = run(*plain, *same);
    }
    // Two empty lists would compare equal and prove nothing, so an indexed case must select
    // something. Table scan cases may come out empty.
    EXPECT_FALSE(expected.empty() && served != L"primary") << "a case that selects nothing shows nothing";
    EXPECT_EQ(expected, got);
  }
}

// Paths of ZrFileGroup records with mon_tmp set, through the field index.
std::vector<std::wstring> monitored(ZrDatabase& db) {
  ZrQuery query(nullptr);
  // The path matters: the files of /zr/2 have the field set too and would otherwise belong to the
  // result.
  query.setPath(ZrDsId(L"/zr/1"));
  query.addTest(type(kFileType), std::make_unique<ZrEqualOp>("mon_tmp", ZrValue(true)));
  CollectingListener listener;
  EXPECT_EQ(DBS_SUCCESS, db.executeQuery(&query, &listener));
  return listener.sorted();
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Counts the volume migration's progress events as they are posted.
class ProgressCounter : public ZrPlatformEventListener {
 public:
  // Listening starts and stops with the object's lifetime, so a counter sees the events of one
  // step only.
  explicit ProgressCounter(ZrTaskManager* idle) : ZrPlatformEventListener(idle) { startListening(); }
  ~ProgressCounter() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override {
    // Counted while the event is being offered. Returning false declines it, so nothing waits for
    // handle, and the number can be read as soon as open returns.
    if (dynamic_cast<ZrClientVolumeMigrationProgressEvent*>(event)) ++posted;
    return false;
  }
  void handle(ZrPlatformEvent*) override {}
  std::atomic<int> posted{0};
};

// Goes through the ways an index can lack its contents, then checks that saves, removals, truncate
// and drop keep index and records in step.
TEST_F(ZrBdbIndexTest, MissingIndexFileOrMarkerFillsTheIndexFromThePrimary) {
  const std::string env = m_dir.path("env");
  const std::string indexFile = m_dir.path("env/index_temp_mon.db");
  const std::string marker = m_dir.path("env/index_temp_mon.db.assoc");
  const std::vector<Stored> records = dataset();
  std::vector<std::wstring> expected;
  // Files 0, 3, 6 up to 21 store true, 8 in all. They are sorted as text, where f12 comes before
  // f3, to match what the listener returns.
  for (int i = 0; i < 24; i += 3) expected.push_back(L"/zr/1/f" + std::to_wstring(i));
  std::sort(expected.begin(), expected.end());

  // Records stored before the index existed are found once it is declared.
  {
    // Fills the primary database with no index declared, so neither the index file nor its marker
    // exists yet.
    auto db = newDatabase(env, false);
    db->open();
    fill(*db, records);
    db->close();
  }
  ASSERT_FALSE(exists(indexFile));
  struct Step {
    const char* what;
    // Runs while the database is closed, before the open that has to notice the loss.
    std::function<void()> damage;
    // Progress events of the fill: starting, running, done; none without one.
    int events;
  };
  // The steps build on one another: the first creates the file and the marker that the next two
  // delete, and the last finds both in place and must not fill again.
  const Step steps[] = {
      {"index declared on a filled database", [] {}, 3},
      {"index file deleted, marker kept", [&] { ASSERT_EQ(0, ::unlink(indexFile.c_str())); }, 3},
      {"marker deleted", [&] { ASSERT_EQ(0, ::unlink(marker.c_str())); }, 3},
      {"nothing missing", [] {}, 0},
  };
  ZrThreadTaskManager idle(L"BdbIndexIdlePool");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.damage();
    // Has to exist before open, because the fill and its events happen during that call.
    ProgressCounter progress(&idle);
    auto db = newDatabase(env, false);
    db->addIndex(11, L"index_temp_mon.db");
    db->reportIndexProgress = true;
    db->open();
    EXPECT_EQ(step.events, progress.posted);
    EXPECT_TRUE(exists(marker));
    EXPECT_EQ(expected, monitored(*db));
    // The database object is new in each step, so its counter starts at 0 and one indexed query
    // makes it 1.
    EXPECT_EQ(1, db->metrics().hits());
    db->close();
  }

  // Writes after the fill keep the index current.
  auto db = newDatabase(env, false);
  db->addIndex(11, L"index_temp_mon.db");
  db->open();
  ASSERT_EQ(DBS_SUCCESS, db->remove(ZrDsId(L"/zr/1/f0"), nullptr));
  // A copy, so that the dataset keeps the old value for the second fill below.
  ZrRecord record = records[1].record;  // mon_tmp false until now
  ZrRecordAccess::setBool(record, "mon_tmp", true, 0);
  ASSERT_EQ(DBS_SUCCESS, db->saveRecord(ZrDsId(records[1].path), record, nullptr));
  std::vector<std::wstring> now = expected;
  // The removed f0 must leave the index, and f1, which now stores true, must join it.
  now.erase(std::find(now.begin(), now.end(), L"/zr/1/f0"));
  now.push_back(L"/zr/1/f1");
  std::sort(now.begin(), now.end());
  EXPECT_EQ(now, monitored(*db));

  // Truncate empties the index with the records.
  ASSERT_EQ(DBS_SUCCESS, db->truncate());
  EXPECT_EQ(std::vector<std::wstring>{}, monitored(*db));
  fill(*db, records);
  // The dataset was not changed by the edits above, so the original list is right again.
  EXPECT_EQ(expected, monitored(*db));

  // Drop takes the index with it: nothing stale after a new open.
  db->close();
  // Called on the closed database; the marker has to go too, and the open that follows starts with
  // no records and an index that matches.
  ASSERT_EQ(DBS_SUCCESS, db->drop());
  EXPECT_FALSE(exists(marker));
  db->open();
  EXPECT_EQ(std::vector<std::wstring>{}, monitored(*db));
  ASSERT_EQ(DBS_SUCCESS, db->saveRecord(ZrDsId(records[0].path), records[0].record, nullptr));
  EXPECT_EQ(std::vector<std::wstring>{L"/zr/1/f0"}, monitored(*db));
}

TEST_F(ZrBdbIndexTest, FieldIndexHoldsFileRecordsWithTheFieldOnly) {
  auto db = newDatabase(m_dir.path("env"), false);
  db->addIndex(11, L"index_temp_mon.db");
  db->open();
  fill(*db, dataset());
  // The file is read directly below, outside any environment, so the database must have written
  // and released it first.
  db->close();

  Db raw(nullptr, DB_CXX_NO_EXCEPTIONS);
  ASSERT_EQ(
      0, raw.open(nullptr, m_dir.path("env/index_temp_mon.db").c_str(), "index_temp_mon.db", DB_BTREE, DB_RDONLY, 0));
  u_int32_t pageSize = 0;
  EXPECT_EQ(0, raw.get_pagesize(&pageSize));
  EXPECT_EQ(ZrBdbIndex::kPageSize, pageSize);
  Dbc* cursor = nullptr;
  ASSERT_EQ(0, raw.cursor(nullptr, &cursor, 0));
  Dbt key;
  Dbt data;
  // Position 0 collects the paths stored under false and position 1 those under true.
  std::vector<std::wstring> byValue[2];
  while (cursor->get(&key, &data, DB_NEXT) == 0) {
    // The key is a single byte, 0 or 1, and the next line uses it as an array position.
    ASSERT_EQ(1u, key.get_size());
    // Opened on its own and not tied to the primary, a secondary database returns the primary key
    // as its data, here the record's path.
    byValue[static_cast<const uint8_t*>(key.get_data())[0]].push_back(ZrDbt::toPath(data).getPath());
  }
  cursor->close();
  raw.close(0);
  // Files f0, f3 ... (true) and f1, f4 ... (false) of /zr/1, the four true
  // files of /zr/2; neither the objects with the field nor the files without it.
  EXPECT_EQ(12u, byValue[1].size());
  // Files 1, 4, 7 up to 22 store false. Of the 12 under true, 8 are in /zr/1 and 4 in /zr/2.
  EXPECT_EQ(8u, byValue[0].size());
  for (const auto& paths : byValue) {
    for (const std::wstring& path : paths) {
      EXPECT_EQ(std::wstring::npos, path.find(L"/o")) << zr::toNarrow(path);
      const size_t at = path.rfind(L"/f");
      ASSERT_NE(std::wstring::npos, at);
      if (path.starts_with(L"/zr/1/")) {
        // The number starts two characters after the slash: "/zr/1/f10" gives 10, whose remainder
        // by 3 is 1. A remainder of 2 would be a file without the field.
        EXPECT_NE(2, std::stoi(path.substr(at + 2)) % 3) << zr::toNarrow(path);
      }
    }
  }
}

// An index the caller builds stays with the database across close and the
// out-of-locks retries.
class CountingIndex : public ZrBdbIndex {
 public:
  explicit CountingIndex(std::string name) : ZrBdbIndex(std::move(name)) {}
  // Offers no iterator, so this index never serves a query.
  bool createIterator(const ZrQuery&, std::unique_ptr<ZrRecordIterator>&) override { return false; }
  int extractKey(const Dbt&, const Dbt&, Dbt&) override {
    // Counts how often a key is asked for and then declines to store one, so the index stays
    // empty.
    ++extracted;
    return DB_DONOTINDEX;
  }
  int extracted = 0;
};

TEST_F(ZrBdbIndexTest, RunningOutOfLocksDoublesTheLockTableUntilTheLimit) {
  auto db = newDatabase(m_dir.path("env"), true);
  auto owned = std::make_unique<CountingIndex>("index_counting.db");
  // Kept before ownership passes to the database, which holds on to the index through the failed
  // opens, so the pointer can still be read at the end.
  CountingIndex* added = owned.get();
  db->addIndex(std::move(owned));
  db->locks = ZrBdbEnv::kVolumeLockCount;
  std::vector<int32_t> attempts;
  ZrBdbIndex::setAssociateFaultForTesting([&] {
    // Notes the lock count in force at the moment an index is being associated, which shows the
    // doubling from outside.
    attempts.push_back(db->locks);
    return ZrBdbOutOfLocksException::kCode;
  });
  EXPECT_THROW(db->open(), ZrBdbOutOfLocksException);
  // Starting at 20000, six doublings end at 1280000. When that attempt fails as well, the
  // exception reaches the caller.
  EXPECT_EQ((std::vector<int32_t>{20000, 40000, 80000, 160000, 320000, 640000, 1280000}), attempts);
  EXPECT_FALSE(db->isOpen);

  // One failure, then the open goes through with the doubled table.
  db->locks = ZrBdbEnv::kVolumeLockCount;
  attempts.clear();
  ZrBdbIndex::setAssociateFaultForTesting([&] {
    attempts.push_back(db->locks);
    // The list already holds this call, so just the first association fails; the open is then
    // repeated with 40000 locks.
    return attempts.size() == 1 ? ZrBdbOutOfLocksException::kCode : 0;
  });
  db->open();
  EXPECT_EQ(40000, db->locks);
  // The 11 client indexes and the added one make 12. A retry that declared indexes again would
  // give more.
  EXPECT_EQ(clientIndexes().size() + 1, db->indexCount());
  ASSERT_EQ(DBS_SUCCESS, db->saveRecord(ZrDsId(L"/zr/1/a"), zrdbcontract::objectRecord(L"/zr/1/a", L"a"), nullptr));
  // One record was saved into an empty database, so a count of 1 shows that the added index is
  // associated, and not twice, after the retry.
  EXPECT_EQ(1, added->extracted);
}

// An index whose key Berkeley DB is told cannot be made for a record named
// "refused", which fails the record's put. Added indexes are associated
// first, and Berkeley DB fills the later ones' keys before it asks this one.
class RefusingIndex : public ZrBdbIndex {
 public:
  explicit RefusingIndex(std::string name) : ZrBdbIndex(std::move(name)) {}
  // Supplies its own callback, which can return an error code to Berkeley DB and make the put
  // fail.
  KeyExtractor keyExtractor() override { return &refuse; }
  bool createIterator(const ZrQuery&, std::unique_ptr<ZrRecordIterator>&) override { return false; }
  int extractKey(const Dbt&, const Dbt&, Dbt&) override { return DB_DONOTINDEX; }

 private:
  static int refuse(Db*, const Dbt*, const Dbt* data, Dbt*) {
    std::wstring name;
    ZrRecordAccess::getString(*ZrBdbValueCodec::toRecord(data->get_data(), data->get_size()), "dn", name);
    // EINVAL fails the write. For other names no key is stored, so this index has no influence on
    // them.
    return name == L"refused" ? EINVAL : DB_DONOTINDEX;
  }
};

// A put updates several indexes before the refusing one is asked. The test checks that those
// earlier updates are undone when the write fails, although its transaction goes on and commits.
TEST_F(ZrBdbIndexTest, AFailedWriteOfATransactionThatKeepsEachWriteWholeLeavesNoIndexKey) {
  auto db = newDatabase(m_dir.path("env"), true);
  db->addIndex(std::make_unique<RefusingIndex>("index_refusing.db"));
  db->open();
  const auto file = [](const wchar_t* path, const wchar_t* name, const wchar_t* folder, int64_t changeId) {
    return makeRecord(kFileType, path, name, {{L"filefolder", folder}}, changeId);
  };
  // Stored outside the transaction, in d0 with change id 10, so that the refused update below has
  // something to move.
  ASSERT_EQ(DBS_SUCCESS, db->saveRecord(ZrDsId(L"/zr/1/a"), file(L"/zr/1/a", L"a", L"/zr/1/d0", 10), nullptr));

  std::unique_ptr<ZrTxn> txn = db->createTxn();
  ASSERT_EQ(DBS_SUCCESS, txn->start());
  // Asked for before the first write of the transaction. A write that fails then takes back its
  // own changes, and the transaction stays usable for the next.
  txn->keepEachWriteWhole();
  // A new record and an update that moves the stored one, both refused; the
  // writes around them are kept.
  EXPECT_THROW((void)db->saveRecord(ZrDsId(L"/zr/1/b"), file(L"/zr/1/b", L"refused", L"/zr/1/d1", 30), txn.get()),
               ZrBdbException);
  EXPECT_THROW((void)db->saveRecord(ZrDsId(L"/zr/1/a"), file(L"/zr/1/a", L"refused", L"/zr/1/d1", 40), txn.get()),
               ZrBdbException);
  // Comes after both failures and must succeed in the same transaction.
  ASSERT_EQ(DBS_SUCCESS, db->saveRecord(ZrDsId(L"/zr/1/c"), file(L"/zr/1/c", L"c", L"/zr/1/d1", 50), txn.get()));
  ASSERT_EQ(DBS_SUCCESS, txn->commit());
  // Once the stored record is gone, a key the refused update left would
  // point at nothing.
  ASSERT_EQ(DBS_SUCCESS, db->remove(ZrDsId(L"/zr/1/a"), nullptr));

  // The refused writes would have left keys under folder d1, under the file type and under change
  // ids 30 and 40, so there is one query for each of these indexes.
  const std::function<void(ZrQuery&)> builds[] = {
      [](ZrQuery& q) { addMemberTest(q, child(L"/zr/1/d1", L"filefolder")); },
      [](ZrQuery& q) { q.addTest(type(kFileType), nullptr); },
      [](ZrQuery& q) {
        q.setPath(ZrDsId(L"/"));
        q.setChidMin(20, false);
        q.addTest(type(kObjectType), nullptr);
      },
  };
  for (const auto& build : builds) {
    ZrQuery query(nullptr);
    query.setPath(ZrDsId(L"/zr/1"));
    build(query);
    std::wstring served;
    std::vector<std::wstring> paths;
    // Reading through an index key whose primary record is gone is an error in Berkeley DB, so a
    // leftover key can show as an exception as well as an extra path.
    EXPECT_NO_THROW(paths = run(*db, query, &served));
    // A table scan reads only the primary records and would not notice a leftover key.
    EXPECT_NE(L"primary", served);
    EXPECT_EQ(std::vector<std::wstring>{L"/zr/1/c"}, paths) << zr::toNarrow(served);
  }
}

// Compares reads and queries of a compressed database with the source records and an uncompressed
// reference, and looks at the stored bytes to see that compression took place.
TEST_F(ZrBdbIndexTest, CompressedValuesRoundTripAndStayIndexed) {
  const std::vector<Stored> records = dataset();
  auto db = newDatabase(m_dir.path("env"), true, /*compress=*/true);
  db->open();
  fill(*db, records);
  for (const Stored& s : records) {
    SCOPED_TRACE(zr::toNarrow(s.path));
    ZrRecord read;
    ASSERT_EQ(DBS_SUCCESS, db->getRecord(ZrDsId(s.path), read, nullptr));
    // Compared in packed form, which covers the whole content of the record and not just chosen
    // fields.
    EXPECT_EQ(zrdbcontract::packedBytes(s.record), zrdbcontract::packedBytes(read));
    // The stored bytes are the compressed carrier.
    ZrDataBlock block;
    // Reading into a block gives the bytes as they are stored, where reading into a record gives
    // them decoded.
    ASSERT_EQ(DBS_SUCCESS, db->getRecord(ZrDsId(s.path), block, nullptr));
    auto copy = std::make_unique<ZrDataBlock>();
    copy->assign(block.size(), block.begin());
    ZrRecord stored;
    // The parser is handed a block of its own through release, separate from the one just read.
    stored.parseDataBlock(false, copy.release());
    EXPECT_TRUE(ZrBdbValueCodec::isZlibEncoded(stored));
  }
  // Queries hand out plain records, whether an index or the scan serves them.
  auto plain = newDatabase(m_dir.path("plain"), false);
  plain->open();
  fill(*plain, records);
  // The first query tests the base type and is answered by a scan; the others go to the field,
  // membership and type indexes.
  const std::function<void(ZrQuery&)> builds[] = {
      [](ZrQuery& q) { q.addTest(type(kObjectType), nullptr); },
      [](ZrQuery& q) { q.addTest(type(kFileType), std::make_unique<ZrEqualOp>("mon_tmp", ZrValue(true))); },
      [](ZrQuery& q) { addMemberTest(q, child(L"/zr/1/d0", L"filefolder")); },
      [](ZrQuery& q) { q.addTest(type(kSubFileType), nullptr); },
  };
  for (const auto& build : builds) {
    // Each database gets its own query object, built the same way.
    ZrQuery a(nullptr);
    a.setPath(ZrDsId(L"/zr/1"));
    build(a);
    ZrQuery b(nullptr);
    b.setPath(ZrDsId(L"/zr/1"));
    build(b);
    const std::vector<std::wstring> expected = run(*plain, b);
    // Keeps two empty results from passing as agreement.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(expected, run(*db, a));
  }
}

}  // namespace
}  // namespace zrbdbindex_test
