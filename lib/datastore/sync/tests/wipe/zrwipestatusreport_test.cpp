// The wipe manager's status reports against local test servers: what a
// report carries (the status, the counts, the request's id in the address,
// the key in the form body alone, never logged), what each answer of the
// end point leads to (a retry on the clock after 500, 503; the end of the
// report otherwise), which servers are trusted over https, and the end of
// the wipe: one "data-wiped" event, also when a wiper throws.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformevents.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "login/zrlogininfo.h"
#include "login/zrloginmanager.h"
#include "login/zrsavedloginstore.h"
#include "platform/zrmutex.h"
#include "session/zrdatastoresession.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrstoredobject.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrtestcerts.h"
#include "test_support/zrtesthttpserver.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "url/zrcurllifecycle.h"
#include "util/zrclock.h"
#include "wipe/zrwipemanager.h"
#include "wipe/zrwiperequest.h"
#include "wipe/zrwiperequesthandler.h"
#include "wipe/zrwipestatusreporter.h"
#include "wipe/zrwipestatusupdater.h"
#include "wipe/zrwipetestdevice.h"

namespace zrwipestatusreport_test {
namespace {

using namespace zrlocalvolumetest;

using zrwipetest::kDevice;
constexpr int32_t kOwner = zrtest::kRigUserId;
// A key that needs encoding: it must arrive whole and appear nowhere else.
const std::wstring kKey = L"s3cr&t k=\u00fc";
constexpr char kEncodedKey[] = "k=s3cr%26t%20k%3D%C3%BC";
constexpr char kFormType[] = "application/x-www-form-urlencoded";
constexpr wchar_t kWipeLog[] = L"datastore.wipe_manager";

// One request as the end point saw it, recorded before it was answered.
struct Seen {
  std::string method;
  std::string target;
  std::string body;
  std::string contentType;
  std::string userAgent;
};

// The end point: answers from a script, then 201.
class EndPoint {
 public:
  void script(std::vector<int> answers) {
    ZrMutexLock lock(m_mutex);
    m_answers = std::move(answers);
  }
  std::vector<Seen> seen() {
    ZrMutexLock lock(m_mutex);
    return m_seen;
  }
  zrtest::HttpHandler handler() {
    return [this](zrtest::HttpRequest& request, zrtest::HttpConnection& connection) {
      connection.readBody(request);
      int answer = 201;
      {
        ZrMutexLock lock(m_mutex);
        m_seen.push_back({request.method, request.target, request.body, request.header("content-type"),
                          request.header("user-agent")});
        if (m_next < m_answers.size()) answer = m_answers[m_next++];
      }
      connection.respond(answer, "");
    };
  }

 private:
  ZrMutex m_mutex;
  std::vector<int> m_answers;
  size_t m_next = 0;
  std::vector<Seen> m_seen;
};

// Counts the wipers' work as the real ones report it, after an optional
// wait (so that a test knows which report went out while it wiped).
class Wiper : public ZrWipeRequestHandler {
 public:
  std::function<void()> before;
  bool throws = false;
  std::atomic<int> calls{0};

  void wipe(ZrDsId, ZrWipeStatusUpdater* wipeManager) override {
    ++calls;
    if (before) before();
    if (throws) throw std::runtime_error("disk gone");
    wipeManager->updateStatus(5, 2, 1);
  }
};

// The "data-wiped" events posted for the test's device.
class WipedEvents : public ZrPlatformEventListener {
 public:
  explicit WipedEvents(ZrTaskManager* pool) : ZrPlatformEventListener(pool) { startListening(); }
  ~WipedEvents() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override {
    auto* wiped = dynamic_cast<ZrDataWipedEvent*>(event);
    return wiped != nullptr && wiped->m_deviceDsId.getPath() == kDevice.getPath();
  }
  void handle(ZrPlatformEvent*) override { ++count; }
  std::atomic<int> count{0};
};

// The saved login, kept in memory.
class SavedLogin : public ZrSavedLoginStore {
 public:
  bool open() override { return true; }
  bool read(ZrLoginInfo& out) override {
    ZrMutexLock lock(m_mutex);
    out = m_login;
    return true;
  }
  void write(const ZrLoginInfo& login) override {
    ZrMutexLock lock(m_mutex);
    m_login = login;
  }
  void close() override {}

