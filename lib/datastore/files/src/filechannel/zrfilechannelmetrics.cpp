/*
 * Counts transfer results per status and error number, in a locked map and in the transfer
 * metrics; unseen pairs read as 0.
 */
#include "filechannel/zrfilechannelmetrics.h"

void ZrFileChannelCounter::count(int32_t status, int32_t errorNumber) {
  m_transferMetrics.count(status, errorNumber);
  ZrMutexLock lock(m_lock);
  ++m_counts[{status, errorNumber}];
}

int64_t ZrFileChannelCounter::get(int32_t status, int32_t errorNumber) const {
  ZrMutexLock lock(m_lock);
  auto found = m_counts.find({status, errorNumber});
  return found == m_counts.end() ? 0 : found->second;
}
