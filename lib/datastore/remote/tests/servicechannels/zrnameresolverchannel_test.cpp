// The name resolver: a logged-in peer turns ids into names and names into
// ids over a loopback connection, through the authentication manager's
// handler of the domain it names; unknown users, unknown domains, requests
// without id or name and users without a primary address answer "not
// found"; a body that does not parse is refused with status 3 and the
// channel goes on serving.

#include "servicechannels/zrnameresolverchannel.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "auth/zrauthhandler.h"
#include "auth/zrauthmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "servicechannels/zrbootstrapmsg.h"
#include "servicechannels/zrnameresolvermsg.h"
#include "servicechannels/zrservicechanneltestsupport.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "user/zruser.h"

namespace zrnameresolverchannel_test {
namespace {

using namespace zrservicechanneltest;

// Puts a small table of users behind the process-wide authentication manager, under a domain of
// its own, and has logged-in peers query it through the channel. byId and byName build requests
// that set only one of the two keys, and resolve() sends them. One message class serves as request
// and answer, so an answer repeats what was asked and, when the user is found, fills in the other
// key. The last test uses no connection and loads the message from a record by hand.
constexpr wchar_t kDomain[] = L"resolver-test.example";
constexpr int32_t kCarolId = 77;
constexpr int32_t kNoAddressId = 78;

// The users of kDomain: carol (77, "carol@example.com") and a user without
// a primary address (78). Names are matched as given.
class TableAuthHandler : public ZrAuthHandler {
 public:
  TableAuthHandler() {
    auto carol = std::make_unique<ZrUser>();
    carol->setUserId(kCarolId);
    // The flag makes this the primary address, the one the resolver gives as the name for an id.
    carol->addEmailAddr(L"carol@example.com", true);
    m_users[kCarolId] = std::move(carol);
    auto noAddress = std::make_unique<ZrUser>();
    noAddress->setUserId(kNoAddressId);
    m_users[kNoAddressId] = std::move(noAddress);
  }
  // Nobody can log in through this handler; it only serves lookups, and the peers' logins do not
  // depend on it.
  int authenticate(const ZrAuthenticationData&, ZrAuthToken&) override { return kAuthRefused; }
  bool getUserByName(const std::wstring& name, std::unique_ptr<ZrUser>& user) override {
    for (const auto& [id, stored] : m_users) {
      if (stored->getEmailAddrs().count(name) != 0) {
        // The caller gets a copy of its own, so nothing it does to the user reaches the table. On
        // a miss the output is left untouched.
        user = std::make_unique<ZrUser>(*stored);
        return true;
      }
    }
    return false;
  }
  // Succeeds for kNoAddressId too: that user exists, and it is the channel that answers "not
  // found" because there is no address to give.
  bool getUserById(int32_t id, std::unique_ptr<ZrUser>& user) override {
    const auto found = m_users.find(id);
    if (found == m_users.end()) return false;
    user = std::make_unique<ZrUser>(*found->second);
    return true;
  }
  bool getOrganizationById(int32_t, std::unique_ptr<ZrOrganization>&) override { return false; }
  bool getUserByDisplayName(const std::wstring&, std::unique_ptr<ZrUser>&) override { return false; }
  bool createUser(ZrUser&) override { return false; }
  bool updateUser(ZrUser&) override { return false; }
  bool deleteUser(ZrUser&, bool) override { return false; }
  bool createOrganization(ZrOrganization&) override { return false; }
  bool updateOrganization(ZrOrganization&) override { return false; }

 private:
  // Read only once registered.
  std::map<int32_t, std::unique_ptr<ZrUser>> m_users;
};

// Registered with the process's manager for the rest of the process (the
// manager has no removal).
void registerTestDomain() {
  // The initialiser of a local static runs once, even with several threads, so SetUp can call this
  // before every test and the domain is still added a single time. The handler is not deleted,
  // since the manager keeps using it.
  static TableAuthHandler* const handler = [] {
    auto* made = new TableAuthHandler();
    ZrAuthManager::instance()->addHandler(kDomain, made);
    return made;
  }();
  (void)handler;
}

ZrNameResolverMsg byId(int32_t id, const std::wstring& domain = kDomain) {
  ZrNameResolverMsg request;
  request.setDomain(domain);
  request.setId(id);
  return request;
}

// The id stays at kNoId, which is what the answer to an unknown name carries back.
ZrNameResolverMsg byName(const std::wstring& name, const std::wstring& domain = kDomain) {
  ZrNameResolverMsg request;
  request.setDomain(domain);
  request.setName(name);
  return request;
}

class ZrNameResolverChannelTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    registerTestDomain();
  }
  // The message type is passed twice because request and answer travel under the same one.
  Outcome<ZrNameResolverMsg> resolve(ZrMessageChannel& channel, ZrObject& body) {
    return ask<ZrNameResolverMsg>(channel, *m_errors, body, ZrNameResolverChannel::kMessageType,
                                  ZrNameResolverChannel::kMessageType);
  }
};

