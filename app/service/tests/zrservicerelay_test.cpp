// The relay and the service channels of the real nimbulark-service binary:
// a client logged in over TLS opens a relay channel and reads, saves and
// removes records and runs queries against the service's volume, while a
// second client sees its saves through an open query; the service channels
// increment the user's counter, resolve names and hand out volume ids. A
// request naming another user's bucket, a body token claiming another user
// or the super user, and malformed bodies are refused without ending the
// connection, the channel or the service. A service killed with SIGKILL in
// the middle of a stream of saves keeps every save it acknowledged.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "login/zrauthtoken.h"
#include "login/zrloginhandler.h"
#include "message/zremptymessage.h"
#include "message/zrmessage.h"
#include "net/zrserveraddress.h"
#include "object/zrobjectmanager.h"
#include "query/zrcompop.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "relay/zrbucketchidmsg.h"
#include "relay/zrcountermsg.h"
#include "relay/zrdatastoremsg.h"
#include "relay/zrpathmsg.h"
#include "relay/zrquerymsg.h"
#include "relay/zrrelaymessagetypes.h"
#include "relay/zrremotequeryresult.h"
#include "relay/zrschemamsg.h"
#include "servicechannels/zrbootstrapmsg.h"
#include "servicechannels/zrincrcounterchannel.h"
#include "servicechannels/zrincrcounterrequest.h"
#include "servicechannels/zrincrcounterresponse.h"
#include "servicechannels/zrnameresolverchannel.h"
#include "servicechannels/zrnameresolvermsg.h"
#include "servicechannels/zrservicechanneltestsupport.h"
#include "servicechannels/zrvolumebootstrapchannel.h"
#include "test_support/zrloginfixture.h"
#include "test_support/zrnamedrecord.h"
#include "test_support/zrrelaytestclient.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "volume/zrvolume.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"

namespace zrservicerelay_test {
namespace {

using zrtest::namedRecord;

using zrtest::RelayReceived;
using zrtest::RelayTestClient;
using zrtest::ServiceClient;
using zrtest::ServiceProcess;
using zrtest::waitUntil;

using zrtest::kOtherPassword;
using zrtest::kOtherUser;
using zrtest::kServiceDomain;

using zrtest::bucketPath;
using zrtest::recordPath;

ZrAuthToken tokenFor(int32_t userId, int32_t roles = 0) {
  ZrAuthToken token;
  token.setUserId(userId);
  token.setRoles(roles);
  return token;
}

const ZrObjectType& typeOf(const wchar_t* name) { return ZrObjectManager::instance().getFactory(name).getObjectType(); }

// A query for the records below path named name (every record when empty).
std::unique_ptr<ZrQuery> queryOf(const ZrDsId& path, const std::wstring& name = L"") {
  auto query = std::make_unique<ZrQuery>(nullptr, path, 0);
  query->setNotifyMask(ZrQuery::kDefaultNotifyMask);
  query->addTest(typeOf(L"ZrDatastoreObject"),
                 name.empty() ? nullptr : std::make_unique<ZrEqualOp>("dn", ZrValue(name)));
  return query;
}

// A relay channel of a client, logged in, and the requests a test sends on
// it. Every request names the peer's own token unless told otherwise; the
// service answers as the connection's peer whatever it names.
class Relay {
 public:
  Relay(ServiceClient& client, uint16_t port, const std::wstring& user, const std::string& password) {
    zrtest::ScriptedLogins& logins = client.newLogins();
    logins.add(user, zr::fromNarrow(password));
    m_channel = &client.open(port, logins, std::make_unique<RelayTestClient>());
    // Opening sends the schema version before anything else.
    EXPECT_TRUE(waitUntil([this] { return m_channel->getState() == ZrMessageChannel::CHANSTATE_OPEN; }));
    EXPECT_TRUE(m_channel->awaitType(zr_relay::kDevSchema));
    userId = client.loggedInUserId();
  }

  RelayTestClient& channel() { return *m_channel; }
  ZrAuthToken own() const { return tokenFor(userId); }

