// The wipe status reports of nimbulark-service over HTTPS, against the real
// binary with "wipe_status_port" set: a device's report of a wipe request
// the owner saved with a key is taken (201) and logged without the key;
// malformed reports, other methods and paths and oversized requests are
// refused (400), as are a wrong key or a request stored without one (403)
// and an id that names no wipe request (404), each refused once and none
// taken; and a client that does not speak TLS is refused while the service
// goes on answering and stops cleanly.

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "login/zrauthtoken.h"
#include "record/zrrecord.h"
#include "test_support/zrnamedrecord.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "volume/zrvolume.h"
#include "wipe/zrwiperequest.h"
#include "zrremoteclient.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"

namespace zrwipestatus_test {
namespace {

using zrtest::recordPath;
using zrtest::ServiceProcess;
using zrtest::waitUntil;

constexpr char kLogFile[] = "/logs/nimbulark-service.log";
constexpr char kTaken[] = "wipe status taken: ";
constexpr char kRefused[] = "wipe status refused (";
// The key the owner's request holds: characters a form must encode, one
// beyond ASCII, and a prefix no other text of the log holds.
const std::wstring kKey = L"zq7Key s\u00e9cret&k=y+%";
constexpr long kCreated = 201;
constexpr long kBadRequest = 400;
constexpr long kForbidden = 403;
constexpr long kNotFound = 404;
// A bound on one request, for a service that never answers.
constexpr long kRequestLimitSeconds = 30;

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::string escaped(const std::string& bytes) {
  char* out = curl_easy_escape(nullptr, bytes.data(), static_cast<int>(bytes.size()));
  std::string text = out != nullptr ? out : "";
  curl_free(out);
  return text;
}

// The form body that carries the key.
std::string keyBody(const std::wstring& key) { return "k=" + escaped(zr::toStandardUtf8(key)); }

// One HTTP(S) request: what the client saw.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;  // 0 when no answer came
};

struct Request {
  std::string scheme;
  std::string method;
  std::string target;
  std::string body;
  std::vector<std::string> headers;
};

Request post(std::string target, std::string body, std::vector<std::string> headers = {}) {
  return Request{"https", "POST", std::move(target), std::move(body), std::move(headers)};
}
// The same as post, in plain HTTP.
Request plainHttp(std::string target, std::string body) {
  return Request{"http", "POST", std::move(target), std::move(body), {}};
}
Request other(std::string method, std::string target, std::string body = "") {
  return Request{"https", std::move(method), std::move(target), std::move(body), {}};
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

class ZrWipeStatusTest : public zrtest::ServiceTestBase {
 protected:
  static void SetUpTestSuite() {
    ServiceTestBase::SetUpTestSuite();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }

  void SetUp() override {
    startService(m_service);
    // Off unless configured.
    EXPECT_EQ(m_service.wipeStatusPort(), 0);
    m_password = zrtest::printedPassword(m_service.stdoutText());
    ASSERT_FALSE(m_password.empty());
    expectCleanStop(m_service);
    ASSERT_NO_FATAL_FAILURE(enableWipeStatus());
    startService(m_service);
    ASSERT_NE(m_service.wipeStatusPort(), 0);

    m_client = std::make_unique<zrtest::RemoteClient>(m_service, zr::fromNarrow(zrtest::kServiceTestUser), m_password);
    ASSERT_TRUE(waitUntil([&] { return m_client->allOpen(); }));
    m_me = m_client->userId();
    ASSERT_GT(m_me, 0);
    ASSERT_EQ(save(zrtest::namedRecord(recordPath(m_me, L"device"), L"device")), ZrVolume::OK);
    ASSERT_EQ(save(wipeRequest(L"wipe_1", kKey)), ZrVolume::OK);
    ASSERT_EQ(save(wipeRequest(L"wipe_nokey", L"")), ZrVolume::OK);
  }

  ZrRecord wipeRequest(const std::wstring& leaf, const std::wstring& key) const {
    ZrWipeRequest request;
    request.setDsId(recordPath(m_me, leaf));
    request.setRequesterId(m_me);
    request.addMembership(ZrWipeRequest::kDataWipeVector, recordPath(m_me, L"device"), 0, true);
    request.setAuthenticationKey(key);
    return request.getRecord();
  }
  int32_t save(ZrRecord record) {
    ZrAuthToken token;
    token.setUserId(m_me);
    return m_client->remote().saveRecord(token, record, 0);
  }
  // p of a record of the test user.
  std::string p(const std::string& leaf) const { return std::to_string(m_me) + ":" + leaf; }

  Reply send(const Request& request) const {
    Reply reply;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
      reply.code = CURLE_FAILED_INIT;
      return reply;
    }
    const std::string url =
        request.scheme + "://127.0.0.1:" + std::to_string(m_service.wipeStatusPort()) + request.target;
    curl_slist* headers = nullptr;
    for (const std::string& header : request.headers) headers = curl_slist_append(headers, header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, m_service.caFile().c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kRequestLimitSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (request.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    reply.code = curl_easy_perform(curl);
    if (reply.code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
  }
  // A POST of the key to the wipe status path with the query.
  Reply report(const std::string& query, const std::wstring& key = kKey) const {
    return send(post(std::string("/wipe-status?") + query, keyBody(key)));
  }

  std::string logText() const { return zrtest::readFile(data(kLogFile)); }
  // Neither the key nor its encoded form is in the log or on the service's
  // outputs.
  void expectKeyNowhere() const {
    for (const std::string& text : {logText(), m_service.stdoutText(), m_service.stderrText()}) {
      EXPECT_EQ(text.find("zq7Key"), std::string::npos);
      EXPECT_EQ(text.find(escaped(zr::toStandardUtf8(kKey))), std::string::npos);
    }
  }

  // Declared first, so that the client is gone before the service.
  ServiceProcess m_service;
  std::string m_password;
  std::unique_ptr<zrtest::RemoteClient> m_client;
  int32_t m_me = -1;
};

ZR_THREADED_SUITE(ZrWipeStatusTest);

TEST_F(ZrWipeStatusTest, ReportsWithTheRequestsKeyAreTakenAndLoggedWithoutIt) {
  EXPECT_EQ(report("s=R&p=" + p("wipe_1") + "&r=0&f=0").status, kCreated);
  // The key as a client that encodes ':' writes it; '+' in the form is a
  // blank, as %20 is.
  std::string plusForm = keyBody(kKey);
  ASSERT_NE(plusForm.find("%20"), std::string::npos);
  plusForm.replace(plusForm.find("%20"), 3, "+");
  const Reply completed =
      send(post("/wipe-status?s=C&t=1797581385&p=" + std::to_string(m_me) + "%3Awipe_1&r=12&f=4294967295", plusForm,
                {"Content-Type: application/x-www-form-urlencoded; charset=UTF-8"}));
  EXPECT_EQ(completed.status, kCreated) << curl_easy_strerror(completed.code);

  const std::string first = kTaken + std::string("s=R p=") + p("wipe_1") + " r=0 f=0";
  const std::string second = kTaken + std::string("s=C t=1797581385 p=") + p("wipe_1") + " r=12 f=4294967295";
  ASSERT_TRUE(waitUntil([&] { return countOf(logText(), kTaken) == 2; }));
  const std::string log = logText();
  EXPECT_EQ(countOf(log, first), 1u);
  EXPECT_EQ(countOf(log, second), 1u);
  EXPECT_LT(log.find(first), log.find(second));
  expectKeyNowhere();
  expectCleanStop(m_service);
}

TEST_F(ZrWipeStatusTest, MalformedReportsWrongKeysAndUnknownRequestsAreRefusedAndNoneIsTaken) {
  const std::string good = "s=C&t=5&p=" + p("wipe_1") + "&r=1&f=0";
  const std::string body = keyBody(kKey);
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  struct Case {
    const char* label;
    Request request;
    long status;
  };
  const std::vector<Case> cases = {
      // The key, right or not, of a request stored without one; another
      // key; and one cut short.
      {"NoKeyStoredEmptySent", post("/wipe-status?s=R&p=" + p("wipe_nokey") + "&r=0&f=0", "k="), kForbidden},
      {"NoKeyStored", post("/wipe-status?s=R&p=" + p("wipe_nokey") + "&r=0&f=0", body), kForbidden},
      {"WrongKey", post("/wipe-status?" + good, keyBody(L"zq7Key other")), kForbidden},
      {"KeyPrefix", post("/wipe-status?" + good, keyBody(kKey.substr(0, kKey.size() - 1))), kForbidden},
      {"EmptyKey", post("/wipe-status?" + good, "k="), kForbidden},
      // No such wipe request.
      {"UnknownRequest", post("/wipe-status?s=R&p=" + p("wipe_2") + "&r=0&f=0", body), kNotFound},
      {"UnknownBucket", post("/wipe-status?s=R&p=999999:wipe_1&r=0&f=0", body), kNotFound},
      {"NotAWipeRequest", post("/wipe-status?s=R&p=" + p("device") + "&r=0&f=0", body), kNotFound},
      // Malformed queries; the key in the address is refused even when right.
      {"KeyInTheQuery", post("/wipe-status?" + good + "&k=" + escaped(zr::toStandardUtf8(kKey)), body), kBadRequest},
      {"NoQuery", post("/wipe-status", body), kBadRequest},
      {"NoStatus", post("/wipe-status?p=" + p("wipe_1") + "&r=0&f=0", body), kBadRequest},
      {"UnknownStatus", post("/wipe-status?s=X&p=" + p("wipe_1") + "&r=0&f=0", body), kBadRequest},
      {"BadTime", post("/wipe-status?s=C&t=soon&p=" + p("wipe_1") + "&r=0&f=0", body), kBadRequest},
      {"NoP", post("/wipe-status?s=R&r=0&f=0", body), kBadRequest},
      {"PWithoutUnique", post("/wipe-status?s=R&p=" + std::to_string(m_me) + "&r=0&f=0", body), kBadRequest},
      {"PNotAnId", post("/wipe-status?s=R&p=" + p("Wipe/1") + "&r=0&f=0", body), kBadRequest},
      {"PBucketZero", post("/wipe-status?s=R&p=0:wipe_1&r=0&f=0", body), kBadRequest},
      {"NegativeCount", post("/wipe-status?s=R&p=" + p("wipe_1") + "&r=-1&f=0", body), kBadRequest},
      {"CountTooLarge", post("/wipe-status?s=R&p=" + p("wipe_1") + "&r=0&f=4294967296", body), kBadRequest},
      {"NoFailures", post("/wipe-status?s=R&p=" + p("wipe_1") + "&r=0", body), kBadRequest},
      {"RepeatedParameter", post("/wipe-status?" + good + "&r=2", body), kBadRequest},
      {"BadEscape", post("/wipe-status?s=R&p=" + p("wipe_1") + "%2&r=0&f=0", body), kBadRequest},
      // Other paths and methods.
      {"OtherPath", post("/wipe-status/x?" + good, body), kBadRequest},
      {"Root", post("/?" + good, body), kBadRequest},
      {"Get", other("GET", "/wipe-status?" + good), kBadRequest},
      {"Put", other("PUT", "/wipe-status?" + good, body), kBadRequest},
      // Bodies that are not one key, and requests over the bounds.
      {"NoBody", post("/wipe-status?" + good, ""), kBadRequest},
      {"OtherField", post("/wipe-status?" + good, body + "&x=1"), kBadRequest},
      {"KeyTwice", post("/wipe-status?" + good, body + "&" + body), kBadRequest},
      {"BodyBadEscape", post("/wipe-status?" + good, "k=%zz"), kBadRequest},
      {"NotAForm", post("/wipe-status?" + good, body, {"Content-Type: text/plain"}), kBadRequest},
      {"ChunkedBody", post("/wipe-status?" + good, body, {"Transfer-Encoding: chunked"}), kBadRequest},
      {"BodyOverFourKiB", post("/wipe-status?" + good, body + std::string(4097, 'a')), kBadRequest},
      {"HeadOverEightKiB", post("/wipe-status?" + good, body, {form, "X-Padding: " + std::string(8192, 'a')}),
       kBadRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Reply reply = send(c.request);
    EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, c.status);
  }
  // Each refused once, none taken; then the right key is still taken.
  ASSERT_TRUE(waitUntil([&] { return countOf(logText(), kRefused) == cases.size(); }));
  EXPECT_EQ(countOf(logText(), kTaken), 0u);
  EXPECT_EQ(report(good).status, kCreated);
  ASSERT_TRUE(waitUntil([&] { return countOf(logText(), kTaken) == 1; }));
  EXPECT_EQ(countOf(logText(), kTaken + std::string("s=C t=5 p=") + p("wipe_1") + " r=1 f=0"), 1u);
  EXPECT_EQ(countOf(logText(), kRefused), cases.size());
  expectKeyNowhere();
  expectCleanStop(m_service);
}

TEST_F(ZrWipeStatusTest, AClientWithoutTlsIsRefusedAndTheServiceGoesOn) {
  const std::string good = "s=R&p=" + p("wipe_1") + "&r=0&f=0";
  const Reply plain = send(plainHttp("/wipe-status?" + good, keyBody(kKey)));
  EXPECT_NE(plain.code, CURLE_OK);
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(report(good).status, kCreated);
  ASSERT_TRUE(waitUntil([&] { return countOf(logText(), kTaken) == 1; }));
  EXPECT_EQ(countOf(logText(), "wipe status connection refused: the TLS handshake failed"), 1u);
  expectKeyNowhere();
  expectCleanStop(m_service);
}

}  // namespace
}  // namespace zrwipestatus_test
