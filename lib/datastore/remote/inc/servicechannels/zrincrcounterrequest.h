#pragma once
// icc::ZrIncrCounterRequest: the body of "IncrCounterRequest", which asks
// the counter increment channel to add one to the counter at a DsId.
//
// Record: "dsid" (path, required): the counter's DsId.
//
// Thread safety: none; a message belongs to one thread at a time.

#include "dsid/zrdsid.h"
#include "object/zrobject.h"

namespace icc {

class ZrIncrCounterRequest : public ZrObject {
 public:
  ZrIncrCounterRequest() = default;
  explicit ZrIncrCounterRequest(const ZrDsId& counter) : m_counter(counter) {}
  ~ZrIncrCounterRequest() override;

  void exchange(ZrRecordExchange& ex) override;

  const ZrDsId& getCounterDsId() const { return m_counter; }

 private:
  ZrDsId m_counter;
};

}  // namespace icc