  int32_t get(const ZrDsId& path) { return get(path, own()); }
  int32_t get(const ZrDsId& path, const ZrAuthToken& token) {
    ZrPathMsg body(token, path, 0, 0, 0);
    return m_channel->send(zr_relay::kGetObject, body, zr_relay::kGetObject);
  }
  int32_t save(const ZrRecord& record) { return save(record, own()); }
  int32_t save(const ZrRecord& record, const ZrAuthToken& token) {
    ZrDatastoreMsg body(token, &record, 0, 0);
    return m_channel->send(zr_relay::kSaveObject, body, zr_relay::kSaveObject);
  }
  int32_t remove(const ZrDsId& path, const ZrAuthToken& token) {
    ZrPathMsg body(token, path, 0, 0, 0);
    return m_channel->send(zr_relay::kRemoveObject, body, zr_relay::kRemoveObject);
  }
  int32_t query(const wchar_t* type, std::unique_ptr<ZrQuery> query) {
    ZrQueryMsg body(std::move(query), own(), 0);
    const bool count = std::wstring(type) == zr_relay::kQueryResultCount;
    return m_channel->send(type, body, count ? zr_relay::kQueryResultCount : zr_relay::kQueryResult);
  }
  void closeQuery(int32_t id) {
    ZrQuery closer(nullptr, bucketPath(userId), 0);
    closer.setId(static_cast<uint32_t>(id));
    (void)m_channel->send(zr_relay::kCloseQuery, closer, zr_relay::kQueryResult);
  }

  // The status of a record answer (-1 without one).
  int32_t statusOf(int32_t id) {
    auto* answer = m_channel->answerTo(id).as<ZrDatastoreMsg>();
    return answer != nullptr ? answer->getStatus() : -1;
  }
  // The name of the record a read answered with ("" without one).
  std::wstring nameOf(int32_t id) {
    auto* answer = m_channel->answerTo(id).as<ZrDatastoreMsg>();
    std::unique_ptr<ZrDatastoreObject> object = answer != nullptr ? answer->releaseObject() : nullptr;
    return object ? object->getName() : std::wstring();
  }
  // The codes of the query results with the id, in arrival order.
  std::vector<int32_t> codesOf(int32_t id) {
    std::vector<int32_t> codes;
    for (const RelayReceived& r : m_channel->withId(id)) {
      if (auto* result = r.as<ZrRemoteQueryResult>()) codes.push_back(result->getType());
    }
    return codes;
  }
  // The paths of the records the query's updates carried.
  std::set<std::wstring> updatedPaths(int32_t id) {
    std::set<std::wstring> paths;
    for (const RelayReceived& r : m_channel->withId(id)) {
      auto* result = r.as<ZrRemoteQueryResult>();
      if (result == nullptr || result->getType() != ZrRemoteQueryResult::kUpdate || !result->getRecord()) continue;
      ZrDatastoreObject object;
      object.load(*result->getRecord());
      paths.insert(object.getDsId().getPath());
    }
    return paths;
  }

  int32_t userId = -1;

 private:
  RelayTestClient* m_channel = nullptr;
};

class ZrServiceRelayTest : public zrtest::ServiceTestBase {
 protected:
  // Starts the service for the first time and keeps the test user's
  // password.
  void firstStart(ServiceProcess& service) {
    startService(service);
    m_password = zrtest::printedPassword(service.stdoutText());
    ASSERT_FALSE(m_password.empty());
  }
  // The first start, then a restart with a second user (kOtherUser) added
  // to the configuration.
  void startWithSecondUser(ServiceProcess& service) {
    ASSERT_NO_FATAL_FAILURE(firstStart(service));
    expectCleanStop(service);
    ASSERT_NO_FATAL_FAILURE(addUser(kOtherUser, kOtherPassword));
    startService(service);
  }

  std::wstring testUser() const { return zr::fromNarrow(zrtest::kServiceTestUser); }

