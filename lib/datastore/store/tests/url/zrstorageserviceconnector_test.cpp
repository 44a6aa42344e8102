#include "url/zrstorageserviceconnector.h"
#include "test_support/zrthreadedsuite.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "storage/zrstorageexception.h"
#include "test_support/zrstorageservicestandin.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrtesthttpserver.h"
#include "text/zrunicode.h"
#include "url/zrhttpheader.h"
#include "url/zrstorageserviceconnectionmapper.h"
#include "url/zrstorageserviceconnectorpool.h"
#include "url/zrurldevice.h"
#include "util/zrclock.h"

namespace zrstorageserviceconnector_test {
namespace {

using zrtest::StandInIdentity;
using zrtest::StandInRedirect;
using zrtest::StorageServiceStandIn;

// The SHA-1 signature of some bytes.
ZrStorageServiceSignature sha1Signature(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
  return ZrStorageServiceSignature{std::string(reinterpret_cast<const char*>(digest), length), "sha1"};
}

// A PUT or GET straight through libcurl, as the HTTP URL device sends them.
// libcurl ignores SIGPIPE while it runs, so a server that hangs up on an
// upload fails the transfer only.
struct Transfer {
  long status = 0;
  std::string body;
  bool completed = false;
};

size_t collectBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

Transfer transfer(const std::string& method, const std::string& url, const std::string& caFile,
                  const std::string& upload = {}, int64_t rangeStart = 0) {
  Transfer out;
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  if (rangeStart > 0)
    headers = curl_slist_append(headers, ("Range: bytes=" + std::to_string(rangeStart) + "-").c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out.body);
  if (method == "PUT") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, upload.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload.size()));
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
  }
  out.completed = curl_easy_perform(easy) == CURLE_OK;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return out;
}

std::string hexOf(const ZrStorageServiceSignature& signature) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (char c : signature.hashBytes) {
    text += kHex[static_cast<unsigned char>(c) >> 4];
    text += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return text;
}

ZrURL urlOf(const std::string& text) { return ZrURL(zr::fromNarrow(text)); }
std::string textOf(const ZrURL& url) { return zr::toNarrow(url.getURL()); }

// Runs call, which must throw ZrStorageException; its status and message.
template <typename Call>
std::pair<int32_t, std::wstring> failureOf(Call call) {
  try {
    call();
  } catch (const ZrStorageException& e) {
    return {e.getStatus(), e.message()};
  }
  ADD_FAILURE() << "no ZrStorageException";
  return {0, L""};
}

class StorageServiceConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The services are on this machine: never through a proxy.
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);
    m_connector.setCaFile(m_service.caFile());
  }

  // A new file in "basic-file" holding bytes, signed with their hash.
  ZrURL storedFile(const std::string& bytes) {
    const ZrStorageServiceSignature signature = sha1Signature(bytes);
    bool newFile = false;
    ZrURL url = m_connector.createFile(urlOf(m_service.classURL("basic-file")), &signature, "", newFile);
    EXPECT_EQ(transfer("PUT", textOf(url), m_service.caFile(), bytes).status, 200);
    return url;
  }

  zrtest::TempDir m_dir;
  StorageServiceStandIn m_service{m_dir.path(), {"basic-file", "image-variant"}};
  ZrStorageServiceConnectorPool m_pool{1};
  ZrStorageServiceConnector& m_connector = m_pool.getConnector();
};

ZR_THREADED_SUITE(StorageServiceConnectorTest);
ZR_THREADED_SUITE(StorageServiceConnectorTlsTest);

