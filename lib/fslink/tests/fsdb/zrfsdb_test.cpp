#include "fsdb/zrfsdb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "buf/zrdatablock.h"
#include "db/zrdatabaselistener.h"
#include "db/zrdatabasestatus.h"
#include "exception/zrexception.h"
#include "fsdb/zrfailingdatabase.h"
#include "fsdb/zrfsdbaggregator.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfscasepolicy.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "schema/zrdefaultrecordschemas.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrxmlschemadata.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "zrfslinkobjecttypes.h"

namespace {

constexpr int32_t kVolume = 1;

// The record as text, for failure messages.
std::string textOf(const ZrFsInfo& info) {
  std::wostringstream text;
  text << info;
  return zr::wstringToUtf8String(text.str());
}

std::wstring dsIdOf(int n) { return L"/zr/1/1_" + std::to_wstring(n); }

ZrFsInfo makeInfo(const std::wstring& relative, int n) {
  ZrFsInfo info;
  info.setPath(ZrFsFilePath(kVolume, relative));
  info.setDsId(ZrDsId(dsIdOf(n)));
  info.setFsId(1000 + n);
  info.setFsDev(7);
  info.setCreationTime(100 + n);
  info.setLastWriteTime(200 + n);
  info.setFileSize(300 + n);
  info.setAttributes(0x20);
  info.setFileKey(L"key" + std::to_wstring(n));
  info.setRecoFlags(0x4);
  info.setRecoChid(50);
  return info;
}

using zrfsdbtest::FailingDatabase;

// Collects the paths (display texts) of the records a query yields.
class PathListener : public ZrDatabaseListener {
 public:
  void handleRecord(ZrQuery* /*query*/, std::unique_ptr<ZrRecord> record) override {
    ZrFsInfo info;
    info.load(*record);
    paths.push_back(info.getPath().getDisplayText());
    if (onRecord) onRecord(info);
  }
  std::vector<std::wstring> paths;
  std::function<void(const ZrFsInfo&)> onRecord;
};

class ZrFsDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterFsLinkObjectTypes();
    // Volumes 1 and 2 are FAT volumes: their keys are upper-cased, so a name
    // spelt in another case is the same record.
    ZrFsCasePolicy::resetForTesting();
    for (int32_t alias : {kVolume, 2}) ZrFsCasePolicy::record(alias, true);
    m_fsdb = makeDb(ZrFsDb::Options());
    ASSERT_TRUE(m_fsdb->initialize());
    ASSERT_TRUE(m_fsdb->isOpen());
  }

  // A database whose store is the SQLite form wrapped in a FailingDatabase.
  std::unique_ptr<ZrFsDb> makeDb(ZrFsDb::Options options) {
    options.openDatabase = [this](const ZrPath& directory) -> std::unique_ptr<ZrDatabase> {
      static const ZrXmlSchemaData schemas(ZrDefaultRecordSchemas::syncEngineDatabase());
      auto sqlite = std::make_unique<ZrSqliteDatabase>(directory, schemas.schemaSet());
      sqlite->open();
      auto failing = std::make_unique<FailingDatabase>(std::move(sqlite));
      m_store = failing.get();
      return failing;
    };
    return std::make_unique<ZrFsDb>(ZrPath(m_dir.wpath()), nullptr, std::move(options));
  }

  ZrDatabaseStatus save(ZrFsInfo info) { return m_fsdb->saveFileRecord(info); }

  // count records under "1/<folder>/<i>", written in one transaction.
  void fill(const std::wstring& folder, int count, int firstId) {
    std::unique_ptr<ZrTxn> txn = m_store->createTxn();
    ASSERT_EQ(DBS_SUCCESS, txn->start());
    for (int i = 0; i < count; ++i) {
      ZrFsInfo info = makeInfo(folder + L"/f" + std::to_wstring(i), firstId + i);
      ZrRecord record;
      info.save(record);
      ASSERT_EQ(DBS_SUCCESS, m_store->saveRecord(info.getPath().getMungedKey(), record, txn.get()));
    }
    ASSERT_EQ(DBS_SUCCESS, txn->commit());
  }

  // Every stored path, in key order.
  std::vector<std::wstring> allPaths() {
    PathListener listener;
    EXPECT_EQ(DBS_SUCCESS, m_fsdb->getDescendants(ZrFsFilePath(), listener, nullptr));
    return listener.paths;
  }

  std::unique_ptr<ZrFsInfo> find(const std::wstring& relative) {
    std::unique_ptr<ZrFsInfo> out;
    const ZrDatabaseStatus status = m_fsdb->get(ZrFsFilePath(kVolume, relative), out);
    return status == DBS_SUCCESS ? std::move(out) : nullptr;
  }

  zrtest::TempDir m_dir;
  FailingDatabase* m_store = nullptr;
  std::unique_ptr<ZrFsDb> m_fsdb;
};

TEST_F(ZrFsDbTest, FindsARecordByPathDsIdAndFileId) {
  ZrFsInfo a = makeInfo(L"Docs/A.txt", 1);
  a.setFsId(42);
  a.setFsDev(7);
  // The same inode number on another device is another file.
  ZrFsInfo b = makeInfo(L"Docs/B.txt", 2);
  b.setFsId(42);
  b.setFsDev(8);
  ZrFsInfo c = makeInfo(L"Docs/C.txt", 3);
  c.setFsId(43);
  c.setFsDev(0);
  for (const ZrFsInfo& info : {a, b, c}) ASSERT_EQ(DBS_SUCCESS, save(info));

  std::unique_ptr<ZrFsInfo> out;
  ASSERT_EQ(DBS_SUCCESS, m_fsdb->get(ZrFsFilePath(kVolume, L"docs/a.TXT"), out));
  EXPECT_EQ(ZrFsInfo::diff(*out, a, ZrFsInfo::kAllFields), 0u) << textOf(*out);
  EXPECT_EQ(out->getFsDev(), 7u);
  EXPECT_EQ(out->getPath().getMungedText(), L"1/DOCS/A.TXT");

  ASSERT_EQ(DBS_SUCCESS, m_fsdb->getByDsId(ZrDsId(dsIdOf(2)), out));
  EXPECT_EQ(out->getPath(), b.getPath());

  struct Case {
    uint64_t device;
    int64_t inode;
    ZrDatabaseStatus status;
    const wchar_t* path;
  };
  const Case cases[] = {
      {7, 42, DBS_SUCCESS, L"1/DOCS/A.TXT"}, {8, 42, DBS_SUCCESS, L"1/DOCS/B.TXT"}, {9, 42, DBS_NOT_FOUND, nullptr},
      {0, 43, DBS_SUCCESS, L"1/DOCS/C.TXT"}, {7, 43, DBS_NOT_FOUND, nullptr},       {7, 44, DBS_NOT_FOUND, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.device) + ":" + std::to_string(c.inode));
    std::unique_ptr<ZrFsInfo> found = std::make_unique<ZrFsInfo>(a);
    EXPECT_EQ(c.status, m_fsdb->getByFsId(c.device, c.inode, found));
    // Not found leaves the caller's record as it was.
    EXPECT_EQ(found->getPath().getMungedText(), c.path != nullptr ? c.path : L"1/DOCS/A.TXT");
  }

  // Look-ups by dsid and by file id alternate on the statements each keeps
  // prepared: each answers only for its own column.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(DBS_SUCCESS, m_fsdb->getByFsId(7, 42, out));
    EXPECT_EQ(out->getPath(), a.getPath());
    ASSERT_EQ(DBS_SUCCESS, m_fsdb->getByDsId(ZrDsId(dsIdOf(3)), out));
    EXPECT_EQ(out->getPath(), c.getPath());
    ASSERT_EQ(DBS_SUCCESS, m_fsdb->getByFsId(8, 42, out));
    EXPECT_EQ(out->getPath(), b.getPath());
  }

  // A typed row that no longer agrees with its record answers for nothing:
  // the record itself is tested.
  {
    auto& sqlite = static_cast<ZrSqliteDatabase&>(m_store->inner());
    sqlite3* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(sqlite.filePath().c_str(), &raw));
    EXPECT_EQ(SQLITE_OK,
              sqlite3_exec(raw, "UPDATE ZrFsInfo SET fs_id = 44 WHERE fs_id = 43;", nullptr, nullptr, nullptr));
    sqlite3_close(raw);
  }
  out = std::make_unique<ZrFsInfo>(a);
  EXPECT_EQ(DBS_NOT_FOUND, m_fsdb->getByFsId(0, 44, out));
  EXPECT_EQ(out->getPath(), a.getPath());

  out = std::make_unique<ZrFsInfo>(c);
  EXPECT_EQ(DBS_NOT_FOUND, m_fsdb->get(ZrFsFilePath(kVolume, L"Docs/None"), out));
  EXPECT_EQ(DBS_NOT_FOUND, m_fsdb->getByDsId(ZrDsId(dsIdOf(99)), out));
  EXPECT_EQ(out->getDsId().getPath(), dsIdOf(3));
}

