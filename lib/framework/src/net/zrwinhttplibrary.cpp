#include "net/zrwinhttplibrary.h"

#include <sstream>

namespace {

// Any fixed plain-HTTP address serves: automatic configuration is asked for
// the proxy that ordinary web traffic would take.
constexpr const wchar_t* kProbeUrl = L"http://www.example.com/";

}  // namespace

bool getSystemProxy(const ZrWinHttpLibrary& library, std::wstring& proxy) {
  ZrWinHttpLibrary::UserProxyConfig config;
  if (!library.getUserProxyConfig(config)) return false;
  if (!config.autoConfigUrl.empty() || config.autoDetect) {
    return getProxyForUrl(library, config.autoConfigUrl.empty() ? nullptr : &config.autoConfigUrl, proxy,
                          config.autoDetect);
  }
  if (config.proxy.empty()) return false;
  proxy = config.proxy;
  return true;
}

bool getProxyForUrl(const ZrWinHttpLibrary& library, const std::wstring* configScriptUrl, std::wstring& proxy,
                    bool autoDetect) {
  ZrWinHttpLibrary::AutoProxyOptions options;
  if (autoDetect) {
    options.autoDetect = true;
    options.autoDetectFlags =
        ZrWinHttpLibrary::AutoProxyOptions::kDetectDhcp | ZrWinHttpLibrary::AutoProxyOptions::kDetectDnsA;
  }
  if (configScriptUrl != nullptr) options.autoConfigUrl = *configScriptUrl;
  ZrWinHttpLibrary::ProxyInfo info;
  if (!library.lookupProxyForUrl(kProbeUrl, options, info)) return false;
  if (info.accessType != ZrWinHttpLibrary::AccessType::kNamedProxy || info.proxy.empty()) return false;
  // A list names several proxies; the first one is taken.
  proxy = info.proxy.substr(0, info.proxy.find_first_of(L"\t\n\r ;"));
  return true;
}

bool splitHostPort(const std::wstring& text, std::wstring& host, int32_t& port) {
  const size_t colon = text.rfind(L':');
  if (colon == std::wstring::npos) return false;
  host = text.substr(0, colon);
  std::wistringstream in(text.substr(colon + 1));
  int32_t value = 0;
  if (in >> value) port = value;
  return true;
}
