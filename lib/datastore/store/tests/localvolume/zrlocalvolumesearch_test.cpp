// The local volume's searches against a cluster double that answers with
// fixed hits: the request goes out restricted to the target bucket, and the
// hits are filtered by what the requester may read in this volume (owner,
// access list, none), by the include and exclude collections (direct and
// recursive), and a document of another bucket, a missing and a deleted one
// never come back; a folder reached along many paths is walked once. Also
// the search cluster's configuration and the search metrics' paths.

#include "localvolume/zrlocalvolumesearch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "acl/zracl.h"
#include "collection/zrcollection.h"
#include "config/zrconfigelement.h"
#include "config/zrconfigelementexception.h"
#include "config/zrxmlfileparser.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumeaccess.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "metric/zrmetric.h"
#include "platform/zrmutex.h"
#include "query/zrmembershipspec.h"
#include "search/zrsearchresult.h"
#include "searchclause/zrsearchfilenamequery.h"
#include "searchcluster/zrsearchclusterreply.h"
#include "searchprocessor/zrsearchclustertransport.h"
#include "searchprocessor/zrsearchqueryprocessorconfig.h"
#include "searchprocessor/zrsearchqueryprocessormetrics.h"
#include "searchrequest/zrsearchquery.h"
#include "searchrequest/zrsearchresultlistener.h"
#include "searchrequest/zrsearchsession.h"
#include "searchrequest/zrsearchuserquery.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "volume/zrvolume.h"
#include "zrdatastoreobjecttypes.h"

namespace zrlocalvolumesearch_test {
namespace {

using zrlocalvolumetest::MemStore;
using zrlocalvolumetest::plainUser;
using zrlocalvolumetest::superUser;
using zrlocalvolumetest::VolumeRig;

constexpr int32_t kOwner = 5;
constexpr int32_t kFriend = 8;
constexpr int32_t kStranger = 9;

ZrDsId obj(const std::wstring& unique, int32_t bucket = kOwner) {
  return ZrDsId(L"/zr/" + std::to_wstring(bucket) + L"/" + unique);
}

// Answers every search with the hits it was given and keeps the bodies.
class FixedCluster : public ZrSearchClusterTransport {
 public:
  void search(const std::wstring& indexType, const std::string& body, ZrSearchClusterReply& reply) override {
    ZrMutexLock lock(m_lock);
    indexTypes.push_back(indexType);
    bodies.push_back(body);
    std::string hits;
    for (const std::string& id : ids) {
      if (!hits.empty()) hits += ',';
      hits += R"({"_id":")" + id + R"(","_score":1,"fields":{"file":")" + id + R"("}})";
    }
    reply.status = 0;
    reply.body = R"({"hits":{"total":)" + std::to_string(ids.size()) + R"(,"hits":[)" + hits + "]}}";
  }
  ZrMutex m_lock;
  std::vector<std::string> ids;
  std::vector<std::wstring> indexTypes;
  std::vector<std::string> bodies;
};

// A session of one requester over the volume.
class VolumeSearchSession : public ZrSearchSession {
 public:
  VolumeSearchSession(ZrLocalVolume& volume, ZrAuthToken token) : m_volume(volume), m_token(std::move(token)) {}
  const ZrAuthToken& getToken() const override { return m_token; }
  int32_t getBucketId() override { return -1; }
  ZrTaskManager* getCallbackTaskManager() const override { return &pool(); }
  int32_t executeFileFolderSearch(ZrSearchQuery& request) override { return m_volume.executeFileFolderSearch(request); }
  int32_t executeUserSearch(ZrSearchUserQuery& request) override { return m_volume.executeUserSearch(request); }
  static ZrThreadTaskManager& pool() {
    static ZrThreadTaskManager* const s_pool = [] {
      auto* made = new ZrThreadTaskManager(L"LocalVolumeSearchTest");
      made->start();
      return made;
    }();
    return *s_pool;
  }

