#pragma once
// ZrSubObjectOp: a condition on a nested record field ("field_name") of the
// tested record: the field must hold a record that passes the owned inner
// operator ("inner_op"; absent: any nested record passes). An inner operator
// that needs a field of the tested record (ZrNestedTestRequiresParentField)
// is handed its value first; a tested record without that field fails.
//
// Record form under "ZrSubObjectOp". Thread safety as for ZrTestOp.

#include <memory>
#include <string>

#include "query/zrtestop.h"

class ZrSubObjectOp : public ZrTestOp {
 public:
  ZrSubObjectOp() = default;
  ZrSubObjectOp(const std::string& fieldName, std::unique_ptr<ZrTestOp> innerOp);
  // Clones the inner operator.
  ZrSubObjectOp(const ZrSubObjectOp& other);
  ~ZrSubObjectOp() override;

  void exchange(ZrRecordExchange& ex) override;
  bool test(const ZrRecord& record) override;
  std::unique_ptr<ZrTestOp> clone() const override;

  const std::string& getFieldName() const { return m_fieldName; }
  ZrTestOp* getInnerOp() const { return m_innerOp.get(); }

 private:
  std::string m_fieldName;
  std::unique_ptr<ZrTestOp> m_innerOp;
};
