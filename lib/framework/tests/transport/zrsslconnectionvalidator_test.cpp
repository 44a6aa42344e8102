// The TLS peer host check: the name rules as a table (exact names, case,
// wildcards allowed only as a whole left-most label over two further
// labels), and certificates whose subject alternative names take precedence
// over the common name, with IP addresses matched only as addresses.

#include "transport/zrsslconnectionvalidator.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"

namespace zrsslconnectionvalidator_test {
namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;

// A self-signed certificate with the common name (none when empty) and the
// subject alternative names ("DNS:..." / "IP:..."; none when empty).
CertPtr makeCert(const std::string& commonName, const std::string& altNames) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  if (!commonName.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
  }
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  if (!altNames.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, altNames.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  EVP_PKEY_free(key);
  return CertPtr(cert);
}

TEST(ZrSSLConnectionValidatorTest, NameRules) {
  const struct {
    const char* pattern;
    const char* host;
    bool match;
  } cases[] = {
      {"service.example.com", "service.example.com", true},
      {"Service.Example.COM", "service.example.com", true},
      {"service.example.com", "SERVICE.example.com", true},
      {"service.example.com", "other.example.com", false},
      {"service.example.com", "service.example.com.evil", false},
      {"*.example.com", "service.example.com", true},
      {"*.EXAMPLE.com", "service.example.com", true},
      {"*.example.com", "a.b.example.com", false},  // one label only
      {"*.example.com", "example.com", false},
      {"*.example.com", ".example.com", false},
      {"*", "service", false},
      {"*", "service.example.com", false},
      {"*.com", "example.com", false},
      {"*.", "service.", false},
      {"s*.example.com", "service.example.com", false},
      {"service.*.com", "service.example.com", false},
      {"*.*.example.com", "a.b.example.com", false},
      {"", "service.example.com", false},
      {"service.example.com", "", false},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    const bool got = ZrSSLConnectionValidator::nameMatches(c.pattern, c.host);
    EXPECT_EQ(got, c.match) << c.pattern << " vs " << c.host;
    accepted += got ? 1 : 0;
  }
  EXPECT_EQ(accepted, 5);
}

TEST(ZrSSLConnectionValidatorTest, CertificatesPreferAlternativeNames) {
  const struct {
    const char* commonName;
    const char* altNames;
    const char* host;
    bool match;
  } cases[] = {
      {"service.example.com", "", "service.example.com", true},
      {"*.example.com", "", "service.example.com", true},
      // The common name does not count once DNS names are present.
      {"service.example.com", "DNS:other.example.com", "service.example.com", false},
      {"other.example.com", "DNS:other.example.com,DNS:*.example.com", "service.example.com", true},
      {"localhost", "DNS:localhost,IP:127.0.0.1", "127.0.0.1", true},
      {"localhost", "DNS:localhost,IP:127.0.0.1", "localhost", true},
      // An address matches only an IP address name, never a DNS or common name.
      {"127.0.0.1", "DNS:127.0.0.1", "127.0.0.1", false},
      {"127.0.0.1", "", "127.0.0.1", false},
      {"localhost", "IP:127.0.0.2", "127.0.0.1", false},
      {"", "", "service.example.com", false},
  };
  for (const auto& c : cases) {
    CertPtr cert = makeCert(c.commonName, c.altNames);
    ASSERT_NE(cert, nullptr);
    const std::wstring host(c.host, c.host + std::char_traits<char>::length(c.host));
    EXPECT_EQ(ZrSSLConnectionValidator(host).verifyCertificate(cert.get()), c.match)
        << c.commonName << " / " << c.altNames << " vs " << c.host;
  }
  EXPECT_FALSE(ZrSSLConnectionValidator(L"service.example.com").verifyCertificate(nullptr));
}

TEST(ZrSSLConnectionValidatorTest, EmptyCommonNameIsReported) {
  zrtest::LogCapture capture(zrGetLogger(L"framework.connection.ssl"), ZR_LOG_ERROR);
  CertPtr cert = makeCert("", "");
  EXPECT_FALSE(ZrSSLConnectionValidator(L"service.example.com").verifyCertificate(cert.get()));
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_NE(capture.messages()[0].find(L"verifyHostname: empty peer name in certificate"), std::wstring::npos);
}

}  // namespace
}  // namespace zrsslconnectionvalidator_test
