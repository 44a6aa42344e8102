#pragma once
// ZrSSLConnectionValidator: checks, once the TLS handshake is done and before
// any application data is sent, that the certificate the server presented
// names the host the client meant to reach. Subject alternative names come
// first: an IP address is matched against the IP address names, a host name
// against the DNS names; the subject's common name counts only when the
// certificate has no DNS name. Names compare without regard to ASCII case. A
// wildcard is accepted only as the whole left-most label ("*.example.com")
// of a name with at least two further labels, and matches exactly one label.
//
// Thread safety: created on the stack for one check.

#include <string>
#include <string_view>

class ACE_SSL_SOCK_Stream;
typedef struct x509_st X509;

class ZrSSLConnectionValidator {
 public:
  explicit ZrSSLConnectionValidator(std::wstring expectedHost);

  // True when the stream's peer certificate matches the expected host.
  bool verifyHostname(ACE_SSL_SOCK_Stream& stream) const;
  // The same for a certificate (tests); false for null.
  bool verifyCertificate(X509* cert) const;

  // Whether one DNS name (or common name) of a certificate matches host.
  static bool nameMatches(std::string_view pattern, std::string_view host);

 private:
  std::wstring m_expectedHost;
};
