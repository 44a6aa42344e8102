// Logins against the service's own user store: users come from a
// "user_database" configuration element through the configured users loader
// into the in-memory authentication handler, and a client's protocol
// channel logs in over 127.0.0.1 (TCP and TLS) against the accepting side of
// the same code through the datastore's back end, then opens its queued
// channel. Wrong passwords and unknown users get the same answer, disabled
// users are refused. The back end's own answers are checked directly too.

#include "services/zrdatastoreprotoauthbackend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "acl/zracltestutil.h"
#include "auth/zrauthmanager.h"
#include "auth/zrmemoryauthhandler.h"
#include "config/zrconfigelement.h"
#include "config/zrxmlfileparser.h"
#include "exception/zrexception.h"
#include "handshake/zrcapability.h"
#include "handshake/zrloginattemptlimiter.h"
#include "log/zrlog.h"
#include "login/zrloginhandler.h"
#include "login/zrlogininfo.h"
#include "message/zrmessageobjecttypes.h"
#include "net/zrserveraddress.h"
#include "object/zrframeworkobjecttypes.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrprotochannel.h"
#include "protocol/zrprotocolmanager.h"
#include "protocol/zrprotocolobjecttypes.h"
#include "services/zrconfiguserloader.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrloginfixture.h"
#include "test_support/zrreactorthread.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrtestcerts.h"
#include "text/zrunicode.h"
#include "user/zruser.h"

namespace zrdatastoreprotoauthbackend_test {
namespace {

constexpr wchar_t kDomain[] = L"nimbulark.com";
constexpr wchar_t kAgent[] = L"desktop";

constexpr wchar_t kUsers[] =
    L"<config><user_database domain='nimbulark.com'>"
    L"  <user username='Alice@Example.com' password='correct horse' displayname='Alice' fileQuota='1000'/>"
    L"  <user id='77' username='dora@example.com' password='pw' displayname='Dora' roles='9' fileQuota='1'/>"
    L"</user_database></config>";

using zrtest::ScriptedLogins;
using zrtest::waitUntil;

// The service's users, loaded from the configuration into the handler.
class ServiceUsers {
 public:
  ServiceUsers() {
    zrtest::registerAclTypes();
    zrInitXerces();
    m_handler.start();
    m_loader.configure(m_parser.parseString(kUsers));
    m_loader.start();
  }

  ZrAuthManager m_authManager;
  ZrMemoryAuthHandler m_handler{kDomain, m_authManager};
  std::vector<std::pair<uint32_t, int64_t>> m_quotas;
  ZrXmlFileParser<ZrConfigElement> m_parser;
  ZrConfigUserLoader m_loader{m_authManager, [this](uint32_t userId, int64_t quota) {
                                m_quotas.emplace_back(userId, quota);
                                return true;
                              }};
  ZrDatastoreProtoAuthBackend m_backend{m_authManager};
};

TEST(ZrDatastoreProtoAuthBackendTest, AnswersFromTheAuthenticationManager) {
  ServiceUsers users;
  ZrDatastoreProtoAuthBackend& backend = users.m_backend;
  EXPECT_EQ(users.m_quotas, (std::vector<std::pair<uint32_t, int64_t>>{{10000, 1000}, {77, 1}}));

  ZrProtoAuthBackend::UserInfo info;
  ASSERT_EQ(backend.lookupUser(kDomain, L"ALICE@example.com", info), ZrProtoAuthBackend::Lookup::kFound);
  std::unique_ptr<ZrUser> alice;
  ASSERT_TRUE(users.m_handler.getUserById(10000, alice));
  const uint8_t* salt = nullptr;
  uint32_t length = 0;
  alice->getPasswordSalt().getBinary(salt, length);
  EXPECT_EQ(info.passwordSalt, std::vector<uint8_t>(salt, salt + length));
  EXPECT_FALSE(info.redirect);
  EXPECT_EQ(backend.lookupUser(kDomain, L"mallory@example.com", info), ZrProtoAuthBackend::Lookup::kNotFound);
  EXPECT_EQ(backend.lookupUser(L"elsewhere.example", L"alice@example.com", info), ZrProtoAuthBackend::Lookup::kError);

  alice->setGeneration(12);
  ASSERT_TRUE(users.m_handler.updateUser(*alice));
  EXPECT_EQ(backend.getMetadataGeneration(kDomain, 10000), 12);
  EXPECT_EQ(backend.getMetadataGeneration(kDomain, 4242), -1);
  EXPECT_THROW(backend.getMetadataGeneration(L"elsewhere.example", 10000), ZrException);
}

class ZrDatastoreLoginTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    zrRegisterFrameworkObjectTypes();
    zrRegisterMessageObjectTypes();
    zrRegisterProtocolObjectTypes();
  }

  void SetUp() override {
    m_server = std::make_unique<zrtest::LoginServer>(&m_users.m_backend, kAgent);
    ASSERT_TRUE(m_server->listening());
    m_manager = &m_server->manager();
  }
  void TearDown() override { m_server.reset(); }

  // A client channel asking for the connection (queued until the login).
  void connect(ZrMessageChannel& channel) { m_server->connect(channel, GetParam(), &m_logins); }

  ServiceUsers m_users;
  ScriptedLogins m_logins;
  ZrMessageChannel m_channel;
  // Goes before the channel it serves.
  std::unique_ptr<zrtest::LoginServer> m_server;
  ZrConnectionManager* m_manager = nullptr;
};

TEST_P(ZrDatastoreLoginTest, AConfiguredUserLogsInAndOpensItsChannel) {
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
}

INSTANTIATE_TEST_SUITE_P(Streams, ZrDatastoreLoginTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Tcp"; });

}  // namespace
}  // namespace zrdatastoreprotoauthbackend_test
