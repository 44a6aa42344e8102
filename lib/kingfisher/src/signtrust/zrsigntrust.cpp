/*
 * Decides whether an installer is signed by the configured publisher and bears the expected signer
 * name. The file consists of the signed bytes, a CMS signature and a trailer with the signature's
 * length and a magic. verifyOrThrow() opens it once, loads the certificates and any revocation
 * list, locates the signature from the end, checks it against the first certificate, then checks
 * that certificate and its name. Failed checks throw through refuse(), and verifySigner() turns
 * this into false. The anchor is shared state behind m_lock, copied out for a check.
 */
#include "signtrust/zrsigntrust.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "config/zrconfigelement.h"
#include "config/zrlistenersingleton.h"
#include "log/zrlog.h"
#include "log/zrlogmsg.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"

namespace {
namespace signtrust {

constexpr int64_t kMillisPerSecond = 1000;
constexpr unsigned kByteBits = 8;
constexpr size_t kErrorTextBytes = 256;

ZrLogger* signTrustLog() {
  static ZrLogger* const logger = zrGetLogger(L"libclient.ZrSignTrust");
  return logger;
}

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct CrlFree {
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
// A stack that does not own its certificates.
struct CertStackFree {
  // sk_X509_free drops the stack alone. sk_X509_pop_free would also release the certificates,
  // which the certificate vector or the CMS structure still owns.
  void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using CrlPtr = std::unique_ptr<X509_CRL, CrlFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;

class FileCloser {
 public:
  explicit FileCloser(int fd) : m_fd(fd) {}
  ~FileCloser() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int m_fd;
};

// Does not return, so the code after a check can rely on the condition it tested.
[[noreturn]] void refuse(const std::wstring& message) { ZR_THROW(signTrustLog(), ZrSignTrust::Exception(message)); }

// The oldest queued OpenSSL error as text (the queue is emptied).
std::wstring openSslReason() {
  char text[kErrorTextBytes] = "no reason given";
  // With an empty queue the initial text stands.
  if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return zr::fromNarrow(text);
}

// Reads count bytes at offset exactly.
bool readAt(int fd, char* out, size_t count, off_t offset) {
  while (count > 0) {
    // pread leaves the descriptor's own position alone, so trailer, signature and signed part can
    // be read from one descriptor in any order. It may return fewer bytes than asked, hence the
    // loop.
    const ssize_t n = ::pread(fd, out, count, offset);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before count bytes were read, which is a failure here just like an
    // error.
    if (n <= 0) return false;
    out += n;
    count -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// The signed part of the installer, read through its descriptor by a BIO
// that ends where the signature begins.
struct SignedPart {
  // offset grows as left shrinks, and their sum stays the signed length: of 1000 signed bytes, a
  // read of 400 leaves offset 400 and left 600.
  int fd = -1;
  off_t offset = 0;
  uint64_t left = 0;
};

int readSignedPart(BIO* bio, char* out, size_t want, size_t* got) {
  auto* part = static_cast<SignedPart*>(BIO_get_data(bio));
  // With the retry flags cleared, a return of 0 means the end of the data and not a request to
  // call again.
  BIO_clear_retry_flags(bio);
  *got = 0;
  if (part->left == 0 || want == 0) return 0;
  // The cap keeps the signature and trailer out of the digest: asked for 4096 bytes with 100 left,
  // it reads 100.
  const size_t ask = static_cast<size_t>(std::min<uint64_t>(want, part->left));
  ssize_t n = 0;
  do {
    n = ::pread(part->fd, out, ask, part->offset);
  } while (n < 0 && errno == EINTR);
  // A file that shrank ends early: the digest then does not match.
  if (n <= 0) return 0;
  part->offset += n;
  part->left -= static_cast<uint64_t>(n);
  *got = static_cast<size_t>(n);
  return 1;
}

long controlSignedPart(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<SignedPart*>(BIO_get_data(bio))->left == 0 ? 1 : 0;
    // Commands this BIO does not know answer 0, OpenSSL's usual reply for an unsupported one.
    default:
      return 0;
  }
}

int createSignedPart(BIO* bio) {
  // OpenSSL will not read from a BIO whose init flag is unset.
  BIO_set_init(bio, 1);
  return 1;
}

// Made once, kept to process exit.
BIO_METHOD* signedPartMethod() {
  // Initialisation of a function's static runs once even with several threads. If it yields null,
  // that stays, and verifySignature() refuses.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "installer signed part");
    if (made != nullptr) {
      BIO_meth_set_read_ex(made, readSignedPart);
      BIO_meth_set_ctrl(made, controlSignedPart);
      BIO_meth_set_create(made, createSignedPart);
    }
    return made;
  }();
  return method;
}

// The certificates of the PEM file, in file order.
std::vector<X509Ptr> readCertificates(const std::string& file) {
  std::vector<X509Ptr> certs;
  if (file.empty()) refuse(L"No publisher certificate is configured");
  BioPtr bio(BIO_new_file(file.c_str(), "r"));
  if (!bio) refuse(L"The publisher certificate file cannot be opened: " + zr::fromSystemPath(file));
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  // The loop ends when no further certificate can be read, which queues an error even at the plain
  // end of the file. Left there, it could be reported as the reason for a later failure.
  ERR_clear_error();
  if (certs.empty()) refuse(L"The publisher certificate file holds no certificate: " + zr::fromSystemPath(file));
  // The order matters to the callers: the first certificate is the publisher's, and the others
  // serve as its anchors.
  return certs;
}

CrlPtr readRevocationList(const std::string& file) {
  BioPtr bio(BIO_new_file(file.c_str(), "rb"));
  if (!bio) refuse(L"The revocation list cannot be opened: " + zr::fromSystemPath(file));
  CrlPtr crl(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
  // PEM is tried first, then DER from the start of the file. A file BIO's reset returns 0 on
  // success, unlike most other BIOs, which return 1.
  if (!crl && BIO_reset(bio.get()) == 0) crl.reset(d2i_X509_CRL_bio(bio.get(), nullptr));
  ERR_clear_error();
  if (!crl) refuse(L"The revocation list cannot be read: " + zr::fromSystemPath(file));
  return crl;
}

// Where the signature lies in the file and its bytes.
struct Signature {
  uint64_t signedBytes = 0;
  std::vector<unsigned char> der;
};

Signature readSignature(int fd) {
  struct stat st {};
  // Everything below counts back from the file's size, which a pipe or device does not give.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) refuse(L"The installer is not a regular file");
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size < ZrSignTrust::kTrailerBytes) refuse(L"The installer carries no signature");
  char trailer[ZrSignTrust::kTrailerBytes];
  // The size test above keeps this subtraction from wrapping.
  if (!readAt(fd, trailer, sizeof trailer, static_cast<off_t>(size - sizeof trailer))) {
    refuse(L"The installer's signature cannot be read");
  }
  if (std::string_view(trailer + ZrSignTrust::kSignatureLengthBytes, ZrSignTrust::kTrailerMagicBytes) !=
      std::string_view(ZrSignTrust::kTrailerMagic, ZrSignTrust::kTrailerMagicBytes)) {
    refuse(L"The installer carries no signature");
  }
  uint32_t length = 0;
  for (size_t i = 0; i < ZrSignTrust::kSignatureLengthBytes; ++i) {
    // The length is stored with its highest byte first: if the last two bytes are 1 and 2 and
    // those before them 0, the result is 1 * 256 + 2 = 258.
    length = (length << kByteBits) | static_cast<unsigned char>(trailer[i]);
  }
  // These bounds come before the length is used: the maximum limits the allocation below, and the
  // last test keeps signedBytes from wrapping below zero.
  if (length == 0 || length > ZrSignTrust::kMaxSignatureBytes || length > size - sizeof trailer) {
    refuse(L"The installer's signature has a bad length");
  }
  Signature out;
  // For example, a file of 1000 bytes with a 200-byte signature and a trailer of, say, 12 bytes
  // has 788 signed bytes, and the signature starts at offset 788.
  out.signedBytes = size - sizeof trailer - length;
  out.der.resize(length);
  if (!readAt(fd, reinterpret_cast<char*>(out.der.data()), length, static_cast<off_t>(out.signedBytes))) {
    refuse(L"The installer's signature cannot be read");
  }
  return out;
}

// The signature over the signed part, by the pinned certificate alone.
void verifySignature(int fd, const Signature& signature, X509* pinned) {
  const unsigned char* der = signature.der.data();
  // d2i_CMS_ContentInfo moves der past the bytes it has parsed; the comparison further down
  // depends on that.
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(signature.der.size())));
  if (!cms) {
    ZR_LOG(signTrustLog(), ZR_LOG_DEBUG2, L"CMS_verify: the signature is no CMS structure: " << openSslReason());
    refuse(L"CMS_verify failed");
  }
  // The length counts the signature alone: bytes after it would be part of
  // the file that runs without being signed.
  if (der != signature.der.data() + signature.der.size()) {
    refuse(L"The installer carries bytes its signature does not cover");
  }
  BIO_METHOD* method = signedPartMethod();
  // The BIO keeps only a pointer to part, so part is declared first and thus outlives it.
  SignedPart part{fd, 0, signature.signedBytes};
  BioPtr data(method != nullptr ? BIO_new(method) : nullptr);
  if (!data) refuse(L"The installer cannot be read for its check");
  BIO_set_data(data.get(), &part);
  CertStackPtr certs(sk_X509_new_null());
  if (!certs || sk_X509_push(certs.get(), pinned) <= 0) refuse(L"Malloc failed");
  // The pinned certificate is the only one a signer may be; its own chain
  // is checked below, against the configured anchor.
  constexpr unsigned kFlags = CMS_DETACHED | CMS_BINARY | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY;
  if (CMS_verify(cms.get(), certs.get(), nullptr, data.get(), nullptr, kFlags) != 1) {
    ZR_LOG(signTrustLog(), ZR_LOG_DEBUG2, L"CMS_verify: " << openSslReason());
    refuse(L"CMS_verify failed");
  }
  // The signers are known only after CMS_verify has succeeded. The stack is the caller's to free,
  // its certificates are not.
  CertStackPtr signers(CMS_get0_signers(cms.get()));
  const int count = signers ? sk_X509_num(signers.get()) : 0;
  for (int i = 0; i < count; ++i) {
    // With several signers, one that differs from the pinned certificate is enough to refuse.
    if (X509_cmp(sk_X509_value(signers.get(), i), pinned) != 0) refuse(L"CMS_verify failed");
  }
  if (count == 0) refuse(L"CMS_verify failed");
  ZR_LOG(signTrustLog(), ZR_LOG_DEBUG2, L"CMS_verify: Succeeded");
}

// The pinned certificate's validity now and its revocation, against the
// configured anchor.
void verifyCertificate(std::vector<X509Ptr>& certs, X509_CRL* crl) {
  StorePtr store(X509_STORE_new());
  StoreCtxPtr context(X509_STORE_CTX_new());
  if (!store || !context) refuse(L"Malloc failed");
  unsigned long flags = 0;
  // Starts at 1 because certs[0] is the certificate under test. The store takes its own
  // references, so the vector remains an owner.
  for (size_t i = 1; i < certs.size(); ++i) {
    if (X509_STORE_add_cert(store.get(), certs[i].get()) != 1) refuse(L"X509_STORE_add_cert failed");
  }
  // A lone certificate is its own anchor. Partial chains must then be allowed, as OpenSSL
  // otherwise wants the chain to end in a self-signed certificate.
  if (certs.size() == 1) {
    if (X509_STORE_add_cert(store.get(), certs[0].get()) != 1) refuse(L"X509_STORE_add_cert failed");
    flags |= X509_V_FLAG_PARTIAL_CHAIN;
  }
  // The flag is set only along with a list, since with it OpenSSL fails a certificate for which it
  // finds no list. It covers the publisher's certificate alone, not its issuers.
  if (crl != nullptr) {
    if (X509_STORE_add_crl(store.get(), crl) != 1) refuse(L"X509_STORE_add_crl failed");
    flags |= X509_V_FLAG_CRL_CHECK;
  }
  // No extra certificates are passed, so any intermediate must be in the configured file.
  if (X509_STORE_CTX_init(context.get(), store.get(), certs[0].get(), nullptr) != 1) {
    refuse(L"X509_STORE_CTX_init failed");
  }
  // The parameters are fetched after X509_STORE_CTX_init, which sets them up; changes made earlier
  // would be lost.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set_flags(param, flags);
  // Validity is judged by ZrClock's wall time, cut to whole seconds: 1500 ms becomes 1.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(ZrClock::current().wallMillis() / kMillisPerSecond));
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_ANY);
  if (X509_verify_cert(context.get()) != 1) {
    const int error = X509_STORE_CTX_get_error(context.get());
    ZR_LOG(signTrustLog(), ZR_LOG_DEBUG2,
           L"X509_verify_cert: " << zr::fromNarrow(X509_verify_cert_error_string(error)));
    ERR_clear_error();
    refuse(L"X509_verify_cert failed");
  }
}

// The simple display name: the common name, else the organisational unit,
// else the organisation; empty when the subject has none.
std::wstring simpleDisplayName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  for (const int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
    // Starting from -1 searches the whole subject, and a negative result means the attribute is
    // absent. The first kind present decides, even if its text then differs from the expected
    // name.
    const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (index < 0) continue;
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length < 0) refuse(L"The signer's name cannot be read");
    // The length is passed along because the text is not measured by a terminating zero. The
    // buffer was allocated by OpenSSL and goes back through OPENSSL_free.
    std::wstring name = zr::fromStandardUtf8(std::string_view(reinterpret_cast<const char*>(utf8), size_t(length)));
    OPENSSL_free(utf8);
    return name;
  }
  return {};
}