// The look-ups by path, dsid and file id answer from what the record is
// now after each way it changes: a subtree rename, a move by dsid, a stamp
// of the file id found on disk, and its removal.
TEST_F(ZrFsDbTest, LookUpsFollowARecordThroughRenameMoveStampAndRemove) {
  ZrFsInfo a = makeInfo(L"Old/A.txt", 1);
  ASSERT_EQ(DBS_SUCCESS, save(a));
  ASSERT_EQ(DBS_SUCCESS, save(makeInfo(L"Other.txt", 2)));
  // What each look-up answers: the record's munged path, or null for none.
  const auto expectAt = [&](const wchar_t* path, const wchar_t* gone, int64_t inode, int64_t oldInode) {
    std::unique_ptr<ZrFsInfo> out;
    const ZrDatabaseStatus byId = m_fsdb->getByFsId(7, inode, out);
    if (path == nullptr) {
      EXPECT_EQ(DBS_NOT_FOUND, byId);
      EXPECT_EQ(DBS_NOT_FOUND, m_fsdb->getByDsId(ZrDsId(dsIdOf(1)), out));
    } else {
      ASSERT_EQ(DBS_SUCCESS, byId);
      EXPECT_EQ(out->getPath().getMungedText(), path);
      ASSERT_EQ(DBS_SUCCESS, m_fsdb->getByDsId(ZrDsId(dsIdOf(1)), out));
      EXPECT_EQ(out->getPath().getMungedText(), path);
      EXPECT_EQ(out->getFsId(), inode);
      ASSERT_EQ(DBS_SUCCESS, m_fsdb->get(out->getPath(), out));
      EXPECT_EQ(out->getDsId().getPath(), dsIdOf(1));
    }
    if (gone != nullptr) {
      EXPECT_EQ(DBS_NOT_FOUND, m_fsdb->get(ZrFsFilePath{ZrPath(gone)}, out)) << gone;
    }
    if (oldInode != inode) {
      EXPECT_EQ(DBS_NOT_FOUND, m_fsdb->getByFsId(7, oldInode, out));
    }
    // The other record is never the answer.
    ASSERT_EQ(DBS_SUCCESS, m_fsdb->getByFsId(7, 1002, out));
    EXPECT_EQ(out->getDsId().getPath(), dsIdOf(2));
  };
  expectAt(L"1/OLD/A.TXT", nullptr, 1001, 1001);

  ASSERT_EQ(DBS_SUCCESS, m_fsdb->renameDescendants(ZrFsFilePath(kVolume, L"Old"), ZrFsFilePath(kVolume, L"New")));
  expectAt(L"1/NEW/A.TXT", L"1/OLD/A.TXT", 1001, 1001);

  a.setPath(ZrFsFilePath(kVolume, L"Moved/A.txt"));
  ASSERT_EQ(DBS_SUCCESS, save(a));
  expectAt(L"1/MOVED/A.TXT", L"1/NEW/A.TXT", 1001, 1001);

  // Another file under the same name: the stored record's file id changes.
  a.setFsId(1003);
  ASSERT_EQ(DBS_SUCCESS, save(a));
  expectAt(L"1/MOVED/A.TXT", nullptr, 1003, 1001);

  std::vector<ZrFsDb::Reconciled> stamps(1);
  stamps[0].record = *find(L"Moved/A.txt");
  stamps[0].readAt = m_fsdb->getWriteSequence();
  stamps[0].diskFsId = 5001;
  stamps[0].diskFsDev = 7;
  ASSERT_EQ(m_fsdb->stampReconciled(stamps, 60), 1);
  expectAt(L"1/MOVED/A.TXT", nullptr, 5001, 1003);

  ASSERT_EQ(DBS_SUCCESS, m_fsdb->remove(ZrFsFilePath(kVolume, L"Moved/A.txt")));
  expectAt(nullptr, L"1/MOVED/A.TXT", 5001, 1001);
}

// Saving a known dsid under another path moves the record; under the same
// path in another case it only overwrites.
TEST_F(ZrFsDbTest, SavingAKnownDsIdMovesOrOverwritesItsRecord) {
  ASSERT_EQ(DBS_SUCCESS, save(makeInfo(L"Old/Name", 1)));
  ZrFsInfo moved = makeInfo(L"New/Name", 1);
  moved.setFileSize(999);
  ASSERT_EQ(DBS_SUCCESS, save(moved));
  EXPECT_EQ(allPaths(), std::vector<std::wstring>{L"1/NEW/NAME"});
  EXPECT_EQ(find(L"Old/Name"), nullptr);
  ASSERT_NE(find(L"New/Name"), nullptr);
  EXPECT_EQ(find(L"New/Name")->getFileSize(), 999);

  ZrFsInfo recased = makeInfo(L"new/NAME", 1);
  recased.setFileSize(5);
  ASSERT_EQ(DBS_SUCCESS, save(recased));
  EXPECT_EQ(allPaths(), std::vector<std::wstring>{L"1/NEW/NAME"});
  EXPECT_EQ(find(L"NEW/name")->getFileSize(), 5);
}

