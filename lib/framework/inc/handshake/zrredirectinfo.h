#pragma once
// ZrRedirectInfo: the end point the service may send a client to instead of
// its configured server: host, port, time to live and whether to use TLS.
// The time to live is in seconds as received; the connection manager keeps
// an absolute expiry (seconds since 1970) in its place once it holds one. A
// positive value expires, 0 never expires, a negative value is used once.
//
// It is also a record, so that the client library can keep it in its local
// datastore: "host" (text), "port" (unsigned 16-bit), "ttl" (signed 64-bit)
// and "ssl" (bool), each optional with the defaults below and written only
// when it differs from them. It has the same members as the hello
// response's ZrRedirectionEndPoint, converts to and from it and compares
// equal to it.
//
// Thread safety: a plain value; its holder guards it.

#include <cstdint>
#include <string>

#include "object/zrobject.h"

class ZrRedirectionEndPoint;

class ZrRedirectInfo : public ZrObject {
 public:
  ZrRedirectInfo() = default;
  ZrRedirectInfo(std::wstring host, uint16_t port, int64_t ttl, bool ssl);
  explicit ZrRedirectInfo(const ZrRedirectionEndPoint& endPoint);
  ZrRedirectInfo(const ZrRedirectInfo&) = default;
  ZrRedirectInfo& operator=(const ZrRedirectInfo&) = default;
  ~ZrRedirectInfo() override;

  void exchange(ZrRecordExchange& ex) override;

  // Back to the defaults: no host, port 0, ttl 0, no TLS.
  void reset();
  // Host, port, ttl and ssl all equal (either way round for an end point).
  bool operator==(const ZrRedirectInfo& other) const;
  bool operator==(const ZrRedirectionEndPoint& other) const;
  // The same four values as the hello response's end point.
  ZrRedirectionEndPoint toEndPoint() const;

  std::wstring m_host;
  uint16_t m_port = 0;
  int64_t m_ttl = 0;
  bool m_ssl = false;
};