 private:
  ZrMutex m_mutex;
  ZrLoginInfo m_login;
};

std::unique_ptr<ZrWipeRequest> request(const std::wstring& leaf) {
  auto r = std::make_unique<ZrWipeRequest>();
  r->setDsId(ZrDsId(L"/zr/12/" + leaf));
  r->setRequesterId(kOwner);
  r->setAuthenticationKey(kKey);
  r->addMembership(ZrWipeRequest::kDataWipeVector, kDevice, 0, true);
  return r;
}

std::wstring port(const zrtest::TestHttpServer& server) { return std::to_wstring(server.port()); }

class ZrWipeStatusReportTest : public zrwipetest::WipeTestDevice {
 protected:
  ZrWipeStatusReportTest() : WipeTestDevice(L"WipeReportTestPool") {}

  void SetUp() override {
    openDevice();
    ZrCURLLifecycle::instance()->setPlainHttp(ZrPlainHttp::kAllowed);
    ZrCURLLifecycle::instance()->setCaFile("");
  }
  void TearDown() override {
    manager.reset();
    events.reset();
    closeDevice();
    ZrCURLLifecycle::instance()->setPlainHttp(ZrPlainHttp::kRefused);
    ZrCURLLifecycle::instance()->setCaFile("");
  }

  // A new manager with the two wipers runs the wipe of one request
  // reporting to host:port, to its end.
  void wipe(const std::wstring& host, const std::wstring& port, const std::string& caFile = std::string()) {
    manager.reset();
    events = std::make_unique<WipedEvents>(&pool);
    manager = std::make_unique<ZrWipeManager>(rig.logins, rig.volume.get(), &pool);
    manager->addHandler(&first);
    manager->addHandler(&second);
    manager->setCaFile(caFile);
    manager->start(kDevice, host, port);
    manager->handleWipeRequest(request(L"wr_1"));
    ASSERT_TRUE(manager->isWiping());
    manager->waitForWipe();
  }

  std::unique_ptr<ZrWipeRequest> stored() {
    return zrtest::storedObject<ZrWipeRequest>(*session, ZrDsId(L"/zr/12/wr_1"));
  }

  Wiper first;
  Wiper second;
  std::unique_ptr<WipedEvents> events;
  std::unique_ptr<ZrWipeManager> manager;
};

ZR_THREADED_SUITE(ZrWipeStatusReportTest);

TEST_F(ZrWipeStatusReportTest, ReceivedThenCompletedReportsCarryTheCountsAndTheKeyInTheBodyAlone) {
  EndPoint endPoint;
  zrtest::TestHttpServer server(endPoint.handler());
  // The first wiper starts once the "received" report has been tried.
  first.before = [&] { manager->waitForStatusReports(); };
  SavedLogin saved;
  ZrLoginInfo owner;
  owner.setUserId(kOwner);
  owner.setUserName(L"owner");
  saved.write(owner);
  rig.logins.setSavedLoginStore(&saved);
  rig.logins.enableDatastoreAccess();
  zrtest::LogCapture log(zrGetLogger(kWipeLog), ZR_LOG_DEBUG3);
  zrtest::LogCapture curlLog(zrGetLogger(L"datastore.libcurl"), ZR_LOG_DEBUG3);
  wipe(L"127.0.0.1", port(server));
  // The client does not sign in again by itself.
  ZrLoginInfo after;
  ASSERT_TRUE(saved.read(after));
  EXPECT_TRUE(after.isDisabled());
  EXPECT_EQ(after.getUserId(), kOwner);
  EXPECT_TRUE(after.getUserName().empty());
  rig.logins.setSavedLoginStore(nullptr);

  // Both first attempts were over before the wipe ended.
  const std::vector<Seen> seen = endPoint.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/wipe-status?s=R&p=12:wr_1&r=0&f=0");
  EXPECT_EQ(seen[1].target, "/wipe-status?s=C&t=1700000000&p=12:wr_1&r=10&f=2");
  for (const Seen& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.body, kEncodedKey);
    EXPECT_EQ(s.contentType, kFormType);
    EXPECT_EQ(s.userAgent, "ZrWipeManager");
  }
  std::unique_ptr<ZrWipeRequest> completed = stored();
  ASSERT_NE(completed, nullptr);
  EXPECT_EQ(completed->getStatus(), ZrWipeRequest::kStatusCompleted);