void verifyOrThrow(const std::wstring& filePath, const std::wstring& expectedName, const ZrSignTrust::Anchor& anchor) {
  // This one descriptor serves all reads of the installer, so trailer, signature and signed bytes
  // come from the same file even if the path is replaced meanwhile.
  const int fd = ::open(zr::toSystemPath(filePath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) refuse(ZR_MSG(L"The installer cannot be opened: " << std::strerror(errno)));
  const FileCloser closeFile(fd);
  std::vector<X509Ptr> certs = readCertificates(anchor.publisherCertificateFile);
  CrlPtr crl;
  // With no list configured crl stays null, and verifyCertificate() leaves revocation out.
  if (!anchor.revocationListFile.empty()) crl = readRevocationList(anchor.revocationListFile);
  const Signature signature = readSignature(fd);
  verifySignature(fd, signature, certs[0].get());
  verifyCertificate(certs, crl.get());
  const std::wstring name = simpleDisplayName(certs[0].get());
  ZR_LOG(signTrustLog(), ZR_LOG_DEBUG2, L"The signing name is " << name);
  // The comparison is exact, including case and spaces.
  if (name != expectedName) refuse(L"Signer name doesn't match expected");
  ZR_LOG(signTrustLog(), ZR_LOG_DEBUG2, L"Verification did not throw any exceptions.");
}

}  // namespace signtrust
}  // namespace

