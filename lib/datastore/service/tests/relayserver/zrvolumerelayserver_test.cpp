// The relay server end to end on 127.0.0.1: a client channel asks its peer
// for a "ZrVolumeRelayServer" channel over a logged-in connection, and the
// server answers from a server volume mounted in the process's volume
// manager. Covered: the record and counter requests with their answers and
// ids (also when completions reorder), the save size limit, queries and
// cursors (a refused open keeps none; a listener outliving its channel
// leaves it alone), the volume check, malformed bodies, the peer's identity (a
// request's token changes nothing), fair mode, closing with running
// queries, a search's wait for its result once the channel's answers are
// dropped, and a channel opened for a peer that is not authenticated.

#include "relayserver/zrvolumerelayserver.h"
#include "relayserver/zrrelayserverfixture.h"
#include "relayserver/zrvrsquerytasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "message/zrmessageobjecttypes.h"
#include "object/zrobjectmanager.h"
#include "protocol/zrconnection.h"
#include "protocol/zrprotochannel.h"
#include "protocol/zrprotocolmanager.h"
#include "query/zrcompop.h"
#include "query/zrquery.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "relay/zrbucketchidmsg.h"
#include "relay/zrcountermsg.h"
#include "relay/zrdatastoremsg.h"
#include "relay/zrincrcounterifequalmsg.h"
#include "relay/zrpathmsg.h"
#include "relay/zrquerymsg.h"
#include "relay/zrrelaymessagetypes.h"
#include "relay/zrremotequeryresult.h"
#include "relay/zrschemamsg.h"
#include "relay/zrvolvalidatemessage.h"
#include "relayserver/zrvolumerelayserverconfig.h"
#include "relayserver/zrvolumerelayservertasks.h"
#include "relayserver/zrvrssearchtasks.h"
#include "response/zrdatastorecounter.h"
#include "search/zrsearchresult.h"
#include "searchdata/zrsearchuserresult.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrloginfixture.h"
#include "test_support/zrnamedrecord.h"
#include "test_support/zrrelaytestclient.h"
#include "test_support/zrtestauthbackend.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"

namespace zrvolumerelayserver_test {
namespace {

using zrtest::namedRecord;

using namespace zrrelayservertest;
using zrtest::waitUntil;

constexpr int32_t kOther = kPeer + 1;

ZrDsId at(int32_t bucket, const std::wstring& leaf) { return ZrDsId(L"/zr/" + std::to_wstring(bucket) + L"/" + leaf); }

const ZrObjectType& typeOf(const wchar_t* name) { return ZrObjectManager::instance().getFactory(name).getObjectType(); }

ZrAuthToken tokenFor(int32_t userId, int32_t roles = 0) {
  ZrAuthToken token;
  token.setUserId(userId);
  token.setRoles(roles);
  return token;
}

using Received = zrtest::RelayReceived;

class ZrVolumeRelayServerTest : public RelayServerFixture {
 protected:
  // Logs alice on over plain TCP or TLS and opens the relay channel.
  void connect(bool tls = false) {
    ASSERT_NO_FATAL_FAILURE(listen());
    m_logins.add(kUser, kPassword);
    m_server->connect(m_client, tls, &m_logins);
    ASSERT_TRUE(waitUntil([this] { return m_client.getState() == ZrMessageChannel::CHANSTATE_OPEN; }));
    ASSERT_TRUE(m_client.awaitType(zr_relay::kDevSchema));
  }

  // The server end of the client's channel.
  ZrVolumeRelayServer* serverChannel() {
    ZrConnectionRef incoming = lastIncoming();
    if (!incoming) return nullptr;
    ZrRecursiveMutexLock table(incoming->channelTableLock());
    return dynamic_cast<ZrVolumeRelayServer*>(incoming->findChannel(m_client.getChannelID()));
  }

