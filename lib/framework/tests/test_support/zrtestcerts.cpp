/*
 * Builds X.509 certificates, revocation lists and CMS signatures with OpenSSL and writes the first
 * two as PEM files. generate makes a CA and three server certificates in memory and saves them;
 * the other entry points load such files again with readCert and readKey, so the files are all
 * that links one call to the next. makeCert builds every certificate, with its Role choosing the
 * extensions. Handles are held by owning pointers, so an exception from fail or check releases
 * them on the way out.
 */
#include "test_support/zrtestcerts.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace zrtest {
namespace {

// OpenSSL's own clock decides validity during a handshake, so the window is
// set from the real time, wide enough for any test run.
constexpr long kValidBeforeNowSeconds = -kCertValidFromSeconds;
constexpr long kValidAfterNowSeconds = kCertValidUntilSeconds;
// Serials are random so that certificates of one CA differ, which matters because a revocation
// list names a certificate by its serial number.
constexpr int kSerialBits = 63;
constexpr mode_t kCertMode = 0644;
constexpr mode_t kKeyMode = 0600;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Reports the oldest queued OpenSSL error and drops the rest, so that a later call in this thread
// doesn't report a stale one. The default text stays when the queue is empty.
[[noreturn]] void fail(const char* what) {
  char detail[256] = "no OpenSSL error queued";
  if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, detail, sizeof(detail));
  ERR_clear_error();
  throw std::runtime_error(std::string("test certificates: ") + what + ": " + detail);
}

// Fits only OpenSSL calls that return exactly 1 on success. Calls that return a pointer or a
// length, such as X509_sign, are tested where they are made.
void check(int ok, const char* what) {
  if (ok != 1) fail(what);
}

PkeyPtr makeKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("EC P-256 key generation");
  return key;
}

// Turns a text value in OpenSSL's configuration syntax into an extension and appends it.
// X509_add_ext stores a copy, so ext is freed whether or not the call worked, and before check can
// throw.
void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) fail(value);
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(ok, "add extension");
}

enum class Role { kCa, kServer, kCodeSigning };

// The validity window, in seconds around now.
struct Validity {
  // Offsets are signed: the defaults come to -3600 and 86400, an hour before now and a day after
  // it.
  long fromSeconds = -kValidBeforeNowSeconds;
  long untilSeconds = kValidAfterNowSeconds;
};

// A certificate for `key` named `commonName`, signed by `issuerKey` on behalf
// of `issuer` (both null: self-signed). `altNames` is a subjectAltName value
// ("DNS:a,IP:b"), empty for none.
X509Ptr makeCert(EVP_PKEY* key, const char* commonName, Role role, const char* altNames, X509* issuer,
                 EVP_PKEY* issuerKey, Validity validity = {}) {
  X509Ptr cert(X509_new());
  if (!cert) fail("X509_new");
  check(X509_set_version(cert.get(), X509_VERSION_3), "set version");

  BnPtr serial(BN_new());
  if (!serial) fail("BN_new");
  check(BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "serial number");
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) fail("serial number");

  // The getm accessors return the certificate's own time fields, which X509_gmtime_adj sets in
  // place to the current time plus the offset.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.fromSeconds) == nullptr) fail("notBefore");
  if (X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.untilSeconds) == nullptr) fail("notAfter");

  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Nimbulark Tests"),
                                   -1, -1, 0),
        "subject O");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                   0),
        "subject CN");
  // A self-signed certificate is its own issuer, so its subject name must be complete before it is
  // copied into the issuer name here.
  X509* signer = issuer ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer name");
  check(X509_set_pubkey(cert.get(), key), "public key");

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  // Only a CA may sign certificates and revocation lists; the other roles get a signature key and
  // one extended usage, so a server certificate doesn't pass as a code signing one.
  if (role == Role::kCa) {
    addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), &ctx, NID_ext_key_usage, role == Role::kServer ? "serverAuth" : "codeSigning");
  }
  // "hash" is computed from the certificate's public key, so the key must be set before this line.
  addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  // Copies the issuer's subject key identifier and fails if the issuer has none, which is why the
  // line above adds one for every role. A self-signed certificate goes without.
  if (issuer != nullptr) addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (altNames != nullptr && *altNames != '\0') addExtension(cert.get(), &ctx, NID_subject_alt_name, altNames);

  // Signing comes last because the signature covers all the fields and extensions set above. The
  // call returns the signature's length, hence the test for a positive value.
  if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) fail("sign");
  return cert;
}

