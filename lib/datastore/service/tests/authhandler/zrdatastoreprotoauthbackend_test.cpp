// Logins against the service's own user store, end to end: users come from a
// "user_database" configuration element through the configured users loader
// into the datastore authentication handler (records in a server-mode local
// volume on SQLite), and a client's protocol channel logs in over 127.0.0.1
// (TCP and TLS) against the accepting side of the same code through the
// datastore's back end, then opens its queued channel; the login is recorded
// by the login recorder of the proxy-type server. Wrong passwords and
// unknown users get the same answer, disabled users are refused, and a user
// whose volume another pod serves is sent there. The back end's own answers
// are checked directly too.

#include "authhandler/zrdatastoreprotoauthbackend.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "acl/zracltestutil.h"
#include "auth/zrauthmanager.h"
#include "authhandler/zrauthhandlertestsupport.h"
#include "authhandler/zrloginrecord.h"
#include "authhandler/zrloginrecorder.h"
#include "config/zrconfigelement.h"
#include "config/zrxmlfileparser.h"
#include "dsid/zrdsidmanager.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "login/zrloginhandler.h"
#include "message/zrmessageobjecttypes.h"
#include "object/zrframeworkobjecttypes.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrprotochannel.h"
#include "protocol/zrprotocolobjecttypes.h"
#include "remotevolume/zrpodmanager.h"
#include "services/zrconfiguserloader.h"
#include "session/zrsessiontestsupport.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrloginfixture.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "user/zruser.h"

namespace zrdatastoreprotoauthbackend_test {
namespace {

using namespace zrauthhandlertest;
using zrtest::ScriptedLogins;
using zrtest::waitUntil;

constexpr wchar_t kAgent[] = L"desktop";
// The volume of the users that live on the other pod.
constexpr uint32_t kOtherPodVolumeId = 55;

constexpr wchar_t kUsers[] =
    L"<config><user_database domain='nimbulark.com'>"
    L"  <user username='Alice@Example.com' password='correct horse' displayname='Alice' fileQuota='1000'/>"
    L"  <user id='77' username='dora@example.com' password='pw' displayname='Dora' roles='9' fileQuota='1'/>"
    L"  <user username='petra@example.com' password='pw' displayname='Petra' vid='55' fileQuota='1'/>"
    L"</user_database></config>";

constexpr wchar_t kPods[] =
    L"<config><pod_manager local_pod='p1' enable='true'>"
    L"  <pod name='p1'><public_proxy host='pub.p1' port='443' ssl='true'/>"
    L"    <private_proxy host='priv.p1' port='4464' ssl='false'/></pod>"
    L"  <pod name='p2'><public_proxy host='pub.p2' port='8443' ssl='true'/>"
    L"    <private_proxy host='priv.p2' port='4464' ssl='false'/></pod>"
    L"</pod_manager></config>";

// The service: its users loaded from the configuration into the handler over
// a proxy-type datastore, a volume of the other pod, the pods, the login
// recorder and the back end over all of them.
class Service {
 public:
  Service() {
    zrtest::registerAclTypes();
    m_otherPod.setVolumeId(kOtherPodVolumeId);
    m_otherPod.setPod(L"p2");
    // Known by id, but routing nothing: no path lies below "/p2".
    m_rig.data.volumes.mountVolume(ZrDsId(L"/p2"), &m_otherPod);
    m_pods.configure(m_parser.parseString(kPods));
    m_recorder.start();
    m_loader.configure(m_parser.parseString(kUsers));
    m_loader.start();
  }
  ~Service() { m_recorder.stop(); }

