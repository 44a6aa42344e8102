#pragma once
// ZrStorageServiceConnector: one HTTP session with the storage service. It
// owns one libcurl easy handle for its whole life and resets it, never
// recreates it, before each request, so consecutive requests reuse the
// handle and its cache of open connections (at most kMaxCachedConnections).
// Connectors are built, handed out and destroyed by
// ZrStorageServiceConnectorPool; the storage configuration gives each the
// user agent it sends.
//
// A request asks with HEAD for a file's existence and the size the service
// stores: 200 or 405 mean found (200 also confirmed), 404 missing; no answer
// or any other answer throws ZrStorageException status 1. Requests restrict
// libcurl to http and https and never follow redirects.
//
// Thread safety: every request holds the connector's recursive lock from its
// first libcurl call to its last, so callers that share a connector run one
// after the other; callers may hold lock() around several requests. Lines
// go to "datastore.storage.storage-service".

#include <cstdint>
#include <mutex>
#include <string>

struct ZrURLStat;

class ZrStorageServiceConnector {
 public:
  static constexpr long kConnectTimeoutSeconds = 2;
  static constexpr long kRequestTimeoutSeconds = 10;
  static constexpr long kMaxCachedConnections = 12;

  // How easy handles are made and released; tests count and fail them.
  struct HandleFunctions {
    void* (*create)();
    void (*destroy)(void* handle);
  };
  // Replaces the handle functions until the object is destroyed (null
  // members keep libcurl's). Only while no connector is being built or
  // destroyed on another thread.
  class ScopedHandleFunctions {
   public:
    explicit ScopedHandleFunctions(const HandleFunctions& functions);
    ~ScopedHandleFunctions();
    ScopedHandleFunctions(const ScopedHandleFunctions&) = delete;
    ScopedHandleFunctions& operator=(const ScopedHandleFunctions&) = delete;

   private:
    HandleFunctions m_previous;
  };

  // Creates the easy handle; throws ZrStorageException status 1 "Unable to
  // initialize CURL session" when libcurl gives none.
  ZrStorageServiceConnector();
  // Cleans the easy handle up under the connector's lock.
  ~ZrStorageServiceConnector();
  ZrStorageServiceConnector(const ZrStorageServiceConnector&) = delete;
  ZrStorageServiceConnector& operator=(const ZrStorageServiceConnector&) = delete;

  // The User-Agent text; empty sends none. Control characters are dropped,
  // so the text stays one header line.
  std::string getUserAgent() const;
  void setUserAgent(const std::string& agent);

  // HEAD on the URL: the stored size (-1 when the answer has none) and
  // whether the file exists and is confirmed.
  void getFileInfo(const std::string& url, ZrURLStat& info);
  // Whether the service has the file.
  bool checkExists(const std::string& url);

  std::recursive_mutex& lock() { return m_lock; }

 private:
  // Resets the handle and sets the options every request shares.
  void setUp(const std::string& url);

  void* m_curl = nullptr;
  std::string m_url;
  int64_t m_storedSize = -1;
  mutable std::recursive_mutex m_lock;
  std::string m_userAgent;
};