// A compare-and-save writes only over the record as the caller read it: one
// another writer changed since (in a compared field), or removed, stays as
// it is. A new reconciliation stamp alone does not count as a change, and a
// save that moves the record moves it whole.
TEST_F(ZrFsDbTest, ACompareAndSaveWritesOnlyOverTheRecordAsRead) {
  struct Case {
    const char* name;
    std::function<void(ZrFsInfo&)> meanwhile;  // what another writer saves (null: removes the record)
    bool saved;
    ZrDatabaseStatus status = DBS_SUCCESS;
    const wchar_t* savedPath = L"A";
  };
  const Case cases[] = {
      {"unchanged", [](ZrFsInfo&) {}, true},
      {"unchanged, moved by the save", [](ZrFsInfo&) {}, true, DBS_SUCCESS, L"B"},
      {"restamped only", [](ZrFsInfo& info) { info.setRecoChid(77); }, true},
      {"another key", [](ZrFsInfo& info) { info.setFileKey(L"key9"); }, false},
      {"another file id", [](ZrFsInfo& info) { info.setFsId(4242); }, false},
      {"another flag", [](ZrFsInfo& info) { info.setRecoFlags(0x6); }, false},
      {"moved", [](ZrFsInfo& info) { info.setPath(ZrFsFilePath(kVolume, L"C")); }, false},
      {"removed", nullptr, false, DBS_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(DBS_SUCCESS, m_fsdb->deleteDescendants(ZrFsFilePath(), nullptr));
    const ZrFsInfo read = makeInfo(L"A", 1);
    ASSERT_EQ(DBS_SUCCESS, save(read));
    ZrFsInfo other = read;
    if (c.meanwhile) {
      c.meanwhile(other);
      ASSERT_EQ(DBS_SUCCESS, m_fsdb->saveFileRecord(other, ZrFsDb::Stamp::kKept));
    } else {
      ASSERT_EQ(DBS_SUCCESS, m_fsdb->remove(read.getPath()));
    }

    ZrFsInfo mine = read;
    mine.setPath(ZrFsFilePath(kVolume, c.savedPath));
    mine.setFileSize(12345);
    bool stale = false;
    EXPECT_EQ(c.status, m_fsdb->saveFileRecordIfUnchanged(mine, read, stale));
    EXPECT_EQ(stale, !c.saved && c.status == DBS_SUCCESS);
    std::unique_ptr<ZrFsInfo> stored;
    if (!c.meanwhile) {
      EXPECT_EQ(allPaths(), std::vector<std::wstring>{});
      continue;
    }
    ASSERT_EQ(DBS_SUCCESS, m_fsdb->getByDsId(read.getDsId(), stored));
    EXPECT_EQ(ZrFsInfo::diff(*stored, c.saved ? mine : other, ZrFsDb::kCompareFields), 0u);
    EXPECT_EQ(allPaths().size(), 1u);
  }
}

// Setting or clearing reco flags writes only the flags, onto the record as
// stored: what another writer saved since the caller read it stays, the
// reconciliation stamp is not moved, a change that changes nothing writes
// nothing, and a removed record is not made again.
TEST_F(ZrFsDbTest, FlagChangesWriteOnlyTheFlagsOfTheRecordAsStored) {
  ZrFsDb::Options options;
  options.reconcileChid = [] { return uint64_t{77}; };
  m_fsdb.reset();
  m_fsdb = makeDb(options);
  ASSERT_TRUE(m_fsdb->initialize());
  struct Case {
    const char* name;
    bool clear;  // else set
    uint32_t bits;
    uint32_t flags;  // the stored flags after
    bool written;
  };
  // The record as stored holds 0x4 | 0x2.
  const Case cases[] = {
      {"set", false, 0x1, 0x7, true},
      {"set, already set", false, 0x2, 0x6, false},
      {"clear", true, 0x2, 0x4, true},
      {"clear, two bits", true, 0x6, 0x0, true},
      {"clear, not set", true, 0x1, 0x6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(DBS_SUCCESS, m_fsdb->deleteDescendants(ZrFsFilePath(), nullptr));
    const ZrFsInfo read = makeInfo(L"A", 1);
    ZrFsInfo other = read;
    other.setPath(ZrFsFilePath(kVolume, L"B"));
    other.setFileKey(L"key9");
    other.setRecoFlags(0x6);
    ASSERT_EQ(DBS_SUCCESS, m_fsdb->saveFileRecord(other, ZrFsDb::Stamp::kKept));
    const uint64_t before = m_fsdb->getWriteSequence();
    EXPECT_EQ(DBS_SUCCESS,
              c.clear ? m_fsdb->clearRecoFlags(read.getDsId(), c.bits) : m_fsdb->addRecoFlags(read.getDsId(), c.bits));
    EXPECT_EQ(m_fsdb->getWriteSequence() != before, c.written);
    std::unique_ptr<ZrFsInfo> stored;
    ASSERT_EQ(DBS_SUCCESS, m_fsdb->getByDsId(read.getDsId(), stored));
    EXPECT_EQ(stored->getRecoFlags(), c.flags);
    other.setRecoFlags(c.flags);
    EXPECT_EQ(ZrFsInfo::diff(*stored, other, ZrFsInfo::kAllFields), 0u) << textOf(*stored);
    EXPECT_EQ(allPaths(), std::vector<std::wstring>{L"1/B"});

    ASSERT_EQ(DBS_SUCCESS, m_fsdb->remove(other.getPath()));
    EXPECT_EQ(DBS_NOT_FOUND,
              c.clear ? m_fsdb->clearRecoFlags(read.getDsId(), c.bits) : m_fsdb->addRecoFlags(read.getDsId(), c.bits));
    EXPECT_EQ(allPaths(), std::vector<std::wstring>{});
  }
}

// On a case-sensitive volume (3: no policy recorded, as for every Linux
// file system) names that differ only in case are two records, and saving
// one never overwrites the other.
TEST_F(ZrFsDbTest, NamesDifferingInCaseAreTwoRecordsOnACaseSensitiveVolume) {
  constexpr int32_t kLinuxVolume = 3;
  ZrFsInfo lower = makeInfo(L"unused", 1);
  lower.setPath(ZrFsFilePath(kLinuxVolume, L"Docs/a.txt"));
  ZrFsInfo upper = makeInfo(L"unused", 2);
  upper.setPath(ZrFsFilePath(kLinuxVolume, L"Docs/A.TXT"));
  ASSERT_EQ(DBS_SUCCESS, save(lower));
  ASSERT_EQ(DBS_SUCCESS, save(upper));
  EXPECT_EQ(allPaths(), (std::vector<std::wstring>{L"3/Docs/A.TXT", L"3/Docs/a.txt"}));
  std::unique_ptr<ZrFsInfo> out;
  ASSERT_EQ(DBS_SUCCESS, m_fsdb->get(ZrFsFilePath(kLinuxVolume, L"Docs/a.txt"), out));
  EXPECT_EQ(out->getDsId().getPath(), dsIdOf(1));
  EXPECT_EQ(DBS_NOT_FOUND, m_fsdb->get(ZrFsFilePath(kLinuxVolume, L"DOCS/a.txt"), out));
}

TEST_F(ZrFsDbTest, SaveRefusesAnInvalidDsIdOrAnEmptyPath) {
  zrtest::LogCapture capture(zrGetLogger(L"fs.db"), ZR_LOG_ERROR);
  ZrFsInfo noDsId = makeInfo(L"A", 1);
  noDsId.setDsId(ZrDsId(L"not a dsid"));
  ZrFsInfo noPath = makeInfo(L"B", 2);
  noPath.setPath(ZrFsFilePath());
  const ZrFsInfo good = makeInfo(L"C", 3);
  int refused = 0;
  int taken = 0;
  for (const ZrFsInfo& info : {noDsId, noPath, good}) {
    const ZrDatabaseStatus status = save(info);
    if (status == DBS_FAILURE) ++refused;
    if (status == DBS_SUCCESS) ++taken;
  }
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(allPaths(), std::vector<std::wstring>{L"1/C"});
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"Trying to save invalid dsid in fsdb: "), 1u);
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"Trying to save empty fspath in fsdb: "), 1u);
}

TEST_F(ZrFsDbTest, OpensItsDirectoryInTheDataDirectory) {
  ZrFsDb fsdb(ZrPath(m_dir.wpath("data")), nullptr);
  ASSERT_TRUE(fsdb.initialize());
  EXPECT_EQ(fsdb.getPath().getPath(), m_dir.wpath("data/fslink.db"));
  EXPECT_TRUE(std::filesystem::exists(m_dir.path("data/fslink.db/default_db.sqlite")));
  ZrFsInfo info = makeInfo(L"A", 1);
  ASSERT_EQ(DBS_SUCCESS, fsdb.saveFileRecord(info));
  std::unique_ptr<ZrFsInfo> out;
  EXPECT_EQ(DBS_SUCCESS, fsdb.getByDsId(info.getDsId(), out));
}

