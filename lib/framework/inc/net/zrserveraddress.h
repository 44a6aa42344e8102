#pragma once
// ZrServerAddress: where a connection goes: a host name, a 16-bit port and
// whether the connection is secured with TLS. It also keeps its host-and-port
// text, the host name, ":" and the port in decimal ("sync.example:4464"),
// which names the end point in log lines and keys shared connections.
//
// The text is always rebuilt from the host name and the port: a copy builds
// it afresh rather than copying the source's text, so it can never disagree
// with the two values it is made of.
//
// A plain value type: copies are independent; one object is not to be
// changed by two threads at once.

#include <cstdint>
#include <string>

class ZrServerAddress {
 public:
  // Empty host name, port 0, no TLS.
  ZrServerAddress();
  ZrServerAddress(std::wstring host, uint16_t port, bool ssl);
  ZrServerAddress(const ZrServerAddress& other);
  ZrServerAddress& operator=(const ZrServerAddress& other);
  ~ZrServerAddress();

  const std::wstring& getHost() const { return m_host; }
  uint16_t getPort() const { return m_port; }
  bool isSsl() const { return m_ssl; }
  // The host name, ":" and the port in decimal.
  const std::wstring& getHostPort() const { return m_hostPort; }

 private:
  void rebuildHostPort();

  std::wstring m_host;
  uint16_t m_port = 0;
  bool m_ssl = false;
  std::wstring m_hostPort;
};
