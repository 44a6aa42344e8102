/*
 * Talks to a storage service over HTTP with libcurl: it creates files by POST, deletes them, asks
 * about them by HEAD and adds references to them. Each request runs under m_lock: setUp() resets
 * the easy handle and sets the common options, the method's own options follow, perform() runs the
 * transfer, and the status code leads to a result or a ZrStorageException. Response headers arrive
 * through headerCallback() in members such as m_location, which have to be cleared before the
 * transfer that fills them, or an earlier answer would pass for the new one.
 */
#include "url/zrstorageserviceconnector.h"

#include <curl/curl.h>

#include <atomic>
#include <charconv>
#include <string_view>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "storage/zrstorageexception.h"
#include "text/zrunicode.h"
#include "url/zrhttpheader.h"
#include "url/zrstorageserviceconnectionmapper.h"
#include "url/zrurldevice.h"

namespace {

ZrLogger* serviceLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.storage.storage-service");
  return logger;
}

// The protocols libcurl may use, by the connector's plain-http setting.
constexpr char kSecureProtocols[] = "https";
constexpr char kAnyWebProtocols[] = "http,https";

constexpr long kStatusOk = 200;
constexpr long kStatusCreated = 201;
constexpr long kStatusNoContent = 204;
constexpr long kStatusTemporaryRedirect = 307;
constexpr long kStatusNotFound = 404;
constexpr long kStatusNotAllowed = 405;

constexpr std::string_view kServiceLocationHeader = "Location";
constexpr std::string_view kFileReferencesHeader = "X-Pellucrow-File-References";
constexpr std::string_view kMatchedFileHeader = "X-Pellucrow-Matched-File";
constexpr std::string_view kServiceStoredSizeHeader = "X-Pellucrow-Stored-Size";
constexpr char kSignatureHeader[] = "X-Pellucrow-Signature";
constexpr char kReferenceTagHeader[] = "X-Pellucrow-Reference-Tag";
constexpr char kAlgorithmParameter[] = "; algorithm=";
// An empty Expect header: no 100-continue round trip before a POST.
constexpr char kNoExpect[] = "Expect:";
constexpr char kHexDigits[] = "0123456789abcdef";

void* curlCreate() { return curl_easy_init(); }
void curlDestroy(void* handle) { curl_easy_cleanup(static_cast<CURL*>(handle)); }

std::atomic<void* (*)()> g_create{curlCreate};
std::atomic<void (*)(void*)> g_destroy{curlDestroy};

CURL* connectorEasyOf(void* handle) { return static_cast<CURL*>(handle); }

// Since it never returns, functions with a result can end in a call to it. Callers pass a status
// only where kInvalid would hide a more exact cause, such as kNotFound.
[[noreturn]] void fail(const std::wstring& message, int32_t status = ZrStorageException::kInvalid) {
  ZR_THROW(serviceLog(), ZrStorageException(status, message));
}

// curl_easy_setopt takes its value as a variable argument and can't convert it, so the type
// deduced here must be the one the option expects: numeric options need a long, hence 1L and not
// 1.
template <typename Value>
void setOption(CURL* easy, CURLoption option, Value value, const wchar_t* message) {
  if (curl_easy_setopt(easy, option, value) != CURLE_OK) fail(message);
}

// libcurl takes a count other than the one it offered as a write error, so the whole size is
// reported as consumed. Without a write function it would send the body to standard output.
size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

// Gives the hash as lower-case hex followed by the algorithm's name: the bytes 0x0F 0xA0 become
// "0fa0; algorithm=" and the name. The cast to unsigned char keeps bytes from 0x80 up from giving
// a negative index into the digits.
std::string signatureValue(const ZrStorageServiceSignature& signature) {
  std::string text;
  for (char c : signature.hashBytes) {
    const auto byte = static_cast<unsigned char>(c);
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0xF];
  }
  return text + kAlgorithmParameter + signature.algorithm;
}

}  // namespace

// Owns the two string lists of one request. libcurl keeps the pointers to them rather than copies,
// so the object has to outlive perform(). Copying is off because two owners would free the same
// lists.
class ZrStorageServiceConnector::RequestLists {
 public:
  RequestLists() = default;
  ~RequestLists() {
    curl_slist_free_all(m_headers);
    curl_slist_free_all(m_resolve);
  }
  RequestLists(const RequestLists&) = delete;
  RequestLists& operator=(const RequestLists&) = delete;