// Every operation on a database that did not open answers 2.
TEST_F(ZrFsDbTest, ADatabaseThatDidNotOpenAnswersNotOpen) {
  zrtest::LogCapture capture(zrGetLogger(L"fs.db"), ZR_LOG_ERROR);
  ZrFsDb::Options options;
  options.openDatabase = [](const ZrPath&) -> std::unique_ptr<ZrDatabase> {
    throw ZrException(L"ZrFileException", L"no room");
  };
  ZrFsDb closed(ZrPath(m_dir.wpath("other")), nullptr, options);
  EXPECT_FALSE(closed.initialize());
  EXPECT_FALSE(closed.isOpen());
  EXPECT_TRUE(zrtest::anyLineContains(capture.messages(), L"exception caught initializing database: "));

  const ZrFsFilePath path(kVolume, L"A");
  ZrFsInfo info = makeInfo(L"A", 1);
  std::unique_ptr<ZrFsInfo> out;
  PathListener listener;
  struct NoOp : ZrFsDb::Functor {
    bool visit(ZrFsInfo&, ZrTxn&) override { return true; }
  } noOp;
  const std::pair<const char*, std::function<ZrDatabaseStatus()>> operations[] = {
      {"get", [&] { return closed.get(path, out); }},
      {"getByDsId", [&] { return closed.getByDsId(info.getDsId(), out); }},
      {"getByFsId", [&] { return closed.getByFsId(7, 1001, out); }},
      {"saveFileRecord", [&] { return closed.saveFileRecord(info); }},
      {"remove", [&] { return closed.remove(path); }},
      {"batchRemove", [&] { return closed.batchRemove(path, true); }},
      {"getDescendants", [&] { return closed.getDescendants(path, listener, nullptr); }},
      {"renameDescendants", [&] { return closed.renameDescendants(path, ZrFsFilePath(kVolume, L"B")); }},
      {"deleteDescendants", [&] { return closed.deleteDescendants(path, nullptr); }},
      {"forEachDescendant", [&] { return closed.forEachDescendant(path, noOp); }},
      {"queryUnreconciledFiles", [&] { return closed.queryUnreconciledFiles(listener, 5); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DBS_NOT_OPEN, operation());
  }
  EXPECT_EQ(closed.getParent(ZrFsFilePath(kVolume, L"A/B")), nullptr);
  EXPECT_TRUE(listener.paths.empty());
}

TEST_F(ZrFsDbTest, AParentThatIsAFileIsNoParent) {
  ZrFsInfo folder = makeInfo(L"Folder", 1);
  folder.setAttributes(ZrFsInfo::kAttributeDirectory);
  ZrFsInfo file = makeInfo(L"Folder/File", 2);
  file.setAttributes(0x20);
  ASSERT_EQ(DBS_SUCCESS, save(folder));
  ASSERT_EQ(DBS_SUCCESS, save(file));

  zrtest::LogCapture capture(zrGetLogger(L"fs.db"), ZR_LOG_ERROR);
  std::unique_ptr<ZrFsInfo> parent = m_fsdb->getParent(ZrFsFilePath(kVolume, L"Folder/File"));
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(parent->getDsId().getPath(), dsIdOf(1));
  EXPECT_EQ(m_fsdb->getParent(ZrFsFilePath(kVolume, L"Folder/File/Child")), nullptr);
  EXPECT_EQ(m_fsdb->getParent(ZrFsFilePath(kVolume, L"Missing/Child")), nullptr);
  EXPECT_EQ(m_fsdb->getParent(ZrFsFilePath(kVolume, L"")), nullptr);
  const std::vector<std::wstring> lines = capture.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(L"parent of \"1/Folder/File/Child\" is a file: [FsPath: 1/FOLDER/FILE"), std::wstring::npos)
      << lines[0];
  // The file's record stays.
  EXPECT_NE(find(L"Folder/File"), nullptr);
}

TEST_F(ZrFsDbTest, RenameIntoItselfIsRefused) {
  fill(L"A", 3, 1);
  fill(L"AB", 1, 10);
  const std::vector<std::wstring> before = allPaths();
  const wchar_t* targets[] = {L"A", L"a", L"A/x", L"a/F0/deeper"};
  for (const wchar_t* target : targets) {
    SCOPED_TRACE(target);
    EXPECT_EQ(DBS_FAILURE, m_fsdb->renameDescendants(ZrFsFilePath(kVolume, L"A"), ZrFsFilePath(kVolume, target)));
  }
  EXPECT_EQ(allPaths(), before);
  // A sibling whose name begins alike is no descendant.
  EXPECT_EQ(DBS_SUCCESS, m_fsdb->renameDescendants(ZrFsFilePath(kVolume, L"A"), ZrFsFilePath(kVolume, L"AB/A")));
  EXPECT_EQ(allPaths(), (std::vector<std::wstring>{L"1/AB/A/F0", L"1/AB/A/F1", L"1/AB/A/F2", L"1/AB/F0"}));
}

// 12,000 records move in three batches, each committed, every field kept;
// records outside the folder (a sibling with the same start, another volume)
// stay.
TEST_F(ZrFsDbTest, RenameMovesALargeSubtreeInBatches) {
  constexpr int kCount = 12000;
  fill(L"From", kCount, 1);
  fill(L"FromX", 2, kCount + 1);
  ZrFsInfo elsewhere = makeInfo(L"From/f1", kCount + 5);
  elsewhere.setPath(ZrFsFilePath(2, L"From/f1"));
  ASSERT_EQ(DBS_SUCCESS, save(elsewhere));

  zrtest::LogCapture capture(zrGetLogger(L"fs.db"), ZR_LOG_DEBUG1);
  ASSERT_EQ(DBS_SUCCESS, m_fsdb->renameDescendants(ZrFsFilePath(kVolume, L"From"), ZrFsFilePath(kVolume, L"To/Sub")));
  std::vector<std::wstring> walkLines;
  for (const std::wstring& line : capture.messages()) {
    if (line.find(L"loaded new batch") != std::wstring::npos || line.find(L"committing") != std::wstring::npos) {
      walkLines.push_back(line);
    }
  }
  EXPECT_EQ(walkLines, (std::vector<std::wstring>{
                           L"loaded new batch of 5000 descendants of \"1/From\" with status 0 after processed 0",
                           L"committing intermediary transaction after 5000 rows",
                           L"loaded new batch of 5000 descendants of \"1/From\" with status 0 after processed 5000",
                           L"committing intermediary transaction after 5000 rows",
                           L"loaded new batch of 2000 descendants of \"1/From\" with status 0 after processed 10000",
                           L"committing residuary transaction after 2000 rows",
                           L"loaded new batch of 0 descendants of \"1/From\" with status 0 after processed 12000",
                       }));

  const std::vector<std::wstring> paths = allPaths();
  ASSERT_EQ(paths.size(), static_cast<size_t>(kCount + 3));
  EXPECT_EQ(paths[0], L"1/FROMX/F0");
  EXPECT_EQ(paths[1], L"1/FROMX/F1");
  EXPECT_EQ(paths.back(), L"2/FROM/F1");
  for (const int i : {0, 1, 4999, 5000, 11999}) {
    SCOPED_TRACE(i);
    const std::unique_ptr<ZrFsInfo> moved = find(L"To/Sub/f" + std::to_wstring(i));
    ASSERT_NE(moved, nullptr);
    ZrFsInfo expected = makeInfo(L"To/Sub/f" + std::to_wstring(i), 1 + i);
    EXPECT_EQ(ZrFsInfo::diff(*moved, expected, ZrFsInfo::kAllFields), 0u) << textOf(*moved);
    std::unique_ptr<ZrFsInfo> byDsId;
    ASSERT_EQ(DBS_SUCCESS, m_fsdb->getByDsId(ZrDsId(dsIdOf(1 + i)), byDsId));
    EXPECT_EQ(byDsId->getPath(), expected.getPath());
  }
  EXPECT_EQ(find(L"From/f0"), nullptr);
}

