#pragma once
// ZrSockStreamPropertyMetricWriter: writes each metric it visits to one
// connected socket as a line "path=value\n" (the value a signed decimal
// number), the form the metrics port serves. A failed send is ignored and
// the next line is still tried, so a peer that went away costs nothing more
// than the failed sends; writes never raise SIGPIPE.
//
// Thread safety: one writer serves one dump on one thread (the reactor
// thread that handles the connection).

#include <string>

#include <ace/os_include/sys/os_types.h>

#include "metric/zrmetricvisitor.h"

class ZrSockStreamPropertyMetricWriter : public ZrMetricVisitor {
 public:
  // The socket stays the caller's; the writer only sends on it.
  explicit ZrSockStreamPropertyMetricWriter(ACE_HANDLE handle) : m_handle(handle) {}

  // Sends the metric's line with a blocking send.
  void visit(const ZrMetric& metric) override;

  // The bytes of a metric's line: the path text in UTF-8, "=", the value and
  // a line feed. Control characters of the path (a line feed in an agent
  // name, say) are written as '?', so every metric stays one line.
  static std::string formatLine(const ZrMetric& metric);

 private:
  ACE_HANDLE m_handle;
};
