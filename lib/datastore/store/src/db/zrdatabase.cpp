/*
 * Supplies the base behaviour of a store: defaults for a concrete database to override, and record
 * calls expressed through block calls. Reading a record fetches its block and parses it, saving
 * packs the record and hands its bytes on as a block, and insert, update and field update end in
 * that save. Lookups by field and result counts are built as queries and run through executeQuery.
 * Opening, closing and destruction are also reported to the installed ZrDatabaseRegistry.
 */
#include "db/zrdatabase.h"

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "buf/zrdatablock.h"
#include "db/zrdamagedrecords.h"
#include "db/zrdatabasefilecheck.h"
#include "db/zrdatabaseregistry.h"
#include "db/zrresultcountlistener.h"
#include "dsid/zrdsid.h"
#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"
#include "query/zrcompop.h"
#include "query/zrquery.h"
#include "query/zrrecursivemembershipquerytester.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"

// The derived part is already gone here, so the registry may only compare the pointer and drop it,
// not call into the database.
ZrDatabase::~ZrDatabase() { ZrDatabaseRegistry::announceDestroyed(this); }

void ZrDatabase::open() {
  isOpen = true;
  ZrDatabaseRegistry::announceOpened(this);
}

// With the manager installed, the announcement waits for a checkpoint or memory pass in hand,
// because both hold the mutex that unregistering takes.
void ZrDatabase::close() {
  isOpen = false;
  ZrDatabaseRegistry::announceClosed(this);
}

ZrDatabaseStatus ZrDatabase::sync() { return DBS_SUCCESS; }

ZrDatabaseStatus ZrDatabase::checkpoint() { return DBS_SUCCESS; }

int64_t ZrDatabase::releaseMemory() { return 0; }

// DBS_FAILURE rather than DBS_NOT_FOUND, so a store without this lookup is not taken to lack the
// record.
ZrDatabaseStatus ZrDatabase::hasRecord(const ZrPath& /*path*/, ZrTxn* /*txn*/) { return DBS_FAILURE; }

ZrDatabaseStatus ZrDatabase::getRecord(const ZrPath& path, ZrRecord& record, ZrTxn* txn) {
  // On the heap because parse takes over the block; if the read fails, record is left untouched.
  auto block = std::make_unique<ZrDataBlock>();
  const ZrDatabaseStatus status = getRecord(path, *block, txn);
  if (status != DBS_SUCCESS) return status;
  return ZrDamagedRecords::parse(*this, path, std::move(block), record);
}

ZrDatabaseStatus ZrDatabase::saveRecord(const ZrPath& path, const ZrRecord& record, ZrTxn* txn) {
  // Packing changes the record, so it is done on a copy.
  ZrRecord packed(record);
  packed.pack();
  const std::shared_ptr<ZrContigBuf> buffer = packed.buffer();
  ZrDataBlock block;
  // The block only borrows the bytes: buffer has to outlive the save, and a store that keeps them
  // must copy them, as ZrMemDatabase does.
  block.attach(buffer->data(), buffer->size(), buffer->size(), /*owns=*/false);
  return saveRecord(path, block, txn);
}

// An existing record is left as it is and still counts as success; existed tells the two cases
// apart.
ZrDatabaseStatus ZrDatabase::insertRecord(const ZrPath& path, const ZrRecord& record, ZrTxn* txn, bool& existed) {
  existed = false;
  ZrDataBlock stored;
  const ZrDatabaseStatus found = getRecord(path, stored, txn);
  if (found == DBS_SUCCESS) {
    existed = true;
    return DBS_SUCCESS;
  }
  // Only a definite DBS_NOT_FOUND leads to a save; after any other status the path may hold a
  // record that must not be overwritten.
  if (found != DBS_NOT_FOUND) return found;
  return saveRecord(path, record, txn);
}

bool ZrDatabase::insertsWithoutLookup() const { return false; }

// Nothing is looked up, so whether a missing path gets created rests with saveRecord.
ZrDatabaseStatus ZrDatabase::updateRecord(const ZrPath& path, const ZrRecord* /*previous*/, const ZrRecord& record,
                                          ZrTxn* txn) {
  return saveRecord(path, record, txn);
}

