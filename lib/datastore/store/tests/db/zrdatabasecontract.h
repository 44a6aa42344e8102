#pragma once
// The contract every ZrDatabase back end keeps, as a typed test suite. A back
// end's test file defines a factory and instantiates the suite with it:
//
//   struct MyDbFactory {
//     static constexpr ZrDatabaseContractTraits kTraits{...};
//     // A new closed database with its options set; for a persistent back
//     // end every call opens the same store, which the factory removes when
//     // it is destroyed.
//     std::unique_ptr<ZrDatabase> create();
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(MyDb, ZrDatabaseContractTest, MyDbFactory);
//
// A factory object lives for one test. Where back ends legitimately differ
// (isolation, persistence, optional operations) the traits say which
// behaviour the back end promises, and the suite checks that one.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "buf/zrdatablock.h"
#include "contact/zrcontact.h"
#include "db/zrdamagedrecords.h"
#include "db/zrdatabase.h"
#include "db/zrdatabaselistener.h"
#include "db/zrresultcountlistener.h"
#include "db/zrtxn.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "query/zrcompop.h"
#include "query/zrquery.h"
#include "query/zrtestop.h"
#include "record/zrcontigbuf.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrrecordlayout.h"
#include "record/zrvalue.h"
#include "test_support/zrcapturingappender.h"
#include "zrdatastoreobjecttypes.h"

struct ZrDatabaseContractTraits {
  // What record operations do on a closed database.
  enum class ClosedUse {
    kAccepted,  // they work as on an open one
    kNotOpen,   // they answer DBS_NOT_OPEN
    kThrows,    // they throw
  };
  ClosedUse closedUse = ClosedUse::kAccepted;
  // hasRecord answers DBS_SUCCESS / DBS_NOT_FOUND; false: the back end keeps
  // the interface's DBS_FAILURE (not supported).
  bool answersHasRecord = true;
  // truncate removes every record.
  bool truncateRemovesRecords = true;
  // Writes of a transaction are invisible outside it until commit, and abort
  // undoes them. False: every write is visible at once and abort keeps it.
  bool isolatesTransactions = false;
  // Records survive close and a later open of the same store.
  bool persistent = false;
};

namespace zrdbcontract {

// A datastore object record at path, with its name field "dn" set to name.
inline ZrRecord objectRecord(const std::wstring& path, const std::wstring& name) {
  ZrDatastoreObject object;
  object.setDsId(ZrDsId(path));
  object.setName(name);
  ZrRecord record;
  object.save(record);
  return record;
}

// The name field "dn" of a record ("<none>" when it has none).
inline std::wstring nameOf(const ZrRecord& record) {
  std::wstring name;
  const ZrRecordField field = record.lookupField("dn");
  if (!field.isValid() || !field.getString(name)) return L"<none>";
  return name;
}

// The path field "p" of a record.
inline std::wstring pathOf(const ZrRecord& record) {
  ZrValue value;
  ZrPath path;
  const ZrRecordField field = record.lookupField("p");
  if (!field.isValid() || !field.getValue(value) || !value.getPath(path)) return L"<none>";
  return path.getPath();
}

// The packed bytes of a record.
inline std::vector<uint8_t> packedBytes(const ZrRecord& record) {
  ZrRecord copy(record);
  copy.pack();
  const auto buffer = copy.buffer();
  return std::vector<uint8_t>(buffer->data(), buffer->data() + buffer->size());
}

// Whether the bytes parse as a record, with or without full validation.
inline bool parses(const std::vector<uint8_t>& bytes, bool validate) {
  try {
    ZrRecord record;
    auto block = std::make_unique<ZrDataBlock>();
    block->assign(bytes.size(), bytes.data());
    record.parseDataBlock(validate, block.release());
    return true;
  } catch (const ZrException&) {
    return false;
  }
}

// Where the root record block of packed bytes keeps the offset of its TOC.
inline size_t tocSlotOffset(const std::vector<uint8_t>& bytes) {
  const uint8_t* root = bytes.data() + zr_layout::kRootAt;
  const uint32_t offset = uint32_t(root[0]) << 24 | uint32_t(root[1]) << 16 | uint32_t(root[2]) << 8 | root[3];
  return offset + zr_layout::kRecordTocAt;
}

// The damage that used to be served: a flipped byte in the TOC slot of the
// root record block. The header and the type still read, but the fields
// lie outside the bytes, which only full validation sees before a field
// access throws.
inline std::vector<uint8_t> withBrokenToc(std::vector<uint8_t> bytes) {
  bytes[tocSlotOffset(bytes)] ^= 0x7f;
  return bytes;
}

// A contact record at path (a subtype of the datastore object).
inline ZrRecord contactRecord(const std::wstring& path, const std::wstring& name) {
  ZrContact contact;
  contact.setDsId(ZrDsId(path));
  contact.setName(name);
  ZrRecord record;
  contact.save(record);
  return record;
}

inline ZrObjectType typeNamed(const wchar_t* name) {
  return ZrObjectManager::instance().getFactory(name).getObjectType();
}

// Collects the paths of the delivered records and the queries they came with.
class CollectingListener : public ZrDatabaseListener {
 public:
  void handleRecord(ZrQuery* query, std::unique_ptr<ZrRecord> record) override {
    queries.push_back(query);
    paths.push_back(pathOf(*record));
  }
  void handleStatus(ZrDatabaseStatus status) override { statuses.push_back(status); }