  std::vector<std::wstring> lines = log.lines();
  const std::vector<std::wstring> curlLines = curlLog.lines();
  lines.insert(lines.end(), curlLines.begin(), curlLines.end());
  EXPECT_EQ(zrtest::countLinesContaining(lines, L"Wipe request status successfully updated on the server side."), 2u);
  EXPECT_TRUE(zrtest::anyLineContains(
      lines, L"Url: [value string 'http://127.0.0.1:" + port(server) + L"/wipe-status?s=R&p=12:wr_1&r=0&f=0']"));
  EXPECT_TRUE(zrtest::anyLineContains(
      lines, L"Request the application to delete all data upon restart. Wipe request dsid = /zr/12/device"));
  for (const std::wstring& secret : {std::wstring(L"s3cr"), zr::utf8ToWide(kEncodedKey)}) {
    EXPECT_FALSE(zrtest::anyLineContains(lines, secret)) << "the key was logged";
  }
  EXPECT_TRUE(zrtest::waitUntil([&] { return events->count.load() == 1; }));
}

TEST_F(ZrWipeStatusReportTest, TheAnswerDecidesWhetherTheReportIsSentAgainOnTheClock) {
  struct Case {
    const char* name;
    std::vector<int> answers;  // then 201
    std::wstring line;         // what the first answer leads to
    bool retried;
  };
  const Case cases[] = {
      {"taken", {201}, L"Wipe request status successfully updated on the server side.", false},
      {"malformed", {400}, L"Bad request. '[value string 'http://127.0.0.1:", false},
      {"wrong key", {403}, L"Wrong authentication key. '[value string 'http://127.0.0.1:", false},
      {"no such request", {404}, L"Wipe request was deleted on the server side. Stop sending", false},
      {"other", {418}, L"Unexpected response code: 418", false},
      {"server error", {500}, L"Response code: 500. Will retry sending update to feedback server.", true},
      {"unavailable", {503}, L"Response code: 503. Will retry sending update to feedback server.", true},
      // The completed report fails too, while the first one's retry waits:
      // one retry, carrying the latest state, stands for both.
      {"unavailable twice", {503, 503}, L"Response code: 503. Will retry", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndPoint endPoint;
    endPoint.script(c.answers);
    zrtest::TestHttpServer server(endPoint.handler());
    zrtest::LogCapture log(zrGetLogger(kWipeLog), ZR_LOG_DEBUG2);
    // The first wiper starts once the "received" report has been tried.
    first.before = [&] { manager->waitForStatusReports(); };
    const std::string completedAt = std::to_string(clock.wallMillis() / 1000);
    wipe(L"127.0.0.1", port(server));
    EXPECT_EQ(endPoint.seen().size(), 2u);
    EXPECT_TRUE(zrtest::anyLineContains(log.lines(), c.line));
    EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"Request the application to delete all data upon restart."));
    if (c.retried) {
      // Sent again once the clock has moved on, with the request's latest state.
      ASSERT_TRUE(zrtest::waitUntil([&] {
        clock.advance(ZrWipeManager::kRetryDelay);
        return endPoint.seen().size() == 3;
      }));
      manager->waitForStatusReports();
      EXPECT_EQ(endPoint.seen()[2].target, "/wipe-status?s=C&t=" + completedAt + "&p=12:wr_1&r=10&f=2");
    }
    manager->waitForStatusReports();
    EXPECT_EQ(endPoint.seen().size(), c.retried ? 3u : 2u);
    EXPECT_EQ(zrtest::countLinesContaining(log.lines(), L"Adding status update task. tvRelative = 120"),
              c.retried ? 1u : 0u);
    // The key stays out of the address even where the address is logged as an error.
    for (const Seen& s : endPoint.seen()) EXPECT_EQ(s.target.find("s3cr"), std::string::npos);
    EXPECT_FALSE(zrtest::anyLineContains(log.lines(), L"s3cr"));
    manager.reset();
  }
}

