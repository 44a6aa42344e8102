#pragma once
// Certificates for TLS tests, made at run time with OpenSSL so that no
// private key ever lives in the source tree. One call writes, as PEM files
// into a folder the test owns (a zrtest::TempDir):
//   - a CA ("Nimbulark Test CA");
//   - "localhost", signed by the CA, with the names DNS:localhost and
//     IP:127.0.0.1;
//   - "wrong.example", signed by the CA, with no name that matches
//     localhost;
//   - a self-signed "localhost" that the CA did not sign.
// Keys are EC P-256; every certificate is valid from an hour ago until a day
// from now. Throws std::runtime_error when OpenSSL fails. Safe to call from
// any thread; each call makes new keys.

#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace zrtest {

// The PEM files of one certificate and its private key (mode 0600).
struct TestCertFiles {
  std::string cert;
  std::string key;
};

struct TestCerts {
  TestCertFiles ca;
  TestCertFiles localhost;
  TestCertFiles wrongName;
  TestCertFiles selfSigned;

  // Makes the four certificates in `folder`, which must exist.
  static TestCerts generate(const std::string& folder);
};

// Deleters for the OpenSSL handles a test holds in a std::unique_ptr.
struct SslFree {
  void operator()(ssl_st* ssl) const;
};
struct SslCtxFree {
  void operator()(ssl_ctx_st* ctx) const;
};

}  // namespace zrtest