  void addHeader(const std::string& line) { append(m_headers, line); }
  void addResolve(const std::string& entry) { append(m_resolve, entry); }
  curl_slist* headers() const { return m_headers; }
  curl_slist* resolve() const { return m_resolve; }

 private:
  static void append(curl_slist*& list, const std::string& line) {
    // A failed append returns null and leaves the old list as it was. Keeping the result apart
    // until it is checked lets the destructor still free that list.
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) fail(L"Unable to build the request's header list");
    list = grown;
  }

  curl_slist* m_headers = nullptr;
  curl_slist* m_resolve = nullptr;
};

// Replaces the functions that make and destroy handles for the whole process; a null member
// selects the libcurl one. A connector reads g_create when it is built and g_destroy when it is
// destroyed, so both have to happen under a matching pair.
ZrStorageServiceConnector::ScopedHandleFunctions::ScopedHandleFunctions(const HandleFunctions& functions)
    : m_previous{g_create.load(), g_destroy.load()} {
  g_create.store(functions.create ? functions.create : curlCreate);
  g_destroy.store(functions.destroy ? functions.destroy : curlDestroy);
}

ZrStorageServiceConnector::ScopedHandleFunctions::~ScopedHandleFunctions() {
  g_create.store(m_previous.create);
  g_destroy.store(m_previous.destroy);
}

ZrStorageServiceConnector::ZrStorageServiceConnector() {
  ZrMutexLock guard(m_lock);
  m_curl = g_create.load()();
  if (!m_curl) fail(L"Unable to initialize CURL session");
}

ZrStorageServiceConnector::~ZrStorageServiceConnector() {
  ZrMutexLock guard(m_lock);
  g_destroy.load()(m_curl);
  m_curl = nullptr;
}

std::string ZrStorageServiceConnector::getUserAgent() const {
  ZrMutexLock guard(m_lock);
  return m_userAgent;
}

// Drops control characters (below 0x20, and 0x7F), so "a\r\nb" becomes "ab": a line break would
// end the User-Agent header and begin another. Bytes from 0x80 up are kept. The new agent takes
// effect at the next setUp().
void ZrStorageServiceConnector::setUserAgent(const std::string& agent) {
  std::string clean;
  for (char c : agent) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) clean += c;
  }
  ZrMutexLock guard(m_lock);
  m_userAgent = std::move(clean);
}

void ZrStorageServiceConnector::setCaFile(const std::string& path) {
  ZrMutexLock guard(m_lock);
  m_caFile = path;
}

void ZrStorageServiceConnector::setPlainHttp(ZrPlainHttp plainHttp) {
  ZrMutexLock guard(m_lock);
  m_plainHttp = plainHttp;
}

size_t ZrStorageServiceConnector::headerCallback(char* data, size_t size, size_t count, void* self) {
  const size_t n = size * count;
  auto* connector = static_cast<ZrStorageServiceConnector*>(self);
  // libcurl calls back inside perform, which the request runs under the lock.
  connector->m_lock.assertHeld();
  connector->onHeaderLine(std::string(data, n));
  // Any other count would make libcurl abort the transfer.
  return n;
}

void ZrStorageServiceConnector::onHeaderLine(const std::string& line) {
  // The caller is libcurl's C code, so a line that doesn't parse is logged and dropped here
  // instead of ending the request with an exception.
  try {
    const ZrHttpHeader header(line);
    if (header.nameIs(kServiceLocationHeader)) {
      m_location = header.value();
    } else if (header.nameIs(kFileReferencesHeader)) {
      m_fileReferences = header.value();
    } else if (header.nameIs(kMatchedFileHeader)) {
      m_matched = true;
    } else if (header.nameIs(kServiceStoredSizeHeader)) {
      const std::string& value = header.value();
      int64_t size = -1;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), size);
      // The whole value must be a number that fits and isn't negative: "120" is stored, while
      // "120x" and "-5" leave m_storedSize as it was, which is -1 after the reset in
      // getFileInfo().
      if (ec == std::errc() && end == value.data() + value.size() && size >= 0) m_storedSize = size;
    }
  } catch (const ZrHttpHeaderParseError&) {
    ZR_LOG(serviceLog(), ZR_LOG_DEBUG3, L"HTTP header parse error: " << zr::fromNarrow(line));
  }
}