TEST_F(ZrWipeStatusReportTest, TheEndPointGivenToStartMakesTheAddress) {
  {
    SCOPED_TRACE("no port: the scheme's port, no colon");
    zrtest::LogCapture log(zrGetLogger(kWipeLog), ZR_LOG_DEBUG2);
    wipe(L"127.0.0.1", L"");
    EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"Url: [value string 'http://127.0.0.1/wipe-status?s="));
  }
  {
    SCOPED_TRACE("no host: the wipe goes on without reports");
    zrtest::LogCapture log(zrGetLogger(kWipeLog), ZR_LOG_DEBUG2);
    wipe(L"", L"");
    const std::vector<std::wstring> lines = log.lines();
    EXPECT_TRUE(zrtest::anyLineContains(lines, L"Client services hostname not available"));
    EXPECT_EQ(zrtest::countLinesContaining(lines, L"Unable to post status to the server"), 2u);
    EXPECT_FALSE(zrtest::anyLineContains(lines, L"Url: "));
    EXPECT_EQ(second.calls.load(), 2);
    EXPECT_TRUE(zrtest::waitUntil([&] { return events->count.load() == 1; }));
  }
}

TEST_F(ZrWipeStatusReportTest, AWiperThatThrowsIsCountedAndTheNextOneStillRuns) {
  first.throws = true;
  zrtest::LogCapture log(zrGetLogger(kWipeLog), ZR_LOG_ERROR);
  wipe(L"", L"");
  EXPECT_EQ(first.calls.load(), 1);
  EXPECT_EQ(second.calls.load(), 1);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"Wipe handler 0 failed: disk gone"));
  std::unique_ptr<ZrWipeRequest> after = stored();
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->getStatus(), ZrWipeRequest::kStatusCompleted);
  // One for the throw, one (2 - 1) from the second wiper's report.
  EXPECT_EQ(after->getNumFailures(), 2);
  EXPECT_EQ(after->getNumFilesRemoved(), 5);
  EXPECT_TRUE(zrtest::waitUntil([&] { return events->count.load() == 1; }));
}

// Over https: the same reports, to servers showing different certificates.
class ZrWipeStatusReportTlsTest : public ZrWipeStatusReportTest {
 protected:
  static void SetUpTestSuite() {
    s_dir = new zrtest::TempDir();
    s_certs = new zrtest::TestCerts(zrtest::TestCerts::generate(s_dir->path()));
  }
  static void TearDownTestSuite() {
    delete s_certs;
    delete s_dir;
  }
  void SetUp() override {
    ZrWipeStatusReportTest::SetUp();
    ZrCURLLifecycle::instance()->setPlainHttp(ZrPlainHttp::kRefused);
  }

  static zrtest::TempDir* s_dir;
  static zrtest::TestCerts* s_certs;
};

zrtest::TempDir* ZrWipeStatusReportTlsTest::s_dir = nullptr;
zrtest::TestCerts* ZrWipeStatusReportTlsTest::s_certs = nullptr;

ZR_THREADED_SUITE(ZrWipeStatusReportTlsTest);
ZR_THREADED_SUITE(ZrWipeStatusReporterTest);