  std::vector<std::wstring> sorted() const {
    std::vector<std::wstring> result = paths;
    std::sort(result.begin(), result.end());
    return result;
  }

  std::vector<ZrQuery*> queries;
  std::vector<std::wstring> paths;
  std::vector<ZrDatabaseStatus> statuses;
};

}  // namespace zrdbcontract

template <class Factory>
class ZrDatabaseContractTest : public ::testing::Test {
 protected:
  static constexpr const ZrDatabaseContractTraits& traits() { return Factory::kTraits; }

  void SetUp() override {
    zrRegisterDatastoreObjectTypes();
    m_db = openNew();
  }

  // A database of the factory, opened.
  std::unique_ptr<ZrDatabase> openNew() {
    std::unique_ptr<ZrDatabase> db = m_factory.create();
    EXPECT_FALSE(db->isOpen) << "a database is created closed";
    db->open();
    EXPECT_TRUE(db->isOpen);
    return db;
  }

  ZrDatabaseStatus save(const std::wstring& path, const std::wstring& name, ZrTxn* txn = nullptr) {
    return m_db->saveRecord(ZrDsId(path), zrdbcontract::objectRecord(path, name), txn);
  }

  // The name stored under path, or "<absent>".
  std::wstring storedName(const std::wstring& path, ZrTxn* txn = nullptr) {
    ZrRecord record;
    const ZrDatabaseStatus status = m_db->getRecord(ZrDsId(path), record, txn);
    if (status == DBS_NOT_FOUND) return L"<absent>";
    EXPECT_EQ(DBS_SUCCESS, status) << "getRecord " << path;
    return zrdbcontract::nameOf(record);
  }

  // Runs a query over the database and returns the delivered paths, sorted.
  std::vector<std::wstring> run(ZrQuery& query, ZrDatabaseStatus expected = DBS_SUCCESS) {
    zrdbcontract::CollectingListener listener;
    EXPECT_EQ(expected, m_db->executeQuery(&query, &listener));
    for (ZrQuery* delivered : listener.queries) EXPECT_EQ(&query, delivered);
    return listener.sorted();
  }

  // A query for datastore objects under root, with the default mask (live
  // records only).
  static std::unique_ptr<ZrQuery> queryUnder(const std::wstring& root) {
    auto query = std::make_unique<ZrQuery>(nullptr);
    query->setPath(ZrDsId(root));
    return query;
  }

  Factory m_factory;
  std::unique_ptr<ZrDatabase> m_db;
};

TYPED_TEST_SUITE_P(ZrDatabaseContractTest);

TYPED_TEST_P(ZrDatabaseContractTest, OpenAndCloseSetTheOpenMark) {
  this->m_db->close();
  EXPECT_FALSE(this->m_db->isOpen);
  this->m_db->open();
  EXPECT_TRUE(this->m_db->isOpen);
}

TYPED_TEST_P(ZrDatabaseContractTest, SavedRecordReadsBackInBothForms) {
  const ZrRecord record = zrdbcontract::objectRecord(L"/zr/1/a", L"alpha");
  ASSERT_EQ(DBS_SUCCESS, this->m_db->saveRecord(ZrDsId(L"/zr/1/a"), record, nullptr));

  ZrRecord read;
  ASSERT_EQ(DBS_SUCCESS, this->m_db->getRecord(ZrDsId(L"/zr/1/a"), read, nullptr));
  EXPECT_EQ(L"alpha", zrdbcontract::nameOf(read));
  EXPECT_EQ(L"/zr/1/a", zrdbcontract::pathOf(read));
  EXPECT_EQ(record.getObjectTypePath(), read.getObjectTypePath());

  // The block form gives the record's packed bytes, replacing what the block held.
  ZrDataBlock block;
  const uint8_t stale[] = {9, 9, 9};
  block.assign(sizeof stale, stale);
  ASSERT_EQ(DBS_SUCCESS, this->m_db->getRecord(ZrDsId(L"/zr/1/a"), block, nullptr));
  const std::vector<uint8_t> expected = zrdbcontract::packedBytes(record);
  EXPECT_EQ(expected, std::vector<uint8_t>(block.begin(), block.dataEnd()));
}

