// ZrQuery::TestSpec: one test of a query.

#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "query/zrmembershipspec.h"
#include "query/zrquery.h"
#include "query/zrrecursivemembershipquerytester.h"
#include "query/zrtestop.h"
#include "record/zrrecord.h"

namespace {

ZrLogger* testSpecLog() {
  static ZrLogger* const log = zrGetLogger(L"datastore.query");
  return log;
}

// Record fields of a test specification.
constexpr const char* kTypeField = "type";
constexpr const char* kTestOpField = "testop";
constexpr const char* kTestSpecResMaxField = "resmax";
constexpr const char* kTestSpecResFirstField = "resfirst";
constexpr const char* kMemberSpecField = "member_spec";
constexpr const char* kOrderByField = "order_by_fld";
constexpr const char* kOrderAscendField = "order_ascend";

constexpr bool kDefaultOrderAscend = true;

}  // namespace

ZrQuery::TestSpec::TestSpec() = default;

ZrQuery::TestSpec::TestSpec(const ZrObjectType& type, std::unique_ptr<ZrTestOp> testOp, int32_t resMax,
                            int32_t resFirst)
    : m_type(type), m_testOp(std::move(testOp)), m_resMax(resMax), m_resFirst(resFirst) {}

ZrQuery::TestSpec::TestSpec(const ZrObjectType& type, std::unique_ptr<ZrTestOp> testOp,
                            std::unique_ptr<ZrMembershipSpec> memberSpec, const std::string& orderByField,
                            bool orderAscend, int32_t resMax, int32_t resFirst)
    : m_type(type),
      m_testOp(std::move(testOp)),
      m_memberSpec(std::move(memberSpec)),
      m_orderByField(orderByField),
      m_orderAscend(orderAscend),
      m_resMax(resMax),
      m_resFirst(resFirst) {}

ZrQuery::TestSpec::TestSpec(const TestSpec& other) : ZrObject() { *this = other; }

ZrQuery::TestSpec& ZrQuery::TestSpec::operator=(const TestSpec& other) {
  if (this == &other) return *this;
  ZrRecord record;
  const_cast<TestSpec&>(other).save(record);
  TestSpec copy;
  copy.load(record);
  *this = std::move(copy);
  return *this;
}

ZrQuery::TestSpec::TestSpec(TestSpec&& other) noexcept = default;
ZrQuery::TestSpec& ZrQuery::TestSpec::operator=(TestSpec&& other) noexcept = default;
ZrQuery::TestSpec::~TestSpec() = default;

void ZrQuery::TestSpec::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  if (ex.isLoading()) {
    std::wstring typeName;
    const int status = ZrRecordAccess::getString(ex.record(), kTypeField, typeName);
    if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(kTypeField, status);
    m_type = ZrObjectManager::instance().getFactory(typeName).getObjectType();
  } else {
    ZrRecordAccess::setString(ex.record(), kTypeField, m_type.getName(), ZrRecordAccess::kKeepFlags);
  }
  exchangeObjectField(ex, kTestOpField, m_testOp);
  exchangeSignedInt32Field(ex, kTestSpecResMaxField, m_resMax);
  exchangeSignedInt32Field(ex, kTestSpecResFirstField, m_resFirst);
  exchangeOptionalObjectField(ex, kMemberSpecField, m_memberSpec);
  exchangeStringFieldWithDefault(ex, kOrderByField, m_orderByField, ZrRecordAccess::kKeepFlags);
  exchangeBoolFieldWithDefault(ex, kOrderAscendField, m_orderAscend, kDefaultOrderAscend, ZrRecordAccess::kKeepFlags);
}

bool ZrQuery::TestSpec::testRecord(ZrRecursiveMembershipQueryTester* tester, const ZrRecord& record) const {
  const ZrObjectType& recordType = record.getObjectType();
  if (!recordType.isA(m_type.getName())) {
    ZR_LOG(testSpecLog(), ZR_LOG_DEBUG3, L"testRecord: incorrect otype");
    return false;
  }
  if (m_memberSpec) {
    if (auto* recursive = dynamic_cast<const ZrRecursiveChildSpec*>(m_memberSpec.get())) {
      if (tester == nullptr) {
        ZR_LOG_LOC(testSpecLog(), ZR_LOG_ERROR,
                   L"recursive membership tester not provided for query with recursive child spec");
        throw ZrQueryException(L"recursive membership tester not provided for query with recursive child spec");
      }
      if (!tester->test(record, recursive->getVecId())) {
        ZR_LOG(testSpecLog(), ZR_LOG_DEBUG3, L"testRecord: failed recursive childspec");
        return false;
      }
    } else if (auto* child = dynamic_cast<const ZrChildSpec*>(m_memberSpec.get())) {
      if (!child->test(record)) {
        ZR_LOG(testSpecLog(), ZR_LOG_DEBUG3, L"testRecord: failed childspec");
        return false;
      }
    }
  }
  if (m_testOp && !m_testOp->test(record)) {
    ZR_LOG(testSpecLog(), ZR_LOG_DEBUG3, L"testRecord: failed test op");
    return false;
  }
  ZR_LOG(testSpecLog(), ZR_LOG_DEBUG3,
         L"testRecord(): spec otype " << m_type << L", record otype " << recordType
                                      << L", record otype is subtype of spec otype: 1");
  return true;
}
