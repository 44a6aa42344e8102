// Parses arbitrary bytes (UTF-8, malformed sequences kept as U+FFFD) as a
// URL text. A text that parses must split back into itself: protocol,
// "://", host and path, with only the documented leading character dropped
// from the path. A text that does not parse must throw the storage exception
// with status 1 and one of the documented messages, and the URL it names
// there is the loggable form. The loggable form must be the text before its
// query or fragment with the user information taken out, read both as a URI
// reference reads it ("scheme:" and "//", or a leading "//") and as the
// class reads a text (after its first "://", else from the start): nothing
// of either may reach a log line, and nothing else may be lost. A storage
// key built from the text must give a local file URL that parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "log/zrlogappender.h"
#include "log/zrlogmanager.h"
#include "storage/zrstorageexception.h"
#include "text/zrunicode.h"
#include "url/zrurl.h"
#include "util/zrpath.h"
#include "zrfuzzlogging.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

using Span = std::pair<size_t, size_t>;  // [begin, end), end just past the '@'

// The user information of the authority that starts at start: up to and
// including its last '@'. The authority ends at the first '/', '?' or '#'.
void addUserInfo(const std::wstring& text, size_t start, std::vector<Span>& spans) {
  if (start > text.size()) return;
  const size_t end = std::min(text.find_first_of(L"/?#", start), text.size());
  const size_t at = std::wstring_view(text).substr(start, end - start).rfind(L'@');
  if (at == std::wstring_view::npos) return;
  const Span span{start, start + at + 1};
  for (const Span& s : spans) {
    if (s == span) return;
  }
  spans.push_back(span);
}

// What the loggable form of text must be, worked out from the two readings.
std::wstring expectedLoggable(const std::wstring& text) {
  const size_t queryStart = std::min(text.find_first_of(L"?#"), text.size());
  std::vector<Span> spans;
  // A URI reference: a scheme is text without ':', '/', '?' or '#' before
  // the first ':'; an authority follows "//" after the scheme or at the start.
  const size_t first = text.find_first_of(L":/?#");
  const size_t rest = first != std::wstring::npos && first > 0 && text[first] == L':' ? first + 1 : 0;
  if (text.compare(rest, 2, L"//") == 0) addUserInfo(text, rest + 2, spans);
  // The class: the authority follows the first "://" before the query, and a
  // text without one is read as if it began with it.
  const size_t separator = std::wstring_view(text).substr(0, queryStart).find(L"://");
  addUserInfo(text, separator == std::wstring_view::npos ? 0 : separator + 3, spans);

  std::wstring out;
  for (size_t i = 0; i < queryStart; ++i) {
    bool secret = false;
    for (const Span& s : spans) secret = secret || (i >= s.first && i < s.second);
    if (!secret) out += text[i];
  }
  return out;
}

void checkLoggable(const std::wstring& text, const std::wstring& loggable) {
  check(loggable.find_first_of(L"?#") == std::wstring::npos);
  check(loggable == expectedLoggable(text));
  if (text.find_first_of(L"@?#") == std::wstring::npos) check(loggable == text);
}

// A text that parsed is protocol, "://", host and the path with at most its
// dropped leading character put back.
void checkParts(const ZrURL& url) {
  const std::wstring& text = url.getURL();
  check(url.isParsed());
  const size_t colon = text.find(L':');
  check(colon != std::wstring::npos && text.compare(colon, 3, L"://") == 0);
  check(url.getProtocol() == text.substr(0, colon));
  const std::wstring& host = url.getHost();
  const std::wstring& path = url.getPath();
  check(host.find(L'/') == std::wstring::npos);
  const std::wstring head = url.getProtocol() + L"://" + host;
  check(text.compare(0, head.size(), head) == 0);
  const std::wstring_view tail = std::wstring_view(text).substr(head.size());
  if (tail == path) {
    // Nothing dropped: a path of one character, or one not starting with a
    // backslash, and not a drive after a slash.
    check(!(path.size() >= 2 && path[0] == L'\\'));
    check(!(!path.empty() && path[0] == L'/' && path.find(L':') == 2));
  } else {
    check(tail.size() == path.size() + 1 && tail.substr(1) == path);
    if (tail[0] == L'/') {
      check(tail.find(L':') == 2);
    } else {
      check(tail[0] == L'\\' && tail.size() >= 2);
    }
  }
  if (!host.empty()) check(tail.empty() || tail[0] == L'/');
}

void checkStorageKey(const std::wstring& text) {
  const ZrPath key(text);
  try {
    const ZrURL url(key);
    checkParts(url);
    check(url.getProtocol() == L"file" && url.getHost().empty());
    if (key.getPath()[0] == L'/') check(url.getURL() == L"file://" + key.getPath());
  } catch (const ZrStorageException& e) {
    check(key.isEmpty() && e.message() == L"Empty URL");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool verbose = (zrfuzz::logEverythingNowhere(), true);
  (void)verbose;
  if (size > 4096) return 0;
  const std::wstring text = zr::utf8ToWideLenient(std::string_view(reinterpret_cast<const char*>(data), size));

  try {
    const ZrURL url(text);
    checkParts(url);
    check(url.getURL() == text);
    const std::wstring loggable = url.getLoggableURL();
    checkLoggable(text, loggable);
    std::wostringstream streamed;
    streamed << url;
    check(streamed.str() == loggable);
  } catch (const ZrStorageException& e) {
    check(e.getStatus() == ZrStorageException::kInvalid);
    check(e.typeName() == L"ZrStorageException");
    const std::wstring& message = e.message();
    if (text.empty()) {
      check(message == L"Empty URL");
    } else {
      const std::wstring reason =
          text.find(L':') == std::wstring::npos ? L"Protocol doesn't exist for " : L"Punctuation missing for ";
      check(message.compare(0, reason.size(), reason) == 0);
      checkLoggable(text, message.substr(reason.size()));
    }
  }
  checkStorageKey(text);
  return 0;
}