TYPED_TEST_P(ZrDatabaseContractTest, BlockFormStoresACopyOfTheBytes) {
  std::vector<uint8_t> bytes = zrdbcontract::packedBytes(zrdbcontract::objectRecord(L"/zr/1/b", L"beta"));
  ZrDataBlock borrowed;
  borrowed.attach(bytes.data(), bytes.size(), bytes.size(), /*owns=*/false);
  ASSERT_EQ(DBS_SUCCESS, this->m_db->saveRecord(ZrDsId(L"/zr/1/b"), borrowed, nullptr));
  std::fill(bytes.begin(), bytes.end(), uint8_t(0));  // the caller's bytes change afterwards

  EXPECT_EQ(L"beta", this->storedName(L"/zr/1/b"));
}

TYPED_TEST_P(ZrDatabaseContractTest, AbsentPathsAreNotFound) {
  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/1/a", L"alpha"));

  ZrRecord record = zrdbcontract::objectRecord(L"/zr/1/x", L"untouched");
  EXPECT_EQ(DBS_NOT_FOUND, this->m_db->getRecord(ZrDsId(L"/zr/1/b"), record, nullptr));
  EXPECT_EQ(L"untouched", zrdbcontract::nameOf(record));
  ZrDataBlock block;
  EXPECT_EQ(DBS_NOT_FOUND, this->m_db->getRecord(ZrDsId(L"/zr/1/b"), block, nullptr));
  EXPECT_EQ(DBS_NOT_FOUND, this->m_db->remove(ZrDsId(L"/zr/1/b"), nullptr));
  // A parent or a longer path is another path.
  EXPECT_EQ(DBS_NOT_FOUND, this->m_db->getRecord(ZrDsId(L"/zr/1"), block, nullptr));
  EXPECT_EQ(DBS_NOT_FOUND, this->m_db->getRecord(ZrDsId(L"/zr/1/a/c"), block, nullptr));
  EXPECT_EQ(L"alpha", this->storedName(L"/zr/1/a"));
}

TYPED_TEST_P(ZrDatabaseContractTest, HasRecordAnswersPresenceOrIsUnsupported) {
  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/1/a", L"alpha"));
  if (!this->traits().answersHasRecord) {
    EXPECT_EQ(DBS_FAILURE, this->m_db->hasRecord(ZrDsId(L"/zr/1/a"), nullptr));
    EXPECT_EQ(DBS_FAILURE, this->m_db->hasRecord(ZrDsId(L"/zr/1/b"), nullptr));
    return;
  }
  EXPECT_EQ(DBS_SUCCESS, this->m_db->hasRecord(ZrDsId(L"/zr/1/a"), nullptr));
  EXPECT_EQ(DBS_NOT_FOUND, this->m_db->hasRecord(ZrDsId(L"/zr/1/b"), nullptr));
  ASSERT_EQ(DBS_SUCCESS, this->m_db->remove(ZrDsId(L"/zr/1/a"), nullptr));
  EXPECT_EQ(DBS_NOT_FOUND, this->m_db->hasRecord(ZrDsId(L"/zr/1/a"), nullptr));
}

TYPED_TEST_P(ZrDatabaseContractTest, SavingAgainReplacesTheRecord) {
  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/1/a", L"first"));
  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/1/a", L"second"));
  EXPECT_EQ(L"second", this->storedName(L"/zr/1/a"));

  // One entry: removing it once leaves nothing behind.
  EXPECT_EQ(DBS_SUCCESS, this->m_db->remove(ZrDsId(L"/zr/1/a"), nullptr));
  EXPECT_EQ(L"<absent>", this->storedName(L"/zr/1/a"));
}

TYPED_TEST_P(ZrDatabaseContractTest, RemoveTwiceGivesSuccessThenNotFound) {
  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/1/a", L"alpha"));
  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/1/a/b", L"child"));
  EXPECT_EQ(DBS_SUCCESS, this->m_db->remove(ZrDsId(L"/zr/1/a"), nullptr));
  EXPECT_EQ(DBS_NOT_FOUND, this->m_db->remove(ZrDsId(L"/zr/1/a"), nullptr));
  EXPECT_EQ(L"<absent>", this->storedName(L"/zr/1/a"));
  EXPECT_EQ(L"child", this->storedName(L"/zr/1/a/b")) << "removal is not recursive";
}

