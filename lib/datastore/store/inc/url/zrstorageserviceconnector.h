#pragma once
// ZrStorageServiceConnector: one HTTP session with the storage service, the
// client side of its protocol. It owns one libcurl easy handle for its whole
// life and resets it, never recreates it, before each request, so
// consecutive requests reuse the handle and its cache of open connections
// (at most kMaxCachedConnections). Connectors are built, handed out and
// destroyed by ZrStorageServiceConnectorPool; the storage configuration gives
// each the user agent it sends, the CA file it trusts and whether plain http
// is allowed.
//
// Requests:
// - createFile: POST to a storage class URL; 201 with "Location" is the new
//   file (or, with "X-Pellucrow-Matched-File", an existing file with the
//   same signature); a 307 is followed by hand to its "Location", at most
//   twice (the third throws "Maximum redirects exceeded"); 404 means an
//   unknown class (status 6).
// - deleteFile: DELETE; 204 done, 404 status 3.
// - getFileInfo / checkExists: HEAD; 200 or 405 found (200 also confirmed,
//   size from "X-Pellucrow-Stored-Size"), 404 missing.
// - addFileReference: HEAD for the file's "X-Pellucrow-File-References"
//   link, then POST to that link; 201 with "Location" is the new reference.
// Any other answer or failure throws ZrStorageException status 1.
//
// Security: URLs must be https; an http URL (also a redirect to one, or a
// new file's location) is refused with status 1 unless
// setPlainHttp(kAllowed). Certificates are
// always verified (TLS 1.2 at least, the host name checked), against the CA
// file when one is set and libcurl's default store otherwise. Every request
// after a redirect, and every delete, HEAD and reference request, connects
// to the address ZrStorageServiceConnectionMapper pinned for its host
// through libcurl's resolve list; the URL keeps its host name. libcurl
// resolves other names with its threaded resolver and never follows
// redirects itself. Response header names are matched ignoring case.
//
// Thread safety: every request holds the connector's lock from its first
// libcurl call to its last, so callers that share a connector run one after
// the other. Lines go to "datastore.storage.storage-service".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "url/zrurl.h"

struct ZrRemappedURL;
struct ZrURLStat;
struct curl_slist;

// The signature a create sends so that the service can match contents it
// holds: a file hash's digest bytes and its algorithm name ("sha1").
struct ZrStorageServiceSignature {
  std::string hashBytes;
  std::string algorithm;
};

// Whether a connector may talk to the service over plain http.
enum class ZrPlainHttp : uint8_t { kRefused, kAllowed };

class ZrStorageServiceConnector {
 public:
  static constexpr long kConnectTimeoutSeconds = 2;
  static constexpr long kRequestTimeoutSeconds = 10;
  static constexpr long kMaxCachedConnections = 12;
  // Requests a create may make: the first and two redirected ones.
  static constexpr int kCreateAttempts = 3;
  static constexpr long kMaxRedirects = 3;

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
  std::string getUserAgent() const ZR_EXCLUDES(m_lock);
  void setUserAgent(const std::string& agent) ZR_EXCLUDES(m_lock);
  // The PEM file of the CAs whose certificates are trusted; empty for
  // libcurl's default store.
  void setCaFile(const std::string& path) ZR_EXCLUDES(m_lock);
  void setPlainHttp(ZrPlainHttp plainHttp) ZR_EXCLUDES(m_lock);

  // Creates a file in the storage class at classURL. signature (may be
  // null) lets the service match a file it holds; referenceTag (may be
  // empty) names the referrer. newFile is false when the service matched
  // an existing file, whose URL is then returned.
  ZrURL createFile(const ZrURL& classURL, const ZrStorageServiceSignature* signature, const std::string& referenceTag,
                   bool& newFile) ZR_EXCLUDES(m_lock);
  void deleteFile(const ZrURL& url) ZR_EXCLUDES(m_lock);
  // HEAD on the URL: the stored size (-1 when the answer has none) and
  // whether the file exists and is confirmed.
  ZrURLStat getFileInfo(const ZrURL& url) ZR_EXCLUDES(m_lock);
  // Whether the service has the file.
  bool checkExists(const ZrURL& url) ZR_EXCLUDES(m_lock);
  // Adds a reference tagged referenceTag to the stored file at url; the
  // URL of the new reference.
  ZrURL addFileReference(const ZrURL& url, const std::string& referenceTag) ZR_EXCLUDES(m_lock);

 private:
  // A request's header and resolve lists, freed on every path.
  class RequestLists;

  static size_t headerCallback(char* data, size_t size, size_t count, void* self);
  void onHeaderLine(const std::string& line) ZR_REQUIRES(m_lock);
  // Throws status 1 unless the URL is https, or http while allowed.
  void checkProtocol(const ZrURL& url) const ZR_REQUIRES(m_lock);
  // A URL the service sent, parsed and checked as checkProtocol does.
  ZrURL serviceURL(const std::string& text) const ZR_REQUIRES(m_lock);

  // Resets the handle and sets the options every request shares, for the
  // URL and the resolve entry that pins its host (none when empty).
  void setUp(const ZrRemappedURL& target, RequestLists& lists) ZR_REQUIRES(m_lock);
  void setPostOptions(RequestLists& lists) ZR_REQUIRES(m_lock);
  void setHeadOptions() ZR_REQUIRES(m_lock);
  // curl_easy_perform and the response code; failText begins the message
  // of a failed perform.
  long perform(const wchar_t* failText) ZR_REQUIRES(m_lock);

  mutable ZrMutex m_lock;
  void* m_curl ZR_GUARDED_BY(m_lock) = nullptr;
  std::string m_url ZR_GUARDED_BY(m_lock);
  std::optional<std::string> m_location ZR_GUARDED_BY(m_lock);
  int64_t m_storedSize ZR_GUARDED_BY(m_lock) = -1;
  std::optional<std::string> m_fileReferences ZR_GUARDED_BY(m_lock);
  std::string m_userAgent ZR_GUARDED_BY(m_lock);
  bool m_matched ZR_GUARDED_BY(m_lock) = false;
  std::string m_caFile ZR_GUARDED_BY(m_lock);
  ZrPlainHttp m_plainHttp ZR_GUARDED_BY(m_lock) = ZrPlainHttp::kRefused;
};
