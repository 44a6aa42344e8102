#pragma once
// A stand-in for the HTTP storage service, for tests of its client: https on
// 127.0.0.1 (a port chosen by the system), file contents kept as files in a
// folder the test owns, bookkeeping in memory. Its certificates come from
// zrtest::TestCerts, made in the folder; clients trust caFile(). Connections
// are kept open between requests (HTTP/1.1 keep-alive); every request is
// recorded.
//
// What it answers:
// - POST /class/<name>: 404 for a class it was not given; 307 to
//   https://localhost:<port>/class/<name>?hop=1 under setRedirect(kOnce)
//   (to the same class URL each time under kLoop; to any URL with
//   setRedirectLocation); otherwise 201 with
//   "Location: https://localhost:<port>/files/<n>". With
//   "X-Pellucrow-Signature: <hex>; algorithm=sha1" naming the contents of a
//   complete file, the answer carries that file's URL and
//   "X-Pellucrow-Matched-File: 1" instead.
// - PUT /files/<n>: writes the body from 0, or from N with "Range: bytes=N-"
//   (N at most the stored size, else 416); 200 once the body is in. Bodies
//   go to and come from the files a block at a time, never whole in memory,
//   and a PUT's body is not kept in its recorded request. With a
//   sha1 signature the whole contents must match it: otherwise the bytes
//   are dropped and the answer is 409 "HASH MISMATCH".
// - GET /files/<n>: 200, or 206 with Content-Range from "Range: bytes=N-"
//   (416 from the end on).
// - HEAD /files/<n>: 200 with "X-Pellucrow-Stored-Size" (bytes stored) and
//   "X-Pellucrow-File-References: https://localhost:<port>/refs/<b>".
// - POST /refs/<b>: a new file URL for the same contents, 201 with
//   "Location"; DELETE /files/<n>: 204, the contents go with their last URL.
// - an unknown file or link: 404; any other request: 405.
//
// Thread safety: the test's thread calls the methods while connections are
// served on threads of the stand-in; the destructor stops and joins them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "test_support/zrtestcerts.h"
#include "test_support/zrtesthttpserver.h"

struct ssl_ctx_st;
struct ssl_st;

namespace zrtest {

// Which certificate the stand-in shows.
enum class StandInIdentity : uint8_t { kTrusted, kSelfSigned, kWrongName };
enum class StandInRedirect : uint8_t { kNone, kOnce, kLoop };

class StorageServiceStandIn {
 public:
  StorageServiceStandIn(const std::string& folder, std::vector<std::string> classes,
                        StandInIdentity identity = StandInIdentity::kTrusted);
  ~StorageServiceStandIn();
  StorageServiceStandIn(const StorageServiceStandIn&) = delete;
  StorageServiceStandIn& operator=(const StorageServiceStandIn&) = delete;

  uint16_t port() const { return m_port; }
  const std::string& caFile() const { return m_certs.ca.cert; }
  // "https://127.0.0.1:<port>/class/<name>".
  std::string classURL(const std::string& name) const;
  // "https://localhost:<port>" followed by the path.
  std::string url(const std::string& path) const;

  void setRedirect(StandInRedirect redirect) ZR_EXCLUDES(m_lock);
  // Every create answers 307 to location (any URL) while it is not empty.
  void setRedirectLocation(const std::string& location) ZR_EXCLUDES(m_lock);
  // Locations of files begin with base instead of https://localhost:<port>
  // while it is not empty.
  void setFileURLBase(const std::string& base) ZR_EXCLUDES(m_lock);
  // The next PUT keeps only its first bytes body bytes and loses its
  // connection without an answer, as a transfer cut short.
  void cutNextPutAfter(size_t bytes) ZR_EXCLUDES(m_lock);

  // The bytes stored under a file URL; empty for an unknown one.
  std::string contents(const std::string& fileURL) const ZR_EXCLUDES(m_lock);
  // How many file URLs name the same contents as fileURL (0 when unknown).
  size_t referenceCount(const std::string& fileURL) const ZR_EXCLUDES(m_lock);
  // The reference tags sent for the contents of fileURL, in order.
  std::vector<std::string> referenceTags(const std::string& fileURL) const ZR_EXCLUDES(m_lock);

  std::vector<HttpRequest> requests() const ZR_EXCLUDES(m_lock);
  size_t connectionCount() const ZR_EXCLUDES(m_lock);

 private:
  struct Blob {
    std::string signature;  // lowercase hex of a sha1 digest, or empty
    bool complete = false;
    std::vector<std::string> tags;
  };
  struct Answer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool dropConnection = false;
    // A body streamed from a blob's file instead of body: fileBytes bytes
    // from fileOffset on.
    std::string filePath = {};
    int64_t fileOffset = 0;
    int64_t fileBytes = 0;
  };
  class Connection;

  void acceptLoop();
  void serve(int fd);
  Answer handle(HttpRequest& request, Connection& connection);
  Answer create(const HttpRequest& request);
  Answer put(HttpRequest& request, Connection& connection, int blob);
  Answer get(const HttpRequest& request, int blob);
  std::string blobPath(int blob) const;
  std::string fileURL(int file) const ZR_REQUIRES(m_lock);
  // The file number of a "/files/<n>" path or of a full file URL; -1 else.
  static int fileNumber(const std::string& pathOrURL);
  int blobOf(int file) const ZR_REQUIRES(m_lock);
  size_t referencesTo(int blob) const ZR_REQUIRES(m_lock);

  std::string m_folder;
  TestCerts m_certs;
  std::set<std::string> m_classes;
  ssl_ctx_st* m_ctx = nullptr;
  int m_listenFd = -1;
  uint16_t m_port = 0;
  std::thread m_acceptThread;

  mutable ZrMutex m_lock;
  bool m_stopping ZR_GUARDED_BY(m_lock) = false;
  std::vector<std::thread> m_workers ZR_GUARDED_BY(m_lock);
  std::set<int> m_openFds ZR_GUARDED_BY(m_lock);
  std::vector<HttpRequest> m_requests ZR_GUARDED_BY(m_lock);
  size_t m_connections ZR_GUARDED_BY(m_lock) = 0;
  StandInRedirect m_redirect ZR_GUARDED_BY(m_lock) = StandInRedirect::kNone;
  std::string m_redirectLocation ZR_GUARDED_BY(m_lock);
  std::string m_fileURLBase ZR_GUARDED_BY(m_lock);
  size_t m_cutPutAfter ZR_GUARDED_BY(m_lock) = SIZE_MAX;
  std::map<int, int> m_files ZR_GUARDED_BY(m_lock);  // file number -> blob number
  std::map<int, Blob> m_blobs ZR_GUARDED_BY(m_lock);
  int m_nextFile ZR_GUARDED_BY(m_lock) = 1;
  int m_nextBlob ZR_GUARDED_BY(m_lock) = 1;
};

}  // namespace zrtest
