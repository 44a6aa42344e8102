// The search cluster stand-in of nimbulark-service, against the real binary
// started with its first-start configuration: its index follows the volume
// (a folder and files a client saves are found by name with their fields, a
// rename is found by its new name only, a removal leaves the index, the
// configured users are in the user index), its HTTP endpoint answers in the
// cluster's form on a kept-open connection and with the cluster's error
// form for an unknown index, a search without a type and a query kind it
// does not cover, and refuses a request without this run's key; and a
// configuration that names another cluster turns it off.

#include <curl/curl.h>
#include <picojson.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "folder/zrfolder.h"
#include "folder/zrfoldermembership.h"
#include "login/zrauthtoken.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "volume/zrvolume.h"
#include "zrkingfisherobjecttypes.h"
#include "zrremoteclient.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"

namespace zrsearchcluster_test {
namespace {

using zrtest::recordPath;
using zrtest::ServiceProcess;
using zrtest::waitUntil;

constexpr long kRequestLimitSeconds = 30;
constexpr char kConfigFile[] = "/nimbulark-service.conf";
constexpr char kKeyFile[] = "/search-cluster.key";

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One HTTP exchange with the stand-in.
struct Reply {
  long status = 0;
  long connectsMade = -1;
  picojson::value json;
};

class ZrSearchClusterTest : public zrtest::ServiceTestBase {
 protected:
  static void SetUpTestSuite() {
    ServiceTestBase::SetUpTestSuite();
    // Folders are saved as their own class.
    zrRegisterKingfisherObjectTypes();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }

  void SetUp() override {
    startService(m_service);
    m_port = static_cast<uint16_t>(std::stoi("0" + m_service.readyValue("search_port")));
    ASSERT_NE(m_port, 0);
    m_key = zrtest::readFile(data(kKeyFile));
    if (!m_key.empty() && m_key.back() == '\n') m_key.pop_back();
    ASSERT_EQ(m_key.size(), 64u);
    m_curl = curl_easy_init();
    ASSERT_NE(m_curl, nullptr);
  }
  void TearDown() override {
    if (m_curl != nullptr) curl_easy_cleanup(m_curl);
  }

  void connectClient() {
    const std::string password = zrtest::printedPassword(m_service.stdoutText());
    ASSERT_FALSE(password.empty());
    m_client = std::make_unique<zrtest::RemoteClient>(m_service, zr::fromNarrow(zrtest::kServiceTestUser), password);
    ASSERT_TRUE(waitUntil([&] { return m_client->allOpen(); }));
    m_me = m_client->userId();
    ASSERT_GT(m_me, 0);
  }

  // A request on the one handle (which keeps its connection open), with
  // the key of this run unless another authorization is given ("" for
  // none).
  Reply post(const std::string& path, const std::string& body, const std::string* authorization = nullptr) {
    Reply reply;
    std::string received;
    const std::string header = "Authorization: " + (authorization != nullptr ? *authorization : "Bearer " + m_key);
    curl_slist* headers =
        authorization != nullptr && authorization->empty() ? nullptr : curl_slist_append(nullptr, header.c_str());
    curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, headers);
    const std::string url = "http://127.0.0.1:" + std::to_string(m_port) + path;
    curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, kRequestLimitSeconds);
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &received);
    const CURLcode performed = curl_easy_perform(m_curl);
    curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_slist_free_all(headers);
    if (performed != CURLE_OK) return reply;
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(m_curl, CURLINFO_NUM_CONNECTS, &reply.connectsMade);
    EXPECT_EQ(picojson::parse(reply.json, received), "") << received;
    return reply;
  }

  // The hits of a file name search, as _id and fields.
  std::vector<picojson::value> byName(const std::string& word) {
    const Reply reply = post("/nimbulark/f/_search",
                             R"({"query":{"constant_score":{"query":{"text":{"file":{"query":")" + word +
                                 R"(","operator":"and"}}},"boost":1}},"fields":["file","ext","bid","parent"]})");
    if (reply.status != 200) return {};
    return reply.json.get("hits").get("hits").get<picojson::array>();
  }
  std::string idOf(const std::wstring& leaf) const { return std::to_string(m_me) + "-" + zr::toNarrow(leaf); }

  int32_t save(ZrRecord record) {
    ZrAuthToken token;
    token.setUserId(m_me);
    return m_client->remote().saveRecord(token, record, 0);
  }
  ZrRecord fileGroup(const std::wstring& leaf, const std::wstring& name, const ZrDsId& folder) const {
    ZrDatastoreObject object;
    object.setDsId(recordPath(m_me, leaf));
    object.setName(name);
    addFileFolderMembership(object, folder);
    ZrRecord record = object.getRecord();
    record.setObjectTypePath(L"ZrFileGroup.ZrDatastoreObject", false);
    ZrRecord version;
    version.setObjectTypePath(L"ZrFileInfo", false);
    ZrRecordAccess::setInt64(version, "total_size", 42, ZrRecordAccess::kKeepFlags);
    ZrRecord versions;
    versions.getField("!7_1").setRecord(version, ZrRecordAccess::kKeepFlags);
    record.getField("global_map").setRecord(versions, ZrRecordAccess::kKeepFlags);
    return record;
  }

  // Declared first, so that the client is gone before the service.
  ServiceProcess m_service;
  std::unique_ptr<zrtest::RemoteClient> m_client;
  int32_t m_me = -1;
  uint16_t m_port = 0;
  std::string m_key;
  CURL* m_curl = nullptr;
};

ZR_THREADED_SUITE(ZrSearchClusterTest);