TYPED_TEST_P(ZrDatabaseContractTest, UpdateRecordStoresTheNewVersion) {
  const ZrRecord first = zrdbcontract::objectRecord(L"/zr/1/a", L"first");
  const ZrRecord second = zrdbcontract::objectRecord(L"/zr/1/a", L"second");
  const ZrRecord third = zrdbcontract::objectRecord(L"/zr/1/a", L"third");
  ASSERT_EQ(DBS_SUCCESS, this->m_db->updateRecord(ZrDsId(L"/zr/1/a"), nullptr, first, nullptr));
  EXPECT_EQ(L"first", this->storedName(L"/zr/1/a"));
  ASSERT_EQ(DBS_SUCCESS, this->m_db->updateRecord(ZrDsId(L"/zr/1/a"), &first, second, nullptr));
  EXPECT_EQ(L"second", this->storedName(L"/zr/1/a"));
  // A previous version that does not match the stored one does not stop the update.
  ASSERT_EQ(DBS_SUCCESS, this->m_db->updateRecord(ZrDsId(L"/zr/1/a"), &first, third, nullptr));
  EXPECT_EQ(L"third", this->storedName(L"/zr/1/a"));
}

// A stored record rewritten with the fields that changed named reads back
// as the new version, byte for byte; a path holding nothing stays empty.
TYPED_TEST_P(ZrDatabaseContractTest, UpdateRecordFieldsRewritesOnlyAStoredRecord) {
  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/1/a", L"first"));
  const ZrRecord second = zrdbcontract::objectRecord(L"/zr/1/a", L"second");
  ASSERT_EQ(DBS_SUCCESS, this->m_db->updateRecordFields(ZrDsId(L"/zr/1/a"), second, {"dn"}, nullptr));
  EXPECT_EQ(L"second", this->storedName(L"/zr/1/a"));
  ZrDataBlock block;
  ASSERT_EQ(DBS_SUCCESS, this->m_db->getRecord(ZrDsId(L"/zr/1/a"), block, nullptr));
  EXPECT_EQ(zrdbcontract::packedBytes(second), std::vector<uint8_t>(block.begin(), block.dataEnd()));

  const ZrRecord absent = zrdbcontract::objectRecord(L"/zr/1/b", L"never");
  EXPECT_EQ(DBS_NOT_FOUND, this->m_db->updateRecordFields(ZrDsId(L"/zr/1/b"), absent, {"dn"}, nullptr));
  EXPECT_EQ(L"<absent>", this->storedName(L"/zr/1/b"));
}

TYPED_TEST_P(ZrDatabaseContractTest, RecordReadStaysValidWhenTheStoreChanges) {
  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/1/a", L"old"));
  ZrRecord read;
  ASSERT_EQ(DBS_SUCCESS, this->m_db->getRecord(ZrDsId(L"/zr/1/a"), read, nullptr));
  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/1/a", L"new version with a much longer name"));
  ASSERT_EQ(DBS_SUCCESS, this->m_db->remove(ZrDsId(L"/zr/1/a"), nullptr));
  ASSERT_EQ(DBS_SUCCESS, this->m_db->truncate());
  EXPECT_EQ(L"old", zrdbcontract::nameOf(read));
}