  std::string m_password;
};

ZR_THREADED_SUITE(ZrServiceRelayTest);

TEST_F(ZrServiceRelayTest, RelayReadsSavesRemovesAndQueriesTheServiceVolume) {
  ServiceProcess service;
  ASSERT_NO_FATAL_FAILURE(firstStart(service));
  {
    ServiceClient client(service.caFile());
    Relay relay(client, service.tlsPort(), testUser(), m_password);
    ASSERT_GT(relay.userId, 0);
    const std::vector<RelayReceived> schema = relay.channel().ofType(zr_relay::kDevSchema);
    ASSERT_EQ(schema.size(), 1u);
    ASSERT_NE(schema[0].as<ZrSchemaMsg>(), nullptr);
    EXPECT_EQ(schema[0].as<ZrSchemaMsg>()->getSchemaVersion(), zr_relay::kSchemaVersion);

    // Records: saved, read back, removed.
    const int32_t me = relay.userId;
    for (const wchar_t* leaf : {L"m1", L"m2", L"m3"}) {
      EXPECT_EQ(relay.statusOf(relay.save(namedRecord(recordPath(me, leaf), L"match"))), ZrVolume::OK) << leaf;
    }
    EXPECT_EQ(relay.statusOf(relay.save(namedRecord(recordPath(me, L"other"), L"other"))), ZrVolume::OK);
    EXPECT_EQ(relay.nameOf(relay.get(recordPath(me, L"m2"))), L"match");
    const int32_t missing = relay.get(recordPath(me, L"nothing"));
    EXPECT_EQ(relay.statusOf(missing), ZrVolume::NOT_FOUND);
    EXPECT_EQ(relay.channel().answerTo(missing).as<ZrDatastoreMsg>()->getRecord(), nullptr);
    EXPECT_EQ(relay.statusOf(relay.remove(recordPath(me, L"other"), relay.own())), ZrVolume::OK);
    EXPECT_EQ(relay.statusOf(relay.get(recordPath(me, L"other"))), ZrVolume::NOT_FOUND);

    // The bucket's change id is answered for the bucket, with the peer's
    // token.
    ZrBucketChidMsg chid(relay.own(), static_cast<uint32_t>(me), 0, 0);
    const RelayReceived changeId =
        relay.channel().answerTo(relay.channel().send(zr_relay::kBucketChid, chid, zr_relay::kBucketChid));
    ASSERT_NE(changeId.as<ZrBucketChidMsg>(), nullptr);
    EXPECT_EQ(changeId.as<ZrBucketChidMsg>()->getBucket(), static_cast<uint32_t>(me));
    EXPECT_EQ(changeId.as<ZrBucketChidMsg>()->getAuthToken().getUserId(), me);

    // Executed: the three matches and the end, with the request's id.
    const int32_t executed = relay.query(zr_relay::kExecuteQuery, queryOf(bucketPath(me), L"match"));
    ASSERT_TRUE(relay.channel().awaitId(executed, 4));
    EXPECT_EQ(relay.codesOf(executed), (std::vector<int32_t>{1, 1, 1, 3}));
    EXPECT_EQ(relay.updatedPaths(executed),
              (std::set<std::wstring>{recordPath(me, L"m1").getPath(), recordPath(me, L"m2").getPath(),
                                      recordPath(me, L"m3").getPath()}));
    // Counted.
    const RelayReceived counted =
        relay.channel().answerTo(relay.query(zr_relay::kQueryResultCount, queryOf(bucketPath(me), L"match")));
    ASSERT_NE(counted.as<ZrRemoteQueryResult>(), nullptr);
    EXPECT_EQ(counted.as<ZrRemoteQueryResult>()->getType(), ZrRemoteQueryResult::kResultCount);
    EXPECT_EQ(counted.as<ZrRemoteQueryResult>()->getStatus(), ZrVolume::OK);
    EXPECT_EQ(counted.as<ZrRemoteQueryResult>()->getResultCount(), 3);

    // A second client of the same user, on a connection of its own, sees
    // the first one's saves through an open query until it closes it.
    ServiceClient second(service.caFile());
    Relay watcher(second, service.tlsPort(), testUser(), m_password);
    EXPECT_EQ(watcher.userId, me);
    const int32_t open = watcher.query(zr_relay::kOpenQuery, queryOf(bucketPath(me), L"live"));
    ASSERT_TRUE(watcher.channel().awaitId(open, 1));
    EXPECT_EQ(watcher.codesOf(open), std::vector<int32_t>{3});
    ASSERT_EQ(relay.statusOf(relay.save(namedRecord(recordPath(me, L"l1"), L"live"))), ZrVolume::OK);
    ASSERT_TRUE(watcher.channel().awaitId(open, 2));
    EXPECT_EQ(watcher.codesOf(open), (std::vector<int32_t>{3, 1}));
    EXPECT_EQ(watcher.updatedPaths(open), std::set<std::wstring>{recordPath(me, L"l1").getPath()});
    // A save that does not match is not shown.
    ASSERT_EQ(relay.statusOf(relay.save(namedRecord(recordPath(me, L"l0"), L"not live"))), ZrVolume::OK);

    // Closed: a later open query sees the next save, the closed one nothing.
    watcher.closeQuery(open);
    const int32_t witness = watcher.query(zr_relay::kOpenQuery, queryOf(bucketPath(me), L"live"));
    ASSERT_TRUE(watcher.channel().awaitId(witness, 2));  // l1, then the end
    ASSERT_EQ(relay.statusOf(relay.save(namedRecord(recordPath(me, L"l2"), L"live"))), ZrVolume::OK);
    ASSERT_TRUE(waitUntil([&] { return watcher.updatedPaths(witness).count(recordPath(me, L"l2").getPath()) == 1; }));
    EXPECT_EQ(watcher.codesOf(open), (std::vector<int32_t>{3, 1}));
  }
  expectCleanStop(service);
}

TEST_F(ZrServiceRelayTest, ServiceChannelsIncrementCountersResolveNamesAndBootstrapVolumeIds) {
  using zrservicechanneltest::ask;
  ServiceProcess service;
  ASSERT_NO_FATAL_FAILURE(firstStart(service));
  {
    zrservicechanneltest::ErrorStatuses errors;
    ServiceClient client(service.caFile());
    zrtest::ScriptedLogins& logins = client.newLogins();
    logins.add(testUser(), zr::fromNarrow(m_password));
    auto& counters =
        client.open(service.tlsPort(), logins,
                    std::make_unique<zrservicechanneltest::ClientChannel>(ZrIncrCounterChannel::kTypeName));
    ASSERT_TRUE(waitUntil([&] { return counters.getState() == ZrMessageChannel::CHANSTATE_OPEN; }));
    const int32_t me = client.loggedInUserId();
    ASSERT_GT(me, 0);

    // The user's own server sync counter starts at 1 and counts up; another
    // user's is refused.
    ZrDsId own;
    ZrDsIdManager::instance()->getServerSyncCounterDsId(own, me, 3);
    for (int64_t expected : {1, 2}) {
      icc::ZrIncrCounterRequest request(own);
      auto outcome = ask<icc::ZrIncrCounterResponse>(counters, errors, request, ZrIncrCounterChannel::kRequestType,
                                                     ZrIncrCounterChannel::kResponseType);
      ASSERT_NE(outcome.answer, nullptr);
      EXPECT_EQ(outcome.answer->getValue(), expected);
    }
    ZrDsId foreign;
    ZrDsIdManager::instance()->getServerSyncCounterDsId(foreign, me + 1, 3);
    icc::ZrIncrCounterRequest refused(foreign);
    auto outcome = ask<icc::ZrIncrCounterResponse>(counters, errors, refused, ZrIncrCounterChannel::kRequestType,
                                                   ZrIncrCounterChannel::kResponseType);
    EXPECT_EQ(outcome.answer, nullptr);
    EXPECT_NE(outcome.status, 0);

    // Names: the user's id gives its address and the address its id.
    auto& names = client.open(service.tlsPort(), logins,
                              std::make_unique<zrservicechanneltest::ClientChannel>(ZrNameResolverChannel::kTypeName));
    ASSERT_TRUE(waitUntil([&] { return names.getState() == ZrMessageChannel::CHANSTATE_OPEN; }));
    auto resolve = [&](ZrNameResolverMsg request) {
      request.setDomain(kServiceDomain);
      return ask<ZrNameResolverMsg>(names, errors, request, ZrNameResolverChannel::kMessageType,
                                    ZrNameResolverChannel::kMessageType);
    };
    ZrNameResolverMsg byId;
    byId.setId(me);
    auto found = resolve(byId);
    ASSERT_NE(found.answer, nullptr);
    EXPECT_TRUE(found.answer->isFound());
    EXPECT_EQ(found.answer->getName(), testUser());
    ZrNameResolverMsg byName;
    byName.setName(testUser());
    found = resolve(byName);
    ASSERT_NE(found.answer, nullptr);
    EXPECT_TRUE(found.answer->isFound());
    EXPECT_EQ(found.answer->getId(), me);
    ZrNameResolverMsg unknown;
    unknown.setName(L"nobody@nimbulark.test");
    found = resolve(unknown);
    ASSERT_NE(found.answer, nullptr);
    EXPECT_FALSE(found.answer->isFound());

    // Volume ids: the first of a fresh service, then the next, each once.
    ZrVolumeBootstrapChannel bootstrap(&client.manager(), ZrServerAddress(L"localhost", service.tlsPort(), true),
                                       &logins, ZrVolumeBootstrapChannel::Connection::kOwn);
    logins.add(testUser(), zr::fromNarrow(m_password));
    const int32_t first = bootstrap.getNewVolumeId();
    EXPECT_EQ(first, ZrVolumeBootstrapChannel::kFirstVolumeId);
    EXPECT_EQ(bootstrap.getNewVolumeId(), first + 1);
    EXPECT_EQ(errors.statuses().size(), 1u);  // the foreign counter's
  }
  expectCleanStop(service);
}

// A token as an earlier session of the user held it: its own id, but the
// session key, address and agent of another connection.
ZrAuthToken earlierSessionToken(int32_t userId) {
  ZrAuthToken token = tokenFor(userId);
  token.setSessionKey(0x5eed);
  token.setIPAddress(L"10.0.0.9");
  token.setAgentName(L"desktop");
  return token;
}

TEST_F(ZrServiceRelayTest, ForeignBucketsClaimedTokensAndMalformedBodiesAreRefusedAndServingGoesOn) {
  ServiceProcess service;
  ASSERT_NO_FATAL_FAILURE(startWithSecondUser(service));
  {
    zrtest::ChannelRefusals refusals;
    ServiceClient mine(service.caFile());
    Relay relay(mine, service.tlsPort(), testUser(), m_password);
    ServiceClient theirs(service.caFile());
    Relay other(theirs, service.tlsPort(), kOtherUser, kOtherPassword);
    const int32_t me = relay.userId;
    const int32_t them = other.userId;
    ASSERT_GT(me, 0);
    ASSERT_GT(them, 0);
    ASSERT_NE(me, them);
    ASSERT_EQ(other.statusOf(other.save(namedRecord(recordPath(them, L"secret"), L"secret"))), ZrVolume::OK);

    // Whatever token a request names, it runs as the connection's peer: its
    // own bucket is served, the other user's is not, and serial counters
    // stay the super user's.
    struct Claim {
      const char* what;
      ZrAuthToken token;
    };
    const Claim claims[] = {
        {"own", tokenFor(me)},
        {"an earlier session's", earlierSessionToken(me)},
        {"the other user's", tokenFor(them)},
        {"the super user's", tokenFor(0, ZrAuthToken::kSuperUserRole)},
        {"the other user's as super user", tokenFor(them, ZrAuthToken::kSuperUserRole)},
    };
    int n = 0;
    for (const Claim& claim : claims) {
      SCOPED_TRACE(claim.what);
      const std::wstring leaf = L"c" + std::to_wstring(n++);
      EXPECT_EQ(relay.statusOf(relay.save(namedRecord(recordPath(me, leaf), leaf), claim.token)), ZrVolume::OK);
      EXPECT_EQ(relay.statusOf(relay.get(recordPath(me, leaf), claim.token)), ZrVolume::OK);
      EXPECT_EQ(relay.statusOf(relay.save(namedRecord(recordPath(them, leaf), leaf), claim.token)),
                ZrVolume::ACCESS_DENIED);
      EXPECT_EQ(relay.statusOf(relay.get(recordPath(them, L"secret"), claim.token)), ZrVolume::ACCESS_DENIED);
      EXPECT_EQ(relay.statusOf(relay.remove(recordPath(them, L"secret"), claim.token)), ZrVolume::ACCESS_DENIED);
      ZrCounterMsg incr(claim.token, recordPath(me, L"ctr"), 1, 1, 0);
      EXPECT_EQ(relay.statusOf(relay.channel().send(zr_relay::kIncrCounter, incr, zr_relay::kIncrCounter)),
                ZrVolume::ACCESS_DENIED);
    }
    // An executed or counted query of the other user's bucket delivers none
    // of its records, nor does one of the root bucket, where the users'
    // records (with their password digests) are kept.
    ZrDsId root;
    ZrDsIdManager::instance()->getRootBucketDsId(root);
    for (const ZrDsId& bucket : {bucketPath(them), root}) {
      SCOPED_TRACE(zr::toNarrow(bucket.getPath()));
      const int32_t executed = relay.query(zr_relay::kExecuteQuery, queryOf(bucket));
      ASSERT_TRUE(waitUntil([&] {
        const std::vector<int32_t> codes = relay.codesOf(executed);
        return !codes.empty() &&
               (codes.back() == ZrRemoteQueryResult::kUpdatesComplete || codes.back() == ZrRemoteQueryResult::kError);
      }));
      EXPECT_TRUE(relay.updatedPaths(executed).empty());
      // Nor does a count tell how many there are.
      const RelayReceived counted = relay.channel().answerTo(relay.query(zr_relay::kQueryResultCount, queryOf(bucket)));
      ASSERT_NE(counted.as<ZrRemoteQueryResult>(), nullptr);
      EXPECT_EQ(counted.as<ZrRemoteQueryResult>()->getStatus(), ZrVolume::OK);
      EXPECT_EQ(counted.as<ZrRemoteQueryResult>()->getResultCount(), 0);
    }

    // Malformed bodies: another record type, none at all, a query request
    // without its query. Each is refused with status 3.
    ZrSchemaMsg wrongType(1);
    (void)relay.channel().send(zr_relay::kGetObject, wrongType, zr_relay::kGetObject);
    ZrCounterMsg counterBody(relay.own(), recordPath(me, L"c"), 0, 1, 0);
    (void)relay.channel().send(zr_relay::kBucketChid, counterBody, zr_relay::kBucketChid);
    ZrEmptyMessage empty;
    (void)relay.channel().send(zr_relay::kSaveObject, empty, zr_relay::kSaveObject);
    (void)relay.query(zr_relay::kExecuteQuery, nullptr);
    (void)relay.query(zr_relay::kOpenQuery, nullptr);
    ASSERT_TRUE(waitUntil([&] { return refusals.statuses().size() == 5; })) << refusals.statuses().size();
    EXPECT_EQ(refusals.statuses(), (std::vector<int32_t>(5, 3)));
    // A save without a record is dropped unanswered.
    ZrDatastoreMsg noRecord(relay.own(), nullptr, 0, 0);
    const int32_t dropped = relay.channel().send(zr_relay::kSaveObject, noRecord, zr_relay::kSaveObject);

    // Paths outside any user's bucket are refused with a status.
    for (const wchar_t* path : {L"/zr/x/y", L"/zr", L"/", L"/zr/99999999999/y", L"/zr/-5/y"}) {
      SCOPED_TRACE(zr::toNarrow(path));
      EXPECT_NE(relay.statusOf(relay.get(ZrDsId(path))), ZrVolume::OK);
      EXPECT_NE(relay.statusOf(relay.save(namedRecord(ZrDsId(path), L"odd"))), ZrVolume::OK);
    }

    // The channel, both connections and the service go on serving.
    EXPECT_EQ(relay.nameOf(relay.get(recordPath(me, L"c0"))), L"c0");
    EXPECT_TRUE(relay.channel().withId(dropped).empty());
    EXPECT_EQ(other.nameOf(other.get(recordPath(them, L"secret"))), L"secret");
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(other.statusOf(other.get(recordPath(them, L"c" + std::to_wstring(i)))), ZrVolume::NOT_FOUND) << i;
    }
    EXPECT_EQ(mine.connectionCount(), 1u);
    EXPECT_EQ(theirs.connectionCount(), 1u);
    EXPECT_EQ(relay.channel().getState(), ZrMessageChannel::CHANSTATE_OPEN);
  }
  EXPECT_TRUE(service.running());
  expectCleanStop(service);
}

// The volume's databases the service can be configured with.
struct DatabaseCase {
  const char* name;
  // The <database> element of the configuration ("" keeps the default).
  std::string element;
};

void PrintTo(const DatabaseCase& c, std::ostream* out) { *out << c.name; }

class ZrServiceKillTest : public ZrServiceRelayTest, public ::testing::WithParamInterface<DatabaseCase> {
 protected:
  // The first start, then a restart on the case's database.
  void startOnDatabase(ServiceProcess& service) {
    ASSERT_NO_FATAL_FAILURE(firstStart(service));
    if (GetParam().element.empty()) return;
    expectCleanStop(service);
    const std::string configFile = data("/nimbulark-service.conf");
    std::string config = zrtest::readFile(configFile);
    const std::string sqlite = "<database type=\"Sqlite\" path=\"${DataDirectory}/volume\" mode=\"server\"/>";
    const size_t at = config.find(sqlite);
    ASSERT_NE(at, std::string::npos);
    config.replace(at, sqlite.size(), GetParam().element);
    zrtest::writeFile(configFile, config);
    ASSERT_NO_FATAL_FAILURE(restart(service));
  }
  void restart(ServiceProcess& service) {
    ASSERT_TRUE(service.start({"--port", "0"}, killEnv()));
    ASSERT_TRUE(service.waitReady()) << service.stderrText();
  }
  // Berkeley DB keeps a committed transaction's record of a multiversion
  // database when its environment closes, so a sanitizer build checks no
  // leaks of that service (see zrservice_test.cpp).
  std::map<std::string, std::string> killEnv() const {
    std::map<std::string, std::string> out = env();
    if (GetParam().element.empty()) return out;
    const char* asan = std::getenv("ASAN_OPTIONS");
    out["ASAN_OPTIONS"] = (asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0";
    return out;
  }
};

ZR_THREADED_SUITE(ZrServiceKillTest);

TEST_P(ZrServiceKillTest, SigkillDuringAStreamOfSavesLosesNoAcknowledgedSave) {
  // Enough saves in flight that the kill lands while they stream.
  constexpr int kSaves = 400;
  constexpr size_t kAcknowledgedBeforeKill = 40;
  ServiceProcess service;
  ASSERT_NO_FATAL_FAILURE(startOnDatabase(service));
  int32_t me = -1;
  std::vector<int> acknowledged;
  {
    ServiceClient client(service.caFile());
    Relay relay(client, service.tlsPort(), testUser(), m_password);
    me = relay.userId;
    ASSERT_GT(me, 0);
    std::map<int32_t, int> saves;  // request id -> save number
    for (int i = 0; i < kSaves; ++i) {
      saves[relay.save(namedRecord(recordPath(me, L"k" + std::to_wstring(i)), L"n" + std::to_wstring(i)))] = i;
    }
    ASSERT_TRUE(
        waitUntil([&] { return relay.channel().ofType(zr_relay::kSaveObject).size() >= kAcknowledgedBeforeKill; }));
    service.kill();
    // Every answer that came (more may still be on their way, and are not
    // counted) was sent by the service before it died.
    for (const RelayReceived& r : relay.channel().ofType(zr_relay::kSaveObject)) {
      auto* answer = r.as<ZrDatastoreMsg>();
      ASSERT_NE(answer, nullptr);
      ASSERT_EQ(answer->getStatus(), ZrVolume::OK) << r.id;
      ASSERT_EQ(saves.count(r.id), 1u) << r.id;
      acknowledged.push_back(saves[r.id]);
    }
  }
  ASSERT_GE(acknowledged.size(), kAcknowledgedBeforeKill);
  RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));

  ASSERT_NO_FATAL_FAILURE(restart(service));
  {
    ServiceClient client(service.caFile());
    Relay relay(client, service.tlsPort(), testUser(), m_password);
    ASSERT_EQ(relay.userId, me);
    std::vector<std::pair<int32_t, int>> reads;
    for (int i : acknowledged) reads.emplace_back(relay.get(recordPath(me, L"k" + std::to_wstring(i))), i);
    for (const auto& [id, i] : reads) EXPECT_EQ(relay.nameOf(id), L"n" + std::to_wstring(i)) << i;
  }
  expectCleanStop(service);
}

INSTANTIATE_TEST_SUITE_P(Databases, ZrServiceKillTest,
                         ::testing::Values(DatabaseCase{"Sqlite", ""},
                                           DatabaseCase{"BerkeleyDb",
                                                        "<database type=\"BerkeleyDb\" "
                                                        "path=\"${DataDirectory}/volume-bdb\" mode=\"server\"/>"}),
                         [](const ::testing::TestParamInfo<DatabaseCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zrservicerelay_test
