/*
 * Tests one named field of a record against a constant held by the operator. test() reads the
 * field and hands it to the subclass's compare(), which returns a result and says through valid
 * whether the two values could be compared at all. A field that can't be read, or a comparison
 * that isn't valid, gives the default chosen at construction.
 */
#include "query/zrcompop.h"

#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"
#include "record/zrrecord.h"
#include "text/zrunicode.h"

ZrCompOp::ZrCompOp(const std::string& fieldName, const ZrValue& value, bool defaultResult)
    : m_fieldName(fieldName), m_value(value), m_default(defaultResult) {
  m_value.makeCompact();  // never tied to the buffer of the record it came from
}

ZrCompOp::~ZrCompOp() = default;

void ZrCompOp::exchange(ZrRecordExchange& ex) {
  ZrTestOp::exchange(ex);
  exchangeFieldName(ex, "fname", m_fieldName);
  exchangeRequiredValueField(ex, "value", m_value);
  exchangeBoolField(ex, "default", m_default);
}

bool ZrCompOp::test(const ZrRecord& record) {
  ZrValue fieldValue;
  if (!readFieldValue(record, m_fieldName, fieldValue)) return m_default;
  bool valid = false;
  const bool result = compare(fieldValue, valid);
  return valid ? result : m_default;
}

// ---- Equality ----

ZrEqualOp::~ZrEqualOp() = default;

std::unique_ptr<ZrTestOp> ZrEqualOp::clone() const { return std::make_unique<ZrEqualOp>(*this); }

bool ZrEqualOp::compare(const ZrValue& fieldValue, bool& valid) const {
  // A null constant makes this a null check that is valid for a value of whatever kind, so the
  // default plays no part once the field has been read.
  if (getValue().getKind() == ZrValue::kNull) {
    valid = true;
    return fieldValue.getKind() == ZrValue::kNull;
  }
  return valuesEqual(fieldValue, getValue(), valid);
}

ZrNotEqualOp::~ZrNotEqualOp() = default;

std::unique_ptr<ZrTestOp> ZrNotEqualOp::clone() const { return std::make_unique<ZrNotEqualOp>(*this); }

bool ZrNotEqualOp::compare(const ZrValue& fieldValue, bool& valid) const {
  if (getValue().getKind() == ZrValue::kNull) {
    valid = true;
    return fieldValue.getKind() != ZrValue::kNull;
  }
  const bool equal = valuesEqual(fieldValue, getValue(), valid);
  // Values that can't be compared must not pass as unequal; test() then falls back on the default.
  return valid && !equal;
}

// ---- Ordering ----

ZrGreaterThanOp::~ZrGreaterThanOp() = default;

std::unique_ptr<ZrTestOp> ZrGreaterThanOp::clone() const { return std::make_unique<ZrGreaterThanOp>(*this); }

bool ZrGreaterThanOp::compare(const ZrValue& fieldValue, bool& valid) const {
  // The operands are swapped, since field > value is the same as value < field: with constant 5
  // and field 7 this asks whether 5 < 7.
  return valueLess(getValue(), fieldValue, valid);
}

ZrLessThanOp::~ZrLessThanOp() = default;

std::unique_ptr<ZrTestOp> ZrLessThanOp::clone() const { return std::make_unique<ZrLessThanOp>(*this); }

bool ZrLessThanOp::compare(const ZrValue& fieldValue, bool& valid) const {
  return valueLess(fieldValue, getValue(), valid);
}

ZrGreaterThanEqualOp::~ZrGreaterThanEqualOp() = default;

std::unique_ptr<ZrTestOp> ZrGreaterThanEqualOp::clone() const { return std::make_unique<ZrGreaterThanEqualOp>(*this); }

bool ZrGreaterThanEqualOp::compare(const ZrValue& fieldValue, bool& valid) const {
  // Field 5 against constant 5 gives 5 < 5, false, so the negation passes. The negated result
  // counts only when valid is set; test() ignores it otherwise.
  return !valueLess(fieldValue, getValue(), valid);
}

ZrLessThanEqualOp::~ZrLessThanEqualOp() = default;

std::unique_ptr<ZrTestOp> ZrLessThanEqualOp::clone() const { return std::make_unique<ZrLessThanEqualOp>(*this); }

bool ZrLessThanEqualOp::compare(const ZrValue& fieldValue, bool& valid) const {
  return !valueLess(getValue(), fieldValue, valid);
}

// ---- Text without case ----

ZrCaselessCompareOp::~ZrCaselessCompareOp() = default;

std::unique_ptr<ZrTestOp> ZrCaselessCompareOp::clone() const { return std::make_unique<ZrCaselessCompareOp>(*this); }

bool ZrCaselessCompareOp::compare(const ZrValue& fieldValue, bool& valid) const {
  std::wstring fieldText;
  valid = fieldValue.getString(fieldText);
  if (!valid) return false;
  std::wstring valueText;
  // A constant without text is compared as empty text, whereas a field without text makes the
  // comparison invalid.
  if (!getValue().getString(valueText)) valueText.clear();
  return zr::compareCaseless(fieldText, valueText) == 0;
}