// A batch that ends on a name above U+FFFF is followed by the names that
// sort after it by UTF-16 units: a lone surrogate (a byte of a name that is
// not UTF-8) and U+E000, which sort before it by character. Every record
// moves.
TEST_F(ZrFsDbTest, RenameAcrossABatchEndingAboveUFFFFMovesEveryRecord) {
  constexpr int kFirstBatch = static_cast<int>(ZrFsDb::kWalkBatch);
  fill(L"From", kFirstBatch - 1, 1);
  const std::wstring lone(1, wchar_t(0xDC80));
  const std::vector<std::wstring> names = {L"\U0001F600", lone, L"\uE000"};
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(DBS_SUCCESS, save(makeInfo(L"From/" + names[i], kFirstBatch + static_cast<int>(i))));
  }

  ASSERT_EQ(DBS_SUCCESS, m_fsdb->renameDescendants(ZrFsFilePath(kVolume, L"From"), ZrFsFilePath(kVolume, L"To")));
  size_t moved = 0;
  size_t left = 0;
  for (const std::wstring& path : allPaths()) {
    if (path.rfind(L"1/TO/", 0) == 0) ++moved;
    if (path.rfind(L"1/FROM/", 0) == 0) ++left;
  }
  EXPECT_EQ(moved, static_cast<size_t>(kFirstBatch - 1) + names.size());
  EXPECT_EQ(left, 0u);
  for (const std::wstring& name : names)
    EXPECT_NE(find(L"To/" + name), nullptr) << static_cast<int>(zr::toUtf16(name)[0]);
}

// A functor that leaves every record in place still sees each one once and
// the walk ends; a failure ends the walk with 4, earlier batches committed.
TEST_F(ZrFsDbTest, AWalkOffersEachRecordOnceAndStopsOnFailure) {
  fill(L"Root", 12000, 1);
  struct Count : ZrFsDb::Functor {
    bool visit(ZrFsInfo& info, ZrTxn&) override {
      seen.insert(info.getPath().getMungedText());
      ++calls;
      return true;
    }
    std::set<std::wstring> seen;
    size_t calls = 0;
  } count;
  ASSERT_EQ(DBS_SUCCESS, m_fsdb->forEachDescendant(ZrFsFilePath(kVolume, L"Root"), count));
  EXPECT_EQ(count.calls, 12000u);
  EXPECT_EQ(count.seen.size(), 12000u);

  zrtest::LogCapture capture(zrGetLogger(L"fs.db"), ZR_LOG_ERROR);
  m_store->removesBeforeFailure = 6000;
  EXPECT_EQ(DBS_FAILURE, m_fsdb->deleteDescendants(ZrFsFilePath(kVolume, L"Root"), nullptr));
  m_store->removesBeforeFailure = -1;
  // The first batch was committed; the second rolled back whole.
  EXPECT_EQ(allPaths().size(), 7000u);
  EXPECT_EQ(find(L"Root/f0"), nullptr);
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"failed removing descendant \"1/ROOT/"), 1u);
}

// A rename writes each record back as it was stored with only its path
// changed: a field this version does not know stays, and so does a record
// that does not load as an engine record, which a walk with a functor of
// engine records reports as a failure instead of throwing.
TEST_F(ZrFsDbTest, RenameChangesOnlyThePathOfEachStoredRecord) {
  fill(L"Old", 3, 1);
  std::unique_ptr<ZrTxn> txn = m_store->createTxn();
  ASSERT_EQ(DBS_SUCCESS, txn->start());
  ZrRecord later;
  makeInfo(L"Old/later", 10).save(later);
  ZrRecordAccess::setInt64(later, "x_later", 42, ZrRecordAccess::kKeepFlags);
  ASSERT_EQ(DBS_SUCCESS, m_store->saveRecord(ZrFsFilePath(kVolume, L"Old/later").getMungedKey(), later, txn.get()));
  // Without "dsid": found by path, but no engine record.
  ZrRecord odd;
  odd.setObjectType(fsInfoObjectType(), false);
  ZrFsInfo::writePath(odd, ZrFsFilePath(kVolume, L"Old/odd").getMungedKey());
  ZrRecordAccess::setInt64(odd, ZrFsInfo::kFsIdField, 5, ZrRecordAccess::kKeepFlags);
  ZrRecordAccess::setInt64(odd, "x_later", 5, ZrRecordAccess::kKeepFlags);
  ASSERT_EQ(DBS_SUCCESS, m_store->saveRecord(ZrFsFilePath(kVolume, L"Old/odd").getMungedKey(), odd, txn.get()));
  ASSERT_EQ(DBS_SUCCESS, txn->commit());
  txn.reset();

  struct Count : ZrFsDb::Functor {
    bool visit(ZrFsInfo& /*info*/, ZrTxn& /*txn*/) override {
      ++calls;
      return true;
    }
    size_t calls = 0;
  } count;
  {
    zrtest::LogCapture capture(zrGetLogger(L"fs.db"), ZR_LOG_ERROR);
    EXPECT_EQ(DBS_FAILURE, m_fsdb->forEachDescendant(ZrFsFilePath(kVolume, L"Old"), count));
    EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"does not load"), 1u);
  }
  // In key order the odd record comes after the three files and the later one.
  EXPECT_EQ(count.calls, 4u);

  ASSERT_EQ(DBS_SUCCESS, m_fsdb->renameDescendants(ZrFsFilePath(kVolume, L"Old"), ZrFsFilePath(kVolume, L"New")));
  for (const wchar_t* name : {L"f0", L"f1", L"f2", L"later", L"odd"}) {
    EXPECT_EQ(find(std::wstring(L"Old/") + name), nullptr) << name;
  }
  for (int i = 0; i < 3; ++i) {
    const std::unique_ptr<ZrFsInfo> moved = find(L"New/f" + std::to_wstring(i));
    ASSERT_NE(moved, nullptr);
    ZrFsInfo expected = makeInfo(L"New/f" + std::to_wstring(i), 1 + i);
    EXPECT_EQ(ZrFsInfo::diff(*moved, expected, ZrFsInfo::kAllFields), 0u) << textOf(*moved);
  }
  ZrRecord stored;
  ASSERT_EQ(DBS_SUCCESS, m_store->getRecord(ZrFsFilePath(kVolume, L"New/later").getMungedKey(), stored, nullptr));
  int64_t kept = 0;
  EXPECT_EQ(ZrRecordAccess::getInt64(stored, "x_later", kept), ZrRecordAccess::kFound);
  EXPECT_EQ(kept, 42);
  ZrFsFilePath path;
  ASSERT_TRUE(ZrFsInfo::readPath(stored, path));
  EXPECT_EQ(path, ZrFsFilePath(kVolume, L"New/later"));
  ASSERT_EQ(DBS_SUCCESS, m_store->getRecord(ZrFsFilePath(kVolume, L"New/odd").getMungedKey(), stored, nullptr));
  EXPECT_EQ(ZrRecordAccess::getInt64(stored, "x_later", kept), ZrRecordAccess::kFound);
  EXPECT_EQ(kept, 5);
}

TEST_F(ZrFsDbTest, DeleteKeepsTheExcludedSubfolders) {
  fill(L"Top/Keep", 3, 1);
  fill(L"Top/Go", 3, 10);
  fill(L"Top/KeepNot", 2, 20);
  ASSERT_EQ(DBS_SUCCESS, save(makeInfo(L"Top", 30)));
  auto exclusions = std::make_shared<ZrFsLocalExclusionSet>(ZrFsFilePath(kVolume, L"Top"));
  exclusions->insert(L"keep");
  ASSERT_EQ(DBS_SUCCESS, m_fsdb->deleteDescendants(ZrFsFilePath(kVolume, L"Top"), exclusions));
  EXPECT_EQ(allPaths(), (std::vector<std::wstring>{L"1/TOP", L"1/TOP/KEEP/F0", L"1/TOP/KEEP/F1", L"1/TOP/KEEP/F2"}));
}

