#include "diagnostics/zrsockstreampropertymetricwriter.h"

#include <sys/socket.h>

#include <ace/ACE.h>

#include "metric/zrmetric.h"
#include "text/zrunicode.h"

std::string ZrSockStreamPropertyMetricWriter::formatLine(const ZrMetric& metric) {
  std::wstring line;
  zr::appendWithoutControls(metric.getPath().getPath(), line);
  line += L'=';
  line += std::to_wstring(metric.getValue());
  line += L'\n';
  return zr::toNarrow(line);
}

void ZrSockStreamPropertyMetricWriter::visit(const ZrMetric& metric) {
  const std::string line = formatLine(metric);
  // A peer that went away makes the send fail (EPIPE, not SIGPIPE); the next
  // line is tried all the same.
  ACE::send_n(m_handle, line.data(), line.size(), MSG_NOSIGNAL);
}
