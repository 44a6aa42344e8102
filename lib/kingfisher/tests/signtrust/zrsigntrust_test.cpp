// The installer signature check: an installer signed with the pinned
// publisher certificate, named as expected, verifies; a signature by any
// other key, a certificate expired (by its dates or by the project clock) or
// revoked, a file cut short or changed after signing, an unsigned file, a
// name that differs (in letter case too) and a missing configuration are
// each refused with the step that failed, and nothing escapes.

#include "signtrust/zrsigntrust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/zrxmlfileparser.h"
#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrsignedinstaller.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrtestcerts.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"

namespace zrsigntrust_test {
namespace {

constexpr char kPublisher[] = "Nimbulark, Inc.";
const std::wstring kPublisherName = L"Nimbulark, Inc.";
constexpr long kDay = 24 * 60 * 60;
const std::string kProgram = "#!/bin/sh\necho installed\nexit 0\n";

class ZrSignTrustTest : public testing::Test {
 protected:
  void SetUp() override {
    const zrtest::TestCerts tls = zrtest::TestCerts::generate(m_dir.path());
    m_ca = tls.ca;
    m_publisher = zrtest::issueSigningCert(m_ca, m_dir.path(), "publisher", kPublisher);
    m_other = zrtest::issueSigningCert(m_ca, m_dir.path(), "other", kPublisher);
    m_expired = zrtest::issueSigningCert(m_ca, m_dir.path(), "expired", kPublisher, -2 * kDay, -kDay);
    m_revoked = zrtest::issueSigningCert(m_ca, m_dir.path(), "revoked", kPublisher);
    m_crl = zrtest::issueRevocationList(m_ca, {m_revoked.cert}, m_dir.path(), "ca");
  }

  // The PEM file of the certificate followed by the CA (its chain).
  std::string chain(const zrtest::TestCertFiles& leaf, const std::string& name) const {
    const std::string path = m_dir.path(name + "-chain.pem");
    zrtest::writeFile(path, zrtest::readFile(leaf.cert) + zrtest::readFile(m_ca.cert));
    return path;
  }
  std::wstring installer(const std::string& name, const std::string& bytes) const {
    zrtest::writeFile(m_dir.path(name), bytes);
    return m_dir.wpath(name);
  }

