#include "query/zrsubobjectop.h"

#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"

ZrSubObjectOp::ZrSubObjectOp(const std::string& fieldName, std::unique_ptr<ZrTestOp> innerOp)
    : m_fieldName(fieldName), m_innerOp(std::move(innerOp)) {}

ZrSubObjectOp::ZrSubObjectOp(const ZrSubObjectOp& other)
    : ZrTestOp(other),
      m_fieldName(other.m_fieldName),
      m_innerOp(other.m_innerOp ? other.m_innerOp->clone() : nullptr) {}

ZrSubObjectOp::~ZrSubObjectOp() = default;

void ZrSubObjectOp::exchange(ZrRecordExchange& ex) {
  ZrTestOp::exchange(ex);
  exchangeFieldName(ex, "field_name", m_fieldName);
  exchangeObjectField(ex, "inner_op", m_innerOp);
}

std::unique_ptr<ZrTestOp> ZrSubObjectOp::clone() const { return std::make_unique<ZrSubObjectOp>(*this); }

bool ZrSubObjectOp::test(const ZrRecord& record) {
  if (auto* nested = dynamic_cast<ZrNestedTestRequiresParentField*>(m_innerOp.get())) {
    ZrValue parentValue;
    if (!readFieldValue(record, nested->getParentFieldName(), parentValue)) return false;
    nested->setParentFieldValue(parentValue);
  }
  ZrRecord inner(ZrRecord::kUnbound);
  if (!readNestedRecord(record, m_fieldName, inner)) return false;
  return !m_innerOp || m_innerOp->test(inner);
}
