#pragma once
// ZrSignTrust: whether a downloaded installer may be started. The desktop
// application's update handler asks verifySigner for each of its trusted
// signer names and accepts the installer as soon as one matches.
//
// An installer carries its signature at its end: the program's bytes, then a
// detached CMS SignedData (DER) over exactly those bytes, then a trailer of
// kTrailerBytes: the signature's length (4 bytes, big-endian; it must be
// the DER's own length, so no unsigned byte lies between) and
// kTrailerMagic. The signature must verify with the publisher certificate
// pinned in the configuration and with no other certificate (certificates
// the signature brings along are ignored), so only the pinned key can sign.
// The pinned certificate must be within its validity at the project clock's
// time and, when a revocation list is configured, not revoked by it; and its
// simple display name (its common name, else its organisational unit, else
// its organisation) must equal the expected name exactly (letter case
// counts).
//
// Configuration element "installer_trust": "publisher_certificate", a PEM
// file holding the publisher's certificate first and then, optionally, the
// certificates of its issuers (the last of them is the anchor its chain is
// checked against; without issuers the publisher certificate is the
// anchor); "revocation_list", a PEM or DER file of the issuer's revocation
// list (needs the issuer in the certificate file). No certificate
// configured: nothing verifies.
//
// Logs go to "libclient.ZrSignTrust". The operation never throws: each
// failed step throws ZrSignTrust::Exception inside it (logged as a throw at
// error level), which the operation catches ("Catched exception in
// Verification") and answers false.
//
// Thread safety: verifySigner may be called from any thread at the same
// time; the trust settings are copied under a mutex at the start of each
// call.

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/zrconfiglistener.h"
#include "exception/zrexception.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrSignTrust : public ZrConfigListener {
 public:
  static constexpr wchar_t kComponentName[] = L"ZrSignTrust";
  static constexpr wchar_t kElementName[] = L"installer_trust";
  static constexpr wchar_t kPublisherCertificateAttribute[] = L"publisher_certificate";
  static constexpr wchar_t kRevocationListAttribute[] = L"revocation_list";

  // The signed installer's trailer.
  static constexpr char kTrailerMagic[] = "NKMSIG01";
  static constexpr size_t kTrailerMagicBytes = sizeof(kTrailerMagic) - 1;
  static constexpr size_t kSignatureLengthBytes = 4;
  static constexpr size_t kTrailerBytes = kSignatureLengthBytes + kTrailerMagicBytes;
  // A longer signature is refused unread.
  static constexpr uint32_t kMaxSignatureBytes = 1 << 20;

  // A failed step of the check; caught inside verifySigner.
  class Exception : public ZrException {
   public:
    explicit Exception(std::wstring message) : ZrException(L"ZrSignTrust::Exception", std::move(message)) {}
  };

  // Where the pinned certificate and the revocation list are (UTF-8 paths;
  // an empty revocation list: none).
  struct Anchor {
    std::string publisherCertificateFile;
    std::string revocationListFile;
  };

  // The process's component, registered for configuration; never destroyed.
  static ZrSignTrust* instance();
  // One of its own (tests).
  explicit ZrSignTrust(bool registerWithConfig);
  ~ZrSignTrust() override;

  // Reads "installer_trust" when present; its absent attributes keep their
  // values.
  void configure(ZrConfigElement* root) override ZR_EXCLUDES(m_lock);
  void setAnchor(const Anchor& anchor) ZR_EXCLUDES(m_lock);
  Anchor getAnchor() ZR_EXCLUDES(m_lock);

  // The check against the process's configured anchor.
  static bool verifySigner(const std::wstring& filePath, const std::wstring& expectedName);
  // The check against this component's anchor.
  bool verify(const std::wstring& filePath, const std::wstring& expectedName) ZR_EXCLUDES(m_lock);
  // The check against the given anchor. The file is opened by its path
  // (a link is followed, so "/proc/self/fd/<n>" names an open descriptor's
  // file) and read once: what was verified is what that open file holds.
  static bool verifySigner(const std::wstring& filePath, const std::wstring& expectedName, const Anchor& anchor);

 private:
  ZrMutex m_lock;
  Anchor m_anchor ZR_GUARDED_BY(m_lock);
};
