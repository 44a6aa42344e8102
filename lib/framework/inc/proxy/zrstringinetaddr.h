#pragma once
// ZrStringInetAddr: the service end point a proxy connect asks the proxy
// for: the host as text and the port. The host is never resolved here; it
// travels to the proxy in the CONNECT request. A default-constructed address
// has an empty host, port 0, and the unset type and size (-1) of ACE_Addr.
//
// Thread safety: a value; copy it between threads.

#include <ace/Addr.h>

#include <cstdint>
#include <string>

class ZrStringInetAddr : public ACE_Addr {
 public:
  ZrStringInetAddr() = default;
  ZrStringInetAddr(std::wstring host, uint16_t port);

  const std::wstring& getHost() const { return m_host; }
  uint16_t getPort() const { return m_port; }
  void set(std::wstring host, uint16_t port);

 private:
  std::wstring m_host;
  uint16_t m_port = 0;
};
