#pragma once
// ZrBoolOp and its subclasses: operators that join two owned inner
// operators ("op_left", "op_right"; either may be absent, and an absent one
// is stored as a null value). Both sides are always evaluated, left first.
//
//   ZrAndOp: an absent side counts as true, so with both absent it passes.
//   ZrOrOp: with both sides absent it passes; otherwise an absent side
//           counts as false.
//
// ZrBoolOp is abstract and not registered; ZrAndOp and ZrOrOp have record
// forms under their class names. Thread safety as for ZrTestOp.

#include <memory>

#include "query/zrtestop.h"

class ZrBoolOp : public ZrTestOp {
 public:
  ZrBoolOp() = default;
  ZrBoolOp(std::unique_ptr<ZrTestOp> left, std::unique_ptr<ZrTestOp> right);
  // Clones both sides.
  ZrBoolOp(const ZrBoolOp& other);
  ~ZrBoolOp() override;

  void exchange(ZrRecordExchange& ex) override;

  ZrTestOp* getLeft() const { return m_left.get(); }
  ZrTestOp* getRight() const { return m_right.get(); }

 protected:
  // The side's result, or ifAbsent when there is none.
  static bool testSide(ZrTestOp* side, const ZrRecord& record, bool ifAbsent);

 private:
  std::unique_ptr<ZrTestOp> m_left;
  std::unique_ptr<ZrTestOp> m_right;
};

class ZrAndOp : public ZrBoolOp {
 public:
  ZrAndOp() = default;
  ZrAndOp(std::unique_ptr<ZrTestOp> left, std::unique_ptr<ZrTestOp> right)
      : ZrBoolOp(std::move(left), std::move(right)) {}
  ~ZrAndOp() override;
  bool test(const ZrRecord& record) override;
  std::unique_ptr<ZrTestOp> clone() const override;
};

class ZrOrOp : public ZrBoolOp {
 public:
  ZrOrOp() = default;
  ZrOrOp(std::unique_ptr<ZrTestOp> left, std::unique_ptr<ZrTestOp> right)
      : ZrBoolOp(std::move(left), std::move(right)) {}
  ~ZrOrOp() override;
  bool test(const ZrRecord& record) override;
  std::unique_ptr<ZrTestOp> clone() const override;
};