  // Outlives the volume manager that knows it.
  zrsessiontest::FakeRemoteVolume m_otherPod;
  HandlerRig<SqliteStore> m_rig{ZrVolumeManager::kProxyServerType};
  ZrPodManager m_pods{false};
  ZrLoginRecorder m_recorder{m_rig.data.volumes};
  std::vector<std::pair<uint32_t, int64_t>> m_quotas;
  ZrXmlFileParser<ZrConfigElement> m_parser;
  ZrConfigUserLoader m_loader{m_rig.auth, [this](uint32_t userId, int64_t quota) {
                                m_quotas.emplace_back(userId, quota);
                                return true;
                              }};
  ZrDatastoreProtoAuthBackend m_backend{
      ZrDatastoreProtoAuthBackend::Collaborators{&m_rig.auth, &m_rig.data.volumes, &m_pods, &m_recorder}};
};

ZrDsId loginRecordPath(int32_t userId) {
  ZrDsId path;
  ZrDsIdManager::instance()->getLoginRecordDsId(path, userId);
  return path;
}

class ZrDatastoreProtoAuthBackendTest : public ::testing::Test {
 protected:
  Service m_service;
};

ZR_THREADED_SUITE(ZrDatastoreProtoAuthBackendTest);

TEST_F(ZrDatastoreProtoAuthBackendTest, AnswersFromTheAuthenticationManager) {
  ZrDatastoreProtoAuthBackend& backend = m_service.m_backend;
  EXPECT_EQ(m_service.m_quotas, (std::vector<std::pair<uint32_t, int64_t>>{{10000, 1000}, {77, 1}, {10001, 1}}));

  ZrProtoAuthBackend::UserInfo info;
  ASSERT_EQ(backend.lookupUser(kDomain, L"ALICE@example.com", info), ZrProtoAuthBackend::Lookup::kFound);
  std::unique_ptr<ZrUser> alice;
  ASSERT_TRUE(m_service.m_rig.handler.getUserById(10000, alice));
  const uint8_t* salt = nullptr;
  uint32_t length = 0;
  alice->getPasswordSalt().getBinary(salt, length);
  EXPECT_EQ(info.passwordSalt, std::vector<uint8_t>(salt, salt + length));
  // Alice's volume is this server's own.
  EXPECT_FALSE(info.redirect);
  EXPECT_EQ(backend.lookupUser(kDomain, L"mallory@example.com", info), ZrProtoAuthBackend::Lookup::kNotFound);
  EXPECT_EQ(backend.lookupUser(L"elsewhere.example", L"alice@example.com", info), ZrProtoAuthBackend::Lookup::kError);

  // Petra's volume is served by pod p2: she is sent to its public proxy.
  ZrProtoAuthBackend::UserInfo petra;
  ASSERT_EQ(backend.lookupUser(kDomain, L"petra@example.com", petra), ZrProtoAuthBackend::Lookup::kFound);
  ASSERT_TRUE(petra.redirect);
  EXPECT_EQ(*petra.redirect, ZrRedirectionEndPoint(L"pub.p2", 8443, 0, true));
  // A volume of the local pod, or of a pod nobody knows, sends nobody away.
  for (const wchar_t* pod : {L"p1", L"p9"}) {
    m_service.m_otherPod.setPod(pod);
    ZrProtoAuthBackend::UserInfo stays;
    ASSERT_EQ(backend.lookupUser(kDomain, L"petra@example.com", stays), ZrProtoAuthBackend::Lookup::kFound);
    EXPECT_FALSE(stays.redirect) << zr::toNarrow(pod);
  }

  alice->setGeneration(12);
  ASSERT_TRUE(m_service.m_rig.handler.updateUser(*alice));
  EXPECT_EQ(backend.getMetadataGeneration(kDomain, 10000), 12);
  EXPECT_EQ(backend.getMetadataGeneration(kDomain, 4242), -1);
  EXPECT_THROW(backend.getMetadataGeneration(L"elsewhere.example", 10000), ZrException);

  // A recorded login reaches the login record.
  backend.recordLogin(10000, kAgent, L"host-a");
  m_service.m_recorder.flush();
  std::unique_ptr<ZrDatastoreObject> stored = m_service.m_rig.data.stored(loginRecordPath(10000));
  auto* record = dynamic_cast<ZrLoginRecord*>(stored.get());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->getInstances().at(L"desktop/host-a").getCount(), 1u);
}

class ZrDatastoreLoginTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    zrRegisterFrameworkObjectTypes();
    zrRegisterMessageObjectTypes();
    zrRegisterProtocolObjectTypes();
  }

  void SetUp() override {
    m_server = std::make_unique<zrtest::LoginServer>(&m_service.m_backend, kAgent);
    ASSERT_TRUE(m_server->listening());
    m_manager = &m_server->manager();
  }
  void TearDown() override { m_server.reset(); }

  // A client channel asking for the connection (queued until the login).
  void connect(ZrMessageChannel& channel) { m_server->connect(channel, GetParam(), &m_logins); }

  Service m_service;
  ScriptedLogins m_logins;
  ZrMessageChannel m_channel;
  // Goes before the channel it serves.
  std::unique_ptr<zrtest::LoginServer> m_server;
  ZrConnectionManager* m_manager = nullptr;
};

ZR_THREADED_SUITE(ZrDatastoreLoginTest);

