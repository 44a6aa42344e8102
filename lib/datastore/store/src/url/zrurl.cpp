#include "url/zrurl.h"

#include <algorithm>
#include <ostream>
#include <string_view>

#include "log/zrlog.h"
#include "storage/zrstorageexception.h"
#include "util/zrpath.h"

namespace {

ZrLogger* urlLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.url.handle");
  return logger;
}

}  // namespace

ZrURL::ZrURL(const std::wstring& text) : m_url(text) { parse(); }

// An empty key gives an empty text: "Empty URL".
ZrURL::ZrURL(const ZrPath& storageKey) : m_url(fileText(storageKey)) { parse(); }

std::wstring ZrURL::fileText(const ZrPath& path) {
  if (path.isEmpty()) return std::wstring();
  const ZrPath absolute = path.isAbsolute() ? path : ZrPath::fromCurrentDirectory(path);
  const std::wstring& text = absolute.getPath();
  std::wstring out = L"file://";
  if (text.empty() || text.front() != L'/') out += L'/';
  out += text;
  return out;
}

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
  // The query and fragment begin at the first '?' or '#', wherever it stands:
  // a "://" after it is part of the query, not the end of a protocol.
  std::wstring text = m_url.substr(0, m_url.find_first_of(L"?#"));
  const bool networkPath = text.starts_with(L"//");
  // The user information ends at the authority's last '@'; the authority
  // ends at the first '/' after its start.
  const auto dropUserInfo = [&text](size_t start) {
    const size_t end = std::min(text.find(L'/', start), text.size());
    const size_t at = std::wstring_view(text).substr(start, end - start).rfind(L'@');
    if (at != std::wstring_view::npos) text.erase(start, at + 1);
  };
  const size_t separator = text.find(L"://");
  dropUserInfo(separator == std::wstring::npos ? 0 : separator + 3);
  // A reference without protocol ("//user@host/path") names its authority
  // after its two slashes; that one lies before the other, so it goes last.
  if (networkPath) dropUserInfo(2);
  return text;
}

std::wostream& operator<<(std::wostream& os, const ZrURL& url) { return os << url.getLoggableURL(); }
