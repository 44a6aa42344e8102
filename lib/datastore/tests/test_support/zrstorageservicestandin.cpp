/*
 * Serves a small HTTPS file store on a loopback port, with switches that make it redirect or break
 * off an upload. An accept thread starts one worker per connection; the worker reads a request
 * head, lets handle choose the answer, journals the request and then sends the answer. File
 * numbers in m_files map to blobs in m_blobs, so several URLs can share one blob, whose bytes lie
 * in a file of the folder. The maps, switches and journal are shared between the workers and the
 * test under m_lock.
 */
#include "test_support/zrstorageservicestandin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace zrtest {

namespace {

constexpr size_t kMaxHeadBytes = 65536;
constexpr int kListenBacklog = 16;
constexpr size_t kReadChunk = 16384;
// The block a body is streamed to or from a blob's file in.
constexpr size_t kFileBlock = size_t{256} << 10;
constexpr char kClassPrefix[] = "/class/";
constexpr char kFilePrefix[] = "/files/";
constexpr char kRefPrefix[] = "/refs/";
constexpr char kRedirectedQuery[] = "?hop=1";
constexpr char kSha1Algorithm[] = "sha1";
constexpr char kHashMismatch[] = "HASH MISMATCH";
constexpr char kRangePrefix[] = "bytes=";

// The SHA-1 digest of a file's bytes as lowercase hex.
std::string sha1HexOfFile(const std::string& path) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(kFileBlock);
  // A short last read fails the stream, but gcount() still lets its bytes be hashed; the next read
  // yields 0 and ends the loop. A 300 KiB file takes blocks of 256 and 44 KiB.
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(context, block.data(), static_cast<size_t>(in.gcount()));
  }
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeWhole(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The N of "bytes=N-"; -1 without such a header.
int64_t rangeStart(const HttpRequest& request) {
  const std::string range = request.header("range");
  if (range.rfind(kRangePrefix, 0) != 0) return -1;
  // sizeof counts the terminating null, hence the - 1. strtoll stops at the dash, so "bytes=4-"
  // gives 4 and an end after the dash is ignored.
  return std::strtoll(range.c_str() + sizeof kRangePrefix - 1, nullptr, 10);
}

}  // namespace

// One TLS connection: buffered reads of request heads and bodies.
class StorageServiceStandIn::Connection {
 public:
  explicit Connection(ssl_st* ssl) : m_ssl(ssl) {}

  // The next request's head up to its empty line; false at the end.
  bool readHead(std::string& head) {
    for (;;) {
      const size_t end = m_pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = m_pending.substr(0, end);
        // Bytes past the empty line stay in m_pending, as they begin the body or the next request.
        // The + 4 drops the two line ends themselves.
        m_pending.erase(0, end + 4);
        return true;
      }
      if (m_pending.size() > kMaxHeadBytes || !fill()) return false;
    }
  }
  // Up to n body bytes (fewer when the peer stops).
  std::string readBody(size_t n) {
    while (m_pending.size() < n && fill()) {
    }
    std::string body = m_pending.substr(0, std::min(n, m_pending.size()));
    m_pending.erase(0, body.size());
    return body;
  }
  // Up to n body bytes appended to the file at path, read a block at a
  // time; how many arrived (fewer when the peer stops).
  size_t appendBody(const std::string& path, size_t n) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    // What fill already read ahead goes first, or the file would miss the start of the body. After
    // that the reads bypass m_pending and ask for no more than n - done bytes, so nothing of a
    // following request is swallowed.
    size_t done = std::min(n, m_pending.size());
    out.write(m_pending.data(), static_cast<std::streamsize>(done));
    m_pending.erase(0, done);
    std::vector<char> block(kFileBlock);
    while (done < n) {
      const int got = SSL_read(m_ssl, block.data(), static_cast<int>(std::min(block.size(), n - done)));
      if (got <= 0) break;
      out.write(block.data(), got);
      done += static_cast<size_t>(got);
    }
    out.flush();
    return done;
  }
  bool send(const std::string& bytes) {
    return bytes.empty() || SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
  }
  // bytes bytes of the file at path from offset on, a block at a time.
  bool sendFile(const std::string& path, int64_t offset, int64_t bytes) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::vector<char> block(kFileBlock);
    for (int64_t left = bytes; left > 0;) {
      const auto want = static_cast<std::streamsize>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
      if (!in.read(block.data(), want) || SSL_write(m_ssl, block.data(), static_cast<int>(want)) <= 0) return false;
      left -= want;
    }
    return true;
  }

 private:
  bool fill() {
    char buffer[kReadChunk];
    const int n = SSL_read(m_ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    m_pending.append(buffer, static_cast<size_t>(n));
    return true;
  }

  ssl_st* m_ssl;
  std::string m_pending;
};

