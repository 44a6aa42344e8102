#pragma once
// ZrSearchRange: a range of values with up to two bounds, each an operator
// code (0 greater than, 1 greater than or equal, 2 less than, 3 less than or
// equal, 4 no bound) and a value. A new range has no bounds (op1 = op2 = 4,
// values 0); the range with op1 = 4 is the unbounded range. Used with
// signed 64-bit values and registered as "ZrSearchRange<zr_int64>".
//
// Record: "op1" (32-bit), "v1" (64-bit), "op2" (32-bit), "v2" (64-bit), all
// required.
//
// Equality of a and b: when b has no first bound, exactly when a has none;
// when b has only a first bound, when a has the same first bound and no
// second; otherwise when the bounds agree pairwise or crosswise (greater
// than 5 and less than 9 equals less than 9 and greater than 5).
//
// Thread safety: a plain value; one thread at a time.

#include <cstdint>

#include "object/zrobject.h"
#include "search/zrsearchjson.h"

struct ZrSearchRangeDefaultComparator {
  template <class T>
  bool operator()(const T& a, const T& b) const {
    return a == b;
  }
};

template <class T, class Equal = ZrSearchRangeDefaultComparator>
class ZrSearchRange : public ZrObject {
 public:
  ZrSearchRange() = default;
  ZrSearchRange(int32_t op1, T v1, int32_t op2, T v2) : m_op1(op1), m_v1(v1), m_op2(op2), m_v2(v2) {}
  ZrSearchRange(const ZrSearchRange&) = default;
  ZrSearchRange& operator=(const ZrSearchRange&) = default;
  ~ZrSearchRange() override = default;

  void exchange(ZrRecordExchange& ex) override;

  bool isUnbounded() const { return m_op1 == ZrSearchJson::kNoBound; }
  int32_t getOp1() const { return m_op1; }
  T getV1() const { return m_v1; }
  int32_t getOp2() const { return m_op2; }
  T getV2() const { return m_v2; }

  bool operator==(const ZrSearchRange& b) const {
    const Equal equal;
    if (b.m_op1 == ZrSearchJson::kNoBound) return m_op1 == ZrSearchJson::kNoBound;
    if (b.m_op2 == ZrSearchJson::kNoBound) {
      return m_op1 == b.m_op1 && equal(m_v1, b.m_v1) && m_op2 == ZrSearchJson::kNoBound;
    }
    return (m_op1 == b.m_op1 && equal(m_v1, b.m_v1) && m_op2 == b.m_op2 && equal(m_v2, b.m_v2)) ||
           (m_op2 == b.m_op1 && equal(m_v2, b.m_v1) && m_op1 == b.m_op2 && equal(m_v1, b.m_v2));
  }
  bool operator!=(const ZrSearchRange& b) const { return !(*this == b); }

 private:
  int32_t m_op1 = ZrSearchJson::kNoBound;
  T m_v1{};
  int32_t m_op2 = ZrSearchJson::kNoBound;
  T m_v2{};
};

using ZrSearchInt64Range = ZrSearchRange<int64_t>;

// The record form exists for 64-bit values (zrsearchrange.cpp).
template <>
void ZrSearchRange<int64_t>::exchange(ZrRecordExchange& ex);
