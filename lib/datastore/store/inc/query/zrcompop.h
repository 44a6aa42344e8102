#pragma once
// ZrCompOp and its subclasses: the comparison operators, which test one
// field of a record ("fname") against a stored typed value ("value"). A
// record without the field, a field holding a nested record, or a
// comparison that is not valid for the two values (another kind, a null
// against a set value) gives the operator's "default" result instead.
//
//   ZrEqualOp("vn", ZrValue(name))        the field equals the value
//   ZrGreaterThanOp("clch", ZrValue(int64_t(7)), false)
//
// With a null stored value ZrEqualOp passes exactly the records whose field
// is present and null, and ZrNotEqualOp those whose field is set.
// ZrCaselessCompareOp compares texts after full Unicode case folding.
//
// Each subclass has a record form under its class name; ZrCompOp itself is
// abstract and not registered. Thread safety as for ZrTestOp.

#include <memory>
#include <string>

#include "query/zrtestop.h"
#include "record/zrvalue.h"

class ZrCompOp : public ZrTestOp {
 public:
  ZrCompOp() = default;
  ZrCompOp(const std::string& fieldName, const ZrValue& value, bool defaultResult);
  ZrCompOp(const ZrCompOp&) = default;
  ~ZrCompOp() override;

  void exchange(ZrRecordExchange& ex) override;
  bool test(const ZrRecord& record) override;
  // The field's value against the stored value; valid tells whether the
  // comparison applies to the two values.
  virtual bool compare(const ZrValue& fieldValue, bool& valid) const = 0;

  const std::string& getFieldName() const { return m_fieldName; }
  const ZrValue& getValue() const { return m_value; }
  bool getDefault() const { return m_default; }

 private:
  std::string m_fieldName;
  ZrValue m_value;
  bool m_default = false;
};

class ZrEqualOp : public ZrCompOp {
 public:
  ZrEqualOp() = default;
  ZrEqualOp(const std::string& fieldName, const ZrValue& value, bool defaultResult = false)
      : ZrCompOp(fieldName, value, defaultResult) {}
  ~ZrEqualOp() override;
  std::unique_ptr<ZrTestOp> clone() const override;
  bool compare(const ZrValue& fieldValue, bool& valid) const override;
};

class ZrNotEqualOp : public ZrCompOp {
 public:
  ZrNotEqualOp() = default;
  ZrNotEqualOp(const std::string& fieldName, const ZrValue& value, bool defaultResult = false)
      : ZrCompOp(fieldName, value, defaultResult) {}
  ~ZrNotEqualOp() override;
  std::unique_ptr<ZrTestOp> clone() const override;
  bool compare(const ZrValue& fieldValue, bool& valid) const override;
};

class ZrGreaterThanOp : public ZrCompOp {
 public:
  ZrGreaterThanOp() = default;
  ZrGreaterThanOp(const std::string& fieldName, const ZrValue& value, bool defaultResult = false)
      : ZrCompOp(fieldName, value, defaultResult) {}
  ~ZrGreaterThanOp() override;
  std::unique_ptr<ZrTestOp> clone() const override;
  bool compare(const ZrValue& fieldValue, bool& valid) const override;
};

class ZrLessThanOp : public ZrCompOp {
 public:
  ZrLessThanOp() = default;
  ZrLessThanOp(const std::string& fieldName, const ZrValue& value, bool defaultResult = false)
      : ZrCompOp(fieldName, value, defaultResult) {}
  ~ZrLessThanOp() override;
  std::unique_ptr<ZrTestOp> clone() const override;
  bool compare(const ZrValue& fieldValue, bool& valid) const override;
};

class ZrGreaterThanEqualOp : public ZrCompOp {
 public:
  ZrGreaterThanEqualOp() = default;
  ZrGreaterThanEqualOp(const std::string& fieldName, const ZrValue& value, bool defaultResult = false)
      : ZrCompOp(fieldName, value, defaultResult) {}
  ~ZrGreaterThanEqualOp() override;
  std::unique_ptr<ZrTestOp> clone() const override;
  bool compare(const ZrValue& fieldValue, bool& valid) const override;
};

class ZrLessThanEqualOp : public ZrCompOp {
 public:
  ZrLessThanEqualOp() = default;
  ZrLessThanEqualOp(const std::string& fieldName, const ZrValue& value, bool defaultResult = false)
      : ZrCompOp(fieldName, value, defaultResult) {}
  ~ZrLessThanEqualOp() override;
  std::unique_ptr<ZrTestOp> clone() const override;
  bool compare(const ZrValue& fieldValue, bool& valid) const override;
};

// Valid only when the field holds text; the stored value is read as text
// too (empty when it is not text).
class ZrCaselessCompareOp : public ZrCompOp {
 public:
  ZrCaselessCompareOp() = default;
  ZrCaselessCompareOp(const std::string& fieldName, const ZrValue& value, bool defaultResult = false)
      : ZrCompOp(fieldName, value, defaultResult) {}
  ~ZrCaselessCompareOp() override;
  std::unique_ptr<ZrTestOp> clone() const override;
  bool compare(const ZrValue& fieldValue, bool& valid) const override;
};