  int32_t get(const ZrDsId& path, const ZrAuthToken& token = tokenFor(kPeer), uint32_t vid = 0) {
    ZrPathMsg body(token, path, 0, 0, vid);
    return m_client.send(zr_relay::kGetObject, body, zr_relay::kGetObject);
  }
  int32_t save(const ZrRecord& record, const ZrAuthToken& token = tokenFor(kPeer)) {
    ZrDatastoreMsg body(token, &record, 0, 0);
    return m_client.send(zr_relay::kSaveObject, body, zr_relay::kSaveObject);
  }
  // The status of a record answer (-1 without one).
  int32_t statusOf(int32_t id) {
    auto* answer = m_client.answerTo(id).as<ZrDatastoreMsg>();
    return answer != nullptr ? answer->getStatus() : -1;
  }
  std::unique_ptr<ZrQuery> queryOf(const ZrDsId& path, const std::wstring& name = L"") {
    auto query = std::make_unique<ZrQuery>(nullptr, path, 0);
    query->setNotifyMask(ZrQuery::kDefaultNotifyMask);
    query->addTest(typeOf(L"ZrDatastoreObject"),
                   name.empty() ? nullptr : std::make_unique<ZrEqualOp>("dn", ZrValue(name)));
    return query;
  }
  int32_t sendQuery(const wchar_t* type, std::unique_ptr<ZrQuery> query) {
    ZrQueryMsg body(std::move(query), tokenFor(kPeer), 0);
    const bool count = std::wstring(type) == zr_relay::kQueryResultCount;
    return m_client.send(type, body, count ? zr_relay::kQueryResultCount : zr_relay::kQueryResult);
  }
  // The codes of the query results with the id, in arrival order.
  std::vector<int32_t> codesOf(int32_t id) {
    std::vector<int32_t> codes;
    for (const Received& r : m_client.withId(id)) {
      if (auto* result = r.as<ZrRemoteQueryResult>()) codes.push_back(result->getType());
    }
    return codes;
  }

  zrtest::ScriptedLogins m_logins;
  zrtest::RelayTestClient m_client;
};

ZR_THREADED_SUITE(ZrVolumeRelayServerTest);

TEST_F(ZrVolumeRelayServerTest, RecordAndCounterRequestsAreAnsweredWithTheirIds) {
  // A service peer: serial counters are the super user's.
  m_backend.setRoles(kUser, ZrAuthToken::kSuperUserRole);
  ASSERT_NO_FATAL_FAILURE(connect(true));
  // Opening sent the schema version once.
  const std::vector<Received> schema = m_client.ofType(zr_relay::kDevSchema);
  ASSERT_EQ(schema.size(), 1u);
  ASSERT_NE(schema[0].as<ZrSchemaMsg>(), nullptr);
  EXPECT_EQ(schema[0].as<ZrSchemaMsg>()->getSchemaVersion(), zr_relay::kSchemaVersion);

  const int32_t saved = save(namedRecord(at(kPeer, L"a"), L"first"));
  EXPECT_EQ(statusOf(saved), ZrVolume::OK);
  const Received read = m_client.answerTo(get(at(kPeer, L"a")));
  EXPECT_EQ(read.type, zr_relay::kGetObject);
  ASSERT_NE(read.as<ZrDatastoreMsg>(), nullptr);
  ASSERT_NE(read.as<ZrDatastoreMsg>()->getRecord(), nullptr);
  std::unique_ptr<ZrDatastoreObject> object = read.as<ZrDatastoreMsg>()->releaseObject();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->getName(), L"first");

  const int32_t missing = get(at(kPeer, L"nothing"));
  EXPECT_EQ(statusOf(missing), ZrVolume::NOT_FOUND);
  EXPECT_EQ(m_client.answerTo(missing).as<ZrDatastoreMsg>()->getRecord(), nullptr);

  ZrPathMsg removal(tokenFor(kPeer), at(kPeer, L"a"), 0, 0, 0);
  EXPECT_EQ(statusOf(m_client.send(zr_relay::kRemoveObject, removal, zr_relay::kRemoveObject)), ZrVolume::OK);
  EXPECT_EQ(statusOf(get(at(kPeer, L"a"))), ZrVolume::NOT_FOUND);