TEST_F(StorageServiceConnectorTest, CreatesResumesReadsMatchesAndDeletesAFile) {
  const std::string contents = "the contents of one version";
  const ZrStorageServiceSignature signature = sha1Signature(contents);
  bool newFile = false;
  const ZrURL url = m_connector.createFile(urlOf(m_service.classURL("basic-file")), &signature, "/1/f/!1_1", newFile);
  EXPECT_TRUE(newFile);
  EXPECT_EQ(textOf(url), m_service.url("/files/1"));
  const auto created = m_service.requests();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].method, "POST");
  EXPECT_EQ(created[0].header("x-pellucrow-signature"), hexOf(signature) + "; algorithm=sha1");
  EXPECT_EQ(created[0].header("x-pellucrow-reference-tag"), "/1/f/!1_1");
  EXPECT_FALSE(created[0].hasHeader("expect"));

  // An upload cut short keeps what arrived; the rest goes from there.
  m_service.cutNextPutAfter(10);
  EXPECT_FALSE(transfer("PUT", textOf(url), m_service.caFile(), contents).completed);
  ZrURLStat info = m_connector.getFileInfo(url);
  EXPECT_EQ(info.size, 10);
  EXPECT_TRUE(info.exists && info.confirmed);
  EXPECT_EQ(transfer("PUT", textOf(url), m_service.caFile(), contents.substr(10), 10).status, 200);
  EXPECT_EQ(m_service.contents(textOf(url)), contents);
  EXPECT_EQ(m_connector.getFileInfo(url).size, static_cast<int64_t>(contents.size()));

  const Transfer tail = transfer("GET", textOf(url), m_service.caFile(), {}, 4);
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, contents.substr(4));

  // The same contents again: the service answers with the file it holds.
  const ZrURL again = m_connector.createFile(urlOf(m_service.classURL("basic-file")), &signature, "", newFile);
  EXPECT_FALSE(newFile);
  EXPECT_EQ(textOf(again), textOf(url));

  m_connector.deleteFile(url);
  info = m_connector.getFileInfo(url);
  EXPECT_FALSE(info.exists || info.confirmed);
  EXPECT_EQ(info.size, -1);
  EXPECT_FALSE(m_connector.checkExists(url));
  const auto [status, message] = failureOf([&] { m_connector.deleteFile(url); });
  EXPECT_EQ(status, ZrStorageException::kNotFound);
  EXPECT_EQ(message, L"File not found for deletion: " + zr::fromNarrow(m_service.url("/files/1")));
}

TEST_F(StorageServiceConnectorTest, AnUploadThatDoesNotMatchItsSignatureIsRefused) {
  const ZrStorageServiceSignature signature = sha1Signature("expected bytes");
  bool newFile = false;
  const ZrURL url = m_connector.createFile(urlOf(m_service.classURL("image-variant")), &signature, "", newFile);
  const Transfer put = transfer("PUT", textOf(url), m_service.caFile(), "other bytes");
  EXPECT_EQ(put.status, 409);
  EXPECT_EQ(put.body, "HASH MISMATCH");
  EXPECT_EQ(m_connector.getFileInfo(url).size, 0);  // nothing kept
  // A file that never completed is not matched by a later create.
  m_connector.createFile(urlOf(m_service.classURL("image-variant")), &signature, "", newFile);
  EXPECT_TRUE(newFile);
}

TEST_F(StorageServiceConnectorTest, CreateFollowsTwoRedirectsAtMost) {
  m_service.setRedirect(StandInRedirect::kOnce);
  bool newFile = false;
  const ZrURL url = m_connector.createFile(urlOf(m_service.classURL("basic-file")), nullptr, "", newFile);
  EXPECT_TRUE(newFile);
  EXPECT_EQ(textOf(url), m_service.url("/files/1"));
  auto requests = m_service.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The redirected request keeps the name of its host (pinned to 127.0.0.1).
  EXPECT_EQ(requests[1].target, "/class/basic-file?hop=1");
  EXPECT_EQ(requests[1].header("host"), "localhost:" + std::to_string(m_service.port()));

  m_service.setRedirect(StandInRedirect::kLoop);
  const auto [status, message] =
      failureOf([&] { m_connector.createFile(urlOf(m_service.classURL("basic-file")), nullptr, "", newFile); });
  EXPECT_EQ(status, ZrStorageException::kInvalid);
  EXPECT_EQ(message, L"Maximum redirects exceeded");
  EXPECT_EQ(m_service.requests().size(), 5u);  // exactly three more
}

TEST_F(StorageServiceConnectorTest, AnUnknownStorageClassFailsWithStatus6) {
  bool newFile = true;
  const auto [status, message] =
      failureOf([&] { m_connector.createFile(urlOf(m_service.classURL("prints")), nullptr, "", newFile); });
  EXPECT_EQ(status, ZrStorageException::kUnknownClass);
  EXPECT_EQ(message, L"Storage class not found: " + zr::fromNarrow(m_service.classURL("prints")));
}