TEST_F(ZrWipeStatusReportTlsTest, OnlyAVerifiedServerGetsTheReports) {
  enum class Trust { kManagersCaFile, kLifecycleCaFile };
  struct Case {
    const char* name;
    const zrtest::TestCertFiles& shown;
    Trust trust;
    bool delivered;
  };
  const Case cases[] = {
      {"trusted, our CA file", s_certs->localhost, Trust::kManagersCaFile, true},
      // No CA file of our own is no reason for plain http.
      {"trusted, the client's CA file", s_certs->localhost, Trust::kLifecycleCaFile, true},
      {"self-signed", s_certs->selfSigned, Trust::kManagersCaFile, false},
      {"another host's name", s_certs->wrongName, Trust::kManagersCaFile, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndPoint endPoint;
    zrtest::TestHttpServer server(endPoint.handler(), c.shown);
    ZrCURLLifecycle::instance()->setCaFile(c.trust == Trust::kLifecycleCaFile ? s_certs->ca.cert : "");
    zrtest::LogCapture log(zrGetLogger(kWipeLog), ZR_LOG_DEBUG2);
    wipe(L"127.0.0.1", port(server), c.trust == Trust::kManagersCaFile ? s_certs->ca.cert : "");
    manager->waitForStatusReports();
    const std::vector<std::wstring> lines = log.lines();
    EXPECT_TRUE(zrtest::anyLineContains(lines, L"Url: [value string 'https://127.0.0.1:"));
    if (c.delivered) {
      ASSERT_EQ(endPoint.seen().size(), 2u);
      EXPECT_EQ(endPoint.seen()[1].body, kEncodedKey);
    } else {
      // Refused at the handshake, and not tried again: it would not pass later.
      EXPECT_TRUE(endPoint.seen().empty());
      EXPECT_EQ(zrtest::countLinesContaining(lines, L"The feedback server cannot be trusted."), 2u);
      EXPECT_FALSE(zrtest::anyLineContains(lines, L"tvRelative = 120"));
    }
    manager.reset();
  }
}

TEST(ZrWipeStatusReporterTest, PlainHttpIsRefusedUnlessAllowedAndTextIsPercentEncoded) {
  EndPoint endPoint;
  zrtest::TestHttpServer server(endPoint.handler());
  ZrWipeStatusReporter reporter;
  ASSERT_EQ(reporter.init("", ZrPlainHttp::kRefused).failed, ZrWipeStatusReporter::Setup::kDone);
  const ZrWipeStatusReporter::Exchange refused = reporter.post(server.url("/wipe-status?s=R"), "k=x");
  EXPECT_EQ(refused.outcome, ZrWipeStatusReporter::Outcome::kNotSent);
  EXPECT_TRUE(ZrWipeStatusReporter::isRefusedPeer(refused.curlCode));
  EXPECT_TRUE(endPoint.seen().empty());

  ASSERT_EQ(reporter.init("", ZrPlainHttp::kAllowed).failed, ZrWipeStatusReporter::Setup::kDone);
  const ZrWipeStatusReporter::Exchange allowed = reporter.post(server.url("/wipe-status?s=R"), "k=x");
  EXPECT_EQ(allowed.outcome, ZrWipeStatusReporter::Outcome::kAnswered);
  EXPECT_EQ(allowed.httpStatus, 201);
  ASSERT_EQ(endPoint.seen().size(), 1u);
  EXPECT_EQ(endPoint.seen()[0].body, "k=x");

  const std::pair<std::string, std::string> encodings[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a&b=c d+e/f?g#h%", "a%26b%3Dc%20d%2Be%2Ff%3Fg%23h%25"},
      {"\xC3\xBC", "%C3%BC"},
  };
  for (const auto& [text, encoded] : encodings) EXPECT_EQ(ZrWipeStatusReporter::percentEncode(text), encoded);
}

}  // namespace
}  // namespace zrwipestatusreport_test
