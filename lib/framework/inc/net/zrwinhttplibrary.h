#pragma once
// ZrWinHttpLibrary: where the user's HTTP proxy comes from. The system asks
// it for the current user's proxy settings and for the proxy of one address;
// getSystemProxy, getProxyForUrl and splitHostPort turn the answers into the
// host and port of one proxy.
//
// On Linux the settings are the process environment: the user's proxy is
// http_proxy (https_proxy when http_proxy is not set), the proxy of an
// address is the variable of its scheme, and no_proxy lists the hosts that
// go direct ("*" for all). A lower-case variable wins over its upper-case
// form; an empty one counts as not set. A proxy address may carry a scheme
// (none, http or https), credentials and a path; only "host:port" is taken
// from it (port 1080, as libcurl assumes, when none is given), so a password
// in the environment is never kept, returned or logged. There is no
// automatic detection and no configuration script on Linux.
//
// Thread safety: a library object is a local of one caller; the free
// functions keep no state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class ZrWinHttpLibrary {
 public:
  // The current user's proxy settings.
  struct UserProxyConfig {
    bool autoDetect = false;
    std::wstring autoConfigUrl;
    std::wstring proxy;        // "host:port"; empty for none
    std::wstring proxyBypass;  // the hosts that go direct, as the user wrote them
  };
  // How the proxy of one address is to be found.
  struct AutoProxyOptions {
    static constexpr uint32_t kDetectDhcp = 1;
    static constexpr uint32_t kDetectDnsA = 2;
    bool autoDetect = false;
    uint32_t autoDetectFlags = 0;
    std::wstring autoConfigUrl;
  };
  enum class AccessType { kNoProxy, kNamedProxy };
  // The answer for one address.
  struct ProxyInfo {
    AccessType accessType = AccessType::kNoProxy;
    std::wstring proxy;
    std::wstring proxyBypass;
  };
  // Reads one variable; nullopt when it is not set.
  using Environment = std::function<std::optional<std::string>(const char* name)>;

  // Reads the process environment.
  ZrWinHttpLibrary();
  // Reads variables through the given function (tests).
  explicit ZrWinHttpLibrary(Environment environment);

  // The current user's settings; false when they cannot be read.
  bool getUserProxyConfig(UserProxyConfig& config) const;
  // The proxy for the address under the options; false when none can be
  // determined.
  bool lookupProxyForUrl(const std::wstring& url, const AutoProxyOptions& options, ProxyInfo& info) const;

 private:
  std::optional<std::string> variable(const char* lowerName, const char* upperName) const;

  Environment m_environment;
};

// The proxy that the user's settings give for plain HTTP ("host:port"); false
// when there is none.
bool getSystemProxy(const ZrWinHttpLibrary& library, std::wstring& proxy);
// The first proxy that automatic configuration gives for a fixed plain-HTTP
// address, through the configuration script (may be null) and/or automatic
// detection; false when there is none.
bool getProxyForUrl(const ZrWinHttpLibrary& library, const std::wstring* configScriptUrl, std::wstring& proxy,
                    bool autoDetect);
// Splits "host:port" at the last ':'. False without one. Otherwise host is
// the text before it and port is read from the text after it as a decimal
// number the way a wide string stream reads one (port unchanged when that
// fails); true.
bool splitHostPort(const std::wstring& text, std::wstring& host, int32_t& port);