 private:
  ZrLocalVolume& m_volume;
  const ZrAuthToken m_token;
};

class Collector : public ZrSearchResultListener {
 public:
  using ZrSearchResultListener::ZrSearchResultListener;
  void handleSearchResult(std::unique_ptr<ZrSearchResult> result) override { last = std::move(result); }
  std::unique_ptr<ZrSearchResult> last;
};

ZrRecord item(const ZrDsId& path, bool folder, const std::vector<ZrDsId>& parents, bool deleted = false) {
  ZrCollection collection;
  ZrDatastoreObject plain;
  ZrDatastoreObject& object = folder ? static_cast<ZrDatastoreObject&>(collection) : plain;
  object.setDsId(path);
  object.setAccessFlags(15);
  for (const ZrDsId& parent : parents) {
    const ZrRefVectorMembership membership(parent, L"files", 0);
    object.getMemberships().insert_or_assign(membership.getKey(), membership);
  }
  ZrRecord record = object.getRecord();
  if (deleted) ZrDatastoreObject::setDeleted(record);
  return record;
}

class ZrLocalVolumeSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterDatastoreObjectTypes();
    // The owner's tree: root R holds folder A (files a1, a2) and folder B,
    // B holds file b1 and folder C, C holds c1. The friend may read A's
    // members; x1 lies in another bucket; gone1 is deleted.
    ZrAcl acl;
    acl.setDsId(ZrAcl::getAclDsId(kOwner, std::to_wstring(kFriend)));
    acl.setElement(ZrAcl::AclElem(obj(L"fa"), L"files", ZrLocalVolumeAccess::kRead, ZrLocalVolumeAccess::kRead, 0));
    zrtest::SeedRecords records = {
        {obj(L"fr"), item(obj(L"fr"), true, {})},
        {obj(L"fa"), item(obj(L"fa"), true, {obj(L"fr")})},
        {obj(L"fb"), item(obj(L"fb"), true, {obj(L"fr")})},
        {obj(L"fc"), item(obj(L"fc"), true, {obj(L"fb")})},
        {obj(L"a1"), item(obj(L"a1"), false, {obj(L"fa")})},
        {obj(L"a2"), item(obj(L"a2"), false, {obj(L"fa")})},
        {obj(L"b1"), item(obj(L"b1"), false, {obj(L"fb")})},
        {obj(L"c1"), item(obj(L"c1"), false, {obj(L"fc")})},
        {obj(L"gone1"), item(obj(L"gone1"), false, {obj(L"fa")}, true)},
        {obj(L"x1", kStranger), item(obj(L"x1", kStranger), false, {})},
        {acl.getDsId(), acl.getRecord()},
    };
    zrlocalvolumetest::openSeeded(m_rig, m_store, 1, true, records);
    m_rig.volume->getSearch().setTransport(&m_cluster);
    m_cluster.ids = {"5-a1", "5-a2", "5-b1", "5-c1", "5-gone1", "5-missing1", "9-x1", "5-fa"};
  }

  // The documents a search of the requester finds, as unique parts.
  std::vector<std::wstring> found(const ZrAuthToken& token, const std::vector<ZrMembershipSpec>& include = {},
                                  const std::vector<ZrMembershipSpec>& exclude = {}, int32_t bucket = -1,
                                  std::wstring* err = nullptr) {
    VolumeSearchSession session(*m_rig.volume, token);
    auto listener = std::make_shared<Collector>(&session);
    ZrSearchQuery request(&session, listener);
    request.setQuery(ZrSearchFileNameQuery(L"report"));
    request.setIncludeSpecs(include);
    request.setExcludeSpecs(exclude);
    request.setWorkingBucket(bucket);
    EXPECT_TRUE(request.search());
    std::vector<std::wstring> names;
    if (!listener->last) return names;
    if (err != nullptr) *err = listener->last->getErr();
    for (const ZrSearchResult::Document& doc : listener->last->getDocs())
      names.push_back(doc.getDsId().getUniquePart());
    return names;
  }

  VolumeRig m_rig;
  MemStore m_store;
  FixedCluster m_cluster;
};

ZR_THREADED_SUITE(ZrLocalVolumeSearchTest);

using Names = std::vector<std::wstring>;

