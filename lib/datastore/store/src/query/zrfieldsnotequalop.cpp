/*
 * Passes when two fields of the same record hold different values, and gives a set default when
 * they can't be judged.
 */
#include "query/zrfieldsnotequalop.h"

#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"
#include "record/zrvalue.h"

ZrFieldsNotEqualOp::ZrFieldsNotEqualOp(const std::string& leftField, const std::string& rightField, bool defaultResult)
    : m_leftField(leftField), m_rightField(rightField), m_default(defaultResult) {}

ZrFieldsNotEqualOp::~ZrFieldsNotEqualOp() = default;

void ZrFieldsNotEqualOp::exchange(ZrRecordExchange& ex) {
  ZrTestOp::exchange(ex);
  exchangeFieldName(ex, "field_left", m_leftField);
  exchangeFieldName(ex, "field_right", m_rightField);
  exchangeBoolField(ex, "default", m_default);
}

std::unique_ptr<ZrTestOp> ZrFieldsNotEqualOp::clone() const { return std::make_unique<ZrFieldsNotEqualOp>(*this); }

bool ZrFieldsNotEqualOp::test(const ZrRecord& record) {
  ZrValue left;
  ZrValue right;
  // Both fields must be readable; one missing field is not taken as a difference.
  if (!readFieldValue(record, m_leftField, left) || !readFieldValue(record, m_rightField, right)) return m_default;
  bool valid = false;
  const bool equal = valuesEqual(left, right, valid);
  // Values 3 and 4 pass and 3 and 3 fail, provided valuesEqual() reports them as comparable.
  return valid ? !equal : m_default;
}
