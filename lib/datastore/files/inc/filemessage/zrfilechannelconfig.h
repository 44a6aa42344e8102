#pragma once
// ZrFileChannelConfig: the configuration of transformed downloads, the
// process-wide configuration listener "ZrFileChannelConfig". It holds the
// FEN-on-demand base URL, empty until configured: configure reads the
// required attribute "base_url" of the optional element "fen_on_demand" (a
// missing attribute is the configuration element's required-attribute
// error); without the element the URL stays as it was.
//
// assembleFENUrl builds the URL a transformed download reads from: base URL
// + "?sk=" + storage key, then "&" + each parameter of the transform query
// ("name=value" pairs joined by "&"). The storage key and every name and
// value are percent-encoded (UTF-8; RFC 3986 unreserved characters stay),
// so no text of either can add, end or replace a parameter; a query
// parameter without a name or named "sk" is left out.
//
// Lines go to "datastore.file_channel".
//
// Thread safety: instance() may be called from any thread; configure runs on
// the configuring thread; the URL is read and written under a lock, from any
// thread.

#include <string>

#include "config/zrconfiglistener.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrConfigElement;

class ZrFileChannelConfig : public ZrConfigListener {
 public:
  static constexpr wchar_t kComponentName[] = L"ZrFileChannelConfig";

  // The component, created (and registered for configuration) on first
  // use; never destroyed.
  static ZrFileChannelConfig* instance();

  void configure(ZrConfigElement* root) override;

  // A copy of the base URL.
  std::wstring getBaseUrl() const;
  // For tests and programs that do without a configuration file.
  void setBaseUrl(const std::wstring& url);

  // The URL of the transformed contents of a stored version (see above).
  std::wstring assembleFENUrl(const std::wstring& storageKey, const std::wstring& transformQuery) const;

 private:
  ZrFileChannelConfig();

  mutable ZrMutex m_lock;
  std::wstring m_baseUrl ZR_GUARDED_BY(m_lock);
};
