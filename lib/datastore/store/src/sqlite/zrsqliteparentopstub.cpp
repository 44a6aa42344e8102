/*
 * Carries a vector name and a bucket id through an operator tree, for the query generator to
 * compile into a membership condition.
 */
#include "sqlite/zrsqliteparentopstub.h"

#include <utility>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "sqlite/zrsqliteexception.h"

namespace {

ZrLogger* parentOpStubLog() {
  static ZrLogger* const log = zrGetLogger(L"datastore.testop");
  return log;
}

}  // namespace

ZrSqliteParentOpStub::ZrSqliteParentOpStub(std::wstring vectorName, int32_t bucketId)
    : m_vectorName(std::move(vectorName)), m_bucketId(bucketId) {
  // Bucket 0 is accepted; a negative id throws before any SQL is built on it.
  if (m_bucketId < 0) ZR_THROW(parentOpStubLog(), ZrSqliteException(kNotScoped));
}

ZrSqliteParentOpStub::~ZrSqliteParentOpStub() = default;

// Passes every record, so only the generated SQL tests the parent.
bool ZrSqliteParentOpStub::test(const ZrRecord& /*record*/) { return true; }

std::unique_ptr<ZrTestOp> ZrSqliteParentOpStub::clone() const { return std::make_unique<ZrSqliteParentOpStub>(*this); }
