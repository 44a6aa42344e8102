#include "url/zrurl.h"

#include <ostream>
#include <string_view>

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
    ZR_THROW(urlLog(),
             ZrStorageException(ZrStorageException::kInvalid, L"Protocol doesn't exist for " + getLoggableURL()));
  }
  if (m_url.compare(colon, 3, L"://") != 0) {
    ZR_THROW(urlLog(),
             ZrStorageException(ZrStorageException::kInvalid, L"Punctuation missing for " + getLoggableURL()));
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

std::wstring ZrURL::getLoggableURL() const {
  const size_t separator = m_url.find(L"://");
  const size_t authority = separator == std::wstring::npos ? 0 : separator + 3;
  size_t authorityEnd = m_url.find_first_of(L"/?#", authority);
  if (authorityEnd == std::wstring::npos) authorityEnd = m_url.size();
  // The user information ends at the authority's last '@'.
  const size_t at = std::wstring_view(m_url).substr(authority, authorityEnd - authority).rfind(L'@');
  const size_t hostStart = at == std::wstring_view::npos ? authority : authority + at + 1;
  size_t end = m_url.find_first_of(L"?#", authorityEnd);
  if (end == std::wstring::npos) end = m_url.size();
  return m_url.substr(0, authority) + m_url.substr(hostStart, end - hostStart);
}

std::wostream& operator<<(std::wostream& os, const ZrURL& url) { return os << url.getLoggableURL(); }