// Reads m_plainHttp, so the caller holds m_lock. It sees both the URLs a request goes to, through
// setUp(), and those the service names in its headers, through serviceURL(); a redirect from https
// to http thus fails unless plain http is allowed.
void ZrStorageServiceConnector::checkProtocol(const ZrURL& url) const {
  const std::wstring& protocol = url.getProtocol();
  if (protocol == L"http" && m_plainHttp != ZrPlainHttp::kAllowed) fail(ZR_MSG(L"Plain http refused for " << url));
  if (protocol != L"https" && protocol != L"http") fail(ZR_MSG(L"Unsupported protocol in " << url));
}

ZrURL ZrStorageServiceConnector::serviceURL(const std::string& text) const {
  ZrURL url(zr::fromNarrow(text));
  url.parse();
  checkProtocol(url);
  return url;
}

// Brings the handle to a known state for one request, so it comes before the method's own options:
// the reset would wipe them. The lists belong to the caller because the handle points into them
// until the transfer is over.
void ZrStorageServiceConnector::setUp(const ZrRemappedURL& target, RequestLists& lists) {
  checkProtocol(target.url);
  const bool plainAllowed = m_plainHttp == ZrPlainHttp::kAllowed;

  CURL* easy = connectorEasyOf(m_curl);
  // The reset clears the options, among them pointers to the previous request's freed lists, but
  // keeps open connections for reuse.
  curl_easy_reset(easy);
  m_url = zr::toNarrow(target.url.getURL());
  setOption(easy, CURLOPT_URL, m_url.c_str(), L"Unable to set URL option");
  setOption(easy, CURLOPT_USERAGENT, m_userAgent.c_str(), L"Unable to set user agent.");
  setOption(easy, CURLOPT_NOSIGNAL, 1L, L"Error turning off signal usage.");
  setOption(easy, CURLOPT_NOPROGRESS, 1L, L"Error turning off progress bar.");
  setOption(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds, L"Error setting connection phase timeout.");
  setOption(easy, CURLOPT_TIMEOUT, kRequestTimeoutSeconds, L"Error setting transaction timeout.");
  setOption(easy, CURLOPT_MAXCONNECTS, kMaxCachedConnections, L"Error setting connection cache size.");
  const char* protocols = plainAllowed ? kAnyWebProtocols : kSecureProtocols;
  setOption(easy, CURLOPT_PROTOCOLS_STR, protocols, L"Unable to restrict protocols");
  setOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols, L"Unable to restrict protocols");
  // A redirect comes back as a plain status code, so that createFile() can check the new location
  // and pin its host before it sends anything there.
  setOption(easy, CURLOPT_FOLLOWLOCATION, 0L, L"Unable to turn off redirects");
  setOption(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2), L"Unable to set the TLS version");
  setOption(easy, CURLOPT_SSL_VERIFYPEER, 1L, L"Unable to turn on certificate verification");
  setOption(easy, CURLOPT_SSL_VERIFYHOST, 2L, L"Unable to turn on host name verification");
  if (!m_caFile.empty()) setOption(easy, CURLOPT_CAINFO, m_caFile.c_str(), L"Unable to set the CA file");
  // An empty entry, as in the first request of createFile(), leaves the lookup of the host to
  // libcurl.
  if (!target.resolveEntry.empty()) {
    lists.addResolve(target.resolveEntry);
    setOption(easy, CURLOPT_RESOLVE, lists.resolve(), L"Unable to pin the host's address");
  }
}

