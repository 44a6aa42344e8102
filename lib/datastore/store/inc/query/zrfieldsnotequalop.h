#pragma once
// ZrFieldsNotEqualOp: two fields of the tested record ("field_left",
// "field_right") hold different values. When either field is missing, or one
// is null and the other set, the operator gives its "default" result.
//
// Record form under "ZrFieldsNotEqualOp". Thread safety as for ZrTestOp.

#include <memory>
#include <string>

#include "query/zrtestop.h"

class ZrFieldsNotEqualOp : public ZrTestOp {
 public:
  ZrFieldsNotEqualOp() = default;
  ZrFieldsNotEqualOp(const std::string& leftField, const std::string& rightField, bool defaultResult = false);
  ZrFieldsNotEqualOp(const ZrFieldsNotEqualOp&) = default;
  ~ZrFieldsNotEqualOp() override;

  void exchange(ZrRecordExchange& ex) override;
  bool test(const ZrRecord& record) override;
  std::unique_ptr<ZrTestOp> clone() const override;

  const std::string& getLeftField() const { return m_leftField; }
  const std::string& getRightField() const { return m_rightField; }
  bool getDefault() const { return m_default; }

 private:
  std::string m_leftField;
  std::string m_rightField;
  bool m_default = false;
};
