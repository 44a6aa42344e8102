#pragma once
// ZrStorageServiceConnectionMapper: pins each storage host to one resolved
// IPv4 address for kPinSeconds, so that a process resolves a host at most
// once a minute however many requests go to it. The URL itself is never
// changed: remapURL gives the URL as it is together with a libcurl resolve
// entry ("host:port:address") that makes libcurl connect to the pinned
// address while the host name still goes into the Host header, the TLS
// server name and the certificate check.
//
// Names are resolved with getaddrinfo (IPv4 only); an entry counts while its
// expiry, whole seconds of ZrClock::current()'s wall time, is later than
// now. Entries are replaced when expired and never removed.
//
// Thread safety: any thread. The map is read under the shared side and
// written under the exclusive side of one reader/writer lock; the name is
// resolved with no lock held, so two threads that miss at once may both
// resolve and the later store wins. Lines go to
// "datastore.storage.storage-service.connection-map".

#include <cstdint>
#include <map>
#include <string>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "url/zrurl.h"

// A URL and the resolve entry that pins its host.
struct ZrRemappedURL {
  ZrURL url;
  std::string resolveEntry;  // "host:port:address"
};

class ZrStorageServiceConnectionMapper {
 public:
  static constexpr int64_t kPinSeconds = 60;
  static constexpr int kHttpPort = 80;
  static constexpr int kHttpsPort = 443;

  // Resolves host to dotted IPv4 text; false when it has no IPv4 address.
  using Resolver = bool (*)(const std::string& host, std::string& address);
  // Replaces the resolver until destroyed (tests count and fake lookups).
  class ScopedResolver {
   public:
    explicit ScopedResolver(Resolver resolver);
    ~ScopedResolver();
    ScopedResolver(const ScopedResolver&) = delete;
    ScopedResolver& operator=(const ScopedResolver&) = delete;

   private:
    Resolver m_previous;
  };

  // The process-wide mapper, made on first use.
  static ZrStorageServiceConnectionMapper& instance();

  ZrStorageServiceConnectionMapper() = default;
  ZrStorageServiceConnectionMapper(const ZrStorageServiceConnectionMapper&) = delete;
  ZrStorageServiceConnectionMapper& operator=(const ZrStorageServiceConnectionMapper&) = delete;

  // The URL (parsed) with the resolve entry of its host: the pinned address
  // while it is valid, else a fresh lookup. The port is the URL's, else the
  // protocol's default. Throws ZrStorageException status 1 "Unable to find
  // host: " + host when the name does not resolve to IPv4.
  ZrRemappedURL remapURL(const ZrURL& url) ZR_EXCLUDES(m_lock);

 private:
  struct Entry {
    std::string address;
    int64_t expirySeconds = 0;
  };

  ZrSharedMutex m_lock;
  std::map<std::wstring, Entry> m_hosts ZR_GUARDED_BY(m_lock);
};