  // Counters: values above 2^32 travel unchanged.
  constexpr int64_t kBig = (int64_t{1} << 33) + 5;
  ZrCounterMsg incr(tokenFor(kPeer), at(kPeer, L"ctr"), kBig, 2, 0);
  const Received first = m_client.answerTo(m_client.send(zr_relay::kIncrCounter, incr, zr_relay::kIncrCounter));
  ASSERT_NE(first.as<ZrDatastoreMsg>(), nullptr);
  EXPECT_EQ(first.as<ZrDatastoreMsg>()->getStatus(), ZrVolume::OK);
  auto counter = std::unique_ptr<ZrDatastoreCounter>(
      dynamic_cast<ZrDatastoreCounter*>(first.as<ZrDatastoreMsg>()->releaseObject().release()));
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->getValue(), kBig);
  ZrIncrCounterIfEqualMsg ifEqual(tokenFor(kPeer), at(kPeer, L"ctr"), 0, kBig, 3, 0);
  const Received second =
      m_client.answerTo(m_client.send(zr_relay::kIncrCounterIfEqual, ifEqual, zr_relay::kIncrCounterIfEqual));
  EXPECT_EQ(second.type, zr_relay::kIncrCounterIfEqual);
  counter.reset(dynamic_cast<ZrDatastoreCounter*>(second.as<ZrDatastoreMsg>()->releaseObject().release()));
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->getValue(), kBig + 3);

  ZrBucketChidMsg chid(tokenFor(kPeer), kPeer, 0, 0);
  const Received changeId = m_client.answerTo(m_client.send(zr_relay::kBucketChid, chid, zr_relay::kBucketChid));
  ASSERT_NE(changeId.as<ZrBucketChidMsg>(), nullptr);
  EXPECT_EQ(changeId.as<ZrBucketChidMsg>()->getBucket(), static_cast<uint32_t>(kPeer));
  EXPECT_EQ(changeId.as<ZrBucketChidMsg>()->getChangeId(),
            m_rig.volume->getBucketChangeId(tokenFor(kPeer), static_cast<uint32_t>(kPeer)));
  EXPECT_EQ(changeId.as<ZrBucketChidMsg>()->getAuthToken().getUserId(), kPeer);
}

TEST_F(ZrVolumeRelayServerTest, AnswersKeepTheirRequestIdsWhenCompletionsReorder) {
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_EQ(statusOf(save(namedRecord(at(kPeer, L"b"), L"b"))), ZrVolume::OK);
  const int32_t slow = get(ZrDsId(std::wstring(kHeldMount) + L"/x"));
  ASSERT_TRUE(waitUntil([this] { return m_held.heldCount() == 1; }));
  const int32_t fast = get(at(kPeer, L"b"));
  ASSERT_TRUE(m_client.awaitId(fast));
  EXPECT_TRUE(m_client.withId(slow).empty());
  m_held.release();
  ASSERT_TRUE(m_client.awaitId(slow));
  const std::vector<Received> answers = m_client.ofType(zr_relay::kGetObject);
  ASSERT_GE(answers.size(), 2u);
  EXPECT_EQ(answers[answers.size() - 2].id, fast);
  EXPECT_EQ(answers.back().id, slow);
  std::unique_ptr<ZrDatastoreObject> held = answers.back().as<ZrDatastoreMsg>()->releaseObject();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->getName(), std::wstring(kHeldMount) + L"/x");
}

// A record of the object at path whose packed form takes exactly bytes.
ZrRecord recordOfPackedSize(const ZrDsId& path, uint64_t bytes) {
  std::wstring name;
  for (int attempt = 0; attempt < 8; ++attempt) {
    ZrRecord record = namedRecord(path, name);
    ZrRecord packed(record);
    packed.pack();
    const uint64_t size = packed.buffer()->size();
    if (size == bytes) return record;
    name.resize(name.size() + bytes - size, L'x');
  }
  ADD_FAILURE() << "no record of " << bytes << " bytes";
  return ZrRecord();
}

