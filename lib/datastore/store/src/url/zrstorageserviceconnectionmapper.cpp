/*
 * Turns a URL into a ZrRemappedURL: the same URL, parsed, plus a "host:port:address" entry with
 * which a client can fix the connection to one IPv4 address. remapURL() looks the host up in
 * m_hosts under the reader lock and, when the entry is absent or expired, asks the resolver in
 * g_resolver and stores the answer for kPinSeconds under the writer lock. The host name stays in
 * the URL; only the entry carries the address.
 */
#include "url/zrstorageserviceconnectionmapper.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "storage/zrstorageexception.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"

namespace {

ZrLogger* mapLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.storage.storage-service.connection-map");
  return logger;
}

constexpr int64_t kMapperMillisPerSecond = 1000;

struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// getaddrinfo is safe on any thread (gethostbyname is not).
bool resolveIPv4(const std::string& host, std::string& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // With one socket type asked for, getaddrinfo doesn't list the same address again for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  std::unique_ptr<addrinfo, AddrInfoFree> owner(found);
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || !a->ai_addr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return false;
    address = text;
    return true;
  }
  return false;
}

std::atomic<ZrStorageServiceConnectionMapper::Resolver> g_resolver{resolveIPv4};

int64_t mapperNowSeconds() { return ZrClock::current().wallMillis() / kMapperMillisPerSecond; }

}  // namespace

ZrStorageServiceConnectionMapper::ScopedResolver::ScopedResolver(Resolver resolver) : m_previous(g_resolver.load()) {
  // The resolver is process-wide, and null selects resolveIPv4. Nested scopes must end in reverse
  // order, since each one puts back the value it found.
  g_resolver.store(resolver ? resolver : resolveIPv4);
}

ZrStorageServiceConnectionMapper::ScopedResolver::~ScopedResolver() { g_resolver.store(m_previous); }

ZrStorageServiceConnectionMapper& ZrStorageServiceConnectionMapper::instance() {
  static ZrStorageServiceConnectionMapper mapper;
  return mapper;
}

ZrRemappedURL ZrStorageServiceConnectionMapper::remapURL(const ZrURL& url) {
  ZrRemappedURL out{url, {}};
  out.url.parse();
  const std::wstring& hostPart = out.url.getHost();
  const size_t colon = hostPart.find(L':');
  const std::wstring host = hostPart.substr(0, colon);
  // "files:8080" gives port 8080; "files" and "files:" both leave it empty and take the protocol's
  // default below.
  std::wstring port = colon == std::wstring::npos ? std::wstring() : hostPart.substr(colon + 1);
  if (port.empty()) {
    port = std::to_wstring(out.url.getProtocol() == L"http" ? kHttpPort : kHttpsPort);
  }

  const int64_t now = mapperNowSeconds();
  std::string address;
  {
    // The lock ends before the resolver runs, so a slow lookup doesn't hold up other hosts. Two
    // threads may therefore miss the same host together; both resolve it and the later store wins.
    ZrReaderLock guard(m_lock);
    auto it = m_hosts.find(host);
    if (it != m_hosts.end() && it->second.expirySeconds > now) address = it->second.address;
  }
  if (address.empty()) {
    const std::string narrowHost = zr::toNarrow(host);
    if (host.empty() || !g_resolver.load()(narrowHost, address)) {
      ZR_THROW(mapLog(), ZrStorageException(ZrStorageException::kInvalid, ZR_MSG(L"Unable to find host: " << host)));
    }
    ZR_LOG(mapLog(), ZR_LOG_DEBUG3, L"Host " << host << L" not in cache");
    ZrWriterLock guard(m_lock);
    m_hosts[host] = Entry{address, now + kPinSeconds};
  }
  out.resolveEntry = zr::toNarrow(host) + ":" + zr::toNarrow(port) + ":" + address;
  ZR_LOG(mapLog(), ZR_LOG_DEBUG2, L"Remapped URL " << out.url << L" to " << zr::fromNarrow(address));
  return out;
}