TEST_F(StorageServiceConnectorTest, AReferenceKeepsTheContentsWhenTheFirstURLIsDeleted) {
  const ZrURL first = storedFile("shared bytes");
  const ZrURL second = m_connector.addFileReference(first, "/7/g/!2_5");
  EXPECT_NE(textOf(second), textOf(first));
  EXPECT_EQ(m_service.referenceCount(textOf(first)), 2u);
  EXPECT_EQ(m_service.referenceTags(textOf(second)), std::vector<std::string>{"/7/g/!2_5"});

  m_connector.deleteFile(first);
  EXPECT_EQ(m_service.contents(textOf(second)), "shared bytes");
  EXPECT_EQ(m_connector.getFileInfo(second).size, 12);

  // A file the service does not know gives no reference link.
  const auto [status, message] = failureOf([&] { m_connector.addFileReference(first, ""); });
  EXPECT_EQ(status, ZrStorageException::kInvalid);
  EXPECT_EQ(message,
            L"Couldn't add file reference: no reference count link in server response; got status code 404 "
            L"for file " +
                zr::fromNarrow(textOf(first)));
}

TEST_F(StorageServiceConnectorTest, RequestsToOneHostShareAConnection) {
  const ZrURL url = storedFile("abc");
  const size_t before = m_service.connectionCount();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m_connector.getFileInfo(url).size, 3);
  m_connector.addFileReference(url, "");
  EXPECT_EQ(m_service.connectionCount(), before + 1);
}

TEST_F(StorageServiceConnectorTest, PlainHttpOnlyWhenAllowed) {
  zrtest::ResourceStore store;
  store.put("/f", "abc", 3);
  zrtest::TestHttpServer plain(store.handler());
  const ZrURL url(plain.wurl("/f"));

  const auto [status, message] = failureOf([&] { m_connector.getFileInfo(url); });
  EXPECT_EQ(status, ZrStorageException::kInvalid);
  EXPECT_EQ(message, L"Plain http refused for " + plain.wurl("/f"));
  EXPECT_EQ(plain.requestCount(), 0u);

  m_connector.setPlainHttp(ZrPlainHttp::kAllowed);
  EXPECT_EQ(m_connector.getFileInfo(url).size, 3);
  EXPECT_EQ(plain.requestCount(), 1u);

  // A redirect from https to plain http is refused like any other http URL.
  m_connector.setPlainHttp(ZrPlainHttp::kRefused);
  m_service.setRedirectLocation(plain.url("/class"));
  bool newFile = false;
  const auto [redirectStatus, redirectMessage] =
      failureOf([&] { m_connector.createFile(urlOf(m_service.classURL("basic-file")), nullptr, "", newFile); });
  EXPECT_EQ(redirectStatus, ZrStorageException::kInvalid);
  EXPECT_EQ(redirectMessage, L"Plain http refused for " + plain.wurl("/class"));
  EXPECT_EQ(plain.requestCount(), 1u);

  // So is a new file whose location, the future storage key, is plain http.
  m_service.setRedirectLocation("");
  m_service.setFileURLBase("http://localhost:" + std::to_string(m_service.port()));
  const auto [keyStatus, keyMessage] =
      failureOf([&] { m_connector.createFile(urlOf(m_service.classURL("basic-file")), nullptr, "", newFile); });
  EXPECT_EQ(keyStatus, ZrStorageException::kInvalid);
  EXPECT_EQ(keyMessage, L"Plain http refused for http://localhost:" + std::to_wstring(m_service.port()) + L"/files/1");
}

TEST(StorageServiceConnectorTlsTest, OnlyCertificatesOfTheTrustedCAForTheHostAreAccepted) {
  ::setenv("no_proxy", "*", 1);
  struct Case {
    StandInIdentity identity;
    bool trustTestCA;
  };
  for (const Case& c : {Case{StandInIdentity::kSelfSigned, true}, Case{StandInIdentity::kWrongName, true},
                        Case{StandInIdentity::kTrusted, false}}) {
    zrtest::TempDir dir;
    StorageServiceStandIn service(dir.path(), {"basic-file"}, c.identity);
    ZrStorageServiceConnectorPool pool(1);
    if (c.trustTestCA) pool.getConnector().setCaFile(service.caFile());
    bool newFile = false;
    const auto [status, message] =
        failureOf([&] { pool.getConnector().createFile(urlOf(service.classURL("basic-file")), nullptr, "", newFile); });
    EXPECT_EQ(status, ZrStorageException::kInvalid) << static_cast<int>(c.identity);
    EXPECT_EQ(message.rfind(L"Unable to issue POST request, curl error: ", 0), 0u) << message;
    EXPECT_EQ(service.requests().size(), 0u);
  }
}