TEST_F(ZrLocalVolumeSearchTest, HitsAreFilteredByTheRequestersAccessInTheTargetBucket) {
  // The owner: everything readable of the bucket, never another bucket's,
  // a missing or a deleted document; the cluster was asked for bucket 5.
  EXPECT_EQ(found(plainUser(kOwner)), (Names{L"a1", L"a2", L"b1", L"c1", L"fa"}));
  ASSERT_FALSE(m_cluster.bodies.empty());
  EXPECT_NE(m_cluster.bodies.back().find(R"("filter":{"term":{"bid":5}})"), std::string::npos)
      << m_cluster.bodies.back();
  EXPECT_EQ(m_cluster.indexTypes.back(), L"f");
  // A super user reads them all as well.
  EXPECT_EQ(found(superUser(), {}, {}, kOwner), (Names{L"a1", L"a2", L"b1", L"c1", L"fa"}));

  // The friend names the owner's bucket and sees only what the ACL grants.
  EXPECT_EQ(found(plainUser(kFriend), {}, {}, kOwner), (Names{L"a1", L"a2"}));

  // A stranger naming the owner's bucket, by bucket or by collection, gets
  // nothing of it.
  std::wstring err;
  EXPECT_TRUE(found(plainUser(kStranger), {}, {}, kOwner, &err).empty());
  EXPECT_EQ(err, ZrLocalVolumeSearch::kNoAclError);
  err.clear();
  EXPECT_TRUE(
      found(plainUser(kStranger), {ZrMembershipSpec(obj(L"fa"), L"files", false, false)}, {}, -1, &err).empty());
  EXPECT_EQ(err, ZrLocalVolumeSearch::kNoAclError);
  // In its own bucket the stranger finds its own document only.
  EXPECT_EQ(found(plainUser(kStranger)), Names{L"x1"});
  EXPECT_NE(m_cluster.bodies.back().find(R"("term":{"bid":9})"), std::string::npos);
}