TEST_F(ZrVolumeRelayServerTest, SavesAboveTheMaximumRecordSizeAreRefused) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const uint64_t limit = static_cast<uint64_t>(ZrVolumeManager::instance()->getMaxRecordSize());
  EXPECT_EQ(statusOf(save(recordOfPackedSize(at(kPeer, L"fits"), limit))), ZrVolume::OK);
  const int32_t tooLarge = save(recordOfPackedSize(at(kPeer, L"large"), limit + 1));
  EXPECT_EQ(statusOf(tooLarge), ZrVolume::ERROR);
  EXPECT_EQ(m_client.answerTo(tooLarge).as<ZrDatastoreMsg>()->getRecord(), nullptr);
  EXPECT_EQ(zrlocalvolumetest::storedRecord(*m_rig.volume, at(kPeer, L"large")), nullptr);
  EXPECT_NE(zrlocalvolumetest::storedRecord(*m_rig.volume, at(kPeer, L"fits")), nullptr);
}

TEST_F(ZrVolumeRelayServerTest, EveryRequestRunsAsTheConnectionsPeer) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // Whatever token a request names, it is answered as one with the peer's
  // own token is.
  const std::vector<ZrAuthToken> claims = {tokenFor(kPeer), tokenFor(kOther), tokenFor(0, ZrAuthToken::kSuperUserRole),
                                           tokenFor(kOther, ZrAuthToken::kSuperUserRole)};
  int n = 0;
  for (const ZrAuthToken& claim : claims) {
    SCOPED_TRACE(claim.toString());
    const std::wstring leaf = L"o" + std::to_wstring(n++);
    EXPECT_EQ(statusOf(save(namedRecord(at(kPeer, leaf), leaf), claim)), ZrVolume::OK);
    EXPECT_EQ(statusOf(save(namedRecord(at(kOther, leaf), leaf), claim)), ZrVolume::ACCESS_DENIED);
    EXPECT_EQ(zrlocalvolumetest::storedRecord(*m_rig.volume, at(kOther, leaf)), nullptr);
    EXPECT_EQ(statusOf(get(at(kPeer, leaf), claim)), ZrVolume::OK);
    // Serial counters are the super user's: a claim does not make one.
    ZrCounterMsg incr(claim, at(kPeer, L"ctr"), 1, 1, 0);
    EXPECT_EQ(statusOf(m_client.send(zr_relay::kIncrCounter, incr, zr_relay::kIncrCounter)), ZrVolume::ACCESS_DENIED);
  }
  // The channel's token is the peer's, never a super user's.
  ZrVolumeRelayServer* server = serverChannel();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->getChannelToken().getUserId(), kPeer);
  EXPECT_FALSE(server->getChannelToken().isSuperUser());
  // Only the relay's own agents' host information comes from a request.
  ZrAuthToken forwarded = tokenFor(kOther, ZrAuthToken::kSuperUserRole);
  forwarded.setAgentHostInfo(L"/zr/proxy-7");
  std::unique_ptr<ZrDatastoreSession> session = server->openRequestSession(forwarded);
  EXPECT_EQ(session->getToken().getUserId(), kPeer);
  EXPECT_FALSE(session->getToken().isSuperUser());
  EXPECT_EQ(session->getToken().getAgentHostInfo(), L"/zr/proxy-7");
  EXPECT_EQ(session->getToken().getSessionKey(), server->getSessionKey());
  forwarded.setAgentHostInfo(L"elsewhere");
  session = server->openRequestSession(forwarded);
  EXPECT_EQ(session->getToken().getAgentHostInfo(), server->getChannelToken().getAgentHostInfo());
}

