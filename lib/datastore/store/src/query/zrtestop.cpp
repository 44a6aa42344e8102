#include "query/zrtestop.h"

#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"

ZrTestOp::~ZrTestOp() = default;

ZrNestedTestRequiresParentField::~ZrNestedTestRequiresParentField() = default;

bool ZrTestOp::valuesEqual(const ZrValue& a, const ZrValue& b, bool& valid) {
  const bool aNull = a.getKind() == ZrValue::kNull;
  const bool bNull = b.getKind() == ZrValue::kNull;
  valid = aNull == bNull;
  if (!valid) return false;
  if (aNull) return true;
  bool sameKind = false;
  return ZrValue::equals(a, b, sameKind);
}

bool ZrTestOp::valueLess(const ZrValue& a, const ZrValue& b, bool& valid) {
  valid = false;
  if (a.getKind() != b.getKind()) return false;
  return ZrValue::lessThan(a, b, valid);
}

bool ZrTestOp::readFieldValue(const ZrRecord& record, const std::string& name, ZrValue& out) {
  out = ZrValue();
  if (!record.isBound()) return false;
  const ZrRecordField field = record.lookupField(name.c_str());
  if (!field.isValid()) return false;
  return field.getValue(out);
}

bool ZrTestOp::readNestedRecord(const ZrRecord& record, const std::string& name, ZrRecord& out) {
  out.clear();
  if (!record.isBound()) return false;
  const ZrRecordField field = record.lookupField(name.c_str());
  if (!field.isValid()) return false;
  return field.getRecord(out);
}

void ZrTestOp::exchangeFieldName(ZrRecordExchange& ex, const char* name, std::string& member) {
  if (!ex.isLoading()) {
    ZrRecordAccess::setUtf8(ex.record(), name, member, ZrRecordAccess::kKeepFlags);
    return;
  }
  const int status = ZrRecordAccess::getUtf8(ex.record(), name, member);
  if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(name, status);
}
