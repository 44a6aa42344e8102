#pragma once
// ZrFileChannelMetrics: where the service end of the file channel books each
// answer it gives and each accepted step of a push, as one count under the
// pair (status code, error number) (filemessage/zrfilechannelerror.h). The
// channel sees only this interface; ZrFileChannelCounter is the form a
// service-end channel gets: it books each count in the process-wide transfer
// metrics (ZrFileTransferMetrics, published by the metrics endpoint) and
// keeps the channel's own tally by pair beside them.
//
// Thread safety: count may be called from any thread; an implementation
// guards its own state.

#include <cstdint>
#include <map>
#include <utility>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "transfer/zrfiletransfermetrics.h"

class ZrFileChannelMetrics {
 public:
  virtual ~ZrFileChannelMetrics() = default;
  // Adds 1 to the counter of the pair.
  virtual void count(int32_t status, int32_t errorNumber) = 0;
};

// One channel's counts: each goes to the transfer metrics and to the
// channel's tally, keyed by (status code, error number).
class ZrFileChannelCounter : public ZrFileChannelMetrics {
 public:
  void count(int32_t status, int32_t errorNumber) override ZR_EXCLUDES(m_lock);
  // This channel's count of the pair; 0 when it was never counted.
  int64_t get(int32_t status, int32_t errorNumber) const ZR_EXCLUDES(m_lock);

 private:
  ZrFileTransferMetrics m_transferMetrics;
  mutable ZrMutex m_lock;
  std::map<std::pair<int32_t, int32_t>, int64_t> m_counts ZR_GUARDED_BY(m_lock);
};
