/*
 * Decides whether a TLS peer's certificate names the expected host. verifyHostname takes the
 * certificate from the stream and hands it to verifyCertificate, which tries the subject
 * alternative names first and turns to the common name only when the host is no IP address and the
 * certificate has no DNS entry. Textual names are compared by nameMatches, addresses as raw bytes.
 * Whether the certificate's chain is trusted is not judged here.
 */
#include "transport/zrsslconnectionvalidator.h"

#include <ace/SSL/SSL_SOCK_Stream.h>
#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <vector>

#include "log/zrlog.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* sslValidatorLog() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.connection.ssl");
  return s_log;
}

// Longest common name read from a certificate.
constexpr size_t kMaxNameBytes = 255;

struct NamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

// Folds ASCII letters only, so the result does not depend on the process locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalCaseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The text of an ASN.1 string; nullopt-like empty with ok false when it
// holds a NUL (a name crafted to end early).
bool asnText(const ASN1_STRING* value, std::string& out) {
  const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
  const int length = ASN1_STRING_length(value);
  if (data == nullptr || length < 0) return false;
  // The bytes are stored before the NUL check, so out may be filled even when the result is false;
  // callers must test the result first.
  out.assign(data, static_cast<size_t>(length));
  return out.find('\0') == std::string::npos;
}

// The address bytes of an IP address text; empty when host is no address.
std::vector<unsigned char> addressBytes(const std::string& host) {
  unsigned char bytes[sizeof(in6_addr)];
  // The buffer fits the larger IPv6 form; the size returned, 4 or 16 bytes, tells the families
  // apart.
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1) return {bytes, bytes + sizeof(in_addr)};
  if (inet_pton(AF_INET6, host.c_str(), bytes) == 1) return {bytes, bytes + sizeof(in6_addr)};
  return {};
}

}  // namespace

ZrSSLConnectionValidator::ZrSSLConnectionValidator(std::wstring expectedHost)
    : m_expectedHost(std::move(expectedHost)) {
  // Logs the member because the parameter has been moved from by now.
  ZR_LOG(sslValidatorLog(), ZR_LOG_DEBUG2, L"Expected SSL peer name: " << m_expectedHost);
}

bool ZrSSLConnectionValidator::nameMatches(std::string_view pattern, std::string_view host) {
  if (pattern.empty() || host.empty()) return false;
  if (pattern.find('*') == std::string_view::npos) return equalCaseless(pattern, host);
  // Only "*." followed by at least two labels without further wildcards.
  if (pattern.size() < 2 || pattern[0] != '*' || pattern[1] != '.') return false;
  const std::string_view rest = pattern.substr(1);  // ".example.com"
  if (rest.find('*') != std::string_view::npos) return false;
  const size_t innerDot = rest.find('.', 1);
  if (innerDot == std::string_view::npos || innerDot + 1 >= rest.size() || rest[1] == '.') return false;
  // The wildcard stands for exactly one non-empty label of host.
  const size_t firstDot = host.find('.');
  if (firstDot == 0 || firstDot == std::string_view::npos) return false;
  return equalCaseless(host.substr(firstDot), rest);
}

bool ZrSSLConnectionValidator::verifyHostname(ACE_SSL_SOCK_Stream& stream) const {
  SSL* ssl = stream.ssl();
  if (ssl == nullptr) return false;
  // The get1 call returns a reference of our own, which the unique_ptr releases; it is null when
  // the peer sent no certificate, and verifyCertificate then answers false.
  std::unique_ptr<X509, X509Free> cert(SSL_get1_peer_certificate(ssl));
  return verifyCertificate(cert.get());
}

bool ZrSSLConnectionValidator::verifyCertificate(X509* cert) const {
  if (cert == nullptr) return false;
  const std::string host = zr::toNarrow(m_expectedHost);
  const std::vector<unsigned char> address = addressBytes(host);

  // Null when the certificate has no such extension; count is then 0 and the loop is skipped.
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  bool hasDnsName = false;
  const int count = names ? sk_GENERAL_NAME_num(names.get()) : 0;
  for (int i = 0; i < count; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      // Set before the text is read, so even a DNS entry that is skipped below rules out the
      // common name.
      hasDnsName = true;
      std::string text;
      if (!asnText(name->d.dNSName, text)) continue;
      ZR_LOG(sslValidatorLog(), ZR_LOG_DEBUG2, L"SSL peer name: " << zr::fromNarrow(text));
      if (address.empty() && nameMatches(text, host)) return true;
    } else if (name->type == GEN_IPADD && !address.empty()) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      // Equal lengths are required first, which keeps memcmp inside both buffers and stops an IPv4
      // address from matching an IPv6 entry.
      if (static_cast<size_t>(ASN1_STRING_length(ip)) == address.size() &&
          std::memcmp(ASN1_STRING_get0_data(ip), address.data(), address.size()) == 0) {
        return true;
      }
    }
  }

  // A certificate whose alternative names hold no DNS entry, such as one with only addresses,
  // still gets here.
  if (!hasDnsName && address.empty()) {
    std::string common;
    const X509_NAME* subject = X509_get_subject_name(cert);
    const int at = subject == nullptr ? -1 : X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0) {
      const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, at);
      unsigned char* utf8 = nullptr;
      // OpenSSL allocates the UTF-8 copy, so it is freed below; after a failure length is negative
      // and common stays empty.
      const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
      if (length > 0) common.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
      OPENSSL_free(utf8);
      // An overlong name or one with a NUL is cleared rather than cut, so it ends in the
      // empty-name failure below.
      if (common.size() > kMaxNameBytes || common.find('\0') != std::string::npos) common.clear();
    }
    ZR_LOG(sslValidatorLog(), ZR_LOG_DEBUG2, L"SSL peer name: " << zr::fromNarrow(common));
    if (common.empty()) {
      ZR_LOG_LOC(sslValidatorLog(), ZR_LOG_ERROR, L"verifyHostname: empty peer name in certificate");
      return false;
    }
    if (nameMatches(common, host)) return true;
    ZR_LOG_LOC(sslValidatorLog(), ZR_LOG_ERROR,
               L"verifyHostname: Certificate subject " << zr::fromNarrow(common) << L" does not match configured host "
                                                       << m_expectedHost);
    return false;
  }
  ZR_LOG_LOC(sslValidatorLog(), ZR_LOG_ERROR,
             L"verifyHostname: Certificate names do not match configured host " << m_expectedHost);
  return false;
}
