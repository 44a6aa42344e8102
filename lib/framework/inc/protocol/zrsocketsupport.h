#pragma once
// ZrSocketSupport: the socket and TLS pieces the socket connection
// (ZrConnectionT) uses for both of its streams: socket options, writes that
// cannot raise SIGPIPE, the TLS context set-up (TLS 1.2 at least, the
// configured CA alone) and the per-connection peer check of an outgoing TLS
// connection, and the marker of threads that are inside a reactor callback.
//
// Thread safety: every function is safe on any thread; a context is
// configured before connections use it.

#include <cstddef>
#include <cstdint>
#include <string>

#include <ace/config-lite.h>
#include <sys/types.h>

class ZrLogger;
struct ssl_st;
ACE_BEGIN_VERSIONED_NAMESPACE_DECL
class ACE_SSL_Context;
ACE_END_VERSIONED_NAMESPACE_DECL

class ZrSocketSupport {
 public:
  // Send and receive buffers of outgoing connections.
  static constexpr int kOutgoingSocketBufferBytes = 524288;
  // Most bytes one receive call asks for.
  static constexpr size_t kReadPieceBytes = 32768;
  // Characters of a textual IP address (IPv6 included).
  static constexpr size_t kMaxAddressChars = 40;

  // Blocks SIGPIPE on this thread while it lives; a SIGPIPE raised meanwhile
  // by a write to a closed peer is taken off the thread and dropped (the
  // write reports EPIPE). For writes that cannot pass MSG_NOSIGNAL (TLS).
  class SigPipeBlock {
   public:
    SigPipeBlock();
    ~SigPipeBlock();
    SigPipeBlock(const SigPipeBlock&) = delete;
    SigPipeBlock& operator=(const SigPipeBlock&) = delete;

   private:
    bool m_wasPending = false;
    bool m_wasBlocked = false;
  };

  // The logger of every connection: "framework.connection".
  static ZrLogger* logger();

  // Marks the current thread as inside a reactor callback while it lives.
  class ReactorCallbackScope {
   public:
    ReactorCallbackScope();
    ~ReactorCallbackScope();
    ReactorCallbackScope(const ReactorCallbackScope&) = delete;
    ReactorCallbackScope& operator=(const ReactorCallbackScope&) = delete;

   private:
    bool m_outer;
  };
  // Whether the current thread is inside a reactor callback of a connection;
  // blocking work (a TLS connect) must not run there.
  static bool onReactorCallback();

  // Sets up a TLS context: client and server mode, TLS 1.2 at least, the
  // system's root certificates replaced by the CA file alone (required), and
  // the certificate and key the context presents when both are given (a
  // listening side). Returns false, with an error line, when a step fails;
  // the context must then not be used.
  static bool configureTlsContext(ACE_SSL_Context& context, const std::string& caFile, const std::string& certFile = {},
                                  const std::string& keyFile = {});

  // Prepares the TLS stream of an outgoing connection before its handshake:
  // the peer's certificate is verified against the context's CA, whatever
  // the context's own verify mode, and must name host (a DNS name, or an IP
  // address compared as one). False, with an error line, when host is empty
  // or the check cannot be installed; nothing may then be sent.
  static bool prepareTlsClient(ssl_st* ssl, const std::string& host);
  // Lets a TLS stream write partial records and retry from a moved buffer
  // (the output store's chunks), as a non-blocking socket needs.
  static void prepareTlsStream(ssl_st* ssl);
};