TEST_F(ZrSearchClusterTest, TheIndexFollowsSavesRenamesAndRemovals) {
  ASSERT_NO_FATAL_FAILURE(connectClient());
  const ZrDsId folderId = recordPath(m_me, L"folder_1");
  ZrFolder folder;
  folder.setDsId(folderId);
  folder.setName(L"Projects");
  ASSERT_EQ(save(folder.getRecord()), ZrVolume::OK);
  ASSERT_EQ(save(fileGroup(L"file_1", L"Budget Plan.XLSX", folderId)), ZrVolume::OK);
  ASSERT_EQ(save(fileGroup(L"file_2", L"holiday photo.jpg", folderId)), ZrVolume::OK);

  ASSERT_TRUE(waitUntil([&] { return byName("budget").size() == 1 && byName("projects").size() == 1; }));
  const picojson::value hit = byName("budget")[0];
  EXPECT_EQ(hit.get("_id").to_str(), idOf(L"file_1"));
  EXPECT_EQ(hit.get("fields").get("file").to_str(), "Budget Plan.XLSX");
  EXPECT_EQ(hit.get("fields").get("ext").to_str(), "xlsx");
  EXPECT_EQ(hit.get("fields").get("bid").get<double>(), m_me);
  EXPECT_EQ(hit.get("fields").get("parent").to_str(), zr::toNarrow(folderId.getPath()));
  EXPECT_EQ(byName("projects")[0].get("_id").to_str(), idOf(L"folder_1"));

  // Renamed: the new name finds it, the old one no longer does.
  ASSERT_EQ(save(fileGroup(L"file_1", L"Forecast.xlsx", folderId)), ZrVolume::OK);
  ASSERT_TRUE(waitUntil([&] { return byName("forecast").size() == 1 && byName("budget").empty(); }));

  ZrAuthToken token;
  token.setUserId(m_me);
  ASSERT_EQ(m_client->remote().removeRecord(token, recordPath(m_me, L"file_1"), 0, 0), ZrVolume::OK);
  ASSERT_TRUE(waitUntil([&] { return byName("forecast").empty(); }));
  EXPECT_EQ(byName("holiday").size(), 1u);

  // The configured user is in the user index.
  const Reply users = post("/nimbulark/u/_search",
                           R"({"query":{"text":{"emails.ngram":{"query":"nimbulark.test","operator":"and"}}}})");
  ASSERT_EQ(users.status, 200);
  ASSERT_EQ(users.json.get("hits").get("total").get<double>(), 1);
  EXPECT_EQ(users.json.get("hits").get("hits").get<picojson::array>()[0].get("fields").get("uid").get<double>(), m_me);

  m_client.reset();
  expectCleanStop(m_service);
}

TEST_F(ZrSearchClusterTest, TheEndpointAnswersInTheClustersFormsOnAKeptConnection) {
  const Reply first = post("/nimbulark/f/_search", R"({"query":{"match_all":{}},"size":0})");
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(first.json.get("hits").get("hits").is<picojson::array>());
  EXPECT_EQ(first.json.get("timed_out").get<bool>(), false);
  const Reply again = post("/nimbulark/f/_search", R"({"query":{"match_all":{}},"size":0})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.connectsMade, 0) << "the connection was not kept open";

  struct Refusal {
    const char* path;
    const char* body;
    long status;
    const char* says;
  };
  const Refusal refusals[] = {
      {"/other/f/_search", "{}", 404, "IndexMissingException[[other] missing]"},
      {"/nimbulark/_search", "{}", 400, "names its type"},
      {"/nimbulark/f/_count", "{}", 400, "No handler found"},
      {"/nimbulark/f/_search", R"({"query":{"more_like_this":{"like_text":"x"}}})", 400, "[more_like_this]"},
  };
  for (const Refusal& r : refusals) {
    const Reply reply = post(r.path, r.body);
    EXPECT_EQ(reply.status, r.status) << r.path;
    ASSERT_TRUE(reply.json.contains("error")) << r.path;
    EXPECT_NE(reply.json.get("error").to_str().find(r.says), std::string::npos) << reply.json.serialize();
    EXPECT_EQ(reply.json.get("status").get<double>(), r.status);
    EXPECT_FALSE(reply.json.contains("hits"));
  }

  // The index holds every user's names: a request without this run's key
  // is refused, whatever it asks.
  const std::string none;
  const std::string wrong = "Bearer " + std::string(m_key.size(), '0');
  const std::string basic = "Basic " + m_key;
  const std::string shorter = "Bearer " + m_key.substr(1);
  int refused = 0;
  for (const std::string* authorization : {&none, &wrong, &basic, &shorter}) {
    const Reply reply = post("/nimbulark/f/_search", R"({"query":{"match_all":{}}})", authorization);
    EXPECT_EQ(reply.status, 401) << *authorization;
    EXPECT_FALSE(reply.json.contains("hits"));
    refused += reply.status == 401 ? 1 : 0;
  }
  EXPECT_EQ(refused, 4);
  EXPECT_EQ(post("/nimbulark/f/_search", R"({"query":{"match_all":{}},"size":0})").status, 200);
  expectCleanStop(m_service);
}

TEST_F(ZrSearchClusterTest, AConfigurationNamingAnotherClusterTurnsItOff) {
  expectCleanStop(m_service);
  std::string config = zrtest::readFile(data(kConfigFile));
  const std::string ours = "cluster_url=\"${SearchClusterUrl}\"";
  ASSERT_NE(config.find(ours), std::string::npos);
  config.replace(config.find(ours), ours.size(), "cluster_url=\"http://127.0.0.1:1\"");
  zrtest::writeFile(data(kConfigFile), config);
  startService(m_service);
  EXPECT_EQ(m_service.readyValue("search_port"), "");
  expectCleanStop(m_service);
}

}  // namespace
}  // namespace zrsearchcluster_test