// Writes the memory BIO's whole content to path. The data pointer refers to the BIO's own buffer,
// so the BIO must stay unchanged until the loop ends.
void writeBio(BIO* bio, const std::string& path, mode_t mode) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The mode counts only when this call creates the file; an existing file is emptied and keeps
  // the mode it had.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("test certificates: cannot create " + path);
  long done = 0;
  // write may take fewer bytes than offered, so the loop goes on from where it stopped.
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, static_cast<size_t>(size - done));
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("test certificates: cannot write " + path);
    }
    done += n;
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) throw std::runtime_error("test certificates: cannot write " + path);
}

TestCertFiles save(X509* cert, EVP_PKEY* key, const std::string& folder, const std::string& stem) {
  TestCertFiles files{folder + "/" + stem + ".crt", folder + "/" + stem + ".key"};
  // Both PEM texts are complete before the first file is opened, so an encoding failure leaves no
  // file behind.
  BioPtr certPem(BIO_new(BIO_s_mem()));
  BioPtr keyPem(BIO_new(BIO_s_mem()));
  if (!certPem || !keyPem) fail("BIO_new");
  check(PEM_write_bio_X509(certPem.get(), cert), "certificate PEM");
  // No cipher is given, so the key is stored unencrypted and readKey needs no passphrase.
  check(PEM_write_bio_PrivateKey(keyPem.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "key PEM");
  writeBio(certPem.get(), files.cert, kCertMode);
  writeBio(keyPem.get(), files.key, kKeyMode);
  return files;
}

X509Ptr readCert(const std::string& file) {
  BioPtr bio(BIO_new_file(file.c_str(), "r"));
  if (!bio) fail("open certificate");
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) fail("read certificate");
  return cert;
}

PkeyPtr readKey(const std::string& file) {
  BioPtr bio(BIO_new_file(file.c_str(), "r"));
  if (!bio) fail("open key");
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) fail("read key");
  return key;
}

// Copies by length, so zero bytes in binary DER data are kept.
std::string bioBytes(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

TestCertFiles issueSigningCert(const TestCertFiles& ca, const std::string& folder, const std::string& stem,
                               const std::string& commonName, long validFromSeconds, long validUntilSeconds) {
  const X509Ptr caCert = readCert(ca.cert);
  const PkeyPtr caKey = readKey(ca.key);
  const PkeyPtr key = makeKey();
  const X509Ptr cert = makeCert(key.get(), commonName.c_str(), Role::kCodeSigning, nullptr, caCert.get(), caKey.get(),
                                Validity{validFromSeconds, validUntilSeconds});
  return save(cert.get(), key.get(), folder, stem);
}

// Builds the list in the CA's name, adds one entry per certificate file, and signs it with the
// CA's key. An empty revokedCertFiles gives a valid list that revokes nothing.
std::string issueRevocationList(const TestCertFiles& ca, const std::vector<std::string>& revokedCertFiles,
                                const std::string& folder, const std::string& stem) {
  const X509Ptr caCert = readCert(ca.cert);
  const PkeyPtr caKey = readKey(ca.key);
  std::unique_ptr<X509_CRL, void (*)(X509_CRL*)> crl(X509_CRL_new(), X509_CRL_free);
  if (!crl) fail("X509_CRL_new");
  check(X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2), "CRL version");
  check(X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(caCert.get())), "CRL issuer");
  // With a null first argument the call allocates a new time, which stays owned here because the
  // set1 calls below copy it.
  std::unique_ptr<ASN1_TIME, void (*)(ASN1_TIME*)> lastUpdate(X509_gmtime_adj(nullptr, -kValidBeforeNowSeconds),
                                                              ASN1_TIME_free);
  std::unique_ptr<ASN1_TIME, void (*)(ASN1_TIME*)> nextUpdate(X509_gmtime_adj(nullptr, kValidAfterNowSeconds),
                                                              ASN1_TIME_free);
  if (!lastUpdate || !nextUpdate) fail("CRL times");
  check(X509_CRL_set1_lastUpdate(crl.get(), lastUpdate.get()), "CRL lastUpdate");
  check(X509_CRL_set1_nextUpdate(crl.get(), nextUpdate.get()), "CRL nextUpdate");
  for (const std::string& file : revokedCertFiles) {
    const X509Ptr revokedCert = readCert(file);
    X509_REVOKED* revoked = X509_REVOKED_new();
    if (revoked == nullptr) fail("X509_REVOKED_new");
    // X509_CRL_add0_revoked takes ownership of the entry when it succeeds. It is the last of the
    // three calls, so a failure of any of them leaves the entry to be freed here.
    if (X509_REVOKED_set_serialNumber(revoked, X509_get_serialNumber(revokedCert.get())) != 1 ||
        X509_REVOKED_set_revocationDate(revoked, lastUpdate.get()) != 1 ||
        X509_CRL_add0_revoked(crl.get(), revoked) != 1) {
      X509_REVOKED_free(revoked);
      fail("CRL entry");
    }
  }
  // Orders the entries by serial number; this must come before signing, since the signature covers
  // the list as encoded.
  check(X509_CRL_sort(crl.get()), "CRL sort");
  if (X509_CRL_sign(crl.get(), caKey.get(), EVP_sha256()) <= 0) fail("CRL sign");
  BioPtr pem(BIO_new(BIO_s_mem()));
  if (!pem) fail("BIO_new");
  check(PEM_write_bio_X509_CRL(pem.get(), crl.get()), "CRL PEM");
  const std::string path = folder + "/" + stem + ".crl";
  writeBio(pem.get(), path, kCertMode);
  return path;
}