TEST_F(ZrVolumeRelayServerTest, AForeignVolumeIdGetsAValidationRequestInsteadOfAnAnswer) {
  config()->setVolumeId(kVolumeId);
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_EQ(statusOf(save(namedRecord(at(kPeer, L"v"), L"v"))), ZrVolume::OK);
  const int32_t foreign = get(at(kPeer, L"v"), tokenFor(kPeer), kVolumeId + 2);
  ASSERT_TRUE(waitUntil([this] { return !m_client.ofType(zr_relay::kVolumeValidation).empty(); }));
  const std::vector<Received> validations = m_client.ofType(zr_relay::kVolumeValidation);
  ASSERT_EQ(validations.size(), 1u);
  ASSERT_NE(validations[0].as<ZrVolValidateMessage>(), nullptr);
  EXPECT_EQ(validations[0].as<ZrVolValidateMessage>()->getVolumeId(), kVolumeId);
  EXPECT_EQ(validations[0].as<ZrVolValidateMessage>()->getRequestedVolumeId(), kVolumeId + 2);
  // Its own id and 0 are served; the foreign request never was.
  EXPECT_EQ(statusOf(get(at(kPeer, L"v"), tokenFor(kPeer), kVolumeId)), ZrVolume::OK);
  EXPECT_EQ(statusOf(get(at(kPeer, L"v"), tokenFor(kPeer), 0)), ZrVolume::OK);
  EXPECT_TRUE(m_client.withId(foreign).empty());
}

TEST_F(ZrVolumeRelayServerTest, MalformedBodiesAreRefusedAndTheConnectionGoesOn) {
  zrtest::ChannelRefusals refusals;
  ASSERT_NO_FATAL_FAILURE(connect());
  // Bodies of another record type, and a query request without a query.
  ZrSchemaMsg wrong(1);
  (void)m_client.send(zr_relay::kGetObject, wrong, zr_relay::kGetObject);
  ZrCounterMsg counter(tokenFor(kPeer), at(kPeer, L"c"), 0, 1, 0);
  (void)m_client.send(zr_relay::kBucketChid, counter, zr_relay::kBucketChid);
  (void)sendQuery(zr_relay::kExecuteQuery, nullptr);
  ASSERT_TRUE(waitUntil([&] { return refusals.statuses().size() == 3; }));
  EXPECT_EQ(refusals.statuses(), (std::vector<int32_t>{3, 3, 3}));
  EXPECT_EQ(statusOf(get(at(kPeer, L"none"))), ZrVolume::NOT_FOUND);
}