// Counts lookups and answers with s_address.
struct CountingResolver {
  static inline int lookups = 0;
  static inline std::string address = "127.0.0.1";
  static bool resolve(const std::string& host, std::string& out) {
    ++lookups;
    if (host.find("nowhere") != std::string::npos) return false;
    out = address;
    return true;
  }
};

TEST(StorageServiceConnectionMapperTest, PinsAHostForSixtySecondsWithoutTouchingTheURL) {
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  ZrStorageServiceConnectionMapper::ScopedResolver resolver(CountingResolver::resolve);
  CountingResolver::lookups = 0;
  ZrStorageServiceConnectionMapper mapper;

  const std::vector<std::pair<std::wstring, std::string>> cases = {
      {L"https://store.test:8443/files/1?a=b", "store.test:8443:127.0.0.1"},
      {L"https://store.test/files/2", "store.test:443:127.0.0.1"},
      // The host name also stands in the protocol: the URL stays as it is.
      {L"https://https/x", "https:443:127.0.0.1"},
  };
  for (const auto& [text, entry] : cases) {
    const ZrRemappedURL remapped = mapper.remapURL(ZrURL(text));
    EXPECT_EQ(remapped.url.getURL(), text);
    EXPECT_EQ(remapped.resolveEntry, entry);
  }
  EXPECT_EQ(CountingResolver::lookups, 2);  // store.test once, https once

  clock.advance(std::chrono::seconds(59));
  mapper.remapURL(ZrURL(L"https://store.test/"));
  EXPECT_EQ(CountingResolver::lookups, 2);
  clock.advance(std::chrono::seconds(1));
  CountingResolver::address = "127.0.0.9";
  EXPECT_EQ(mapper.remapURL(ZrURL(L"https://store.test/")).resolveEntry, "store.test:443:127.0.0.9");
  EXPECT_EQ(CountingResolver::lookups, 3);
  CountingResolver::address = "127.0.0.1";

  for (int i = 0; i < 2; ++i) {
    const auto [status, message] = failureOf([&] { mapper.remapURL(ZrURL(L"https://nowhere.test:1/f")); });
    EXPECT_EQ(status, ZrStorageException::kInvalid);
    EXPECT_EQ(message, L"Unable to find host: nowhere.test");
  }
}

TEST_F(StorageServiceConnectorTest, RequestsConnectToThePinnedAddress) {
  const ZrURL url = storedFile("pinned");
  // Later than any pin made on the real clock, so this test's pins decide.
  ZrManualClock clock(ZrClock::real().wallMillis() + std::chrono::milliseconds(std::chrono::hours(24)).count());
  ZrClock::ScopedOverride useClock(clock);
  ZrStorageServiceConnectionMapper::ScopedResolver resolver(CountingResolver::resolve);
  // Nothing listens there: the request fails although the name is localhost.
  CountingResolver::address = "127.0.0.2";
  EXPECT_THROW(m_connector.getFileInfo(url), ZrStorageException);
  CountingResolver::address = "127.0.0.1";
  EXPECT_THROW(m_connector.getFileInfo(url), ZrStorageException);  // still pinned
  clock.advance(std::chrono::seconds(ZrStorageServiceConnectionMapper::kPinSeconds));
  EXPECT_EQ(m_connector.getFileInfo(url).size, 6);
}

TEST(HttpHeaderTest, SplitsNameAndValue) {
  struct Case {
    std::string line;
    bool parses;
    std::string name;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"Location: https://h/f\r\n", true, "Location", "https://h/f"},
      {"Location:\t  \r\n", true, "Location", ""},
      {"Location: ", true, "Location", ""},
      {" Location: x", true, " Location", "x"},
      {"Location:", false, "", ""},
      {"HTTP/1.1 201 Created\r\n", false, "", ""},
      {"\r\n", false, "", ""},
      {" \t: x", false, "", ""},
      {": x", false, "", ""},
  };
  for (const Case& c : cases) {
    try {
      const ZrHttpHeader header(c.line);
      EXPECT_TRUE(c.parses) << c.line;
      EXPECT_EQ(header.name(), c.name) << c.line;
      EXPECT_EQ(header.value(), c.value) << c.line;
    } catch (const ZrHttpHeaderParseError& e) {
      EXPECT_FALSE(c.parses) << c.line;
      EXPECT_EQ(e.message(), zr::fromNarrow(c.line));
    }
  }
}

}  // namespace
}  // namespace zrstorageserviceconnector_test
