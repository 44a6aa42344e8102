// The update host stand-in of nimbulark-service, against the real binary
// with "update_port" set: the client's update manager finds a newer version
// in the version file the test put into the update folder, downloads the
// installer signed at test time over HTTPS, verifies it against the pinned
// publisher certificate and starts it; and the host serves only plain names
// of its folder, never a key beside it, a link or another method.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dbmanager/zrdatabasemanager.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "session/zrdatastoresession.h"
#include "signtrust/zrsigntrust.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrsignedinstaller.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrtestcerts.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrvolumerig.h"
#include "text/zrunicode.h"
#include "update/zrupdatehandler.h"
#include "update/zrupdatemanager.h"
#include "url/zrcurllifecycle.h"
#include "zrkingfisherobjecttypes.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"

namespace zrupdatehost_test {
namespace {

constexpr char kPublisher[] = "Nimbulark, Inc.";
constexpr long kRequestLimitSeconds = 30;

// The desktop application's part: trusts the pinned publisher and accepts.
class AcceptingHandler : public ZrUpdateHandler {
 public:
  explicit AcceptingHandler(ZrSignTrust::Anchor anchor) : m_anchor(std::move(anchor)) {}
  bool isVerified(const std::wstring& installerPath) override {
    return ZrSignTrust::verifySigner(installerPath, L"Nimbulark, Inc.", m_anchor);
  }
  bool promptForUpdate(const std::wstring&, const std::wstring&, bool) override { return false; }

 private:
  const ZrSignTrust::Anchor m_anchor;
};

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

class ZrUpdateHostTest : public zrtest::ServiceTestBase {
 protected:
  static void SetUpTestSuite() {
    ServiceTestBase::SetUpTestSuite();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }

  void SetUp() override {
    startService(m_service);
    EXPECT_EQ(m_service.updatePort(), 0);
    expectCleanStop(m_service);
    ASSERT_NO_FATAL_FAILURE(enableUpdateHost());
    startService(m_service);
    ASSERT_NE(m_service.updatePort(), 0);
  }

  std::string address(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(m_service.updatePort()) + path;
  }
  // The status of one request to the host, 0 when none came.
  long status(const std::string& method, const std::string& path) const {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return 0;
    const std::string url = address(path);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, m_service.caFile().c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kRequestLimitSeconds);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    if (method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    long answer = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer);
    curl_easy_cleanup(curl);
    return answer;
  }

  zrtest::ServiceProcess m_service;
  zrtest::TempDir m_dir;
};

ZR_THREADED_SUITE(ZrUpdateHostTest);

TEST_F(ZrUpdateHostTest, TheClientFindsDownloadsVerifiesAndStartsTheSignedInstaller) {
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);
  const zrtest::TestCerts signing = zrtest::TestCerts::generate(m_dir.path());
  const zrtest::TestCertFiles publisher = zrtest::issueSigningCert(signing.ca, m_dir.path(), "publisher", kPublisher);
  const std::string marker = m_dir.path("ran");
  const std::string program = "#!/bin/sh\necho \"installed $1\" > '" + marker + "'\nexit 0\n";
  zrtest::writeFile(data("/updates/installer.bin"), zrtest::signedInstaller(program, publisher));
  zrtest::writeFile(data("/updates/version.xml"),
                    "<versions><product name=\"Nimbulark\"><exec path=\"" + address("/updates/installer.bin") +
                        "\"/><version type=\"latest_required\" major=\"9\" minor=\"0\" revision=\"0\"/></product>"
                        "</versions>");

  zrtest::prepareTypes();
  zrRegisterKingfisherObjectTypes();
  zrtest::VolumeRig rig;
  ASSERT_TRUE(rig.openEmptyInMemory(11, 12000));
  ZrThreadTaskManager pool(L"UpdateHostTestPool");
  pool.start();
  ZrDatastoreSession session(rig.volume.get(), &pool);
  ZrAuthToken owner;
  owner.setUserId(zrtest::kRigUserId);
  owner.setRoles(ZrAuthToken::kSuperUserRole);
  session.open(owner);
  ZrCURLLifecycle::instance()->setCaFile(m_service.caFile());
  {
    AcceptingHandler handler({publisher.cert, ""});
    ZrUpdateManager manager(rig.logins, *ZrDatabaseManager::instance(), false);
    std::vector<int> exits;
    manager.setProcessEnder([&](int code) { exits.push_back(code); });
    manager.setUpdateHandler(&handler);
    manager.setUpdateParameters(ZrVersion(2, 0, 44, 122879, 20140122), zr::fromNarrow(address("/updates/version.xml")),
                                0, L"Nimbulark", &session);
    zrtest::LogCapture log(zrGetLogger(L"libclient.UpdateManager"), ZR_LOG_INFO);
    manager.checkMandatoryUpdate();
    EXPECT_EQ(exits, std::vector<int>{0});
    const std::wstring started = L"execCmdLine pid = ";
    pid_t pid = -1;
    for (const std::wstring& line : log.lines()) {
      if (const size_t at = line.find(started); at != std::wstring::npos) {
        pid = static_cast<pid_t>(std::wcstol(line.c_str() + at + started.size(), nullptr, 10));
      }
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(zrtest::readFile(marker), "installed /QUIET\n");
  }
  ZrCURLLifecycle::instance()->setCaFile("");
  session.close();
  rig.volume.reset();
  pool.stop();
  // The host names what it served.
  const std::string log = zrtest::readFile(data("/logs/nimbulark-service.log"));
  EXPECT_NE(log.find("update host served version.xml"), std::string::npos);
  EXPECT_NE(log.find("update host served installer.bin"), std::string::npos);
  expectCleanStop(m_service);
}

TEST_F(ZrUpdateHostTest, OnlyPlainNamesOfTheUpdateFolderAreServed) {
  zrtest::writeFile(data("/updates/version.xml"), "<versions/>");
  zrtest::writeFile(data("/updates/.hidden"), "hidden");
  ASSERT_EQ(::symlink(data("/ca.key").c_str(), data("/updates/key").c_str()), 0);
  struct Case {
    const char* method;
    const char* path;
    long status;
  };
  const std::vector<Case> cases = {
      {"GET", "/updates/version.xml", 200},
      {"GET", "/updates/version.xml?userid=12", 200},
      {"GET", "/updates/../ca.key", 404},
      {"GET", "/updates/..%2Fca.key", 404},
      {"GET", "/updates/key", 404},
      {"GET", "/updates/.hidden", 404},
      {"GET", "/ca.key", 404},
      {"GET", "/updates/", 404},
      {"HEAD", "/updates/version.xml", 405},
      {"POST", "/updates/version.xml", 405},
  };
  for (const Case& c : cases) EXPECT_EQ(status(c.method, c.path), c.status) << c.method << " " << c.path;
  expectCleanStop(m_service);
}

}  // namespace
}  // namespace zrupdatehost_test
