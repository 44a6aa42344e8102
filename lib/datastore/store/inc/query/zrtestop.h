#pragma once
// ZrTestOp: the base of the test operators, each of which decides whether
// one record satisfies a condition on its fields. Queries hold one per test
// specification, membership specifications build their own, and database
// backends translate them into index lookups or SQL. Operators form trees
// (boolean, map and sub-object operators own their inner operators), have a
// record form under their class name and travel inside queries.
//
// test never throws: a missing or unreadable field makes a comparison give
// its default and a map or sub-object operator give false. Loading a record
// that lacks a field the operator needs throws ZrRecordException.
//
// ZrNestedTestRequiresParentField is the interface of an operator that
// compares against a field of the enclosing (parent) record; the enclosing
// map or sub-object operator, or the backend, hands that field's value over
// before the test.
//
// Thread safety: operators carry no locks. test stores the parent value into
// a nested-parent operator before testing, so one operator tree must not be
// tested by two threads at once; distinct trees (clones) may.

#include <cstdint>
#include <memory>
#include <string>

#include "object/zrobject.h"

class ZrRecord;
class ZrRecordExchange;
class ZrValue;

class ZrTestOp : public ZrObject {
 public:
  ZrTestOp() = default;
  ZrTestOp(const ZrTestOp&) = default;
  ZrTestOp& operator=(const ZrTestOp&) = delete;
  ~ZrTestOp() override;

  // Whether the record satisfies the operator's condition.
  virtual bool test(const ZrRecord& record) = 0;
  // A new, owned, deep copy (inner operators cloned too).
  virtual std::unique_ptr<ZrTestOp> clone() const = 0;
  // Whether the SQL query generator of a database backend may translate
  // the operator; it leaves operators that answer false out of its SQL.
  virtual bool supportsSqlGeneration() const { return true; }

  // The record keys the operator can pass, so that a backend may read only
  // those: every key it passes begins with prefix and, when after is not
  // empty, follows after in key order (zr::compareUtf16Units).
  struct KeyRange {
    std::wstring prefix;
    std::wstring after;
  };
  // False (the default): the operator passes records of any key. The
  // operator still tests every record the backend reads.
  virtual bool getKeyRange(KeyRange& /*out*/) const { return false; }

  // ---- Typed value comparisons ----
  // Equality: valid when both values are null or both are set; equal when
  // both are null or both encode to the same bytes (kind and content), so
  // values of different kinds are valid and unequal.
  static bool valuesEqual(const ZrValue& a, const ZrValue& b, bool& valid);
  // a < b: valid only when both have the same ordered kind (signed,
  // unsigned, bool with false first, text and path in UTF-16 code-unit
  // order, binary in byte order).
  static bool valueLess(const ZrValue& a, const ZrValue& b, bool& valid);

  // ---- Reading a tested record (never throws) ----
  // The field's plain value (a null field gives the null value); false when
  // the record has no such field or it holds a nested record.
  static bool readFieldValue(const ZrRecord& record, const std::string& name, ZrValue& out);
  // The field's nested record (or a record stored as bytes); false, with
  // out emptied, when the field is missing or holds no record.
  static bool readNestedRecord(const ZrRecord& record, const std::string& name, ZrRecord& out);

 protected:
  // A required record field of the operators: a record field name held as
  // UTF-8 text. (Typed operands use exchangeRequiredValueField.)
  static void exchangeFieldName(ZrRecordExchange& ex, const char* name, std::string& member);
};

class ZrNestedTestRequiresParentField {
 public:
  ZrNestedTestRequiresParentField() = default;
  ZrNestedTestRequiresParentField(const ZrNestedTestRequiresParentField&) = default;
  ZrNestedTestRequiresParentField& operator=(const ZrNestedTestRequiresParentField&) = default;

  // Stores the value of the parent record's field for the next test.
  virtual void setParentFieldValue(const ZrValue& value) = 0;
  // The stored value (empty until one is set).
  virtual const ZrValue& getParentFieldValue() const = 0;
  // The name of the parent record's field to hand over.
  virtual const std::string& getParentFieldName() const = 0;
  virtual ~ZrNestedTestRequiresParentField();
};
