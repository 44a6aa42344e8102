#pragma once
// ZrDatastoreCounter: a counter kept at a DsId, as the volumes' counter
// increments hand it back (blocking out argument or listener callback). Its
// one field of its own is the signed 64-bit value "val", which a record must
// carry. A new counter holds 4294967295 (the low 32 bits set) and access
// flags 12, where other datastore objects start with 15.
//
// Thread safety: none; a counter belongs to one thread at a time.

#include <cstdint>

#include "dsobject/zrdatastoreobject.h"

class ZrDatastoreCounter : public ZrDatastoreObject {
 public:
  static constexpr int64_t kInitialValue = 0xFFFFFFFFLL;
  static constexpr uint32_t kCounterAccessFlags = 12;

  ZrDatastoreCounter();
  ~ZrDatastoreCounter() override;

  // "val" is required: loading a record without it throws ZrRecordException.
  void exchange(ZrRecordExchange& exchange) override;

  int64_t getValue() const { return m_value; }
  void setValue(int64_t value) { m_value = value; }

 private:
  int64_t m_value = kInitialValue;
};