TEST_F(ZrVolumeRelayServerTest, QueriesStreamTheirResultsUntilTheyClose) {
  ASSERT_NO_FATAL_FAILURE(connect());
  for (const wchar_t* leaf : {L"q1", L"q2", L"q3"}) {
    ASSERT_EQ(statusOf(save(namedRecord(at(kPeer, leaf), L"match"))), ZrVolume::OK);
  }
  ASSERT_EQ(statusOf(save(namedRecord(at(kPeer, L"other"), L"other"))), ZrVolume::OK);

  // Executed: three results and the end, all with the request's id.
  const int32_t executed = sendQuery(zr_relay::kExecuteQuery, queryOf(ZrDsId(L"/zr/12"), L"match"));
  ASSERT_TRUE(m_client.awaitId(executed, 4));
  EXPECT_EQ(codesOf(executed), (std::vector<int32_t>{1, 1, 1, 3}));
  ZrVolumeRelayServer* server = serverChannel();
  ASSERT_NE(server, nullptr);
  // The executed query's cursor closes itself; a later close changes nothing.
  EXPECT_TRUE(waitUntil([server] { return server->cursorCount() == 0; }));

  // Counted.
  const Received counted =
      m_client.answerTo(sendQuery(zr_relay::kQueryResultCount, queryOf(ZrDsId(L"/zr/12"), L"match")));
  ASSERT_NE(counted.as<ZrRemoteQueryResult>(), nullptr);
  EXPECT_EQ(counted.as<ZrRemoteQueryResult>()->getType(), ZrRemoteQueryResult::kResultCount);
  EXPECT_EQ(counted.as<ZrRemoteQueryResult>()->getStatus(), ZrVolume::OK);
  EXPECT_EQ(counted.as<ZrRemoteQueryResult>()->getResultCount(), 3);

  // Open: the current results, the end, then each later change.
  const int32_t open = sendQuery(zr_relay::kOpenQuery, queryOf(ZrDsId(L"/zr/12"), L"live"));
  ASSERT_TRUE(m_client.awaitId(open, 1));
  EXPECT_EQ(codesOf(open), std::vector<int32_t>{3});
  ASSERT_EQ(statusOf(save(namedRecord(at(kPeer, L"l1"), L"live"))), ZrVolume::OK);
  ASSERT_TRUE(m_client.awaitId(open, 2));
  EXPECT_EQ(codesOf(open), (std::vector<int32_t>{3, 1}));
  EXPECT_EQ(server->cursorCount(), 1u);

  // Closed: a second open query sees the next change, the first nothing.
  ZrQuery closer(nullptr, ZrDsId(L"/zr/12"), 0);
  closer.setId(static_cast<uint32_t>(open));
  (void)m_client.send(zr_relay::kCloseQuery, closer, zr_relay::kQueryResult);
  const int32_t witness = sendQuery(zr_relay::kOpenQuery, queryOf(ZrDsId(L"/zr/12"), L"live"));
  ASSERT_TRUE(m_client.awaitId(witness, 1));
  ASSERT_EQ(statusOf(save(namedRecord(at(kPeer, L"l2"), L"live"))), ZrVolume::OK);
  ASSERT_TRUE(m_client.awaitId(witness, 2));
  EXPECT_EQ(codesOf(open), (std::vector<int32_t>{3, 1}));
  EXPECT_EQ(server->cursorCount(), 1u);

  // A catch-up longer than one write of results, and not a whole number of
  // writes, arrives whole and in order; the change after it comes at once.
  const uint32_t many = ZrProxyQueryListener::kCatchUpResultsPerWrite + 6;
  for (uint32_t i = 0; i < many; ++i) {
    ASSERT_EQ(statusOf(save(namedRecord(at(kPeer, L"m" + std::to_wstring(i)), L"many"))), ZrVolume::OK);
  }
  const int32_t caughtUp = sendQuery(zr_relay::kOpenQuery, queryOf(ZrDsId(L"/zr/12"), L"many"));
  ASSERT_TRUE(m_client.awaitId(caughtUp, many + 1));
  std::vector<int32_t> expected(many, 1);
  expected.push_back(3);
  EXPECT_EQ(codesOf(caughtUp), expected);
  ASSERT_EQ(statusOf(save(namedRecord(at(kPeer, L"later"), L"many"))), ZrVolume::OK);
  ASSERT_TRUE(m_client.awaitId(caughtUp, many + 2));

  // Closing the channel closes every running query. The server end may be
  // deleted once its close is done, so it is watched through what it
  // shares: its status holder and the volume's standing queries.
  EXPECT_EQ(m_rig.volume->openQueryCount(), 2u);
  const ZrMessageChannelExistsStatusHolderPtr holder = server->getStatusHolder();
  m_client.close(nullptr, true);
  EXPECT_TRUE(waitUntil([&] { return !holder->exists() && m_rig.volume->openQueryCount() == 0; }));
}

