#pragma once
// ZrRedirectionEndPoint: where a hello response with result 13 sends the
// client instead: host, port, how long the redirect stays valid and whether
// to connect with TLS. It has the same four members, in the same order, as
// ZrRedirectInfo (the form the connection manager keeps), which converts to
// and from it and compares equal to it.
//
// Record: "host" (text), "port" (unsigned 16-bit), "ttl" (signed 64-bit,
// seconds; -1 for one use only), "ssl" (bool), all required.
//
// Thread safety: none; a plain value used by one thread at a time.

#include <cstdint>
#include <string>

#include "object/zrobject.h"

class ZrRedirectionEndPoint : public ZrObject {
 public:
  ZrRedirectionEndPoint() = default;
  ZrRedirectionEndPoint(std::wstring host, uint16_t port, int64_t ttl, bool ssl);
  ZrRedirectionEndPoint(const ZrRedirectionEndPoint&) = default;
  ZrRedirectionEndPoint& operator=(const ZrRedirectionEndPoint&) = default;
  ~ZrRedirectionEndPoint() override;

  void exchange(ZrRecordExchange& ex) override;

  // Host, port, ttl and ssl all equal.
  bool operator==(const ZrRedirectionEndPoint& other) const;
  // Back to the defaults: no host, port 0, ttl 0, no TLS.
  void reset();

  std::wstring m_host;
  uint16_t m_port = 0;
  int64_t m_ttl = 0;
  bool m_ssl = false;
};