  zrtest::TempDir m_dir;
  zrtest::TestCertFiles m_ca;
  zrtest::TestCertFiles m_publisher;
  zrtest::TestCertFiles m_other;
  zrtest::TestCertFiles m_expired;
  zrtest::TestCertFiles m_revoked;
  std::string m_crl;
};

TEST_F(ZrSignTrustTest, OnlyThePinnedPublishersValidSignatureUnderItsNameVerifies) {
  const std::string signedProgram = zrtest::signedInstaller(kProgram, m_publisher);
  std::string altered = signedProgram;
  altered[kProgram.find("installed")] = 'I';
  const std::string publisherChain = chain(m_publisher, "publisher");
  struct Case {
    const char* label;
    std::string bytes;
    ZrSignTrust::Anchor anchor;
    std::wstring expectedName;
    bool verified;
    // The line that names the failed step (debug2 or the throw).
    std::wstring line;
    std::optional<int64_t> clockWallMillis = std::nullopt;
  };
  const int64_t realNow = ZrClock::real().wallMillis();
  const std::vector<Case> cases = {
      {"pinned publisher, checked against its CA and revocation list",
       signedProgram,
       {publisherChain, m_crl},
       kPublisherName,
       true,
       L"Verification did not throw any exceptions."},
      {"pinned publisher as its own anchor",
       signedProgram,
       {m_publisher.cert, ""},
       kPublisherName,
       true,
       L"The signing name is Nimbulark, Inc."},
      {"another key under the same name",
       zrtest::signedInstaller(kProgram, m_other),
       {publisherChain, m_crl},
       kPublisherName,
       false,
       L"CMS_verify failed"},
      {"expired certificate",
       zrtest::signedInstaller(kProgram, m_expired),
       {chain(m_expired, "expired"), ""},
       kPublisherName,
       false,
       L"X509_verify_cert: certificate has expired"},
      {"expired as its own anchor",
       zrtest::signedInstaller(kProgram, m_expired),
       {m_expired.cert, ""},
       kPublisherName,
       false,
       L"X509_verify_cert: certificate has expired"},
      {"expired by the project clock",
       signedProgram,
       {publisherChain, ""},
       kPublisherName,
       false,
       L"X509_verify_cert: certificate has expired",
       realNow + 2 * kDay * 1000},
      {"revoked certificate",
       zrtest::signedInstaller(kProgram, m_revoked),
       {chain(m_revoked, "revoked"), m_crl},
       kPublisherName,
       false,
       L"X509_verify_cert: certificate revoked"},
      {"cut by one byte",
       signedProgram.substr(0, signedProgram.size() - 1),
       {publisherChain, m_crl},
       kPublisherName,
       false,
       L"The installer carries no signature"},
      {"cut to its program",
       kProgram,
       {publisherChain, m_crl},
       kPublisherName,
       false,
       L"The installer carries no signature"},
      {"program changed after signing", altered, {publisherChain, m_crl}, kPublisherName, false, L"CMS_verify failed"},
      // A reader of the installer's own tail would take these bytes, which
      // no signature covers.
      {"bytes added after the signature",
       zrtest::signedInstaller(kProgram, m_publisher, "PK\x05\x06 appended payload"),
       {publisherChain, m_crl},
       kPublisherName,
       false,
       L"bytes its signature does not cover"},
      {"empty file", "", {publisherChain, m_crl}, kPublisherName, false, L"The installer carries no signature"},
      {"name differs in letter case",
       signedProgram,
       {publisherChain, m_crl},
       L"nimbulark, inc.",
       false,
       L"Signer name doesn't match expected"},
      {"another trusted name",
       signedProgram,
       {publisherChain, m_crl},
       L"Pellucrow, Inc.",
       false,
       L"Signer name doesn't match expected"},
      {"no publisher configured",
       signedProgram,
       {"", ""},
       kPublisherName,
       false,
       L"No publisher certificate is configured"},
      {"publisher file holds no certificate",
       signedProgram,
       {m_publisher.key, ""},
       kPublisherName,
       false,
       L"holds no certificate"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<ZrManualClock> clock;
    std::optional<ZrClock::ScopedOverride> useClock;
    if (c.clockWallMillis) {
      clock.emplace(*c.clockWallMillis);
      useClock.emplace(*clock);
    }
    zrtest::LogCapture log(zrGetLogger(L"libclient.ZrSignTrust"), ZR_LOG_DEBUG2);
    const std::wstring path = installer("installer-" + std::to_string(index++), c.bytes);
    EXPECT_EQ(ZrSignTrust::verifySigner(path, c.expectedName, c.anchor), c.verified);
    const std::vector<std::wstring> lines = log.lines();
    EXPECT_TRUE(zrtest::anyLineContains(lines, c.line));
    EXPECT_EQ(zrtest::anyLineContains(lines, L"Catched exception in Verification"), !c.verified);
  }
}

// The process's check reads its pinned certificate from "installer_trust"
// and follows a descriptor's path: a name moved away after the file was
// opened does not change what is verified.
TEST_F(ZrSignTrustTest, ConfiguredAnchorAndADescriptorsPathAreUsed) {
  ZrSignTrust trust(false);
  const std::wstring path = installer("setup", zrtest::signedInstaller(kProgram, m_publisher));
  EXPECT_FALSE(trust.verify(path, kPublisherName));
  zrInitXerces();
  ZrXmlFileParser<ZrConfigElement> parser;
  trust.configure(parser.parseString(L"<c><installer_trust publisher_certificate=\"" +
                                     zr::fromNarrow(m_publisher.cert) + L"\"/></c>"));
  EXPECT_EQ(trust.getAnchor().publisherCertificateFile, m_publisher.cert);
  EXPECT_TRUE(trust.verify(path, kPublisherName));
  const int fd = ::open(m_dir.path("setup").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  zrtest::writeFile(m_dir.path("unsigned"), kProgram);
  ASSERT_EQ(::rename(m_dir.path("unsigned").c_str(), m_dir.path("setup").c_str()), 0);
  EXPECT_FALSE(trust.verify(path, kPublisherName));
  EXPECT_TRUE(trust.verify(L"/proc/self/fd/" + std::to_wstring(fd), kPublisherName));
  ::close(fd);
}

}  // namespace
}  // namespace zrsigntrust_test