ZR_THREADED_SUITE(ZrNameResolverChannelTest);

TEST_F(ZrNameResolverChannelTest, ResolvesIdsAndNamesOfTheDomain) {
  ClientChannel& channel = openClient(ZrNameResolverChannel::kTypeName, L"alice");
  struct Case {
    const char* what;
    ZrNameResolverMsg request;
    bool found;
    int32_t id;
    std::wstring name;
  };
  // The id and name columns give the answer's fields, also for a miss: asking for id 4711 returns
  // 4711 with an empty name, and an unknown name returns as sent with kNoId. The unknown-domain
  // row uses carol's valid id, so the domain alone decides it.
  const Case cases[] = {
      {"known id", byId(kCarolId), true, kCarolId, L"carol@example.com"},
      {"known name", byName(L"carol@example.com"), true, kCarolId, L"carol@example.com"},
      {"unknown id", byId(4711), false, 4711, L""},
      {"unknown name", byName(L"nobody@example.com"), false, ZrNameResolverMsg::kNoId, L"nobody@example.com"},
      {"neither id nor name", byName(L""), false, ZrNameResolverMsg::kNoId, L""},
      {"unknown domain", byId(kCarolId, L"elsewhere.example"), false, kCarolId, L""},
      {"no primary address", byId(kNoAddressId), false, kNoAddressId, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // resolve() needs an object it may modify, while the table is const; the copy also keeps
    // c.request as sent for the domain check below.
    ZrNameResolverMsg request = c.request;
    Outcome<ZrNameResolverMsg> outcome = resolve(channel, request);
    // "Not found" is a normal answer, so even the misses must give one, and no status may be
    // recorded by the end.
    ASSERT_NE(outcome.answer, nullptr);
    EXPECT_EQ(outcome.answer->isFound(), c.found);
    EXPECT_EQ(outcome.answer->getId(), c.id);
    EXPECT_EQ(outcome.answer->getName(), c.name);
    EXPECT_EQ(outcome.answer->getDomain(), c.request.getDomain());
  }
  EXPECT_TRUE(m_errors->statuses().empty());
}

TEST_F(ZrNameResolverChannelTest, AMalformedBodyIsRefusedAndTheChannelGoesOn) {
  ClientChannel& channel = openClient(ZrNameResolverChannel::kTypeName, L"bob");
  ZrBootstrapMsg wrongType(0);
  EXPECT_EQ(resolve(channel, wrongType).status, 3);
  ZrNameResolverMsg request = byId(kCarolId);
  Outcome<ZrNameResolverMsg> outcome = resolve(channel, request);
  ASSERT_NE(outcome.answer, nullptr);
  EXPECT_TRUE(outcome.answer->isFound());
  // A refusal concerns the one request and must not close the channel.
  EXPECT_EQ(channel.getState(), ZrMessageChannel::CHANSTATE_OPEN);
}

TEST(ZrNameResolverMsgTest, AbsentFieldsTakeTheirDefaults) {
  zrtest::prepareTypes();
  // A request in its smallest form: only the id.
  ZrRecord record;
  ZrRecordAccess::setInt32(record, "id", 42, ZrRecordAccess::kKeepFlags);
  ZrNameResolverMsg loaded;
  // Values set beforehand show that load() resets absent fields: if it only overwrote those
  // present in the record, "stale" and true would survive.
  loaded.setName(L"stale");
  loaded.setFound(true);
  loaded.load(record);
  // A request without a domain is thus meant for the default domain, not for an empty one.
  EXPECT_EQ(loaded.getDomain(), ZrAuthManager::kDefaultDomain);
  EXPECT_EQ(loaded.getId(), 42);
  EXPECT_EQ(loaded.getName(), L"");
  EXPECT_FALSE(loaded.isFound());
  ZrNameResolverMsg empty;
  // A new message must not look as if it asked for some id; the requests made by byName depend on
  // this.
  EXPECT_EQ(empty.getId(), ZrNameResolverMsg::kNoId);
}

}  // namespace
}  // namespace zrnameresolverchannel_test
