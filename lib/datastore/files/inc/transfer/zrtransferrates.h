#pragma once
// ZrTransferRates: the transfer rates a transfer info learned, one per file
// size bracket in bracket order, saved in the user's bucket so that the next
// run starts from them. A new object has access flags "f" 12 (not the
// default 15).
//
// Record: the fields of ZrDatastoreObject, then "v": a nested record holding
// rate i as a signed 64-bit integer under i written as ten zero-padded
// decimal digits ("0000000000", ...), followed by a null field under the
// rate count. Loading collects the integers from index 0 up to the first
// field that is missing or holds no integer; a missing "v", or one that
// holds no record, gives no rates.
//
// Thread safety: none; an object belongs to one thread at a time.

#include <cstdint>
#include <utility>
#include <vector>

#include "dsobject/zrdatastoreobject.h"

class ZrTransferRates : public ZrDatastoreObject {
 public:
  static constexpr uint32_t kTransferRatesAccessFlags = 12;

  ZrTransferRates();
  ~ZrTransferRates() override;

  void exchange(ZrRecordExchange& ex) override;

  const std::vector<int64_t>& getRates() const { return m_rates; }
  void setRates(std::vector<int64_t> rates) { m_rates = std::move(rates); }

 private:
  std::vector<int64_t> m_rates;
};