void ZrStorageServiceConnector::setPostOptions(RequestLists& lists) {
  CURL* easy = connectorEasyOf(m_curl);
  setOption(easy, CURLOPT_MAXREDIRS, kMaxRedirects, L"Error while specifying max redirection option");
  setOption(easy, CURLOPT_POST, 1L, L"Error while specifying POST method");
  setOption(easy, CURLOPT_WRITEFUNCTION, discardBody, L"Error while specifying noop response writing");
  // The body is empty. Without a size or data, libcurl would try to read a POST body through its
  // read callback.
  setOption(easy, CURLOPT_POSTFIELDSIZE, 0L, L"Error while specifying POST body");
  setOption(easy, CURLOPT_HEADERDATA, static_cast<void*>(this), L"Error registering instance for header callback");
  setOption(easy, CURLOPT_HEADERFUNCTION, headerCallback, L"Error registering header callback");
  // The line only joins the list here; the caller still has to pass the finished list to
  // CURLOPT_HTTPHEADER.
  lists.addHeader(kNoExpect);
}

void ZrStorageServiceConnector::setHeadOptions() {
  CURL* easy = connectorEasyOf(m_curl);
  setOption(easy, CURLOPT_NOBODY, 1L, L"Unable to set NOBODY option");
  setOption(easy, CURLOPT_HEADERDATA, static_cast<void*>(this), L"Error registering instance for header callback");
  setOption(easy, CURLOPT_HEADERFUNCTION, headerCallback, L"Error registering header callback");
}

// Returns the status code of whatever answer came, 404 and 500 included; only a failed transfer or
// a missing code throws. Callers judge the code themselves.
long ZrStorageServiceConnector::perform(const wchar_t* failText) {
  CURL* easy = connectorEasyOf(m_curl);
  const CURLcode result = curl_easy_perform(easy);
  if (result != CURLE_OK) fail(ZR_MSG(failText << std::string(curl_easy_strerror(result))));
  long code = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code == 0) {
    fail(ZR_MSG(L"Failed to get response code: " << code));
  }
  return code;
}

// Posts to the class URL and follows 307 answers by hand until the service reports 201 with the
// new file's location, which is returned. Other codes throw. kCreateAttempts counts requests, not
// redirects: with 3, two redirects can be followed and a third one ends in the exception after the
// loop. newFile is set only on success.
ZrURL ZrStorageServiceConnector::createFile(const ZrURL& classURL, const ZrStorageServiceSignature* signature,
                                            const std::string& referenceTag, bool& newFile) {
  ZrMutexLock guard(m_lock);
  // The first request goes to the class URL as configured; redirected ones
  // to the pinned address of their location's host.
  ZrRemappedURL target{classURL, {}};
  target.url.parse();
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    RequestLists lists;
    setUp(target, lists);
    // Done for each attempt: the Location of a redirect would otherwise stand in for one missing
    // from the next answer.
    m_location.reset();
    m_matched = false;
    setPostOptions(lists);
    if (signature) lists.addHeader(std::string(kSignatureHeader) + ": " + signatureValue(*signature));
    if (!referenceTag.empty()) lists.addHeader(std::string(kReferenceTagHeader) + ": " + referenceTag);
    // Comes after the last addHeader(), because the list has no head to pass until its first line
    // is in.
    setOption(connectorEasyOf(m_curl), CURLOPT_HTTPHEADER, lists.headers(), L"Unable to set the request headers");
    const long code = perform(L"Unable to issue POST request, curl error: ");
    if (code == kStatusNotFound)
      fail(ZR_MSG(L"Storage class not found: " << classURL), ZrStorageException::kUnknownClass);
    if (code == kStatusTemporaryRedirect) {
      if (!m_location) fail(L"No Location header in redirect response");
      const ZrURL location = serviceURL(*m_location);
      ZR_LOG(serviceLog(), ZR_LOG_DEBUG2, L"POST redirecting to " << location);
      target = ZrStorageServiceConnectionMapper::instance().remapURL(location);
      continue;
    }
    if (code == kStatusCreated) {
      if (!m_location) fail(L"No Location header in server response");
      const ZrURL location = serviceURL(*m_location);
      ZR_LOG(serviceLog(), ZR_LOG_DEBUG2, L"File created: " << location);
      // The service marks a file it matched with a header, whose mere presence counts; its value
      // isn't read.
      newFile = !m_matched;
      return location;
    }
    fail(ZR_MSG(L"Unexpected response from storage service during file creation: " << code));
  }
  fail(L"Maximum redirects exceeded");
}