// CMS_DETACHED leaves the content out of the result, so a verifier must be given the same bytes.
// CMS_BINARY keeps line endings as they are; without it a "\n" would be signed as "\r\n".
std::string signDetached(const TestCertFiles& signer, const std::string& content) {
  const X509Ptr cert = readCert(signer.cert);
  const PkeyPtr key = readKey(signer.key);
  // The BIO reads content's bytes in place rather than copying them, so content must outlive it.
  BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!data) fail("BIO_new_mem_buf");
  std::unique_ptr<CMS_ContentInfo, void (*)(CMS_ContentInfo*)> cms(
      CMS_sign(cert.get(), key.get(), nullptr, data.get(), CMS_DETACHED | CMS_BINARY), CMS_ContentInfo_free);
  if (!cms) fail("CMS_sign");
  BioPtr der(BIO_new(BIO_s_mem()));
  if (!der) fail("BIO_new");
  check(i2d_CMS_bio(der.get(), cms.get()), "CMS DER");
  return bioBytes(der.get());
}

TestCerts TestCerts::generate(const std::string& folder) {
  TestCerts out;

  // The CA comes first because its certificate and key sign the next two.
  const PkeyPtr caKey = makeKey();
  const X509Ptr ca = makeCert(caKey.get(), "Nimbulark Test CA", Role::kCa, nullptr, nullptr, nullptr);
  out.ca = save(ca.get(), caKey.get(), folder, "ca");

  const PkeyPtr localKey = makeKey();
  const X509Ptr local =
      makeCert(localKey.get(), "localhost", Role::kServer, "DNS:localhost,IP:127.0.0.1", ca.get(), caKey.get());
  out.localhost = save(local.get(), localKey.get(), folder, "localhost");

  const PkeyPtr wrongKey = makeKey();
  const X509Ptr wrong =
      makeCert(wrongKey.get(), "wrong.example", Role::kServer, "DNS:wrong.example", ca.get(), caKey.get());
  out.wrongName = save(wrong.get(), wrongKey.get(), folder, "wrong-name");

  // Carries the same names as the localhost certificate, so a client that trusts the CA and
  // refuses this one does so for its issuer, not its name.
  const PkeyPtr selfKey = makeKey();
  const X509Ptr self =
      makeCert(selfKey.get(), "localhost", Role::kServer, "DNS:localhost,IP:127.0.0.1", nullptr, nullptr);
  out.selfSigned = save(self.get(), selfKey.get(), folder, "self-signed");

  return out;
}

// Defined here so that the header needs only forward declarations of the OpenSSL types. SSL_free
// accepts null.
void SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

void SslCtxFree::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

}  // namespace zrtest
