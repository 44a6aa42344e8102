// The proxy settings of ZrWinHttpLibrary, read from the process environment.

#include <cstdlib>
#include <cwctype>
#include <string_view>
#include <vector>

#include "net/zrwinhttplibrary.h"
#include "text/zrunicode.h"

namespace {

// libcurl's port for a proxy address without one.
constexpr const wchar_t* kDefaultProxyPort = L"1080";

std::wstring_view trimmed(std::wstring_view text) {
  while (!text.empty() && std::iswspace(static_cast<wint_t>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::iswspace(static_cast<wint_t>(text.back()))) text.remove_suffix(1);
  return text;
}

std::wstring asciiLower(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return out;
}

bool isPort(std::wstring_view text) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<uint32_t>(c - L'0');
  }
  return value >= 1 && value <= 65535;
}

// The parts of an address that matter here: its scheme (lower case, empty
// when none is written), host (with the brackets of an IPv6 literal) and
// port text (empty when none is written). Credentials and the path are
// dropped.
struct Authority {
  std::wstring scheme;
  std::wstring host;
  std::wstring port;
};

std::optional<Authority> parseAuthority(std::wstring_view text) {
  Authority result;
  text = trimmed(text);
  const size_t schemeEnd = text.find(L"://");
  if (schemeEnd != std::wstring_view::npos) {
    result.scheme = asciiLower(text.substr(0, schemeEnd));
    text.remove_prefix(schemeEnd + 3);
  }
  text = text.substr(0, text.find_first_of(L"/?#"));
  const size_t at = text.rfind(L'@');
  if (at != std::wstring_view::npos) text.remove_prefix(at + 1);
  if (!text.empty() && text.front() == L'[') {
    const size_t close = text.find(L']');
    if (close == std::wstring_view::npos) return std::nullopt;
    result.host = text.substr(0, close + 1);
    text.remove_prefix(close + 1);
    if (!text.empty()) {
      if (text.front() != L':') return std::nullopt;
      result.port = text.substr(1);
    }
  } else {
    const size_t colon = text.find(L':');
    result.host = text.substr(0, colon);
    if (colon != std::wstring_view::npos) result.port = text.substr(colon + 1);
  }
  if (result.host.empty() || result.host == L"[]") return std::nullopt;
  return result;
}

// "host:port" of a proxy address, or nothing for an address that is not one
// of an HTTP proxy.
std::wstring proxyHostPort(const std::optional<std::string>& address) {
  if (!address) return {};
  const std::optional<Authority> authority = parseAuthority(zr::fromStandardUtf8(*address));
  if (!authority) return {};
  if (!authority->scheme.empty() && authority->scheme != L"http" && authority->scheme != L"https") return {};
  if (authority->port.empty()) return authority->host + L":" + kDefaultProxyPort;
  if (!isPort(authority->port)) return {};
  return authority->host + L":" + authority->port;
}

// A host name or address as the bypass list is matched: lower case, without
// the brackets of an IPv6 literal.
std::wstring bareHost(std::wstring_view host) {
  if (host.size() >= 2 && host.front() == L'[' && host.back() == L']') host = host.substr(1, host.size() - 2);
  return asciiLower(host);
}

// The entries of a no_proxy list as bare hosts, without ports and without a
// leading ".".
std::vector<std::wstring> bypassEntries(std::wstring_view list) {
  std::vector<std::wstring> entries;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(L", \t", start);
    if (end == std::wstring_view::npos) end = list.size();
    std::wstring_view entry = list.substr(start, end - start);
    if (!entry.empty() && entry.front() == L'[') {
      entry = entry.substr(0, entry.find(L']') + 1);  // "[::1]:8080" -> "[::1]"
    } else if (entry.find(L':') == entry.rfind(L':')) {
      entry = entry.substr(0, entry.find(L':'));  // "host:8080" -> "host"; IPv6 literals keep their colons
    }
    while (!entry.empty() && entry.front() == L'.') entry.remove_prefix(1);
    if (!entry.empty()) entries.push_back(bareHost(entry));
    start = end + 1;
  }
  return entries;
}

bool bypassesAll(std::wstring_view list) {
  for (const std::wstring& entry : bypassEntries(list)) {
    if (entry == L"*") return true;
  }
  return false;
}

// True when the host is named by the list: the entry itself or a name below it.
bool bypasses(std::wstring_view list, const std::wstring& host) {
  const std::wstring name = bareHost(host);
  for (const std::wstring& entry : bypassEntries(list)) {
    if (entry == L"*" || entry == name) return true;
    if (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == L'.') {
      return true;
    }
  }
  return false;
}

}  // namespace

ZrWinHttpLibrary::ZrWinHttpLibrary()
    : ZrWinHttpLibrary([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      }) {}

ZrWinHttpLibrary::ZrWinHttpLibrary(Environment environment) : m_environment(std::move(environment)) {}

std::optional<std::string> ZrWinHttpLibrary::variable(const char* lowerName, const char* upperName) const {
  for (const char* name : {lowerName, upperName}) {
    std::optional<std::string> value = m_environment(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

bool ZrWinHttpLibrary::getUserProxyConfig(UserProxyConfig& config) const {
  config = UserProxyConfig();
  const std::optional<std::string> bypass = variable("no_proxy", "NO_PROXY");
  if (bypass) config.proxyBypass = zr::fromStandardUtf8(*bypass);
  if (bypassesAll(config.proxyBypass)) return true;
  std::optional<std::string> address = variable("http_proxy", "HTTP_PROXY");
  if (!address) address = variable("https_proxy", "HTTPS_PROXY");
  config.proxy = proxyHostPort(address);
  return true;
}

bool ZrWinHttpLibrary::lookupProxyForUrl(const std::wstring& url, const AutoProxyOptions& /*options*/,
                                         ProxyInfo& info) const {
  // Without automatic configuration on Linux every address is answered from
  // the environment.
  info = ProxyInfo();
  const std::optional<Authority> target = parseAuthority(url);
  if (!target) return false;
  const std::optional<std::string> bypass = variable("no_proxy", "NO_PROXY");
  if (bypass) info.proxyBypass = zr::fromStandardUtf8(*bypass);
  if (bypasses(info.proxyBypass, target->host)) return true;
  std::optional<std::string> address;
  if (target->scheme == L"http") {
    address = variable("http_proxy", "HTTP_PROXY");
  } else if (target->scheme == L"https") {
    address = variable("https_proxy", "HTTPS_PROXY");
  }
  info.proxy = proxyHostPort(address);
  if (!info.proxy.empty()) info.accessType = AccessType::kNamedProxy;
  return true;
}