TEST_F(ZrVolumeRelayServerTest, ARefusedOpenKeepsNoCursor) {
  ASSERT_NO_FATAL_FAILURE(connect());
  ZrVolumeRelayServer* server = serverChannel();
  ASSERT_NE(server, nullptr);
  // A path no volume serves: each open is refused and told so once.
  for (int i = 0; i < 3; ++i) {
    const int32_t refused = sendQuery(zr_relay::kOpenQuery, queryOf(ZrDsId(L"/nowhere/x")));
    ASSERT_TRUE(m_client.awaitId(refused, 1));
    EXPECT_EQ(codesOf(refused), std::vector<int32_t>{ZrRemoteQueryResult::kError});
  }
  // The channel's tasks run in order: once this open is answered, the
  // refused ones are done, and only this one holds a cursor.
  const int32_t open = sendQuery(zr_relay::kOpenQuery, queryOf(ZrDsId(L"/zr/12"), L"live"));
  ASSERT_TRUE(m_client.awaitId(open, 1));
  EXPECT_EQ(codesOf(open), std::vector<int32_t>{ZrRemoteQueryResult::kUpdatesComplete});
  EXPECT_EQ(server->cursorCount(), 1u);
}

// An executed query's error may come after its channel is gone (the close
// overtook the execute after its guard was let go): the listener logs it
// without touching the channel.
TEST_F(ZrVolumeRelayServerTest, AQueryListenerLeavesAChannelThatIsGoneAlone) {
  zrtest::LogCapture log(zrGetLogger(L"datastore.volumerelayserver"), ZR_LOG_ERROR);
  alignas(ZrVolumeRelayServer) unsigned char storage[sizeof(ZrVolumeRelayServer)];
  auto* server = new (storage) ZrVolumeRelayServer();
  ZrProxyQueryListener listener(nullptr, 5, true, *server, server->getStatusHolder());
  server->~ZrVolumeRelayServer();
  // What reuse of the freed memory might leave: pointers to another logger.
  ZrLogger* const other = zrGetLogger(L"relaytest.other");
  for (size_t at = 0; at + sizeof(other) <= sizeof(storage); at += sizeof(other)) {
    std::memcpy(storage + at, &other, sizeof(other));
  }
  listener.handleError();
  EXPECT_EQ(zrtest::countLinesContaining(log.lines(), L"received asyncronous error"), 1u);
}

TEST_F(ZrVolumeRelayServerTest, FairModeServesRecordsAndQueries) {
  config()->setFairnessEnabled(true);
  ASSERT_NO_FATAL_FAILURE(connect());
  for (int i = 0; i < 20; ++i) {
    (void)save(namedRecord(at(kPeer, L"f" + std::to_wstring(i)), L"fair"));
  }
  const int32_t last = get(at(kPeer, L"f19"));
  EXPECT_EQ(statusOf(last), ZrVolume::OK);
  const int32_t executed = sendQuery(zr_relay::kExecuteQuery, queryOf(ZrDsId(L"/zr/12"), L"fair"));
  ASSERT_TRUE(m_client.awaitId(executed, 21));
  EXPECT_EQ(codesOf(executed).back(), ZrRemoteQueryResult::kUpdatesComplete);
  ZrVolumeRelayServer* server = serverChannel();
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(waitUntil([server] { return server->cursorCount() == 0; }));
}

// A task that keeps the serial group it runs on busy until the group stops
// (a stop cancels it, after taking the tasks queued behind it).
class BusyUntilStopped : public ZrTask {
 public:
  void execute() override {
    m_started.set_value();
    m_released.get_future().wait();
  }
  void cancel() override {
    if (!m_releasedOnce.exchange(true)) m_released.set_value();
    ZrTask::cancel();
  }
  std::future<void> started() { return m_started.get_future(); }

 private:
  std::promise<void> m_started;
  std::promise<void> m_released;
  std::atomic<bool> m_releasedOnce{false};
};

