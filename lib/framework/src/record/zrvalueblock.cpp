/*
 * Finds where a payload begins and ends, failing if the block overruns the buffer or ends before
 * its payload.
 */
#include "record/zrvalueblock.h"

#include "zrrecordinternal.h"

void ZrValueBlock::payloadSlowly(uint32_t& begin, uint32_t& end) const {
  begin = m_buf.payloadOf(m_offset);
  const uint64_t e = uint64_t(m_offset) + m_buf.blockLength(m_offset);
  if (e > m_buf.size() || e < begin) zrFailPastEnd();
  end = uint32_t(e);
}
