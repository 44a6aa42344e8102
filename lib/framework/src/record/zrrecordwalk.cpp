/*
 * Limits how many visits a walk through nested records may make. The outermost ZrRecordWalk on a
 * thread zeroes the visit count and sets the budget, walks opened inside it share both, and
 * visit() throws once the count passes the budget.
 */
#include "record/zrrecordwalk.h"

#include <algorithm>

#include "log/zrlog.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"

namespace {

struct WalkState {
  uint32_t open = 0;  // ZrRecordWalk objects alive on this thread
  uint64_t visits = 0;
  uint64_t budget = 0;
};

thread_local WalkState t_walk;

}  // namespace

ZrRecordWalk::ZrRecordWalk(const ZrRecord& record) { start(record.isBound() ? record.holder()->buf->size() : 0); }

ZrRecordWalk::ZrRecordWalk(const ZrRecordField& field) { start(field.isValid() ? field.holder()->buf->size() : 0); }

void ZrRecordWalk::start(uint64_t bufferSize) {
  if (t_walk.open++ > 0) return;
  t_walk.visits = 0;
  // A larger buffer earns more visits, but never fewer than kMinBudget.
  t_walk.budget = std::max(kMinBudget, bufferSize);
}

ZrRecordWalk::~ZrRecordWalk() { --t_walk.open; }

void ZrRecordWalk::visit() {
  // Visits outside a walk are neither counted nor limited.
  if (t_walk.open == 0) return;
  if (++t_walk.visits > t_walk.budget) {
    ZR_THROW(zrGetLogger(L"framework.record"), ZrRecordException(L"invalid record: too many nested records"));
  }
}