TEST_F(ZrLocalVolumeSearchTest, IncludeAndExcludeCollectionsDirectAndRecursive) {
  const auto spec = [](const std::wstring& folder, bool recursive) {
    return ZrMembershipSpec(obj(folder), L"files", recursive, false);
  };
  struct Case {
    const char* name;
    std::vector<ZrMembershipSpec> include;
    std::vector<ZrMembershipSpec> exclude;
    Names expected;
  };
  const Case cases[] = {
      {"A itself and its direct members", {spec(L"fa", false)}, {}, {L"a1", L"a2", L"fa"}},
      {"direct members of R only", {spec(L"fr", false)}, {}, {L"fa"}},
      {"everything below R", {spec(L"fr", true)}, {}, {L"a1", L"a2", L"b1", L"c1", L"fa"}},
      {"below R but not below B", {spec(L"fr", true)}, {spec(L"fb", true)}, {L"a1", L"a2", L"fa"}},
      {"B's direct members left out", {}, {spec(L"fb", false)}, {L"a1", L"a2", L"c1", L"fa"}},
      {"a listed excluded collection is dropped", {spec(L"fa", false)}, {spec(L"fa", false)}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(found(plainUser(kOwner), c.include, c.exclude), c.expected) << c.name;
    // Asked again, the decisions the cache keeps give the same answer.
    EXPECT_EQ(found(plainUser(kOwner), c.include, c.exclude), c.expected) << c.name << " (cached)";
  }
}

// A folder graph where every folder lies in the two folders of the level
// above it has twice as many paths up from a document at every level: the
// walk judges each folder once, so a search answers at once however deep
// the graph, with the verdicts of the direct walk.
TEST_F(ZrLocalVolumeSearchTest, AFolderReachedAlongManyPathsIsWalkedOnce) {
  constexpr int kLevels = 48;
  const auto folder = [](int level, int k) { return obj(L"g" + std::to_wstring(level) + L"_" + std::to_wstring(k)); };
  for (int level = kLevels - 1; level >= 0; --level) {
    for (int k = 0; k < 2; ++k) {
      std::vector<ZrDsId> parents;
      if (level + 1 < kLevels) parents = {folder(level + 1, 0), folder(level + 1, 1)};
      ZrRecord record = item(folder(level, k), true, parents);
      ASSERT_EQ(m_rig.volume->saveRecord(superUser(), record, 0), ZrVolume::OK);
    }
  }
  ZrRecord doc = item(obj(L"deep"), false, {folder(0, 0)});
  ASSERT_EQ(m_rig.volume->saveRecord(superUser(), doc, 0), ZrVolume::OK);
  m_cluster.ids = {"5-deep"};

  const auto spec = [](const ZrDsId& id) { return ZrMembershipSpec(id, L"files", true, false); };
  const ZrDsId top = folder(kLevels - 1, 1);
  struct Case {
    const char* name;
    std::vector<ZrMembershipSpec> include;
    std::vector<ZrMembershipSpec> exclude;
    Names expected;
  };
  const Case cases[] = {
      {"below a folder outside the graph", {spec(obj(L"fr"))}, {}, {}},
      {"below the top, none excluded", {spec(top)}, {spec(obj(L"fr"))}, {L"deep"}},
      {"below the top but not below a middle folder", {spec(top)}, {spec(folder(kLevels / 2, 0))}, {}},
      {"nothing included, none excluded", {}, {spec(obj(L"fr"))}, {L"deep"}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(plainUser(kOwner), c.include, c.exclude), c.expected) << c.name;
}

TEST_F(ZrLocalVolumeSearchTest, ClusterAnswersAndRefusalsReachTheListenerAndAreCounted) {
  ZrSearchQueryProcessorMetrics& metrics = m_rig.volume->getSearch().getMetrics();
  const int64_t before = metrics.started().getValue();
  m_cluster.ids = {"5-a1"};
  (void)found(plainUser(kOwner));
  EXPECT_EQ(metrics.started().getValue(), before + 1);
  EXPECT_EQ(metrics.succeeded().getValue(), 1);

  // A cluster refusal reaches the listener as the result's error.
  class Refusing : public ZrSearchClusterTransport {
   public:
    void search(const std::wstring&, const std::string&, ZrSearchClusterReply& reply) override {
      reply.status = 400;
      reply.body = R"({"error":"SearchParseException[no such query]","status":400})";
    }
  } refusing;
  m_rig.volume->getSearch().setTransport(&refusing);
  std::wstring err;
  EXPECT_TRUE(found(plainUser(kOwner), {}, {}, -1, &err).empty());
  EXPECT_NE(err.find(L"HTTP error code:400"), std::wstring::npos) << err;
  EXPECT_NE(err.find(L"no such query"), std::wstring::npos) << err;
  EXPECT_EQ(metrics.failed().getValue(), 1);
  m_rig.volume->getSearch().setTransport(&m_cluster);
}

TEST(ZrSearchQueryProcessorTest, ConfigurationAndMetricPaths) {
  struct Case {
    const wchar_t* xml;
    bool throws;
    const wchar_t* url;
  };
  const Case cases[] = {
      {L"<root/>", false, L""},
      {LR"(<root><search_query cluster_name="es1" cluster_url="" index_alias="files"/></root>)", true, L""},
      {LR"(<root><search_query cluster_name="es1" cluster_url="http://127.0.0.1:9" index_alias="files"/></root>)",
       false, L"http://127.0.0.1:9"},
  };
  for (const Case& c : cases) {
    ZrSearchQueryProcessorConfig config(false);
    ZrXmlFileParser<ZrConfigElement> parser;
    ZrConfigElement* root = parser.parseString(c.xml);
    ASSERT_NE(root, nullptr);
    if (c.throws) {
      try {
        config.configure(root);
        ADD_FAILURE() << "accepted an empty cluster_url";
      } catch (const ZrConfigElementException& e) {
        EXPECT_EQ(e.detail(), L"Search config is incomplete. es1, , files");
      }
      continue;
    }
    config.configure(root);
    EXPECT_EQ(config.getClusterUrl(), c.url);
    EXPECT_EQ(config.isConfigured(), !std::wstring(c.url).empty());
  }

  ZrSearchQueryProcessorMetrics metrics;
  EXPECT_TRUE(metrics.getMetrics().empty());
  metrics.registerMetrics(12);
  metrics.registerMetrics(13);
  std::vector<std::wstring> paths;
  for (ZrMetric* metric : metrics.getMetrics()) paths.push_back(metric->getPath().getPath());
  const std::vector<std::wstring> expected = {
      L"/search_query/v12/num_started",       L"/search_query/v12/num_succeeded",
      L"/search_query/v12/num_failed",        L"/search_query/v12/max_proc_time_ms",
      L"/search_query/v12/avg_proc_time_ms",  L"/search_query/v12/num_procs_gt_2sec",
      L"/search_query/v12/num_procs_gt_5sec", L"/search_query/v12/num_procs_gt_10sec",
      L"/search_query/v12/num_procs_gt_30sec"};
  EXPECT_EQ(paths, expected);
  metrics.searchEnded(true, std::chrono::milliseconds(3000));
  metrics.searchEnded(false, std::chrono::milliseconds(1000));
  EXPECT_EQ(metrics.maxProcTime().getValue(), 3000);
  EXPECT_EQ(metrics.avgProcTime().getValue(), 2000);
  EXPECT_EQ(metrics.over2Seconds().getValue(), 1);
  EXPECT_EQ(metrics.over30Seconds().getValue(), 0);
}

}  // namespace
}  // namespace zrlocalvolumesearch_test
