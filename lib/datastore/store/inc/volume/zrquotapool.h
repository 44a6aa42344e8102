#pragma once
// ZrQuotaPool: a collection that carries three sizes in bytes, "ts", "ps"
// and "cs" (0 by default), stored after the collection's own fields. The
// client SDK's quota module reads them; the datastore gives them no meaning
// of its own.
//
// Thread safety: that of ZrCollection.

#include <cstdint>

#include "collection/zrcollection.h"

class ZrQuotaPool : public ZrCollection {
 public:
  ZrQuotaPool() = default;

  void exchange(ZrRecordExchange& ex) override;

  int64_t getTs() const { return m_ts; }
  void setTs(int64_t bytes) { m_ts = bytes; }
  int64_t getPs() const { return m_ps; }
  void setPs(int64_t bytes) { m_ps = bytes; }
  int64_t getCs() const { return m_cs; }
  void setCs(int64_t bytes) { m_cs = bytes; }

 private:
  int64_t m_ts = 0;
  int64_t m_ps = 0;
  int64_t m_cs = 0;
};