// Stored bytes that are no valid record are reported as damaged, by the
// record read and by queries, and never handed out; the records beside them
// still read.
TYPED_TEST_P(ZrDatabaseContractTest, DamagedRecordsAreReportedAndTheOthersStillRead) {
  const std::vector<uint8_t> garbage = {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<uint8_t> brokenToc =
      zrdbcontract::withBrokenToc(zrdbcontract::packedBytes(zrdbcontract::objectRecord(L"/zr/1/d2", L"damaged")));
  ASSERT_TRUE(zrdbcontract::parses(brokenToc, false)) << "damage that only full validation sees";
  ASSERT_FALSE(zrdbcontract::parses(brokenToc, true));
  const std::vector<std::pair<std::wstring, std::vector<uint8_t>>> damaged = {{L"/zr/1/d1", garbage},
                                                                              {L"/zr/1/d2", brokenToc}};
  const std::vector<std::wstring> whole = {L"/zr/1/a", L"/zr/1/b", L"/zr/1/c"};
  for (const std::wstring& path : whole) ASSERT_EQ(DBS_SUCCESS, this->save(path, L"whole " + path));
  for (const auto& [path, bytes] : damaged) {
    ZrDataBlock block;
    block.assign(bytes.size(), bytes.data());
    ASSERT_EQ(DBS_SUCCESS, this->m_db->saveRecord(ZrDsId(path), block, nullptr));
  }

  zrtest::LogCapture capture(zrGetLogger(ZrDamagedRecords::kLoggerName), ZR_LOG_ERROR);
  int64_t counted = ZrDamagedRecords::count();
  for (const auto& [path, bytes] : damaged) {
    SCOPED_TRACE(path);
    // The block form hands out the stored bytes as they are.
    ZrDataBlock raw;
    ASSERT_EQ(DBS_SUCCESS, this->m_db->getRecord(ZrDsId(path), raw, nullptr));
    EXPECT_EQ(bytes, std::vector<uint8_t>(raw.begin(), raw.dataEnd()));
    // The record form refuses them and leaves the record as it was.
    ZrRecord record = zrdbcontract::objectRecord(L"/zr/1/kept", L"kept");
    capture.clear();
    EXPECT_EQ(DBS_DAMAGED, this->m_db->getRecord(ZrDsId(path), record, nullptr));
    EXPECT_EQ(L"kept", zrdbcontract::nameOf(record));
    EXPECT_EQ(++counted, ZrDamagedRecords::count());
    ASSERT_EQ(1u, capture.lines().size());
    EXPECT_NE(std::wstring::npos, capture.lines()[0].find(L"\"" + path + L"\"")) << capture.lines()[0];
  }
  for (const std::wstring& path : whole) EXPECT_EQ(L"whole " + path, this->storedName(path));

  capture.clear();
  zrdbcontract::CollectingListener listener;
  auto query = this->queryUnder(L"/zr/1");
  const ZrDatabaseStatus status = this->m_db->executeQuery(query.get(), &listener);
  EXPECT_EQ(whole, listener.sorted()) << "the whole records are delivered";
  EXPECT_EQ(DBS_DAMAGED, status);
  const int64_t refused = ZrDamagedRecords::count() - counted;
  EXPECT_EQ(2, refused);
  EXPECT_EQ(static_cast<int64_t>(capture.lines().size()), refused);
}

TYPED_TEST_P(ZrDatabaseContractTest, TransactionSeesItsOwnWritesAndCommitPublishesThem) {
  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/1/kept", L"kept"));
  std::unique_ptr<ZrTxn> txn = this->m_db->createTxn();
  ASSERT_NE(nullptr, txn);
  ASSERT_EQ(DBS_SUCCESS, txn->start());
  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/1/a", L"in txn", txn.get()));
  ASSERT_EQ(DBS_SUCCESS, this->m_db->remove(ZrDsId(L"/zr/1/kept"), txn.get()));

  // Inside: the transaction's own writes.
  EXPECT_EQ(L"in txn", this->storedName(L"/zr/1/a", txn.get()));
  EXPECT_EQ(L"<absent>", this->storedName(L"/zr/1/kept", txn.get()));
  // Outside, before commit: isolated back ends still show the old state.
  if (this->traits().isolatesTransactions) {
    EXPECT_EQ(L"<absent>", this->storedName(L"/zr/1/a"));
    EXPECT_EQ(L"kept", this->storedName(L"/zr/1/kept"));
  } else {
    EXPECT_EQ(L"in txn", this->storedName(L"/zr/1/a"));
    EXPECT_EQ(L"<absent>", this->storedName(L"/zr/1/kept"));
  }

  ASSERT_EQ(DBS_SUCCESS, txn->commit());
  txn.reset();
  EXPECT_EQ(L"in txn", this->storedName(L"/zr/1/a"));
  EXPECT_EQ(L"<absent>", this->storedName(L"/zr/1/kept"));
}

TYPED_TEST_P(ZrDatabaseContractTest, AbortUndoesOnlyWhereTransactionsIsolate) {
  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/1/kept", L"kept"));
  std::unique_ptr<ZrTxn> txn = this->m_db->createTxn();
  ASSERT_EQ(DBS_SUCCESS, txn->start());
  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/1/a", L"aborted", txn.get()));
  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/1/kept", L"overwritten", txn.get()));
  ASSERT_EQ(DBS_SUCCESS, txn->abort());
  txn.reset();

  if (this->traits().isolatesTransactions) {
    EXPECT_EQ(L"<absent>", this->storedName(L"/zr/1/a"));
    EXPECT_EQ(L"kept", this->storedName(L"/zr/1/kept"));
  } else {
    EXPECT_EQ(L"aborted", this->storedName(L"/zr/1/a"));
    EXPECT_EQ(L"overwritten", this->storedName(L"/zr/1/kept"));
  }
}

TYPED_TEST_P(ZrDatabaseContractTest, BucketChangeIdIsNotKeptByDatabases) {
  uint64_t changeId = 77;
  EXPECT_EQ(DBS_FAILURE, this->m_db->getBucketChangeId(1, changeId));
  EXPECT_EQ(0u, changeId);
}

TYPED_TEST_P(ZrDatabaseContractTest, SyncAndCheckpointSucceed) {
  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/1/a", L"alpha"));
  EXPECT_EQ(DBS_SUCCESS, this->m_db->sync());
  EXPECT_EQ(DBS_SUCCESS, this->m_db->checkpoint());
  EXPECT_EQ(L"alpha", this->storedName(L"/zr/1/a"));
}

TYPED_TEST_P(ZrDatabaseContractTest, TruncateRemovesEveryRecordAndKeepsTheDatabaseOpen) {
  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/1/a", L"alpha"));
  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/2/b", L"beta"));
  ASSERT_EQ(DBS_SUCCESS, this->m_db->truncate());
  EXPECT_TRUE(this->m_db->isOpen);
  if (this->traits().truncateRemovesRecords) {
    EXPECT_EQ(L"<absent>", this->storedName(L"/zr/1/a"));
    EXPECT_EQ(L"<absent>", this->storedName(L"/zr/2/b"));
  }
  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/1/c", L"after"));
  EXPECT_EQ(L"after", this->storedName(L"/zr/1/c"));
}

TYPED_TEST_P(ZrDatabaseContractTest, ReopeningKeepsRecordsOnlyWhenPersistent) {
  const wchar_t* const expected = this->traits().persistent ? L"alpha" : L"<absent>";
  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/1/a", L"alpha"));
  this->m_db->close();
  this->m_db->open();
  EXPECT_EQ(expected, this->storedName(L"/zr/1/a"));

  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/1/a", L"alpha"));
  this->m_db->close();
  this->m_db.reset();
  this->m_db = this->openNew();
  EXPECT_EQ(expected, this->storedName(L"/zr/1/a"));
}

TYPED_TEST_P(ZrDatabaseContractTest, RecordOperationsOnAClosedDatabase) {
  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/1/a", L"alpha"));
  this->m_db->close();
  ZrDatabase& db = *this->m_db;
  const ZrDsId path(L"/zr/1/a");
  const ZrRecord record = zrdbcontract::objectRecord(L"/zr/1/a", L"closed");
  const auto query = this->queryUnder(L"/zr/1");
  zrdbcontract::CollectingListener listener;
  ZrDataBlock block;
  ZrRecord read;

  using ClosedUse = ZrDatabaseContractTraits::ClosedUse;
  switch (this->traits().closedUse) {
    case ClosedUse::kAccepted:
      EXPECT_EQ(DBS_SUCCESS, db.saveRecord(path, record, nullptr));
      EXPECT_EQ(DBS_SUCCESS, db.getRecord(path, read, nullptr));
      EXPECT_EQ(L"closed", zrdbcontract::nameOf(read));
      EXPECT_EQ(DBS_SUCCESS, db.executeQuery(query.get(), &listener));
      EXPECT_EQ((std::vector<std::wstring>{L"/zr/1/a"}), listener.paths);
      EXPECT_EQ(DBS_SUCCESS, db.remove(path, nullptr));
      break;
    case ClosedUse::kNotOpen:
      EXPECT_EQ(DBS_NOT_OPEN, db.saveRecord(path, record, nullptr));
      EXPECT_EQ(DBS_NOT_OPEN, db.getRecord(path, block, nullptr));
      EXPECT_EQ(DBS_NOT_OPEN, db.getRecord(path, read, nullptr));
      EXPECT_EQ(DBS_NOT_OPEN, db.remove(path, nullptr));
      EXPECT_EQ(DBS_NOT_OPEN, db.executeQuery(query.get(), &listener));
      EXPECT_TRUE(listener.paths.empty());
      break;
    case ClosedUse::kThrows:
      EXPECT_THROW((void)db.saveRecord(path, record, nullptr), ZrException);
      EXPECT_THROW((void)db.getRecord(path, block, nullptr), ZrException);
      EXPECT_THROW((void)db.remove(path, nullptr), ZrException);
      EXPECT_THROW((void)db.executeQuery(query.get(), &listener), ZrException);
      EXPECT_TRUE(listener.paths.empty());
      break;
  }
}

// ---- Queries ----

TYPED_TEST_P(ZrDatabaseContractTest, QueryDeliversEachRecordOfTheSubtreeOnce) {
  // "/zr/1-x/..." sorts between "/zr/1" and "/zr/1/..." and must not hide them.
  for (const wchar_t* path : {L"/zr/1", L"/zr/1/a", L"/zr/1-x/d", L"/zr/1/a/b", L"/zr/1/c", L"/zr/10/e", L"/zr/2/f"}) {
    ASSERT_EQ(DBS_SUCCESS, this->save(path, L"n"));
  }
  const auto query = this->queryUnder(L"/zr/1");
  EXPECT_EQ((std::vector<std::wstring>{L"/zr/1", L"/zr/1/a", L"/zr/1/a/b", L"/zr/1/c"}), this->run(*query));

  const auto leaf = this->queryUnder(L"/zr/1/a/b");
  EXPECT_EQ((std::vector<std::wstring>{L"/zr/1/a/b"}), this->run(*leaf));
  const auto empty = this->queryUnder(L"/zr/3");
  EXPECT_EQ((std::vector<std::wstring>{}), this->run(*empty));
}

TYPED_TEST_P(ZrDatabaseContractTest, QueryAppliesTypeAndOperatorOfEveryTest) {
  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/1/o1", L"plain"));
  ASSERT_EQ(DBS_SUCCESS, this->save(L"/zr/1/o2", L"wanted"));
  for (const wchar_t* path : {L"/zr/1/c1", L"/zr/1/c2"}) {
    ASSERT_EQ(DBS_SUCCESS,
              this->m_db->saveRecord(ZrDsId(path), zrdbcontract::contactRecord(path, L"contact"), nullptr));
  }
  const ZrObjectType contact = zrdbcontract::typeNamed(L"ZrContact");
  const ZrObjectType object = zrdbcontract::typeNamed(L"ZrDatastoreObject");

  auto contacts = this->queryUnder(L"/zr/1");
  contacts->addTest(contact, nullptr);
  EXPECT_EQ((std::vector<std::wstring>{L"/zr/1/c1", L"/zr/1/c2"}), this->run(*contacts));

  // A record passes when any test passes; one passing two tests comes once.
  auto either = this->queryUnder(L"/zr/1");
  either->addTest(contact, nullptr);
  either->addTest(object, std::make_unique<ZrEqualOp>("dn", ZrValue(L"wanted")));
  either->addTest(object, std::make_unique<ZrEqualOp>("dn", ZrValue(L"contact")));
  EXPECT_EQ((std::vector<std::wstring>{L"/zr/1/c1", L"/zr/1/c2", L"/zr/1/o2"}), this->run(*either));
}

TYPED_TEST_P(ZrDatabaseContractTest, QueryPagesEachTestAndStopsAtMaxRes) {
  for (const wchar_t* path : {L"/zr/1/a", L"/zr/1/b", L"/zr/1/c", L"/zr/1/d", L"/zr/1/e"}) {
    ASSERT_EQ(DBS_SUCCESS, this->save(path, L"n"));
  }
  const ZrObjectType object = zrdbcontract::typeNamed(L"ZrDatastoreObject");

  auto window = this->queryUnder(L"/zr/1");
  window->addTest(object, nullptr, /*resMax=*/2, /*resFirst=*/1);
  EXPECT_EQ(2u, this->run(*window).size());

  auto capped = this->queryUnder(L"/zr/1");
  capped->addTest(object, nullptr);
  capped->setMaxRes(3);
  EXPECT_EQ(3u, this->run(*capped).size());

  auto beyond = this->queryUnder(L"/zr/1");
  beyond->addTest(object, nullptr, /*resMax=*/4, /*resFirst=*/3);
  EXPECT_EQ(2u, this->run(*beyond).size());
}

TYPED_TEST_P(ZrDatabaseContractTest, ResultCountLiftsTestWindowsButKeepsMaxRes) {
  for (const wchar_t* path : {L"/zr/1/a", L"/zr/1/b", L"/zr/1/c", L"/zr/1/d", L"/zr/1/e", L"/zr/2/x"}) {
    ASSERT_EQ(DBS_SUCCESS, this->save(path, L"n"));
  }
  const ZrObjectType object = zrdbcontract::typeNamed(L"ZrDatastoreObject");
  struct Case {
    const char* name;
    int32_t resMax;
    int32_t resFirst;
    uint32_t maxRes;
    int32_t expected;
  };
  const Case cases[] = {
      {"no window", ZrQuery::kNoLimit, 0, 0, 5}, {"resmax 2", 2, 0, 0, 5},
      {"resfirst 4 resmax 1", 1, 4, 0, 5},       {"max_res 3", ZrQuery::kNoLimit, 0, 3, 3},
      {"resmax 1 and max_res 4", 1, 0, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto query = this->queryUnder(L"/zr/1");
    query->addTest(object, std::make_unique<ZrEqualOp>("dn", ZrValue(L"n")), c.resMax, c.resFirst);
    query->setMaxRes(c.maxRes);
    int32_t count = -7;
    ASSERT_EQ(DBS_SUCCESS, this->m_db->getQueryResultCount(*query, count));
    EXPECT_EQ(c.expected, count);
    // The query itself keeps its window and its other fields.
    ZrQuery::TestSpecIterator tests(*query);
    const ZrQuery::TestSpec* test = nullptr;
    ASSERT_TRUE(tests.next(test));
    EXPECT_EQ(c.resMax, test->getResMax());
    EXPECT_EQ(c.resFirst, test->getResFirst());
    EXPECT_NE(nullptr, test->getTestOp());
    EXPECT_EQ(L"/zr/1", query->getPath().getPath());
  }

  auto none = this->queryUnder(L"/zr/3");
  int32_t count = -7;
  ASSERT_EQ(DBS_SUCCESS, this->m_db->getQueryResultCount(*none, count));
  EXPECT_EQ(0, count);
}

TYPED_TEST_P(ZrDatabaseContractTest, QueryLeavesOutDeletedAndOldRecords) {
  ZrDatastoreObject deleted;
  deleted.setDsId(ZrDsId(L"/zr/1/deleted"));
  deleted.setDeletedFlag(true);
  deleted.setChangeId(200);
  ZrRecord deletedRecord;
  deleted.save(deletedRecord);
  ASSERT_EQ(DBS_SUCCESS, this->m_db->saveRecord(ZrDsId(L"/zr/1/deleted"), deletedRecord, nullptr));
  for (const auto& [path, changeId] : {std::pair{L"/zr/1/old", int64_t(99)}, std::pair{L"/zr/1/new", int64_t(100)}}) {
    ZrDatastoreObject object;
    object.setDsId(ZrDsId(path));
    object.setChangeId(changeId);
    ZrRecord record;
    object.save(record);
    ASSERT_EQ(DBS_SUCCESS, this->m_db->saveRecord(ZrDsId(path), record, nullptr));
  }

  auto query = this->queryUnder(L"/zr/1");
  query->setChidMin(100, false);
  EXPECT_EQ((std::vector<std::wstring>{L"/zr/1/new"}), this->run(*query));
}

TYPED_TEST_P(ZrDatabaseContractTest, ResultCountListenerCountsAndDropsRecords) {
  for (const wchar_t* path : {L"/zr/1/a", L"/zr/1/b", L"/zr/2/c"}) ASSERT_EQ(DBS_SUCCESS, this->save(path, L"n"));
  auto query = this->queryUnder(L"/zr/1");
  ZrResultCountListener listener;
  ASSERT_EQ(DBS_SUCCESS, this->m_db->executeQuery(query.get(), &listener));
  EXPECT_EQ(2, listener.count);
  ASSERT_EQ(DBS_SUCCESS, this->m_db->executeQuery(query.get(), &listener));
  EXPECT_EQ(4, listener.count) << "the count adds up over runs";
}

REGISTER_TYPED_TEST_SUITE_P(ZrDatabaseContractTest, OpenAndCloseSetTheOpenMark, SavedRecordReadsBackInBothForms,
                            BlockFormStoresACopyOfTheBytes, AbsentPathsAreNotFound,
                            HasRecordAnswersPresenceOrIsUnsupported, SavingAgainReplacesTheRecord,
                            RemoveTwiceGivesSuccessThenNotFound, UpdateRecordStoresTheNewVersion,
                            UpdateRecordFieldsRewritesOnlyAStoredRecord, RecordReadStaysValidWhenTheStoreChanges,
                            DamagedRecordsAreReportedAndTheOthersStillRead,
                            TransactionSeesItsOwnWritesAndCommitPublishesThem, AbortUndoesOnlyWhereTransactionsIsolate,
                            BucketChangeIdIsNotKeptByDatabases, SyncAndCheckpointSucceed,
                            TruncateRemovesEveryRecordAndKeepsTheDatabaseOpen, ReopeningKeepsRecordsOnlyWhenPersistent,
                            RecordOperationsOnAClosedDatabase, QueryDeliversEachRecordOfTheSubtreeOnce,
                            QueryAppliesTypeAndOperatorOfEveryTest, QueryPagesEachTestAndStopsAtMaxRes,
                            ResultCountLiftsTestWindowsButKeepsMaxRes, QueryLeavesOutDeletedAndOldRecords,
                            ResultCountListenerCountsAndDropsRecords);
