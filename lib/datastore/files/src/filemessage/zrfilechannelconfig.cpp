#include "filemessage/zrfilechannelconfig.h"

#include "config/zrconfigelement.h"
#include "config/zrlistenersingleton.h"
#include "log/zrlog.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* fileChannelConfigLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file_channel");
  return s_log;
}

constexpr wchar_t kFenElement[] = L"fen_on_demand";
constexpr wchar_t kBaseUrlAttribute[] = L"base_url";
constexpr wchar_t kStorageKeyParam[] = L"?sk=";
constexpr wchar_t kStorageKeyName[] = L"sk";
constexpr wchar_t kParamSeparator = L'&';
constexpr wchar_t kValueSeparator = L'=';

// RFC 3986 unreserved characters stand as they are; every other byte of the
// UTF-8 form becomes %XX.
std::wstring percentEncode(const std::wstring& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::wstring out;
  for (unsigned char byte : zr::toStandardUtf8(text)) {
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out += static_cast<wchar_t>(byte);
    } else {
      out += L'%';
      out += static_cast<wchar_t>(kHex[byte >> 4]);
      out += static_cast<wchar_t>(kHex[byte & 0x0F]);
    }
  }
  return out;
}

// The transform query's parameters ("name=value" or "name", joined by '&'),
// each name and value encoded. A parameter without a name, or one that would
// name the storage key again, is left out: the URL carries the storage key
// it was built for and nothing that could replace it.
std::wstring encodeQuery(const std::wstring& query) {
  std::wstring out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find(kParamSeparator, start);
    if (end == std::wstring::npos) end = query.size();
    const std::wstring parameter = query.substr(start, end - start);
    const size_t equals = parameter.find(kValueSeparator);
    const std::wstring name = parameter.substr(0, equals);
    if (!name.empty() && name != kStorageKeyName) {
      out += kParamSeparator;
      out += percentEncode(name);
      if (equals != std::wstring::npos) {
        out += kValueSeparator;
        out += percentEncode(parameter.substr(equals + 1));
      }
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

ZrFileChannelConfig* ZrFileChannelConfig::instance() {
  static ZrListenerSingleton<ZrFileChannelConfig> component;
  return component.get([] { return new ZrFileChannelConfig(); });
}

ZrFileChannelConfig::ZrFileChannelConfig() : ZrConfigListener(kComponentName, true) {}

void ZrFileChannelConfig::configure(ZrConfigElement* root) {
  if (root == nullptr) return;
  const ZrConfigElementPtr fen = root->getChild(kFenElement, false);
  if (!fen) return;
  const std::wstring url = fen->getAttribute(kBaseUrlAttribute, true);
  setBaseUrl(url);
  ZR_LOG(fileChannelConfigLog(), ZR_LOG_INFO, L"FEN-on-Demand base URL: " << url);
}

std::wstring ZrFileChannelConfig::getBaseUrl() const {
  ZrMutexLock lock(m_lock);
  return m_baseUrl;
}

void ZrFileChannelConfig::setBaseUrl(const std::wstring& url) {
  ZrMutexLock lock(m_lock);
  m_baseUrl = url;
}

std::wstring ZrFileChannelConfig::assembleFENUrl(const std::wstring& storageKey,
                                                 const std::wstring& transformQuery) const {
  const std::wstring url = getBaseUrl() + kStorageKeyParam + percentEncode(storageKey) + encodeQuery(transformQuery);
  ZR_LOG(fileChannelConfigLog(), ZR_LOG_DEBUG2, L"assembleFENUrl: Full FENoD URL is " << url);
  return url;
}
