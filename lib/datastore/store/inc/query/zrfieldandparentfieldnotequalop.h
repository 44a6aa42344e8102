#pragma once
// ZrFieldAndParentFieldNotEqualOp: a field of the tested record
// ("field_right") differs from a field of the enclosing record
// ("field_left"), whose value the enclosing map or sub-object operator (or
// the database backend) hands over before the test. A missing field_right,
// or a comparison that is not valid (one value null, the other set; no
// parent value given), gives the operator's "default" result.
//
//   ZrMapOp("global_map",
//           std::make_unique<ZrFieldAndParentFieldNotEqualOp>("src", "dst", false))
//
// The parent value is not part of the record form; it starts empty.
// Record form under "ZrFieldAndParentFieldNotEqualOp". Thread safety as for
// ZrTestOp.

#include <memory>
#include <string>

#include "query/zrtestop.h"
#include "record/zrvalue.h"

class ZrFieldAndParentFieldNotEqualOp : public ZrTestOp, public ZrNestedTestRequiresParentField {
 public:
  ZrFieldAndParentFieldNotEqualOp() = default;
  ZrFieldAndParentFieldNotEqualOp(const std::string& parentField, const std::string& field, bool defaultResult = false);
  ZrFieldAndParentFieldNotEqualOp(const ZrFieldAndParentFieldNotEqualOp&) = default;
  ~ZrFieldAndParentFieldNotEqualOp() override;

  void exchange(ZrRecordExchange& ex) override;
  bool test(const ZrRecord& record) override;
  std::unique_ptr<ZrTestOp> clone() const override;

  void setParentFieldValue(const ZrValue& value) override;
  const ZrValue& getParentFieldValue() const override { return m_parentValue; }
  // field_left.
  const std::string& getParentFieldName() const override { return m_leftField; }

  const std::string& getFieldName() const { return m_rightField; }
  bool getDefault() const { return m_default; }

 private:
  std::string m_leftField;
  std::string m_rightField;
  bool m_default = false;
  ZrValue m_parentValue;
};
