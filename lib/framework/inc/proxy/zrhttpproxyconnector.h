#pragma once
// ZrHTTPProxyConnector: the peer connector that reaches the service through
// an HTTP proxy. connect() opens a TCP connection to the proxy, asks it for
// a tunnel to the service's host and port with an HTTP/1.1 CONNECT request,
// answers its Basic or NTLM challenges, and leaves the stream as the tunnel.
// It runs synchronously on the calling thread, which must not be a reactor
// thread. A failed connect returns -1 with errno: the TCP connect's error,
// or kErrnoRedirect, kErrnoBasicRefused, kErrnoNtlmRefused or
// kErrnoProxyFailure.
//
// The connection manager fills the settings before connecting; the password
// never reaches a log line.
//
// Thread safety: settings are written before a connect and not during one;
// one connect at a time per connector.

#include <ace/Addr.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>
#include <ace/Time_Value.h>

#include <cstdint>
#include <string>

#include "proxy/zrhttpproxyauthhandler.h"
#include "proxy/zrproxycredentials.h"
#include "proxy/zrstringinetaddr.h"

class ZrHTTPProxyConnector {
 public:
  using PEER_ADDR = ZrStringInetAddr;
  using PEER_STREAM = ACE_SOCK_Stream;

  static constexpr int32_t kDefaultPort = 8080;
  static constexpr int kErrnoRedirect = 20003;
  static constexpr int kErrnoBasicRefused = 20004;
  static constexpr int kErrnoNtlmRefused = 20005;
  static constexpr int kErrnoProxyFailure = 20006;

  ZrHTTPProxyConnector() = default;
  ZrHTTPProxyConnector(const ZrHTTPProxyConnector&) = delete;
  ZrHTTPProxyConnector& operator=(const ZrHTTPProxyConnector&) = delete;

  void setHost(const std::wstring& host) { m_host = host; }
  void setPort(int32_t port) { m_port = port; }
  void setUser(const std::wstring& user) { m_credentials.user = user; }
  void setPassword(const std::wstring& password) { m_credentials.password = password; }
  void setDomain(const std::wstring& domain) { m_credentials.domain = domain; }
  // Where the process keeps its use-Windows-credentials setting.
  void setWindowsCredentialsSetting(ZrUseWindowsCredentials setting) { m_windowsSetting = std::move(setting); }

  const std::wstring& getHost() const { return m_host; }
  int32_t getPort() const { return m_port; }
  const ZrProxyCredentials& getCredentials() const { return m_credentials; }

  // Opens the tunnel to remote on stream: 0, or -1 with errno (the stream
  // is then closed). timeout bounds the whole exchange; null waits without
  // limit. The other arguments go to the TCP connect to the proxy.
  int connect(ACE_SOCK_Stream& stream, const ZrStringInetAddr& remote, const ACE_Time_Value* timeout = nullptr,
              const ACE_Addr& local = ACE_Addr::sap_any, int reuseAddr = 0, int flags = 0, int perms = 0);

  // "framework.connection.proxy".
  static ZrLogger* logger();

 private:
  std::wstring m_host;
  int32_t m_port = kDefaultPort;
  ZrProxyCredentials m_credentials;
  ZrUseWindowsCredentials m_windowsSetting;
  ACE_SOCK_Connector m_socketConnector;
};
