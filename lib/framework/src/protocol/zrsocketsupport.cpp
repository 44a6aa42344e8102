/*
 * Collects the socket and TLS helpers that connections share. Scope objects handle per-thread
 * state: one keeps SIGPIPE from reaching the process during a write, another marks that the thread
 * is inside a reactor callback. The TLS functions work at two levels: the context is set up with
 * its CA and optional certificate, then each stream gets its host check and write modes. Failures
 * of the set-up calls are logged and returned as false.
 */
#include "protocol/zrsocketsupport.h"

#include <ace/SSL/SSL_Context.h>
#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <time.h>

#include "log/zrlog.h"

namespace {

thread_local bool t_inReactorCallback = false;

// A failed sigpending counts as nothing pending.
bool sigPipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// Accepts IPv4 and IPv6 text; the buffer is sized for IPv6, the larger of the two.
bool isIpAddress(const std::string& host) {
  unsigned char bytes[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 || inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

ZrLogger* ZrSocketSupport::logger() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.connection");
  return s_log;
}

// Notes whether a SIGPIPE was already pending and whether the thread already blocked it, so the
// destructor can restore exactly that. The mask belongs to the thread, so the object must be
// destroyed on the thread that created it.
ZrSocketSupport::SigPipeBlock::SigPipeBlock() {
  m_wasPending = sigPipePending();
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  m_wasBlocked = sigismember(&old, SIGPIPE) == 1;
}

ZrSocketSupport::SigPipeBlock::~SigPipeBlock() {
  // Only a SIGPIPE that this write raised is ours to drop.
  if (!m_wasPending && sigPipePending()) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const struct timespec now {};
    // The zero timeout makes this a poll: it takes the pending signal or returns at once, and only
    // an interrupted call is repeated.
    while (sigtimedwait(&pipe, nullptr, &now) == -1 && errno == EINTR) {
    }
  }
  // Must come after the signal is taken, since unblocking with it still pending would deliver it.
  // In nested scopes the inner one finds SIGPIPE blocked and leaves it so for the outer.
  if (!m_wasBlocked) {
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  }
}

// Saves the outer value so that leaving a nested scope does not clear the mark early.
ZrSocketSupport::ReactorCallbackScope::ReactorCallbackScope() : m_outer(t_inReactorCallback) {
  t_inReactorCallback = true;
}

ZrSocketSupport::ReactorCallbackScope::~ReactorCallbackScope() { t_inReactorCallback = m_outer; }

bool ZrSocketSupport::onReactorCallback() { return t_inReactorCallback; }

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
  // trusted, so the store starts empty.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) {
    ZR_LOG_LOC(logger(), ZR_LOG_ERROR, L"TLS set-up: could not create a certificate store");
    return false;
  }
  // The context takes ownership of the store and frees the old one, so the later error returns
  // need no clean-up. This must precede loading the CA, which goes into the current store.
  SSL_CTX_set_cert_store(ctx, store);
  if (context.load_trusted_ca(caFile.c_str(), nullptr, false) != 0) {
    ZR_LOG_LOC(logger(), ZR_LOG_ERROR, L"TLS set-up: could not load the CA file " << widen(caFile));
    return false;
  }
  // Naming either file requires both: with only one given, loading the empty path fails.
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
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is matched against the certificate's IP entries, a name against its host names, so
  // the two need different calls.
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

// Partial writes let SSL_write return after part of a buffer; the other mode lets a retry pass the
// same data from a different address.
void ZrSocketSupport::prepareTlsStream(ssl_st* ssl) {
  if (ssl != nullptr) SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}