TEST_F(ZrFsDbTest, BatchRemoveCommitsOnlyAtTheEnd) {
  zrtest::LogCapture capture(zrGetLogger(L"fs.db"), ZR_LOG_DEBUG1);
  EXPECT_EQ(DBS_SUCCESS, m_fsdb->batchRemove(ZrFsFilePath(kVolume, L"X"), false));
  EXPECT_TRUE(zrtest::anyLineContains(capture.messages(), L"Batch remove committed before, [fsPath: 1/X]"));

  fill(L"B", 3, 1);
  EXPECT_EQ(DBS_SUCCESS, m_fsdb->batchRemove(ZrFsFilePath(kVolume, L"B/f0"), true));
  EXPECT_EQ(DBS_SUCCESS, m_fsdb->batchRemove(ZrFsFilePath(kVolume, L"B/f1"), true));
  EXPECT_EQ(DBS_NOT_FOUND, m_fsdb->batchRemove(ZrFsFilePath(kVolume, L"B/none"), true));
  // Readers see the committed state until the batch ends.
  EXPECT_EQ(allPaths().size(), 3u);
  EXPECT_EQ(DBS_SUCCESS, m_fsdb->batchRemove(ZrFsFilePath(kVolume, L"B"), false));
  EXPECT_EQ(allPaths(), std::vector<std::wstring>{L"1/B/F2"});
  EXPECT_TRUE(zrtest::anyLineContains(capture.messages(), L"Done batch remove, [fsPath: 1/B]"));
}

// A batch that another writer ended and whose commit failed lost its
// removals: the batch's end says so instead of answering success.
TEST_F(ZrFsDbTest, BatchRemoveReportsABatchCommitThatFailedUnderAnotherWriter) {
  fill(L"B", 2, 1);
  EXPECT_EQ(DBS_SUCCESS, m_fsdb->batchRemove(ZrFsFilePath(kVolume, L"B/f0"), true));
  m_store->failCommit = true;
  EXPECT_NE(DBS_SUCCESS, save(makeInfo(L"Other", 9)));
  m_store->failCommit = false;
  EXPECT_EQ(DBS_SUCCESS, m_fsdb->batchRemove(ZrFsFilePath(kVolume, L"B/f1"), true));
  EXPECT_NE(DBS_SUCCESS, m_fsdb->batchRemove(ZrFsFilePath(kVolume, L"B"), false));
  EXPECT_EQ(allPaths(), std::vector<std::wstring>{L"1/B/F0"});
  // Reported once: the next batch starts clean.
  EXPECT_EQ(DBS_SUCCESS, m_fsdb->batchRemove(ZrFsFilePath(kVolume, L"B/f0"), true));
  EXPECT_EQ(DBS_SUCCESS, m_fsdb->batchRemove(ZrFsFilePath(kVolume, L"B"), false));
  EXPECT_TRUE(allPaths().empty());
}

// A removal that fails half-way (its typed row gone, its base row refused)
// inside a transaction whose owner goes on and commits the others: a batch
// removal, and a walk whose functor goes on after a failed removal (as the
// cloud mover's does). It is undone whole: the record kept is found by its
// path, its dsid and its file id alike.
TEST_F(ZrFsDbTest, ARemovalThatFailsHalfWayKeepsTheRecordWhole) {
  // Removes each record and goes on whatever the removal answers.
  class GoingOn : public ZrFsDb::Functor {
   public:
    explicit GoingOn(ZrFsDb& db) : m_db(db) {}
    bool visit(ZrFsInfo& info, ZrTxn& txn) override {
      if (m_db.removeInTxn(info.getPath(), txn) != DBS_SUCCESS) ++failed;
      return true;
    }
    int failed = 0;

   private:
    ZrFsDb& m_db;
  };
  const std::function<void(ZrFsDb&)> removals[] = {
      [](ZrFsDb& db) {
        EXPECT_EQ(DBS_SUCCESS, db.batchRemove(ZrFsFilePath(kVolume, L"B/f0"), true));
        EXPECT_NE(DBS_SUCCESS, db.batchRemove(ZrFsFilePath(kVolume, L"B/f1"), true));
        EXPECT_EQ(DBS_SUCCESS, db.batchRemove(ZrFsFilePath(kVolume, L"B/f2"), true));
        EXPECT_EQ(DBS_SUCCESS, db.batchRemove(ZrFsFilePath(kVolume, L"B"), false));
      },
      [](ZrFsDb& db) {
        GoingOn functor(db);
        EXPECT_EQ(DBS_SUCCESS, db.forEachDescendant(ZrFsFilePath(kVolume, L"B"), functor));
        EXPECT_EQ(functor.failed, 1);
      },
  };
  auto& sqlite = static_cast<ZrSqliteDatabase&>(m_store->inner());
  const auto exec = [&sqlite](const char* sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(sqlite.filePath().c_str(), &raw));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(raw, sql, nullptr, nullptr, nullptr));
    sqlite3_close(raw);
  };
  for (size_t i = 0; i < std::size(removals); ++i) {
    SCOPED_TRACE(i);
    fill(L"B", 3, 1);
    exec(
        "CREATE TRIGGER refuse AFTER DELETE ON ZrBase WHEN OLD.p = '1/B/F1' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    removals[i](*m_fsdb);
    exec("DROP TRIGGER refuse;");

    EXPECT_EQ(allPaths(), std::vector<std::wstring>{L"1/B/F1"});
    std::unique_ptr<ZrFsInfo> byDsId;
    ASSERT_EQ(DBS_SUCCESS, m_fsdb->getByDsId(ZrDsId(dsIdOf(2)), byDsId));
    EXPECT_EQ(byDsId->getPath(), ZrFsFilePath(kVolume, L"B/f1"));
    std::unique_ptr<ZrFsInfo> byFsId;
    ASSERT_EQ(DBS_SUCCESS, m_fsdb->getByFsId(7, 1002, byFsId));
    EXPECT_EQ(byFsId->getPath(), ZrFsFilePath(kVolume, L"B/f1"));
    ASSERT_EQ(DBS_SUCCESS, m_fsdb->remove(ZrFsFilePath(kVolume, L"B/f1")));
  }
}

// Records stamped below the pass's id are reported, read again after the
// query: one removed meanwhile is skipped, one saved after the pass began is
// not reported.
TEST_F(ZrFsDbTest, UnreconciledRecordsAreThoseNotSavedSinceThePassBegan) {
  uint64_t passChid = 5;
  ZrFsDb::Options options;
  options.reconcileChid = [&passChid] { return passChid; };
  m_fsdb.reset();
  m_fsdb = makeDb(options);
  ASSERT_TRUE(m_fsdb->initialize());

  ASSERT_EQ(DBS_SUCCESS, save(makeInfo(L"Old1", 1)));
  ASSERT_EQ(DBS_SUCCESS, save(makeInfo(L"Old2", 2)));
  ASSERT_EQ(DBS_SUCCESS, save(makeInfo(L"Old3", 3)));
  fill(L"Never", 1, 4);  // stamped 50 by makeInfo
  {
    // A record that never had an id holds none.
    ZrFsInfo unstamped = makeInfo(L"Unstamped", 5);
    unstamped.setRecoChid(0);
    ZrRecord record;
    unstamped.save(record);
    ASSERT_EQ(DBS_SUCCESS, m_store->saveRecord(unstamped.getPath().getMungedKey(), record, nullptr));
  }
  passChid = 10;
  ZrFsInfo resaved = makeInfo(L"Old2", 2);
  ASSERT_EQ(DBS_SUCCESS, m_fsdb->saveFileRecord(resaved));
  EXPECT_EQ(resaved.getRecoChid(), 10u);

  zrtest::LogCapture capture(zrGetLogger(L"fs.db"), ZR_LOG_INFO);
  PathListener listener;
  // The listener runs without the lock: it may write.
  listener.onRecord = [this](const ZrFsInfo&) {
    if (find(L"Old3") != nullptr) {
      EXPECT_EQ(DBS_SUCCESS, m_fsdb->remove(ZrFsFilePath(kVolume, L"Old3")));
    }
  };
  ASSERT_EQ(DBS_SUCCESS, m_fsdb->queryUnreconciledFiles(listener, 10));
  std::set<std::wstring> reported(listener.paths.begin(), listener.paths.end());
  EXPECT_EQ(reported, (std::set<std::wstring>{L"1/OLD1", L"1/UNSTAMPED"}));
  EXPECT_TRUE(zrtest::anyLineContains(capture.messages(), L"skipped unreconciled file no more at \"1/OLD3\""));
  EXPECT_TRUE(zrtest::anyLineContains(capture.messages(), L"unreconciled file at \"1/OLD1\""));
}

