#include "searchclause/zrsearchoperandlist.h"

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "search/zrsearchexchange.h"
#include "search/zrsearchqueryexception.h"
#include "searchclause/zrsearchqueryspecbase.h"

ZrSearchOperandList::~ZrSearchOperandList() = default;

void ZrSearchOperandList::exchange(ZrRecordExchange& ex, const char* name) {
  std::vector<ZrRecord> records;
  if (!ex.isLoading()) {
    records.reserve(m_operands.size());
    for (const Operand& operand : m_operands) records.push_back(operand.record);
    exchangeSearchRecordListField(ex, name, records);
    return;
  }
  exchangeSearchRecordListField(ex, name, records);
  m_operands.clear();
  m_operands.reserve(records.size());
  for (ZrRecord& record : records) {
    Operand operand;
    operand.record = std::move(record);
    m_operands.push_back(std::move(operand));
  }
}

void ZrSearchOperandList::addQuery(const ZrSearchQuerySpec& spec) {
  std::shared_ptr<ZrSearchQuerySpec> copy = spec.clone();
  Operand operand;
  copy->save(operand.record);
  operand.query = copy.get();
  operand.object = std::move(copy);
  operand.built = true;
  m_operands.push_back(std::move(operand));
}

void ZrSearchOperandList::addFilter(const ZrSearchQueryFilterSpec& spec) {
  std::shared_ptr<ZrSearchQueryFilterSpec> copy = spec.clone();
  Operand operand;
  copy->save(operand.record);
  operand.filter = copy.get();
  operand.object = std::move(copy);
  operand.built = true;
  m_operands.push_back(std::move(operand));
}

const ZrSearchOperandList::Operand& ZrSearchOperandList::operandAt(size_t i) const {
  const Operand& operand = m_operands[i];
  if (operand.built) return operand;
  operand.built = true;
  try {
    std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(operand.record);
    if (auto* spec = dynamic_cast<ZrSearchQuerySpecBase*>(object.get())) {
      object.release();
      operand.object.reset(spec);
      operand.query = dynamic_cast<const ZrSearchQuerySpec*>(spec);
      operand.filter = dynamic_cast<const ZrSearchQueryFilterSpec*>(spec);
    }
  } catch (const ZrException&) {
    // A record that does not load (an abstract or damaged type) is no operand.
  }
  return operand;
}

const ZrSearchQuerySpec* ZrSearchOperandList::queryAt(size_t i) const {
  const ZrSearchQuerySpec* query = operandAt(i).query;
  if (query == nullptr) {
    ZR_LOG_LOC(zrSearchQuerySpecLogger(), ZR_LOG_ERROR, L"Failed to create object from search query spec record.");
  }
  return query;
}

const ZrSearchQueryFilterSpec* ZrSearchOperandList::filterAt(size_t i) const {
  const ZrSearchQueryFilterSpec* filter = operandAt(i).filter;
  if (filter == nullptr) throw ZrSearchQueryException(L"Failed to create object from search query filter spec record.");
  return filter;
}

void zrApplySearchIndexTypeRule(std::wstring& idxcat, const ZrSearchQuerySpecBase& added,
                                const std::wstring& mismatchText, const std::wstring& addedLabel) {
  const std::wstring addedType = added.getIndexTypeName();
  if (!idxcat.empty() && idxcat != addedType) {
    raiseSearchQueryException(zrSearchQuerySpecLogger(), mismatchText + idxcat + addedLabel + addedType);
  }
  idxcat = addedType;
}
