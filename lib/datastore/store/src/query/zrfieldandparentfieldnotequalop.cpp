/*
 * Passes when a field of a nested record differs from a field of the record around it. The outer
 * value must be handed in through setParentFieldValue() before test() runs, as ZrMapOp::test()
 * does for an entry test that needs a parent field.
 */
#include "query/zrfieldandparentfieldnotequalop.h"

#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"

ZrFieldAndParentFieldNotEqualOp::ZrFieldAndParentFieldNotEqualOp(const std::string& parentField,
                                                                 const std::string& field, bool defaultResult)
    : m_leftField(parentField), m_rightField(field), m_default(defaultResult) {}

ZrFieldAndParentFieldNotEqualOp::~ZrFieldAndParentFieldNotEqualOp() = default;

// The parent value is not exchanged, so a loaded test needs it set anew.
void ZrFieldAndParentFieldNotEqualOp::exchange(ZrRecordExchange& ex) {
  ZrTestOp::exchange(ex);
  exchangeFieldName(ex, "field_left", m_leftField);
  exchangeFieldName(ex, "field_right", m_rightField);
  exchangeBoolField(ex, "default", m_default);
}

std::unique_ptr<ZrTestOp> ZrFieldAndParentFieldNotEqualOp::clone() const {
  return std::make_unique<ZrFieldAndParentFieldNotEqualOp>(*this);
}

void ZrFieldAndParentFieldNotEqualOp::setParentFieldValue(const ZrValue& value) {
  m_parentValue = value;
  m_parentValue.makeCompact();  // the parent record may go before the next test
}

bool ZrFieldAndParentFieldNotEqualOp::test(const ZrRecord& record) {
  ZrValue value;
  if (!readFieldValue(record, m_rightField, value)) return m_default;
  bool valid = false;
  const bool equal = valuesEqual(value, m_parentValue, valid);
  // A comparison that isn't valid gives the default, just as an unreadable field does.
  return valid ? !equal : m_default;
}
