/*
 * Keeps the base URL from the fen_on_demand configuration element and builds full URLs from it.
 * configure stores the URL and assembleFENUrl reads it back through getBaseUrl; m_lock guards the
 * string, so the two may run on different threads.
 */
#include "filemessage/zrfilechannelconfig.h"

#include "config/zrconfigelement.h"
#include "config/zrlistenersingleton.h"
#include "log/zrlog.h"

namespace {

ZrLogger* fileChannelConfigLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file_channel");
  return s_log;
}

constexpr wchar_t kFenElement[] = L"fen_on_demand";
constexpr wchar_t kBaseUrlAttribute[] = L"base_url";
constexpr wchar_t kStorageKeyParam[] = L"?sk=";
constexpr wchar_t kParamSeparator[] = L"&";

}  // namespace

ZrFileChannelConfig* ZrFileChannelConfig::instance() {
  static ZrListenerSingleton<ZrFileChannelConfig> component;
  return component.get([] { return new ZrFileChannelConfig(); });
}

ZrFileChannelConfig::ZrFileChannelConfig() : ZrConfigListener(kComponentName, true) {}

void ZrFileChannelConfig::configure(ZrConfigElement* root) {
  if (root == nullptr) return;
  const ZrConfigElementPtr fen = root->getChild(kFenElement, false);
  // Without the element, the URL set before stays in force.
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
  // With base B, storage key k and query w=100 the result is B?sk=k&w=100; an empty query leaves
  // the trailing separator.
  const std::wstring url = getBaseUrl() + kStorageKeyParam + storageKey + kParamSeparator + transformQuery;
  ZR_LOG(fileChannelConfigLog(), ZR_LOG_DEBUG2, L"assembleFENUrl: Full FENoD URL is " << url);
  return url;
}
