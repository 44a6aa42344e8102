/*
 * Creates a CA and a server certificate signed by it, then writes both with their keys as PEM
 * files. generate finishes the certificates in memory before it saves the first file, so a failure
 * while making them leaves the folder untouched. The CA has to be complete before the server
 * certificate is begun, which takes its issuer name and key identifier from it. Most OpenSSL
 * objects are held by smart pointers, so they are released when certFail throws.
 */
#include "zrservicecertificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "zrservicefilewriter.h"

namespace {

constexpr long kCertSecondsPerDay = 24 * 60 * 60;
constexpr long kCertValidBeforeNowSeconds = 60 * 60;
constexpr int kCertSerialBits = 63;
constexpr char kCertOrganization[] = "Nimbulark Test Service";
constexpr char kCaCommonName[] = "Nimbulark Test Service CA";
constexpr char kServerCommonName[] = "localhost";
constexpr char kServerAltNames[] = "DNS:localhost,IP:127.0.0.1";

// OpenSSL objects must go back to their own free functions, not to delete; these deleters let
// unique_ptr do that.
struct CertPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertX509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct CertBioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct CertBnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using CertPkeyPtr = std::unique_ptr<EVP_PKEY, CertPkeyFree>;
using CertX509Ptr = std::unique_ptr<X509, CertX509Free>;
using CertBioPtr = std::unique_ptr<BIO, CertBioFree>;
using CertBnPtr = std::unique_ptr<BIGNUM, CertBnFree>;

[[noreturn]] void certFail(const char* what) {
  char detail[256] = "no OpenSSL error queued";
  // The oldest queued error goes into the message. The rest of the queue is then cleared, so a
  // later failure on this thread does not report a stale cause.
  if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, detail, sizeof(detail));
  ERR_clear_error();
  throw std::runtime_error(std::string("certificates: ") + what + ": " + detail);
}

// For OpenSSL functions that return 1 on success. Those returning a pointer or a length need their
// own test.
void certCheck(int ok, const char* what) {
  if (ok != 1) certFail(what);
}

CertPkeyPtr makeCertKey() {
  CertPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) certFail("EC P-256 key generation");
  return key;
}

void addCertExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) certFail(value);
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added. The
  // result is checked after the free because certCheck may throw.
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  certCheck(ok, "add extension");
}

// The role decides the extensions and nothing else; who signs follows from the issuer arguments.
enum class CertRole { kCa, kServer };

// A certificate for key named commonName, valid for days, signed by
// issuerKey on behalf of issuer (both null: self-signed).
CertX509Ptr makeCertificate(EVP_PKEY* key, const char* commonName, CertRole role, long days, X509* issuer,
                            EVP_PKEY* issuerKey) {
  CertX509Ptr cert(X509_new());
  if (!cert) certFail("X509_new");
  certCheck(X509_set_version(cert.get(), X509_VERSION_3), "set version");

  CertBnPtr serial(BN_new());
  if (!serial) certFail("BN_new");
  // With at most 63 bits the serial number is positive and fits in eight bytes without a leading
  // zero byte.
  certCheck(BN_rand(serial.get(), kCertSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "serial number");
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) certFail("serial number");

  // The start lies an hour back, so a client whose clock is slightly behind does not see a
  // certificate that is not valid yet.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kCertValidBeforeNowSeconds) == nullptr) {
    certFail("notBefore");
  }
  // The end is counted from now, so the whole span is days plus that hour. For 3650 days the
  // offset is 315,360,000 seconds, which also fits a 32-bit long.
  if (X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * kCertSecondsPerDay) == nullptr) certFail("notAfter");

  X509_NAME* name = X509_get_subject_name(cert.get());
  certCheck(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(kCertOrganization), -1, -1, 0),
            "subject O");
  certCheck(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                                       -1, 0),
            "subject CN");
  // Without an issuer the certificate signs itself. The subject must already be set here, as the
  // next call copies it into the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  certCheck(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer name");
  certCheck(X509_set_pubkey(cert.get(), key), "public key");

  X509V3_CTX ctx;
  // The context lets the extensions below read both certificates: "hash" needs the subject's
  // public key, set just above, and "keyid" needs the issuer's key identifier.
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  if (role == CertRole::kCa) {
    // pathlen:0 lets this CA sign end certificates but no further CA below it.
    addCertExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addCertExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addCertExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    addCertExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    addCertExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    // TLS clients match the host against these names, so a new host name or address has to be
    // added here, not in the common name.
    addCertExtension(cert.get(), &ctx, NID_subject_alt_name, kServerAltNames);
  }
  addCertExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) addCertExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");

  // Signing comes last because the signature covers the fields and extensions set above. It
  // returns the signature's length, hence the test against zero.
  if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) certFail("sign");
  return cert;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, which has no terminating zero, so the text is
  // copied by length while the BIO is alive.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

void saveCertificate(X509* cert, EVP_PKEY* key, const std::string& certPath, const std::string& keyPath) {
  // Both PEM texts are made before the first write, so an encoding failure leaves no file of the
  // pair.
  CertBioPtr certPem(BIO_new(BIO_s_mem()));
  CertBioPtr keyPem(BIO_new(BIO_s_mem()));
  if (!certPem || !keyPem) certFail("BIO_new");
  certCheck(PEM_write_bio_X509(certPem.get(), cert), "certificate PEM");
  // The null cipher writes the key without a passphrase, so it can be loaded without one.
  certCheck(PEM_write_bio_PrivateKey(keyPem.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "key PEM");
  // The key first: a certificate is never left without its key.
  ZrServiceFileWriter::write(keyPath, bioText(keyPem.get()), ZrServiceFileWriter::kPrivateMode);
  ZrServiceFileWriter::write(certPath, bioText(certPem.get()), ZrServiceFileWriter::kPrivateMode);
}

}  // namespace

void ZrServiceCertificates::generate(const std::string& folder) {
  const CertPkeyPtr caKey = makeCertKey();
  const CertX509Ptr ca = makeCertificate(caKey.get(), kCaCommonName, CertRole::kCa, kCaValidDays, nullptr, nullptr);
  const CertPkeyPtr serverKey = makeCertKey();
  const CertX509Ptr server =
      makeCertificate(serverKey.get(), kServerCommonName, CertRole::kServer, kServerValidDays, ca.get(), caKey.get());
  // The pairs are saved one after the other, and a write that throws leaves the files written
  // before it in place.
  saveCertificate(ca.get(), caKey.get(), folder + "/" + kCaCertFile, folder + "/" + kCaKeyFile);
  saveCertificate(server.get(), serverKey.get(), folder + "/" + kServerCertFile, folder + "/" + kServerKeyFile);
}