// The children of a folder, and nothing below them: names that sort
// around the separator ("A.B" before "A/...", "A0" after it), a subtree
// holding names at U+FFFF, and enough children to span pages. The
// sub-folders' subtrees are stepped over, not read.
TEST_F(ZrFsDbTest, ChildrenAreTheRecordsDirectlyBelowAFolder) {
  const std::wstring ceiling(1, wchar_t(0xFFFF));
  std::vector<std::wstring> expected;
  int n = 1;
  for (const std::wstring name : {L"A", L"A.B", L"A0", L"B", L"\U0001F600", L"\uE000"}) {
    ASSERT_EQ(DBS_SUCCESS, save(makeInfo(L"Top/" + name, n++)));
    expected.push_back(ZrFsFilePath(kVolume, L"Top/" + name).getMungedText());
  }
  fill(L"Top/A", 3000, 100);
  fill(L"Top/A/" + ceiling, 3, 4000);
  fill(L"Top/A/" + ceiling + ceiling, 3, 4100);
  fill(L"Top/B/Deep", 3000, 5000);
  for (int i = 0; i < 5000; ++i) {
    const std::wstring name = L"C" + std::to_wstring(i);
    ASSERT_EQ(DBS_SUCCESS, save(makeInfo(L"Top/" + name, 10000 + i)));
    expected.push_back(ZrFsFilePath(kVolume, L"Top/" + name).getMungedText());
  }
  // Outside the folder: itself, a name it begins, another folder.
  ASSERT_EQ(DBS_SUCCESS, save(makeInfo(L"Top", 20000)));
  ASSERT_EQ(DBS_SUCCESS, save(makeInfo(L"Topper/A", 20001)));
  ASSERT_EQ(DBS_SUCCESS, save(makeInfo(L"Other", 20002)));
  std::sort(expected.begin(), expected.end(),
            [](const std::wstring& a, const std::wstring& b) { return zr::compareUtf16Units(a, b) < 0; });

  m_store->recordsRead = 0;
  std::vector<ZrFsInfo> children;
  ASSERT_EQ(DBS_SUCCESS, m_fsdb->getChildren(ZrFsFilePath(kVolume, L"Top"), children));
  std::vector<std::wstring> got;
  for (const ZrFsInfo& child : children) got.push_back(child.getPath().getMungedText());
  EXPECT_EQ(got, expected);
  ASSERT_FALSE(children.empty());
  EXPECT_EQ(children.front().getDsId(), ZrDsId(dsIdOf(1)));
  // The 6,006 records below "A" and "B" are not read but for a page each.
  EXPECT_LT(m_store->recordsRead, expected.size() + 2 * ZrFsDb::kChildrenFirstPage + 8);

  std::vector<ZrFsInfo> none;
  EXPECT_EQ(DBS_SUCCESS, m_fsdb->getChildren(ZrFsFilePath(kVolume, L"Top/A.B"), none));
  EXPECT_TRUE(none.empty());
}

// Each write of a file record is logged with its key (a move with both, a
// walk with its folder); stamps are not. A log that no longer reaches back
// says so.
TEST_F(ZrFsDbTest, WritesAreLoggedByKey) {
  ASSERT_EQ(DBS_SUCCESS, save(makeInfo(L"Dir/A", 1)));
  const uint64_t start = m_fsdb->getWriteSequence();
  ASSERT_EQ(DBS_SUCCESS, save(makeInfo(L"Dir/B", 1)));  // a move of dsid 1
  ASSERT_EQ(DBS_SUCCESS, save(makeInfo(L"Dir/C", 3)));
  ASSERT_EQ(DBS_SUCCESS, m_fsdb->remove(ZrFsFilePath(kVolume, L"Dir/C")));
  ASSERT_EQ(DBS_SUCCESS, m_fsdb->renameDescendants(ZrFsFilePath(kVolume, L"Dir"), ZrFsFilePath(kVolume, L"New")));
  const uint64_t afterWrites = m_fsdb->getWriteSequence();
  std::vector<ZrFsDb::Reconciled> stamps(1);
  stamps[0].record = *find(L"New/B");
  stamps[0].readAt = afterWrites;
  EXPECT_EQ(m_fsdb->stampReconciled(stamps, 99), 1);
  EXPECT_EQ(find(L"New/B")->getRecoChid(), 99u);
  EXPECT_EQ(m_fsdb->getWriteSequence(), afterWrites);

  std::vector<std::wstring> keys;
  std::vector<std::wstring> subtrees;
  ASSERT_TRUE(m_fsdb->getWritesSince(start, keys, subtrees));
  std::set<std::wstring> written(keys.begin(), keys.end());
  EXPECT_EQ(written, (std::set<std::wstring>{L"1/DIR/A", L"1/DIR/B", L"1/DIR/C"}));
  EXPECT_EQ(std::set<std::wstring>(subtrees.begin(), subtrees.end()), (std::set<std::wstring>{L"1/DIR", L"1/NEW"}));
  keys.clear();
  ASSERT_TRUE(m_fsdb->getWritesSince(afterWrites, keys, subtrees));
  EXPECT_TRUE(keys.empty());

  for (size_t i = 0; i <= ZrFsDb::kWriteLogSize; ++i) ASSERT_EQ(DBS_SUCCESS, save(makeInfo(L"Dir/X", 5)));
  EXPECT_FALSE(m_fsdb->getWritesSince(afterWrites, keys, subtrees));
}

// A stamp is written from the copy read when nothing wrote its record
// since; one written meanwhile is read again and left when it changed.
TEST_F(ZrFsDbTest, StampsReadAgainOnlyWhatWasWrittenSinceItWasRead) {
  ASSERT_EQ(DBS_SUCCESS, save(makeInfo(L"A", 1)));
  ASSERT_EQ(DBS_SUCCESS, save(makeInfo(L"B", 2)));
  const uint64_t readAt = m_fsdb->getWriteSequence();
  std::vector<ZrFsDb::Reconciled> stamps(2);
  stamps[0].record = *find(L"A");
  stamps[1].record = *find(L"B");
  for (ZrFsDb::Reconciled& stamp : stamps) {
    stamp.readAt = readAt;
    stamp.diskFsId = stamp.record.getFsId() + 1;
    stamp.diskFsDev = 7;
  }
  ZrFsInfo b = makeInfo(L"B", 2);
  b.setFsId(4242);
  ASSERT_EQ(DBS_SUCCESS, save(b));
  EXPECT_EQ(m_fsdb->stampReconciled(stamps, 60), 1);
  EXPECT_EQ(find(L"A")->getRecoChid(), 60u);
  EXPECT_EQ(find(L"A")->getFsId(), 1002);
  EXPECT_EQ(find(L"B")->getRecoChid(), 50u);
  EXPECT_EQ(find(L"B")->getFsId(), 4242);
}