// The field list is ignored and the whole record is written, so record must be complete, not just
// hold the changed fields. The read only proves that the path exists: a missing one gives
// DBS_NOT_FOUND instead of a new record.
ZrDatabaseStatus ZrDatabase::updateRecordFields(const ZrPath& path, const ZrRecord& record,
                                                const std::vector<std::string>& /*fields*/, ZrTxn* txn) {
  ZrDataBlock stored;
  const ZrDatabaseStatus found = getRecord(path, stored, txn);
  if (found != DBS_SUCCESS) return found;
  return saveRecord(path, record, txn);
}

namespace {

// The record form of a query and of its tests (wire format, see ZrQuery).
constexpr const char* kTestSpecsField = "test_specs";
constexpr const char* kResMaxField = "resmax";
constexpr const char* kResFirstField = "resfirst";

}  // namespace

// The copy is made through the record form, as ZrQuery copies itself, with
// each test's window rewritten on the way: resmax -1 and resfirst 0.
std::unique_ptr<ZrQuery> ZrDatabase::copyWithoutTestWindows(const ZrQuery& query) {
  ZrQuery copy(query);
  ZrRecord form;
  copy.save(form);

  std::vector<ZrQuery::TestSpec> tests;
  ZrRecordExchange read(&form, ZrRecordExchange::kLoad);
  exchangeObjectVectorField(read, kTestSpecsField, tests);
  for (ZrQuery::TestSpec& test : tests) {
    ZrRecord testForm;
    test.save(testForm);
    int32_t resMax = ZrQuery::kNoLimit;
    int32_t resFirst = 0;
    ZrRecordExchange write(&testForm, ZrRecordExchange::kSave);
    exchangeSignedInt32Field(write, kResMaxField, resMax);
    exchangeSignedInt32Field(write, kResFirstField, resFirst);
    ZrQuery::TestSpec lifted;
    lifted.load(testForm);
    test = std::move(lifted);
  }
  // Only the tests are replaced in the form; whatever else the query saved there still applies to
  // the copy.
  ZrRecordExchange write(&form, ZrRecordExchange::kSave);
  exchangeObjectVectorField(write, kTestSpecsField, tests);

  auto lifted = std::make_unique<ZrQuery>(nullptr);
  lifted->load(form);
  return lifted;
}

// The query lives in this call's frame, so a listener must not keep the pointer it is handed.
ZrDatabaseStatus ZrDatabase::getRecordsByField(const ZrObjectType& type, const std::string& field, const ZrValue& value,
                                               ZrDatabaseListener& listener) {
  ZrQuery query(nullptr);
  query.setName(kRecordsByFieldQueryName);
  query.setPath(ZrDsId(kRecordsByFieldPath));
  query.addTest(type, std::make_unique<ZrEqualOp>(field, value), ZrQuery::kNoLimit, 0);
  return executeQuery(&query, &listener);
}

// With its window kept, a test limited to 10 results would count at most 10 of 50 matches. The
// count is written on success only: after DBS_DAMAGED the caller's value stands, even if readable
// records were delivered.
ZrDatabaseStatus ZrDatabase::getQueryResultCount(const ZrQuery& query, int32_t& count) {
  const std::unique_ptr<ZrQuery> counting = copyWithoutTestWindows(query);
  ZrResultCountListener listener;
  const ZrDatabaseStatus status = executeQuery(counting.get(), &listener);
  if (status == DBS_SUCCESS) count = listener.count;
  return status;
}

ZrDatabaseStatus ZrDatabase::getBucketChangeId(uint32_t /*bucketId*/, uint64_t& changeId) {
  changeId = 0;
  return DBS_FAILURE;
}

bool ZrDatabase::hasInternalLocking() { return false; }

std::wstring ZrDatabase::storeName() const { return L"database"; }

// A repeated id is listed again, while its file name is replaced.
void ZrDatabase::addIndex(int32_t id, const std::wstring& fileName) {
  indexIds.push_back(id);
  indexFileNames[id] = fileName;
}

bool ZrDatabase::persists() const { return true; }

size_t ZrDatabase::maxRecordsPerTransaction() const { return std::numeric_limits<size_t>::max(); }

// Null means no tester; ZrMemDatabase::executeQuery passes it on to testRecord as it is.
std::unique_ptr<ZrRecursiveMembershipQueryTester> ZrDatabase::makeRecursiveMembershipTester() { return nullptr; }

std::unique_ptr<ZrDatabaseFileCheck> ZrDatabase::makeFileCheck() const { return nullptr; }
