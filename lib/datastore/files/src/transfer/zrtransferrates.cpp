#include "transfer/zrtransferrates.h"

#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"

namespace {
namespace transferrates {
constexpr char kRatesField[] = "v";
}  // namespace transferrates
}  // namespace

ZrTransferRates::ZrTransferRates() { setAccessFlags(kTransferRatesAccessFlags); }

ZrTransferRates::~ZrTransferRates() = default;

void ZrTransferRates::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  if (!ex.isLoading()) {
    ZrRecordAccess::setVector(
        ex.record(), transferrates::kRatesField, m_rates.size(),
        [this](size_t i, ZrRecordField& field) { field.setInt64(m_rates[i], ZrRecordAccess::kKeepFlags); });
    return;
  }
  m_rates.clear();
  // A missing or unreadable list leaves no rates: the reader keeps its own.
  (void)ZrRecordAccess::getVector(ex.record(), transferrates::kRatesField, [this](const ZrRecordField& field) {
    int64_t rate = 0;
    if (!field.getInt64(rate)) return false;
    m_rates.push_back(rate);
    return true;
  });
}