TEST_P(ZrDatastoreLoginTest, AConfiguredUserLogsInAndTheLoginIsRecorded) {
  zrtest::LogCapture log(zrGetLogger(L"datastore.auth_handler"), ZR_LOG_DEBUG2);
  m_logins.add(L"Alice@Example.com", L"correct horse");
  connect(m_channel);
  ASSERT_TRUE(waitUntil([this] { return m_channel.getState() == ZrMessageChannel::CHANSTATE_OPEN; }));
  EXPECT_EQ(m_logins.statuses(), std::vector<int32_t>{ZrLoginHandler::kStatusSucceeded});
  EXPECT_EQ(m_logins.generation(), 0);
  ZrConnectionRef client = m_channel.getConnection();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->getProtoChannel()->isAuthenticated());
  EXPECT_EQ(client->getProtoChannel()->getUserId(), 10000);
  EXPECT_FALSE(log.lines().empty());
  for (const std::wstring& line : log.lines()) {
    EXPECT_EQ(line.find(L"correct horse"), std::wstring::npos) << zr::toNarrow(line);
  }
  // The server recorded the login of the agent.
  ZrLoginRecorder& recorder = m_service.m_recorder;
  std::unique_ptr<ZrLoginRecord> record;
  ASSERT_TRUE(waitUntil([&] {
    recorder.flush();
    std::unique_ptr<ZrDatastoreObject> stored = m_service.m_rig.data.stored(loginRecordPath(10000));
    if (dynamic_cast<ZrLoginRecord*>(stored.get()) == nullptr) return false;
    record.reset(static_cast<ZrLoginRecord*>(stored.release()));
    return true;
  }));
  ASSERT_EQ(record->getInstances().size(), 1u);
  const ZrLoginRecordInstance& instance = record->getInstances().begin()->second;
  EXPECT_EQ(instance.getAgentName(), kAgent);
  EXPECT_EQ(instance.getCount(), 1u);
}

TEST_P(ZrDatastoreLoginTest, WrongPasswordsUnknownAndDisabledUsersAreRefused) {
  m_logins.add(L"alice@example.com", L"wrong");
  m_logins.add(L"mallory@example.com", L"correct horse");
  m_logins.add(L"dora@example.com", L"pw");
  connect(m_channel);
  // Three refusals, then no more credentials: the connection closes.
  ASSERT_TRUE(waitUntil([this] { return m_logins.statuses().size() == 3 && m_manager->sharedCount() == 0; }));
  EXPECT_EQ(m_logins.statuses(),
            (std::vector<int32_t>{ZrLoginHandler::kStatusWrongPassword, ZrLoginHandler::kStatusWrongPassword,
                                  ZrLoginHandler::kStatusRejected}));
  EXPECT_NE(m_channel.getState(), ZrMessageChannel::CHANSTATE_OPEN);
  // Nobody logged in, so nothing was recorded.
  m_service.m_recorder.flush();
  EXPECT_FALSE(m_service.m_rig.data.stored(loginRecordPath(10000)));
  EXPECT_FALSE(m_service.m_rig.data.stored(loginRecordPath(77)));
}

INSTANTIATE_TEST_SUITE_P(Streams, ZrDatastoreLoginTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Tcp"; });

// Over TCP, where the client reports the redirect without following it (over
// TLS it would follow it to the pod's proxy, a host that does not exist here;
// following is the handshake's own test).
class ZrDatastoreRedirectTest : public ZrDatastoreLoginTest {};

ZR_THREADED_SUITE(ZrDatastoreRedirectTest);

TEST_P(ZrDatastoreRedirectTest, AUserOfAnotherPodIsSentThere) {
  zrtest::LogCapture log(zrGetLogger(L"framework.protochannel"), ZR_LOG_INFO);
  m_logins.add(L"petra@example.com", L"pw");
  connect(m_channel);
  ASSERT_TRUE(waitUntil([this] { return !m_logins.statuses().empty(); }));
  EXPECT_EQ(m_logins.statuses().front(), ZrLoginHandler::kStatusRedirect);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"Redirecting client to use pod: pub.p2:8443 ssl: true"));
  EXPECT_NE(m_channel.getState(), ZrMessageChannel::CHANSTATE_OPEN);
  // She logged in nowhere here.
  m_service.m_recorder.flush();
  EXPECT_FALSE(m_service.m_rig.data.stored(loginRecordPath(10001)));
}

INSTANTIATE_TEST_SUITE_P(Tcp, ZrDatastoreRedirectTest, ::testing::Values(false));

}  // namespace
}  // namespace zrdatastoreprotoauthbackend_test
