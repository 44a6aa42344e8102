/*
 * Joins two record tests into one by AND or OR, where either side may be null and then takes the
 * operator's neutral value. Both sides are deep-copied on clone and stored as nested objects on
 * exchange.
 */
#include "query/zrboolop.h"

#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"

ZrBoolOp::ZrBoolOp(std::unique_ptr<ZrTestOp> left, std::unique_ptr<ZrTestOp> right)
    : m_left(std::move(left)), m_right(std::move(right)) {}

ZrBoolOp::ZrBoolOp(const ZrBoolOp& other)
    : ZrTestOp(other),
      m_left(other.m_left ? other.m_left->clone() : nullptr),
      m_right(other.m_right ? other.m_right->clone() : nullptr) {}

ZrBoolOp::~ZrBoolOp() = default;

void ZrBoolOp::exchange(ZrRecordExchange& ex) {
  ZrTestOp::exchange(ex);
  exchangeObjectField(ex, "op_left", m_left);
  exchangeObjectField(ex, "op_right", m_right);
}

bool ZrBoolOp::testSide(ZrTestOp* side, const ZrRecord& record, bool ifAbsent) {
  return side ? side->test(record) : ifAbsent;
}

ZrAndOp::~ZrAndOp() = default;

bool ZrAndOp::test(const ZrRecord& record) {
  // Both sides are run before they are joined, so the right one runs even when the left has
  // settled the result.
  const bool left = testSide(getLeft(), record, true);
  const bool right = testSide(getRight(), record, true);
  return left && right;
}

std::unique_ptr<ZrTestOp> ZrAndOp::clone() const { return std::make_unique<ZrAndOp>(*this); }

ZrOrOp::~ZrOrOp() = default;

bool ZrOrOp::test(const ZrRecord& record) {
  // With both sides null the neutral false would reject the record, while an empty OR is meant to
  // accept, as an empty AND does.
  if (!getLeft() && !getRight()) return true;
  const bool left = testSide(getLeft(), record, false);
  const bool right = testSide(getRight(), record, false);
  return left || right;
}

std::unique_ptr<ZrTestOp> ZrOrOp::clone() const { return std::make_unique<ZrOrOp>(*this); }