ZrSignTrust* ZrSignTrust::instance() {
  static ZrListenerSingleton<ZrSignTrust> component;
  return component.get([] { return new ZrSignTrust(true); });
}

ZrSignTrust::ZrSignTrust(bool registerWithConfig) : ZrConfigListener(kComponentName, registerWithConfig) {}

ZrSignTrust::~ZrSignTrust() = default;

// Without the element the anchor stays as it is. With it, the current values serve as defaults, so
// an attribute that is left out does not clear its setting.
void ZrSignTrust::configure(ZrConfigElement* root) {
  if (root == nullptr) return;
  const ZrConfigElementPtr element = root->getChild(kElementName, false);
  if (!element) return;
  Anchor anchor = getAnchor();
  // Kept in named strings because getAttribute() receives pointers into them.
  const std::wstring certificate = zr::fromSystemPath(anchor.publisherCertificateFile);
  const std::wstring revocation = zr::fromSystemPath(anchor.revocationListFile);
  anchor.publisherCertificateFile =
      zr::toSystemPath(element->getAttribute(kPublisherCertificateAttribute, false, certificate.c_str()));
  anchor.revocationListFile =
      zr::toSystemPath(element->getAttribute(kRevocationListAttribute, false, revocation.c_str()));
  setAnchor(anchor);
}