// A stamp rewrites only what it changes, yet leaves the record as a whole
// save of the stamped record would: the same stored bytes (whose checksum
// reads back), and the fs_id and reco_chid columns that the look-ups by
// file id and the unreconciled query answer from.
TEST_F(ZrFsDbTest, AStampLeavesTheRecordAsAWholeSaveWould) {
  struct Case {
    const char* label;
    int64_t fsIdOnDisk;  // 0: the record's own
    uint64_t fsDevOnDisk;
  };
  const Case cases[] = {
      {"same file id", 0, 7},
      {"new file id", 5555, 7},
      {"new device", 0, 9},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::wstring name = L"STAMP/F" + std::to_wstring(++n);
    const ZrFsInfo saved = makeInfo(name, n);
    ASSERT_EQ(DBS_SUCCESS, save(saved));
    std::vector<ZrFsDb::Reconciled> stamps(1);
    stamps[0].record = saved;
    stamps[0].readAt = m_fsdb->getWriteSequence();
    stamps[0].diskFsId = c.fsIdOnDisk != 0 ? c.fsIdOnDisk : saved.getFsId();
    stamps[0].diskFsDev = c.fsDevOnDisk;
    ASSERT_EQ(m_fsdb->stampReconciled(stamps, 60), 1);

    ZrFsInfo expected = saved;
    expected.setFsId(stamps[0].diskFsId);
    expected.setFsDev(c.fsDevOnDisk);
    expected.setRecoChid(60);
    const std::unique_ptr<ZrFsInfo> read = find(name);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(textOf(*read), textOf(expected));
    EXPECT_EQ(ZrFsInfo::diff(*read, expected, ZrFsInfo::kAllFields), 0u);
    EXPECT_EQ(read->getRecoChid(), 60u);

    ZrRecord whole;
    expected.save(whole);
    whole.pack();
    ZrDataBlock stored;
    ASSERT_EQ(DBS_SUCCESS, m_store->getRecord(expected.getPath().getMungedKey(), stored, nullptr));
    const std::shared_ptr<ZrContigBuf> bytes = whole.buffer();
    ASSERT_EQ(stored.size(), bytes->size());
    EXPECT_TRUE(std::equal(bytes->data(), bytes->data() + bytes->size(), stored.begin()));

    std::unique_ptr<ZrFsInfo> byFsId;
    ASSERT_EQ(DBS_SUCCESS, m_fsdb->getByFsId(c.fsDevOnDisk, expected.getFsId(), byFsId));
    EXPECT_EQ(byFsId->getDsId(), expected.getDsId());
    if (c.fsIdOnDisk != 0) {
      EXPECT_EQ(DBS_NOT_FOUND, m_fsdb->getByFsId(0, saved.getFsId(), byFsId));
    }
    PathListener before;
    ASSERT_EQ(DBS_SUCCESS, m_fsdb->queryUnreconciledFiles(before, 60));
    EXPECT_EQ(std::count(before.paths.begin(), before.paths.end(), expected.getPath().getDisplayText()), 0);
    PathListener after;
    ASSERT_EQ(DBS_SUCCESS, m_fsdb->queryUnreconciledFiles(after, 61));
    EXPECT_EQ(std::count(after.paths.begin(), after.paths.end(), expected.getPath().getDisplayText()), 1);
  }
}

// A save or removal that fails in any step leaves the stored record as it
// was and reports the failure.
TEST_F(ZrFsDbTest, AFailedWriteLeavesTheOldRecord) {
  struct Case {
    const char* label;
    bool failSave;
    bool failCommit;
    bool isRemove;
  };
  const Case cases[] = {
      {"save fails", true, false, false},
      {"save's commit fails", false, true, false},
      {"remove's commit fails", false, true, true},
  };
  const ZrFsInfo original = makeInfo(L"Old/Place", 1);
  ASSERT_EQ(DBS_SUCCESS, save(original));
  zrtest::LogCapture capture(zrGetLogger(L"fs.db"), ZR_LOG_ERROR);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    capture.clear();
    m_store->failSave = c.failSave;
    m_store->failCommit = c.failCommit;
    ZrDatabaseStatus status = DBS_SUCCESS;
    if (c.isRemove) {
      status = m_fsdb->remove(original.getPath());
    } else {
      ZrFsInfo moved = makeInfo(L"New/Place", 1);
      moved.setFileSize(1);
      status = save(moved);
    }
    m_store->failSave = false;
    m_store->failCommit = false;
    EXPECT_NE(status, DBS_SUCCESS);
    EXPECT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(allPaths(), std::vector<std::wstring>{L"1/OLD/PLACE"});
    const std::unique_ptr<ZrFsInfo> stored = find(L"Old/Place");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(ZrFsInfo::diff(*stored, original, ZrFsInfo::kAllFields), 0u) << textOf(*stored);
  }
}

class ZrFsDbConcurrencyTest : public ZrFsDbTest {};
ZR_THREADED_SUITE(ZrFsDbConcurrencyTest);

// A batch removal left open and a save from another thread: the save ends
// the batch's transaction first instead of waiting for it, and the batch
// goes on in a new one.
TEST_F(ZrFsDbConcurrencyTest, BatchRemoveAndASaveOnTwoThreadsBothFinish) {
  fill(L"B", 4, 1);
  for (const wchar_t* name : {L"B/f0", L"B/f1", L"B/f2"}) {
    ASSERT_EQ(DBS_SUCCESS, m_fsdb->batchRemove(ZrFsFilePath(kVolume, name), true));
  }
  ZrDatabaseStatus saved = DBS_FAILURE;
  std::thread saver([&] { saved = save(makeInfo(L"Saved", 10)); });
  saver.join();
  EXPECT_EQ(DBS_SUCCESS, saved);
  EXPECT_EQ(DBS_SUCCESS, m_fsdb->batchRemove(ZrFsFilePath(kVolume, L"B/f3"), true));
  EXPECT_EQ(DBS_SUCCESS, m_fsdb->batchRemove(ZrFsFilePath(kVolume, L"B"), false));
  EXPECT_EQ(allPaths(), std::vector<std::wstring>{L"1/SAVED"});

  // Both kinds of writers in loops on two threads.
  fill(L"C", 200, 100);
  std::thread remover([&] {
    for (int i = 0; i < 200; ++i) {
      EXPECT_EQ(DBS_SUCCESS, m_fsdb->batchRemove(ZrFsFilePath(kVolume, L"C/f" + std::to_wstring(i)), true));
      if (i % 50 == 49) {
        EXPECT_EQ(DBS_SUCCESS, m_fsdb->batchRemove(ZrFsFilePath(kVolume, L"C"), false));
      }
    }
  });
  for (int i = 0; i < 50; ++i) EXPECT_EQ(DBS_SUCCESS, save(makeInfo(L"D/f" + std::to_wstring(i), 500 + i)));
  remover.join();
  EXPECT_EQ(allPaths().size(), 51u);
}

// Readers during a rename find every record, either all old or all new,
// with its fields whole.
TEST_F(ZrFsDbConcurrencyTest, ReadersDuringAWalkSeeEachRecordOldOrNew) {
  constexpr int kCount = 6000;
  fill(L"From", kCount, 1);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  auto reader = [&](int first) {
    bool last = false;
    while (!last) {
      last = done.load();
      for (int i = first; i < kCount; i += 997) {
        std::unique_ptr<ZrFsInfo> info;
        ASSERT_EQ(DBS_SUCCESS, m_fsdb->getByDsId(ZrDsId(dsIdOf(1 + i)), info));
        const std::wstring name = L"/f" + std::to_wstring(i);
        const bool old = info->getPath() == ZrFsFilePath(kVolume, L"From" + name);
        const bool renamed = info->getPath() == ZrFsFilePath(kVolume, L"To" + name);
        EXPECT_TRUE(old || renamed) << textOf(*info);
        ZrFsInfo expected = makeInfo(L"x", 1 + i);
        expected.setPath(info->getPath());
        EXPECT_EQ(ZrFsInfo::diff(*info, expected, ZrFsInfo::kAllFields), 0u) << textOf(*info);
        if (last) {
          EXPECT_TRUE(renamed) << textOf(*info);
        }
        ++reads;
      }
    }
  };
  std::thread r1(reader, 0);
  std::thread r2(reader, 500);
  EXPECT_EQ(DBS_SUCCESS, m_fsdb->renameDescendants(ZrFsFilePath(kVolume, L"From"), ZrFsFilePath(kVolume, L"To")));
  done = true;
  r1.join();
  r2.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(allPaths().size(), static_cast<size_t>(kCount));
}

}  // namespace