// A search's task waits until its one result has been handed over. When the
// client goes mid-search and a late record answer has the channel's answer
// group cleaned up, a result queued there then must still end that wait, or
// the search pool's thread is held for good.
TEST_F(ZrVolumeRelayServerTest, ASearchResultArrivingAfterTheChannelWentEndsTheSearchsWait) {
  ZrVolumeRelayServer server;
  auto busy = std::make_unique<BusyUntilStopped>();
  std::future<void> started = busy->started();
  server.getAnswerTaskGroup()->addTask(std::move(busy));
  started.wait();
  server.shutdown();

  const std::unique_ptr<ZrDatastoreSession> session = server.openRequestSession(server.getChannelToken());
  auto files = std::make_shared<ZrProxyFileFolderSearchResultListener>(server, 9, session.get());
  auto users = std::make_shared<ZrProxyUserSearchResultListener>(server, 10, session.get());
  // As a blocking search does before it issues the request.
  files->getPending().setCount(1);
  users->getPending().setCount(1);
  files->postResult(std::make_unique<ZrSearchResult>(9));
  users->postResult(std::make_unique<ZrSearchUserResult>(10));

  // What a record answer that finds the channel gone has done.
  ZrDeleteTaskGroupTask cleanup(server.getStatusHolder(), server.getListenerSet());
  cleanup.execute();
  EXPECT_TRUE(waitUntil([&] { return files->getPending().getCount() == 0 && users->getPending().getCount() == 0; }));
}

// ---- A channel opened for a peer that is not authenticated ----

// A connection without a socket: keeps what it would send.
class SentMessages : public ZrConnection {
 public:
  int32_t scheduleTimer(const ACE_Time_Value&, int32_t) override { return kNoTimer; }
  int purgeMsgQ(int /*unused*/, OutputHolder& holder) override ZR_NO_THREAD_SAFETY_ANALYSIS {
    for (int32_t priority = kPriorityCount - 1; priority >= 0; --priority) {
      for (auto& message : outputQueue(priority)) m_sent.push_back(std::move(message));
      outputQueue(priority).clear();
    }
    holder.unlock();
    return 0;
  }
  std::vector<std::unique_ptr<ZrMessage>> m_sent;
};

TEST_F(ZrVolumeRelayServerTest, APeerThatIsNotAuthenticatedGetsNothingDone) {
  SentMessages connection;
  std::unique_ptr<ZrObject> made = ZrObjectManager::instance().createByName(ZrVolumeRelayServer::kTypeName);
  auto* server = dynamic_cast<ZrVolumeRelayServer*>(made.get());
  ASSERT_NE(server, nullptr);
  // Serial numbers count up by one per channel.
  ZrVolumeRelayServer next;
  EXPECT_EQ(next.getSerialNumber(), server->getSerialNumber() + 1);

  server->setChannelID(3);
  server->setConnection(&connection);
  server->channelOpened(&connection);
  EXPECT_TRUE(server->isRefused());
  EXPECT_FALSE(server->getChannelToken().isSuperUser());
  EXPECT_NE(server->getChannelToken().getUserId(), 0);

  ZrRecord record = namedRecord(at(kPeer, L"sneaky"), L"sneaky");
  ZrDatastoreMsg saveBody(tokenFor(0, ZrAuthToken::kSuperUserRole), &record, 0, 0);
  ZrMessage request(*server, saveBody, zr_relay::kSaveObject, 0, 41);
  server->recvMessage(request, &connection);
  ASSERT_EQ(connection.m_sent.size(), 2u);  // DevSchema, then the refusal
  EXPECT_EQ(connection.m_sent[0]->getHeader().m_strType, zr_relay::kDevSchema);
  const ZrMessageHeader& refusal = connection.m_sent[1]->getHeader();
  EXPECT_EQ(refusal.m_strType, zr_relay::kSaveObject);
  EXPECT_EQ(refusal.m_msgID, 41);
  EXPECT_TRUE(refusal.isReply());
  EXPECT_EQ(refusal.m_iStatus, ZrVolumeRelayServer::kRefusedStatus);
  EXPECT_EQ(zrlocalvolumetest::storedRecord(*m_rig.volume, at(kPeer, L"sneaky")), nullptr);
  server->shutdown();
  server->setConnection(nullptr);
}

}  // namespace
}  // namespace zrvolumerelayserver_test