void ZrStorageServiceConnector::deleteFile(const ZrURL& url) {
  ZrMutexLock guard(m_lock);
  const ZrRemappedURL target = ZrStorageServiceConnectionMapper::instance().remapURL(url);
  RequestLists lists;
  setUp(target, lists);
  CURL* easy = connectorEasyOf(m_curl);
  // NOBODY keeps libcurl from waiting for a response body, but by itself would send HEAD; the
  // custom request changes the method name to DELETE.
  setOption(easy, CURLOPT_NOBODY, 1L, L"Unable to set NOBODY option");
  setOption(easy, CURLOPT_CUSTOMREQUEST, "DELETE", L"Error while specifying delete method");
  const long code = perform(L"Unable to issue DELETE request, curl error: ");
  if (code == kStatusNoContent) return;
  if (code == kStatusNotFound)
    fail(ZR_MSG(L"File not found for deletion: " << target.url), ZrStorageException::kNotFound);
  fail(ZR_MSG(L"Unexpected response from storage service during file deletion: " << code));
}

// Asks by HEAD. 200 gives an existing, confirmed file; 405 also counts as existing, but
// unconfirmed, since the service only refused the method. The size is -1 when no usable size
// header came. 404 returns the untouched ZrURLStat rather than throwing, and other codes throw.
ZrURLStat ZrStorageServiceConnector::getFileInfo(const ZrURL& url) {
  ZrMutexLock guard(m_lock);
  const ZrRemappedURL target = ZrStorageServiceConnectionMapper::instance().remapURL(url);
  RequestLists lists;
  setUp(target, lists);
  m_storedSize = -1;
  setHeadOptions();
  const long code = perform(L"Unable to issue HEAD request: ");
  ZrURLStat info;
  if (code == kStatusOk || code == kStatusNotAllowed) {
    info.size = m_storedSize;
    info.exists = true;
    info.confirmed = code == kStatusOk;
    return info;
  }
  if (code == kStatusNotFound) return info;
  fail(ZR_MSG(L"Unexpected response from storage service: " << code));
}

bool ZrStorageServiceConnector::checkExists(const ZrURL& url) { return getFileInfo(url).exists; }

// Works in two requests under one lock: a HEAD on the file yields the link to its reference count,
// and a POST to that link adds the reference. The Location of the 201 answer is the URL returned.
ZrURL ZrStorageServiceConnector::addFileReference(const ZrURL& url, const std::string& referenceTag) {
  ZrMutexLock guard(m_lock);
  ZrStorageServiceConnectionMapper& mapper = ZrStorageServiceConnectionMapper::instance();
  long headCode = 0;
  m_fileReferences.reset();
  {
    const ZrRemappedURL target = mapper.remapURL(url);
    RequestLists lists;
    setUp(target, lists);
    setHeadOptions();
    // Only the reference-count link matters, whatever the status.
    headCode = perform(L"Unable to issue HEAD request: ");
  }
  if (!m_fileReferences) {
    fail(ZR_MSG(L"Couldn't add file reference: no reference count link in server response; got status code "
                << headCode << L" for file " << url));
  }
  // The link may name another host than the file, so it gets its own protocol check and its own
  // pinned address.
  const ZrRemappedURL link = mapper.remapURL(serviceURL(*m_fileReferences));
  RequestLists lists;
  setUp(link, lists);
  // The HEAD answer may have carried a Location too, which must not pass for the POST's.
  m_location.reset();
  if (!referenceTag.empty()) lists.addHeader(std::string(kReferenceTagHeader) + ": " + referenceTag);
  setPostOptions(lists);
  setOption(connectorEasyOf(m_curl), CURLOPT_HTTPHEADER, lists.headers(), L"Unable to set the request headers");
  const long code = perform(L"Unable to issue POST request, curl error: ");
  if (code == kStatusCreated) {
    if (!m_location) fail(L"No Location header in server response in addFileReference");
    return serviceURL(*m_location);
  }
  if (code == kStatusNotFound) fail(ZR_MSG(L"File ref count not found: " << link.url), ZrStorageException::kNotFound);
  fail(ZR_MSG(L"Unexpected response from storage service during reference count increment: " << code));
}
