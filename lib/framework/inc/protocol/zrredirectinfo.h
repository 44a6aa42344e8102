#pragma once
// ZrRedirectInfo: the end point the service may send a client to instead of
// its configured server: host, port, time to live and whether to use TLS.
// The time to live is in seconds as received; the connection manager keeps
// an absolute expiry (seconds since 1970) in its place once it holds one. A
// positive value expires, 0 never expires, a negative value is used once.
//
// Thread safety: a plain value; its holder guards it.

#include <cstdint>
#include <string>
#include <utility>

class ZrRedirectInfo {
 public:
  ZrRedirectInfo() = default;
  ZrRedirectInfo(std::wstring host, int32_t port, int64_t ttl, bool ssl)
      : m_host(std::move(host)), m_port(port), m_ttl(ttl), m_ssl(ssl) {}

  // Back to the defaults: no host, port 0, ttl 0, no TLS.
  void reset() { *this = ZrRedirectInfo(); }
  bool operator==(const ZrRedirectInfo& other) const = default;

  std::wstring m_host;
  int32_t m_port = 0;
  int64_t m_ttl = 0;
  bool m_ssl = false;
};