StorageServiceStandIn::StorageServiceStandIn(const std::string& folder, std::vector<std::string> classes,
                                             StandInIdentity identity)
    : m_folder(folder), m_classes(classes.begin(), classes.end()) {
  const std::string certFolder = folder + "/certs";
  std::filesystem::create_directories(certFolder);
  m_certs = TestCerts::generate(certFolder);
  const TestCertFiles& shown = identity == StandInIdentity::kSelfSigned  ? m_certs.selfSigned
                               : identity == StandInIdentity::kWrongName ? m_certs.wrongName
                                                                         : m_certs.localhost;
  m_ctx = SSL_CTX_new(TLS_server_method());
  if (!m_ctx || SSL_CTX_use_certificate_chain_file(m_ctx, shown.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(m_ctx, shown.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("storage stand-in: TLS set-up failed");
  }
  m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the system for a free one, which getsockname reads back below, so test
  // runs side by side do not clash.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listenFd, kListenBacklog) != 0) {
    throw std::runtime_error("storage stand-in: cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length);
  m_port = ntohs(address.sin_port);
  // The thread starts last, because its workers use m_ctx and the addresses they answer with use
  // m_port.
  m_acceptThread = std::thread([this] { acceptLoop(); });
}

StorageServiceStandIn::~StorageServiceStandIn() {
  {
    // Shutting down the sockets wakes workers blocked in SSL_read. m_stopping is set under the
    // same lock, so acceptLoop either registered its socket before this loop or sees the flag and
    // closes it.
    ZrMutexLock guard(m_lock);
    m_stopping = true;
    for (int fd : m_openFds) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(m_listenFd, SHUT_RDWR);
  // With the accept thread joined no further worker can be added, so the swap below takes them
  // all.
  m_acceptThread.join();
  ::close(m_listenFd);
  std::vector<std::thread> workers;
  {
    ZrMutexLock guard(m_lock);
    workers.swap(m_workers);
  }
  // Joined without the lock, since serve takes m_lock to remove its socket and would otherwise
  // wait for ever. The workers also have to end before m_ctx is freed.
  for (auto& worker : workers) worker.join();
  SSL_CTX_free(m_ctx);
}

std::string StorageServiceStandIn::classURL(const std::string& name) const {
  return "https://127.0.0.1:" + std::to_string(m_port) + kClassPrefix + name;
}

std::string StorageServiceStandIn::url(const std::string& path) const {
  return "https://localhost:" + std::to_string(m_port) + path;
}

void StorageServiceStandIn::setRedirect(StandInRedirect redirect) {
  ZrMutexLock guard(m_lock);
  m_redirect = redirect;
}

void StorageServiceStandIn::setRedirectLocation(const std::string& location) {
  ZrMutexLock guard(m_lock);
  m_redirectLocation = location;
}

void StorageServiceStandIn::cutNextPutAfter(size_t bytes) {
  ZrMutexLock guard(m_lock);
  // Works once: the next PUT to a known file takes the value and puts SIZE_MAX back. With 1000
  // set, a PUT of 5000 bytes stores 1000 and loses its connection; one of 800 passes whole and
  // still uses the setting up.
  m_cutPutAfter = bytes;
}

std::string StorageServiceStandIn::contents(const std::string& fileURL) const {
  int blob;
  {
    ZrMutexLock guard(m_lock);
    blob = blobOf(fileNumber(fileURL));
  }
  return blob < 0 ? std::string() : readWhole(blobPath(blob));
}

size_t StorageServiceStandIn::referenceCount(const std::string& fileURL) const {
  ZrMutexLock guard(m_lock);
  const int blob = blobOf(fileNumber(fileURL));
  return blob < 0 ? 0 : referencesTo(blob);
}

std::vector<std::string> StorageServiceStandIn::referenceTags(const std::string& fileURL) const {
  ZrMutexLock guard(m_lock);
  const int blob = blobOf(fileNumber(fileURL));
  return blob < 0 ? std::vector<std::string>() : m_blobs.at(blob).tags;
}

std::vector<HttpRequest> StorageServiceStandIn::requests() const {
  ZrMutexLock guard(m_lock);
  return m_requests;
}

size_t StorageServiceStandIn::connectionCount() const {
  ZrMutexLock guard(m_lock);
  return m_connections;
}

void StorageServiceStandIn::setFileURLBase(const std::string& base) {
  ZrMutexLock guard(m_lock);
  m_fileURLBase = base;
}

std::string StorageServiceStandIn::fileURL(int file) const {
  const std::string path = kFilePrefix + std::to_string(file);
  // The callers hold m_lock, which guards the base. A base replaces scheme, host and port, and
  // fileNumber still finds the file in the resulting URL.
  return m_fileURLBase.empty() ? url(path) : m_fileURLBase + path;
}

std::string StorageServiceStandIn::blobPath(int blob) const { return m_folder + "/blob-" + std::to_string(blob); }

int StorageServiceStandIn::fileNumber(const std::string& pathOrURL) {
  // Searching for the prefix lets a bare path and a full URL both work. Only digits may follow:
  // "/files/12" gives 12, "/files/12?x" gives -1.
  const size_t at = pathOrURL.find(kFilePrefix);
  if (at == std::string::npos) return -1;
  const std::string digits = pathOrURL.substr(at + sizeof kFilePrefix - 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::atoi(digits.c_str());
}

int StorageServiceStandIn::blobOf(int file) const {
  auto it = m_files.find(file);
  return it == m_files.end() ? -1 : it->second;
}

size_t StorageServiceStandIn::referencesTo(int blob) const {
  return static_cast<size_t>(
      std::count_if(m_files.begin(), m_files.end(), [blob](const auto& entry) { return entry.second == blob; }));
}

void StorageServiceStandIn::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    ZrMutexLock guard(m_lock);
    if (m_stopping) {
      ::close(fd);
      return;
    }
    ++m_connections;
    m_openFds.insert(fd);
    m_workers.emplace_back([this, fd] { serve(fd); });
  }
}

void StorageServiceStandIn::serve(int fd) {
  // A client that hangs up mid-answer must cost this connection only: the
  // write fails with EPIPE instead of a SIGPIPE ending the test process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  SSL* ssl = SSL_new(m_ctx);
  if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
    Connection connection(ssl);
    std::string head;
    while (connection.readHead(head)) {
      HttpRequest request = parseRequestHead(head);
      const Answer answer = handle(request, connection);
      {
        ZrMutexLock guard(m_lock);
        // Recorded after handle, since put fills in bodyComplete, and before the answer goes out,
        // so a client that has its answer finds the request in the journal.
        m_requests.push_back(request);
      }
      if (answer.dropConnection) break;
      std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + httpReasonPhrase(answer.status) + "\r\n";
      const bool fromFile = !answer.filePath.empty();
      const int64_t length = fromFile ? answer.fileBytes : static_cast<int64_t>(answer.body.size());
      out += "Content-Length: " + std::to_string(length) + "\r\n";
      for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
      out += "\r\n";
      if (request.method != "HEAD") out += answer.body;
      if (!connection.send(out)) break;
      if (fromFile && request.method != "HEAD" &&
          !connection.sendFile(answer.filePath, answer.fileOffset, answer.fileBytes)) {
        break;
      }
      if (httpLowerCase(request.header("connection")) == "close") break;
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ERR_clear_error();
  ::shutdown(fd, SHUT_RDWR);
  {
    ZrMutexLock guard(m_lock);
    // Removed before close: once closed, the number can be given to another socket, and the
    // destructor must not shut that one down.
    m_openFds.erase(fd);
  }
  ::close(fd);
}

StorageServiceStandIn::Answer StorageServiceStandIn::handle(HttpRequest& request, Connection& connection) {
  const std::string& target = request.target;
  if (request.method == "POST" && target.rfind(kClassPrefix, 0) == 0) {
    std::string name = target.substr(sizeof kClassPrefix - 1);
    // "docs?hop=1" becomes "docs" with redirected set. The strict > keeps a lone query from
    // turning into an empty name.
    const bool redirected =
        name.size() > strlen(kRedirectedQuery) &&
        name.compare(name.size() - strlen(kRedirectedQuery), std::string::npos, kRedirectedQuery) == 0;
    if (redirected) name.resize(name.size() - strlen(kRedirectedQuery));
    if (!m_classes.count(name)) return Answer{404, {}, "no such class"};
    StandInRedirect redirect;
    std::string location;
    {
      ZrMutexLock guard(m_lock);
      redirect = m_redirect;
      location = m_redirectLocation;
    }
    // A set location wins over the redirect mode, until it is set to an empty string. kLoop points
    // back at the same class, so a following client meets it again; kOnce lets the marked second
    // request through to create.
    if (!location.empty()) return Answer{307, {{"Location", location}}, ""};
    if (redirect == StandInRedirect::kLoop) return Answer{307, {{"Location", url(kClassPrefix + name)}}, ""};
    if (redirect == StandInRedirect::kOnce && !redirected) {
      return Answer{307, {{"Location", url(kClassPrefix + name + kRedirectedQuery)}}, ""};
    }
    return create(request);
  }
  if (request.method == "POST" && target.rfind(kRefPrefix, 0) == 0) {
    const int blob = std::atoi(target.c_str() + sizeof kRefPrefix - 1);
    ZrMutexLock guard(m_lock);
    auto it = m_blobs.find(blob);
    if (it == m_blobs.end()) return Answer{404, {}, "no such file"};
    const std::string tag = request.header("x-pellucrow-reference-tag");
    if (!tag.empty()) it->second.tags.push_back(tag);
    // A new file number for the same blob: if file 4 and now file 7 map to blob 3, referenceCount
    // gives 2 for either URL.
    const int file = m_nextFile++;
    m_files[file] = blob;
    return Answer{201, {{"Location", fileURL(file)}}, ""};
  }
  const int file = fileNumber(target);
  int blob;
  {
    ZrMutexLock guard(m_lock);
    blob = target.rfind(kFilePrefix, 0) == 0 ? blobOf(file) : -1;
  }
  if (target.rfind(kFilePrefix, 0) != 0) return Answer{405, {}, ""};
  if (blob < 0) {
    // An unknown file's PUT body still has to be read off the connection.
    if (request.method == "PUT")
      connection.readBody(std::strtoull(request.header("content-length").c_str(), nullptr, 10));
    return Answer{404, {}, "no such file"};
  }
  if (request.method == "PUT") return put(request, connection, blob);
  if (request.method == "GET") return get(request, blob);
  if (request.method == "HEAD") {
    // This is the number of bytes held so far, also after a broken upload, so a client can resume
    // its PUT from there. The second header gives the address for adding references.
    const std::string stored = std::to_string(std::filesystem::file_size(blobPath(blob)));
    return Answer{
        200,
        {{"X-Pellucrow-Stored-Size", stored}, {"X-Pellucrow-File-References", url(kRefPrefix + std::to_string(blob))}},
        ""};
  }
  if (request.method == "DELETE") {
    ZrMutexLock guard(m_lock);
    // The file goes before the count is taken, or its own entry would keep the blob alive. While
    // another file maps to the blob, its bytes stay.
    m_files.erase(file);
    if (referencesTo(blob) == 0) {
      m_blobs.erase(blob);
      std::filesystem::remove(blobPath(blob));
    }
    return Answer{204, {}, ""};
  }
  return Answer{405, {}, ""};
}

StorageServiceStandIn::Answer StorageServiceStandIn::create(const HttpRequest& request) {
  std::string signature;
  const std::string header = request.header("x-pellucrow-signature");
  const size_t semicolon = header.find(';');
  // A digest followed by ";algorithm=sha1" is taken. With another algorithm or none, signature
  // stays empty and the blob is neither matched here nor checked in put.
  if (semicolon != std::string::npos &&
      httpTrim(header.substr(semicolon + 1)) == std::string("algorithm=") + kSha1Algorithm) {
    signature = httpTrim(header.substr(0, semicolon));
  }
  const std::string tag = request.header("x-pellucrow-reference-tag");
  ZrMutexLock guard(m_lock);
  if (!signature.empty()) {
    for (const auto& [file, blob] : m_files) {
      const Blob& held = m_blobs.at(blob);
      // Only completed blobs can match, as the bytes of an unfinished one have not been checked
      // against its signature. A match adds no file number and returns an existing URL.
      if (held.complete && held.signature == signature) {
        return Answer{201, {{"Location", fileURL(file)}, {"X-Pellucrow-Matched-File", "1"}}, ""};
      }
    }
  }
  const int blob = m_nextBlob++;
  const int file = m_nextFile++;
  Blob made;
  made.signature = signature;
  if (!tag.empty()) made.tags.push_back(tag);
  m_blobs[blob] = made;
  m_files[file] = blob;
  // The empty file has to exist at once: file_size and resize_file throw for a missing one, and a
  // HEAD or GET may come before the first PUT.
  writeWhole(blobPath(blob), std::string());
  return Answer{201, {{"Location", fileURL(file)}}, ""};
}

StorageServiceStandIn::Answer StorageServiceStandIn::put(HttpRequest& request, Connection& connection, int blob) {
  const size_t announced = std::strtoull(request.header("content-length").c_str(), nullptr, 10);
  size_t cut;
  {
    ZrMutexLock guard(m_lock);
    cut = m_cutPutAfter;
    m_cutPutAfter = SIZE_MAX;
  }
  const std::string path = blobPath(blob);
  const int64_t start = rangeStart(request);
  if (start > static_cast<int64_t>(std::filesystem::file_size(path))) {
    // The refused body is still read off, or its bytes would be parsed as the next request head.
    connection.readBody(announced);
    return Answer{416, {}, ""};
  }
  // Without a range the upload starts over. With one, the bytes from start on are dropped before
  // appending: with 1000 held, "bytes=600-" keeps 600.
  std::filesystem::resize_file(path, start < 0 ? 0 : static_cast<uintmax_t>(start));
  // A cut below the announced length, or a client that stops early, leaves the arrived bytes in
  // the file for a later ranged PUT. The connection is then dropped, so the status 0 is never
  // sent.
  request.bodyComplete = connection.appendBody(path, std::min(announced, cut)) == announced;
  if (!request.bodyComplete) return Answer{0, {}, "", true};

  ZrMutexLock guard(m_lock);
  Blob& held = m_blobs.at(blob);
  // The whole file is hashed, not just this request's part, so a resumed upload is checked in
  // full. The comparison is exact against lowercase hex. On a mismatch the file is emptied, so the
  // next upload has to begin at 0.
  if (!held.signature.empty() && sha1HexOfFile(path) != held.signature) {
    std::filesystem::resize_file(path, 0);
    return Answer{409, {}, kHashMismatch};
  }
  held.complete = true;
  return Answer{200, {}, ""};
}

StorageServiceStandIn::Answer StorageServiceStandIn::get(const HttpRequest& request, int blob) {
  const std::string path = blobPath(blob);
  const auto size = static_cast<int64_t>(std::filesystem::file_size(path));
  const int64_t start = rangeStart(request);
  Answer answer{start < 0 ? 200 : 206, {}, ""};
  // Without a range start is -1 and passes even for an empty blob. For 10 bytes, "bytes=10-" gives
  // 416, while "bytes=4-" gives 206 with "bytes 4-9/10", offset 4 and 6 bytes to send.
  if (start >= size) return Answer{416, {}, ""};
  if (start >= 0) {
    answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) +
                                                     "/" + std::to_string(size));
  }
  answer.filePath = path;
  answer.fileOffset = std::max<int64_t>(start, 0);
  answer.fileBytes = size - answer.fileOffset;
  return answer;
}

}  // namespace zrtest
