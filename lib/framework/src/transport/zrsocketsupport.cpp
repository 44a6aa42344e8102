#include "transport/zrsocketsupport.h"

#include <ace/INET_Addr.h>
#include <ace/SOCK_Stream.h>
#include <ace/SSL/SSL_Context.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <ace/Sock_Connect.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <cstring>

#include "log/zrlog.h"
#include "platform/zrmutex.h"

namespace {

thread_local bool t_inReactorCallback = false;
// Set around a TLS send whose caller writes more at once after it: the
// socket sink then sends its records with MSG_MORE.
thread_local bool t_tlsSendMore = false;

bool sigPipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

bool isIpAddress(const std::string& host) {
  unsigned char bytes[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 || inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Held while a context's trust store is replaced (configureTlsContext) and
// while a client stream takes its own reference to it (prepareTlsClient):
// the store a stream takes cannot be freed between reading it and holding
// it. Nothing else is done under it.
ZrMutex& trustStoreLock() {
  static ZrMutex s_lock;
  return s_lock;
}

// The slot of an outgoing TLS stream that keeps why its peer's certificate
// failed verification (an X509_V_ERR_* value; empty while none did).
int verifyFailureSlot() {
  static const int s_slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return s_slot;
}

long recordedVerifyFailure(SSL* ssl) {
  const int slot = verifyFailureSlot();
  if (ssl == nullptr || slot < 0) return X509_V_OK;
  return static_cast<long>(reinterpret_cast<intptr_t>(SSL_get_ex_data(ssl, slot)));
}

// The verify callback of an outgoing stream: keeps the first failure and
// leaves the verdict as it is.
int keepVerifyFailure(int preverifyOk, X509_STORE_CTX* store) {
  if (preverifyOk == 1) return preverifyOk;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const int slot = verifyFailureSlot();
  const int failure = X509_STORE_CTX_get_error(store);
  if (ssl != nullptr && slot >= 0 && failure != X509_V_OK && recordedVerifyFailure(ssl) == X509_V_OK) {
    SSL_set_ex_data(ssl, slot, reinterpret_cast<void*>(static_cast<intptr_t>(failure)));
  }
  return preverifyOk;
}

// The text of an OpenSSL packed error code.
std::wstring openSslText(unsigned long code) {
  char text[256] = {};
  ERR_error_string_n(code, text, sizeof text);
  return widen(text);
}

// Empties the thread's OpenSSL error queue, logging what it held.
void drainOpenSslErrors() {
  while (const unsigned long code = ERR_get_error()) {
    ZR_LOG(ZrSocketSupport::logger(), ZR_LOG_DEBUG1, L"TLS: " << openSslText(code));
  }
}

// The write side of an opened TLS stream: a socket sink that sends with
// MSG_NOSIGNAL, so a write to a peer that is gone fails with EPIPE instead
// of raising SIGPIPE, without changing the thread's signal mask around
// every write. The descriptor is the stream's; the sink never closes it.
// It answers the controls OpenSSL asks of a write BIO the way the socket
// BIO does: flush succeeds, the descriptor can be asked for, nothing else
// is supported.
int noSignalFd(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int noSignalWrite(BIO* bio, const char* bytes, size_t n, size_t* written) {
  BIO_clear_retry_flags(bio);
  const ssize_t sent = ::send(noSignalFd(bio), bytes, n, MSG_NOSIGNAL | (t_tlsSendMore ? MSG_MORE : 0));
  if (sent > 0) {
    *written = static_cast<size_t>(sent);
    return 1;
  }
  *written = 0;
  if (BIO_sock_should_retry(static_cast<int>(sent))) BIO_set_retry_write(bio);
  return 0;
}

long noSignalCtrl(BIO* bio, int command, long /*number*/, void* pointer) {
  switch (command) {
    case BIO_C_GET_FD:
      if (pointer != nullptr) *static_cast<int*>(pointer) = noSignalFd(bio);
      return noSignalFd(bio);
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

int noSignalCreate(BIO* bio) {
  BIO_set_data(bio, reinterpret_cast<void*>(intptr_t{-1}));
  return 1;
}

int noSignalDestroy(BIO* bio) { return bio != nullptr ? 1 : 0; }

// The sink's method and type, made once; they live as long as the process
// (BIOs of streams may outlive any owner that could free them). A null
// method (OpenSSL refused to make it) leaves every stream on SigPipeBlock.
struct NoSignalSink {
  int type = 0;
  BIO_METHOD* method = nullptr;
};

const NoSignalSink& noSignalSink() {
  static const NoSignalSink s_sink = [] {
    NoSignalSink sink;
    const int index = BIO_get_new_index();
    if (index == -1) return sink;
    sink.type = index | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;
    sink.method = BIO_meth_new(sink.type, "zr socket, no SIGPIPE");
    if (sink.method != nullptr &&
        (BIO_meth_set_write_ex(sink.method, noSignalWrite) != 1 || BIO_meth_set_ctrl(sink.method, noSignalCtrl) != 1 ||
         BIO_meth_set_create(sink.method, noSignalCreate) != 1 ||
         BIO_meth_set_destroy(sink.method, noSignalDestroy) != 1)) {
      BIO_meth_free(sink.method);
      sink.method = nullptr;
    }
    return sink;
  }();
  return s_sink;
}

bool writesWithoutSignal(SSL* ssl) {
  BIO* bio = ssl != nullptr ? SSL_get_wbio(ssl) : nullptr;
  const NoSignalSink& sink = noSignalSink();
  return bio != nullptr && sink.method != nullptr && BIO_method_type(bio) == sink.type;
}

// Runs one TLS send or receive with an empty OpenSSL error queue (the
// stream judges its result by the queue) and leaves the queue empty.
template <typename Call>
ZrSocketSupport::IoResult tlsIo(Call call) {
  // Clearing walks every slot of the queue; an empty queue (the usual case,
  // as every call leaves it so) needs only the look.
  if (ERR_peek_error() != 0) ERR_clear_error();
  errno = 0;
  const ssize_t result = call();
  const int error = errno;
  if (result <= 0) drainOpenSslErrors();
  return ZrSocketSupport::judgeIo(result, error);
}

}  // namespace

ZrLogger* ZrSocketSupport::logger() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.connection");
  return s_log;
}

ZrSocketSupport::SigPipeBlock::SigPipeBlock() {
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  m_wasBlocked = sigismember(&old, SIGPIPE) == 1;
  // A SIGPIPE waits only while it is blocked: when it was not until now,
  // none waits.
  m_wasPending = m_wasBlocked && sigPipePending();
}

ZrSocketSupport::SigPipeBlock::~SigPipeBlock() {
  // Only a SIGPIPE that this write raised is ours to drop; a write that
  // moved all its bytes raised none.
  if (m_mayHaveRaised && !m_wasPending && sigPipePending()) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const struct timespec now {};
    while (sigtimedwait(&pipe, nullptr, &now) == -1 && errno == EINTR) {
    }
  }
  if (!m_wasBlocked) {
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  }
}

ZrSocketSupport::ReactorCallbackScope::ReactorCallbackScope() : m_outer(t_inReactorCallback) {
  t_inReactorCallback = true;
}

ZrSocketSupport::ReactorCallbackScope::~ReactorCallbackScope() { t_inReactorCallback = m_outer; }

bool ZrSocketSupport::onReactorCallback() { return t_inReactorCallback; }

ZrSocketSupport::IoResult ZrSocketSupport::judgeIo(ssize_t result, int error) {
  IoResult judged;
  if (result > 0) {
    judged.outcome = IoOutcome::kProgress;
    judged.bytes = static_cast<size_t>(result);
  } else if (result == 0) {
    judged.outcome = IoOutcome::kClosed;
  } else if (error == EWOULDBLOCK || error == EAGAIN) {
    judged.outcome = IoOutcome::kWouldBlock;
  } else {
    judged.outcome = IoOutcome::kFailed;
    judged.error = error > 0 && error <= kMaxErrno ? error : EPROTO;
  }
  return judged;
}

ZrSocketSupport::IoResult ZrSocketSupport::send(ACE_SOCK_Stream& stream, const void* bytes, size_t n, bool more) {
  errno = 0;
  const ssize_t sent = stream.send(bytes, n, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
  return judgeIo(sent, errno);
}

ZrSocketSupport::IoResult ZrSocketSupport::receive(ACE_SOCK_Stream& stream, void* bytes, size_t n) {
  errno = 0;
  const ssize_t received = stream.recv(bytes, n);
  return judgeIo(received, errno);
}

ZrSocketSupport::IoResult ZrSocketSupport::send(ACE_SSL_SOCK_Stream& stream, const void* bytes, size_t n, bool more) {
  if (writesWithoutSignal(stream.ssl())) {
    t_tlsSendMore = more;
    const IoResult result = tlsIo([&] { return stream.send(bytes, n); });
    t_tlsSendMore = false;
    return result;
  }
  // OpenSSL's own socket BIO writes with write(2), which cannot be told
  // MSG_NOSIGNAL.
  SigPipeBlock noSigPipe;
  const IoResult result = tlsIo([&] { return stream.send(bytes, n); });
  if (result.outcome == IoOutcome::kProgress && result.bytes == n) noSigPipe.allWritten();
  return result;
}

ZrSocketSupport::IoResult ZrSocketSupport::receive(ACE_SSL_SOCK_Stream& stream, void* bytes, size_t n) {
  return tlsIo([&] { return stream.recv(bytes, n); });
}

bool ZrSocketSupport::holdsReceivedBytes(ACE_SSL_SOCK_Stream& stream) {
  SSL* ssl = stream.ssl();
  return ssl != nullptr && SSL_has_pending(ssl) == 1;
}

void ZrSocketSupport::close(ACE_SOCK_Stream& stream) { stream.close(); }

void ZrSocketSupport::close(ACE_SSL_SOCK_Stream& stream) {
  SSL* ssl = stream.ssl();
  if (ssl != nullptr && stream.get_handle() != ACE_INVALID_HANDLE && !SSL_is_init_finished(ssl)) {
    // A goodbye on a session that failed only adds an error of its own.
    stream.peer().close();
    stream.set_handle(ACE_INVALID_HANDLE);
  } else {
    SigPipeBlock noSigPipe;
    // A goodbye that cannot be written now (a full send buffer, a record
    // half sent) leaves the socket open: it is closed without the goodbye,
    // so the peer still sees the end and the descriptor does not leak.
    if (stream.close() != 0 && stream.get_handle() != ACE_INVALID_HANDLE) {
      stream.peer().close();
      stream.set_handle(ACE_INVALID_HANDLE);
    }
  }
  drainOpenSslErrors();
}

bool ZrSocketSupport::configureTlsContext(ACE_SSL_Context& context, const std::string& caFile,
                                          const std::string& certFile, const std::string& keyFile) {
  if (caFile.empty()) {
    ZR_LOG_LOC(logger(), ZR_LOG_ERROR, L"TLS set-up: no CA file configured");
    return false;
  }
  // A context's mode is set once; a context set up before keeps its mode.
  if (context.get_mode() != ACE_SSL_Context::SSLv23 && context.set_mode(ACE_SSL_Context::SSLv23) != 0) {
    ZR_LOG_LOC(logger(), ZR_LOG_ERROR, L"TLS set-up: could not set the context's mode");
    return false;
  }
  SSL_CTX* ctx = context.context();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    ZR_LOG_LOC(logger(), ZR_LOG_ERROR, L"TLS set-up: could not require TLS 1.2");
    return false;
  }
  // Setting the mode loaded the system's roots; the configured CA alone is
  // trusted, so a new store is filled from the CA file and then takes the
  // place of the context's (empty when the file could not be loaded). The
  // store it replaces is freed once the client streams prepared with it
  // (prepareTlsClient) are gone: a handshake under way on another thread
  // goes on verifying against it.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) {
    ZR_LOG_LOC(logger(), ZR_LOG_ERROR, L"TLS set-up: could not create a certificate store");
    return false;
  }
  const bool loaded = X509_STORE_load_file(store, caFile.c_str()) == 1;
  {
    ZrMutexLock lock(trustStoreLock());
    SSL_CTX_set_cert_store(ctx, store);
  }
  if (!loaded) {
    drainOpenSslErrors();
    ZR_LOG_LOC(logger(), ZR_LOG_ERROR, L"TLS set-up: could not load the CA file " << widen(caFile));
    return false;
  }
  if (!certFile.empty() || !keyFile.empty()) {
    // Straight to OpenSSL: the context's own loaders take a file once only.
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      ZR_LOG_LOC(logger(), ZR_LOG_ERROR, L"TLS set-up: could not load the certificate " << widen(certFile));
      return false;
    }
  }
  return true;
}

bool ZrSocketSupport::prepareTlsClient(ssl_st* ssl, const std::string& host) {
  if (ssl == nullptr || host.empty()) {
    ZR_LOG_LOC(logger(), ZR_LOG_ERROR, L"TLS connect: no host name to check the certificate against");
    return false;
  }
  // Nothing of an earlier failure on this thread or stream may be taken
  // for this handshake's.
  ERR_clear_error();
  if (verifyFailureSlot() >= 0) SSL_set_ex_data(ssl, verifyFailureSlot(), nullptr);
  SSL_set_verify(ssl, SSL_VERIFY_PEER, keepVerifyFailure);
  // The stream holds the trust store of its context as it is now: a
  // configureTlsContext on another thread during the handshake replaces the
  // context's store but neither changes nor frees this one.
  {
    ZrMutexLock lock(trustStoreLock());
    SSL_set1_verify_cert_store(ssl, SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl)));
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  const bool ok = isIpAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                    : SSL_set1_host(ssl, host.c_str()) == 1;
  if (!ok) {
    ZR_LOG_LOC(logger(), ZR_LOG_ERROR, L"TLS connect: could not install the host check for " << widen(host));
    return false;
  }
  // The name is also sent for servers that present one certificate per name.
  if (!isIpAddress(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
  return true;
}

int ZrSocketSupport::tlsConnectError(ssl_st* ssl, int error, bool outOfTime) {
  const long verify = recordedVerifyFailure(ssl);
  int mapped = kErrnoHandshakeFailed;
  std::wstring cause;
  if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    mapped = kErrnoHostMismatch;
    cause = L"the certificate does not name the host";
  } else if (verify != X509_V_OK) {
    mapped = kErrnoUntrusted;
    cause = L"the certificate is not trusted: " + widen(X509_verify_cert_error_string(verify));
  } else if (outOfTime || error == ETIME || error == ETIMEDOUT || error == EWOULDBLOCK || error == EAGAIN ||
             error == EINPROGRESS) {
    // A wait that ran out of time leaves its "would block" in errno, or
    // nothing of use once the stream has closed.
    mapped = kErrnoTimedOut;
    cause = L"the time limit ran out";
  } else if (error > 0 && error <= kMaxErrno) {
    mapped = error;
    cause = widen(std::strerror(error));
  } else {
    // What errno holds then is OpenSSL's last word, not always the cause.
    cause = L"the handshake failed";
    if (error != 0) cause += L" (last TLS error: " + openSslText(static_cast<unsigned>(error)) + L")";
  }
  ZR_LOG_LOC(logger(), ZR_LOG_ERROR, L"TLS connect failed: " << cause << L" (errno " << mapped << L")");
  drainOpenSslErrors();
  return mapped;
}

int ZrSocketSupport::resolve(const std::string& host, uint16_t port, ACE_INET_Addr& out) {
  // One lookup for both families: asking for IPv6 with IPv4 mapped into it
  // reads the hosts file and asks the name service once per family.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int looked = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (looked != 0) {
    errno = looked == EAI_SYSTEM && errno != 0 ? errno : EHOSTUNREACH;
    return -1;
  }
  // The first address of a family this host can connect over.
  const bool ipv6 = ACE::ipv6_enabled() != 0;
  const addrinfo* usable = nullptr;
  for (const addrinfo* entry = found; entry != nullptr && usable == nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET || (ipv6 && entry->ai_family == AF_INET6)) usable = entry;
  }
  const int set = usable == nullptr ? -1
                                    : out.set(reinterpret_cast<const sockaddr_in*>(usable->ai_addr),
                                              static_cast<int>(usable->ai_addrlen));
  ::freeaddrinfo(found);
  if (set != 0) {
    errno = EHOSTUNREACH;
    return -1;
  }
  out.set_port_number(port);
  return 0;
}

void ZrSocketSupport::prepareTlsStream(ssl_st* ssl) {
  if (ssl == nullptr) return;
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
}

void ZrSocketSupport::tuneOpenedTlsStream(ssl_st* ssl, int fd) {
  if (ssl == nullptr || fd < 0 || !SSL_is_init_finished(ssl)) return;
  if (!writesWithoutSignal(ssl)) {
    BIO* sink = noSignalSink().method != nullptr ? BIO_new(noSignalSink().method) : nullptr;
    if (sink != nullptr) {
      BIO_set_data(sink, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
      BIO_set_init(sink, 1);
      // The read side keeps OpenSSL's socket BIO on the same descriptor.
      SSL_set0_wbio(ssl, sink);
    }
  }
  SSL_set_default_read_buffer_len(ssl, kTlsReadAheadBytes);
  SSL_set_read_ahead(ssl, 1);
}
