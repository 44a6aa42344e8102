#include "url/zrurl.h"

#include <ostream>

#include "log/zrlog.h"
#include "storage/zrlocalstorageprovider.h"
#include "storage/zrstorageexception.h"
#include "util/zrpath.h"

namespace {

ZrLogger* urlLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.url.handle");
  return logger;
}

std::wstring keyText(const ZrPath& storageKey) {
  ZrLocalStorageProvider provider;
  std::wstring text;
  provider.makeBaseKey(storageKey, text);  // an empty key leaves the text empty: "Empty URL"
  return text;
}

}  // namespace

ZrURL::ZrURL(const std::wstring& text) : m_url(text) { parse(); }

ZrURL::ZrURL(const ZrPath& storageKey) : m_url(keyText(storageKey)) { parse(); }

void ZrURL::parse() {
  if (m_parsed) return;
  if (m_url.empty()) ZR_THROW(urlLog(), ZrStorageException(ZrStorageException::kInvalid, L"Empty URL"));

  const size_t colon = m_url.find(L':');
  if (colon == std::wstring::npos) {
    ZR_THROW(urlLog(), ZrStorageException(ZrStorageException::kInvalid, L"Protocol doesn't exist for " + m_url));
  }
  if (m_url.compare(colon, 3, L"://") != 0) {
    ZR_THROW(urlLog(), ZrStorageException(ZrStorageException::kInvalid, L"Punctuation missing for " + m_url));
  }

  std::wstring protocol = m_url.substr(0, colon);
  std::wstring host;
  std::wstring path;
  const size_t rest = colon + 3;
  const size_t slash = m_url.find(L'/', rest);
  if (slash == std::wstring::npos) {
    path = m_url.substr(rest);
  } else {
    host = m_url.substr(rest, slash - rest);
    path = m_url.substr(slash);
  }

  // A drive after the leading slash ("/C:/d") or a leading backslash.
  if (!path.empty() && path[0] == L'/' && path.find(L':') == 2) {
    path.erase(0, 1);
  } else if (path.size() >= 2 && path[0] == L'\\') {
    path.erase(0, 1);
  }

  m_protocol = std::move(protocol);
  m_host = std::move(host);
  m_path = std::move(path);
  m_parsed = true;
}

std::wostream& operator<<(std::wostream& os, const ZrURL& url) { return os << url.getURL(); }
