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
// Beside it, signing certificates issued by such a CA, its revocation lists
// and detached CMS signatures, for tests of signed downloads.
// Keys are EC P-256; every certificate is valid from an hour ago until a day
// from now. Throws std::runtime_error when OpenSSL fails. Safe to call from
// any thread; each call makes new keys.

#include <string>
#include <vector>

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

// Every certificate's default validity, in seconds around now.
inline constexpr long kCertValidFromSeconds = -60 * 60;
inline constexpr long kCertValidUntilSeconds = 24 * 60 * 60;

// A certificate for signing programs ("codeSigning"), with a new EC P-256
// key, named commonName and issued by the CA whose files are given, valid
// from validFromSeconds to validUntilSeconds around now (negative: before
// now). Written into folder as <stem>.crt and <stem>.key.
TestCertFiles issueSigningCert(const TestCertFiles& ca, const std::string& folder, const std::string& stem,
                               const std::string& commonName, long validFromSeconds = kCertValidFromSeconds,
                               long validUntilSeconds = kCertValidUntilSeconds);
// The CA's revocation list (PEM, folder/<stem>.crl, valid from an hour ago
// for a day) revoking the certificates of the given PEM files; its path.
std::string issueRevocationList(const TestCertFiles& ca, const std::vector<std::string>& revokedCertFiles,
                                const std::string& folder, const std::string& stem);
// A detached CMS signature (DER) of content by the signer's certificate and
// key, the certificate included.
std::string signDetached(const TestCertFiles& signer, const std::string& content);

// Deleters for the OpenSSL handles a test holds in a std::unique_ptr.
struct SslFree {
  void operator()(ssl_st* ssl) const;
};
struct SslCtxFree {
  void operator()(ssl_ctx_st* ctx) const;
};

}  // namespace zrtest