void ZrSignTrust::setAnchor(const Anchor& anchor) {
  ZrMutexLock lock(m_lock);
  m_anchor = anchor;
}

// Returns a copy, so a check works on one consistent pair of files while configure() may set
// another.
ZrSignTrust::Anchor ZrSignTrust::getAnchor() {
  ZrMutexLock lock(m_lock);
  return m_anchor;
}

bool ZrSignTrust::verifySigner(const std::wstring& filePath, const std::wstring& expectedName) {
  // Uses the shared instance and its configured anchor; the overload with an anchor argument needs
  // no instance.
  return instance()->verify(filePath, expectedName);
}

bool ZrSignTrust::verify(const std::wstring& filePath, const std::wstring& expectedName) {
  return verifySigner(filePath, expectedName, getAnchor());
}

bool ZrSignTrust::verifySigner(const std::wstring& filePath, const std::wstring& expectedName, const Anchor& anchor) {
  bool verified = false;
  try {
    signtrust::verifyOrThrow(filePath, expectedName, anchor);
    // Reached only if no step threw, so every exception caught below leaves the result false.
    verified = true;
  } catch (const ZrException&) {
    ZR_LOG(signtrust::signTrustLog(), ZR_LOG_DEBUG2, L"Catched exception in Verification");
  } catch (const std::exception&) {
    ZR_LOG(signtrust::signTrustLog(), ZR_LOG_DEBUG2, L"Catched exception in Verification");
  }
  // Errors left in this thread's OpenSSL queue could be mistaken by later OpenSSL calls for their
  // own.
  ERR_clear_error();
  return verified;
}
