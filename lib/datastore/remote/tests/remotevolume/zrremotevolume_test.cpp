// The remote volume against a relay server in the same process, over a
// logged-in connection on 127.0.0.1: every operation's round trip, the
// channel a session key picks, answers matched to their requests when they
// come back out of order, pending requests failed when the connection
// drops, an open query replayed after a reconnection without duplicate or
// gap, the bounded bucket change id wait (manual clock), a counter answer
// whose record gives no counter, a service that could not serve a query or
// a search, a blocking answer kept when the channel closes before its caller
// wakes, and a service that holds another volume.

#include "remotevolume/zrremotevolume.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "login/zrlogininfo.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "message/zrmessageobjecttypes.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "platform/zrmutex.h"
#include "protocol/zrconnection.h"
#include "protocol/zrprotochannel.h"
#include "protocol/zrprotocolmanager.h"
#include "query/zrcompop.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "query/zrrecordchanges.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "relay/zrdatastoremsg.h"
#include "relay/zrrelaymessagetypes.h"
#include "relay/zrremotequeryresult.h"
#include "relay/zrschemamsg.h"
#include "relayserver/zrrelayserverfixture.h"
#include "relayserver/zrvolumerelayserver.h"
#include "relayserver/zrvolumerelayserverconfig.h"
#include "remotevolume/zrvolumerelayclient.h"
#include "response/zrdatastorecounter.h"
#include "response/zrdatastoreresponselistener.h"
#include "search/zrsearchresult.h"
#include "searchrequest/zrsearchquery.h"
#include "searchrequest/zrsearchresultlistener.h"
#include "searchrequest/zrsearchsession.h"
#include "session/zrdatastoresession.h"
#include "session/zrsessiontestsupport.h"
#include "session/zrvolumemanager.h"
#include "task/zrcountdown.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrloginfixture.h"
#include "test_support/zrnamedrecord.h"
#include "test_support/zrqueryjournal.h"
#include "test_support/zrtestauthbackend.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"
#include "workspace/zrworkspaceidrepository.h"

namespace zrremotevolume_test {
namespace {

using zrtest::namedRecord;
using zrtest::nameOf;

using namespace zrrelayservertest;
using zrtest::waitUntil;

ZrDsId at(const std::wstring& leaf) { return ZrDsId(L"/zr/" + std::to_wstring(kPeer) + L"/" + leaf); }

const ZrObjectType& typeOf(const wchar_t* name) { return ZrObjectManager::instance().getFactory(name).getObjectType(); }

ZrAuthToken tokenFor(uint32_t sessionKey = 0) {
  ZrAuthToken token;
  token.setUserId(kPeer);
  token.setRoles(ZrAuthToken::kSuperUserRole);
  token.setSessionKey(sessionKey);
  return token;
}

// Hands out alice's credentials at every login (reconnections log on again).
class AlicesLogins : public zrtest::ScriptedLogins {
 public:
  bool getLogin(ZrLoginInfo& login, bool, const std::wstring&) override {
    login.clear();
    login.setDomain(L"nimbulark.com");
    login.setUserName(kUser);
    login.setPassword(kPassword);
    return true;
  }
};

// Keeps the answers of asynchronous requests: how many came, and the last
// one's status and what it carried (Value() when nothing).
template <class Value>
class AnswerListener : public ZrDatastoreResponseListener {
 public:
  AnswerListener() : ZrDatastoreResponseListener(static_cast<ZrTaskManager*>(nullptr)) {}
  ~AnswerListener() override { shutdown(); }
  int answers() {
    ZrMutexLock lock(m_lock);
    return m_answers;
  }
  int32_t status() {
    ZrMutexLock lock(m_lock);
    return m_status;
  }

 protected:
  void answered(int32_t status, Value value) {
    ZrMutexLock lock(m_lock);
    m_status = status;
    m_value = std::move(value);
    m_answers++;
  }
  Value carried() {
    ZrMutexLock lock(m_lock);
    return m_value;
  }

 private:
  ZrMutex m_lock;
  int m_answers ZR_GUARDED_BY(m_lock) = 0;
  int32_t m_status ZR_GUARDED_BY(m_lock) = -1;
  Value m_value ZR_GUARDED_BY(m_lock){};
};

// Reads: the name of the record read ("" when none).
class ReadListener : public AnswerListener<std::wstring> {
 public:
  void getRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) override {
    answered(status, record ? nameOf(*record) : std::wstring());
  }
  std::wstring name() { return carried(); }
};

// Increments: the counter's value (-1 when none).
class CounterListener : public AnswerListener<int64_t> {
 public:
  void incrCounterComplete(std::unique_ptr<ZrDatastoreCounter> counter, int32_t status) override {
    answered(status, counter ? counter->getValue() : -1);
  }
  int64_t value() { return carried(); }
};

using JournalListener = zrtest::QueryJournal;

class ZrRemoteVolumeTest : public RelayServerFixture {
 protected:
  void SetUp() override {
    RelayServerFixture::SetUp();
    m_backend.setRoles(kUser, ZrAuthToken::kSuperUserRole);
    ASSERT_NO_FATAL_FAILURE(listen());
  }
  void TearDown() override {
    m_volume.reset();
    RelayServerFixture::TearDown();
  }

  // A remote volume of the channels, connected to the server, every
  // channel open.
  void connect(int32_t channels, uint32_t volumeId = 0) {
    ZrRemoteVolume::Options options;
    options.channelHost = &m_server->manager();
    options.reportDependency = [this](const std::wstring&, uint16_t, bool up) {
      ZrMutexLock lock(m_reportLock);
      m_reports.push_back(up);
    };
    options.endProcess = [this](int code) { m_exitCode = code; };
    options.volumeManager = &m_clientVolumes;
    options.workspaceIds = &m_workspaces;
    m_volume = std::make_unique<ZrRemoteVolume>(channels, std::move(options));
    m_volume->setVolumeId(volumeId);
    m_volume->setServerAddress(m_server->address(false));
    m_volume->setLoginHandler(&m_logins);
    m_volume->connect(true, true);
    ASSERT_TRUE(waitUntil([&] { return allOpen(); }));
  }
  bool allOpen() {
    for (int32_t i = 0; i < m_volume->getChannelCount(); ++i) {
      if (m_volume->getChannel(i).getState() != ZrMessageChannel::CHANSTATE_OPEN) return false;
    }
    return true;
  }
  std::vector<bool> reports() {
    ZrMutexLock lock(m_reportLock);
    return m_reports;
  }

  AlicesLogins m_logins;
  ZrMutex m_reportLock;
  std::vector<bool> m_reports;
  std::atomic<int> m_exitCode{-1};
  // The client's own volume map and workspace, as a client process has.
  ZrVolumeManager m_clientVolumes{false};
  ZrWorkspaceIdRepository m_workspaces;
  // Goes before the server it talks to.
  std::unique_ptr<ZrRemoteVolume> m_volume;
};

ZR_THREADED_SUITE(ZrRemoteVolumeTest);

TEST(ZrRemoteVolumeChannelChoiceTest, SessionKeyModuloChannelCount) {
  ZrRemoteVolume volume(16);
  struct Case {
    uint32_t key;
    size_t channel;
  };
  for (const Case& c : {Case{0, 0}, Case{5, 5}, Case{21, 5}, Case{4294967295u, 15}}) {
    EXPECT_EQ(&volume.channelFor(c.key), &volume.getChannel(c.channel)) << c.key;
  }
  // A count below 1 is one channel.
  ZrRemoteVolume single(0);
  EXPECT_EQ(single.getChannelCount(), 1);
  EXPECT_EQ(&single.channelFor(77), &single.getChannel(0));
}

TEST_F(ZrRemoteVolumeTest, EveryOperationRoundTripsOnItsSessionsChannel) {
  ASSERT_NO_FATAL_FAILURE(connect(4));
  // Every channel open once: the dependency is reported up once.
  EXPECT_TRUE(waitUntil([&] { return reports() == std::vector<bool>{true}; }));
  for (uint32_t key : {0u, 1u, 2u, 7u}) {
    const ZrAuthToken token = tokenFor(key);
    const std::wstring leaf = L"r" + std::to_wstring(key);
    ZrRecord record = namedRecord(at(leaf), L"saved");
    ASSERT_EQ(m_volume->saveRecord(token, record, 0), ZrVolume::OK) << key;
    std::unique_ptr<ZrRecord> read;
    ASSERT_EQ(m_volume->getRecord(token, at(leaf), read), ZrVolume::OK);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(nameOf(*read), L"saved");
    EXPECT_EQ(m_volume->getBucketChangeId(token, kPeer), m_rig.volume->getBucketChangeId(token, kPeer));
    EXPECT_EQ(m_volume->removeRecord(token, at(leaf), 0, 0), ZrVolume::OK);
    EXPECT_EQ(m_volume->getRecord(token, at(leaf), read), ZrVolume::NOT_FOUND);
  }
  std::unique_ptr<ZrDatastoreCounter> counter;
  ASSERT_EQ(m_volume->incrCounter(tokenFor(3), at(L"ctr"), 10, 2, counter), ZrVolume::OK);
  ASSERT_NE(counter, nullptr);
  const int64_t first = counter->getValue();
  ASSERT_EQ(m_volume->incrCounterIfEqual(tokenFor(3), at(L"ctr"), 0, first, 5, counter), ZrVolume::OK);
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->getValue(), first + 5);
  EXPECT_EQ(m_volume->reserveDsId(tokenFor(), kPeer, *std::make_unique<ZrDsId>()), ZrVolume::ERROR);

  // Queries: executed and counted through the relay.
  for (const wchar_t* leaf : {L"q1", L"q2"}) {
    ZrRecord record = namedRecord(at(leaf), L"match");
    ASSERT_EQ(m_volume->saveRecord(tokenFor(), record, 0), ZrVolume::OK);
  }
  ZrDatastoreSession session(m_volume.get(), nullptr);
  session.openWithSessionKey(tokenFor(), 2);
  ZrQuery query(&session, ZrDsId(L"/zr/" + std::to_wstring(kPeer)), 0);
  query.setNotifyMask(ZrQuery::kDefaultNotifyMask);
  query.addTest(typeOf(L"ZrDatastoreObject"), std::make_unique<ZrEqualOp>("dn", ZrValue(std::wstring(L"match"))));
  uint32_t count = 0;
  EXPECT_EQ(query.getQueryResultCount(&count), ZrVolume::OK);
  EXPECT_EQ(count, 2u);
  JournalListener executed(&session);
  query.execute(&executed, ZrQuery::kDefaultNotifyMask);
  EXPECT_EQ(executed.count(L"u:match"), 2u);
  EXPECT_EQ(executed.count(L"complete"), 1u);
}

TEST_F(ZrRemoteVolumeTest, AnswersFindTheirRequestsWhenTheyComeBackOutOfOrder) {
  ASSERT_NO_FATAL_FAILURE(connect(1));
  std::vector<std::unique_ptr<ReadListener>> listeners;
  for (int i = 0; i < 3; ++i) {
    listeners.push_back(std::make_unique<ReadListener>());
    m_volume->getRecord(tokenFor(), ZrDsId(std::wstring(kHeldMount) + L"/" + std::to_wstring(i)),
                        listeners.back().get());
    listeners.back()->openGate();
  }
  ASSERT_TRUE(waitUntil([&] { return m_held.heldCount() == 3; }));
  m_held.releaseInReverse();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(waitUntil([&] { return listeners[i]->answers() == 1; })) << i;
    EXPECT_EQ(listeners[i]->status(), ZrVolume::OK);
    EXPECT_EQ(listeners[i]->name(), std::wstring(kHeldMount) + L"/" + std::to_wstring(i));
  }
}

TEST_F(ZrRemoteVolumeTest, AnAnswerWithAnErrorStatusFailsItsRequestAtOnce) {
  ASSERT_NO_FATAL_FAILURE(connect(1));
  ReadListener pending;
  m_volume->getRecord(tokenFor(), ZrDsId(std::wstring(kHeldMount) + L"/e"), &pending);
  pending.openGate();
  ASSERT_TRUE(waitUntil([&] { return m_held.heldCount() == 1; }));
  // The service could not serve the request: its answer carries a status
  // and no body.
  ZrVolumeRelayClient& channel = m_volume->getChannel(0);
  ZrMessage failed(channel, zr_relay::kGetObject, ZrMessageHeader::kReply, static_cast<int32_t>(pending.getRequestId()),
                   3, L"Could not parse message body");
  channel.recvMessage(failed, nullptr);
  ASSERT_TRUE(waitUntil([&] { return pending.answers() == 1; }));
  EXPECT_EQ(pending.status(), ZrVolume::ERROR);
  // The request's own answer, when it comes, finds no handler.
  m_held.releaseInReverse();
  ZrRecord record = namedRecord(at(L"later"), L"later");
  EXPECT_EQ(m_volume->saveRecord(tokenFor(), record, 0), ZrVolume::OK);
  EXPECT_EQ(pending.answers(), 1);
}

TEST_F(ZrRemoteVolumeTest, ADroppedConnectionFailsPendingRequestsAndClosedChannelsRefuseAtOnce) {
  ASSERT_NO_FATAL_FAILURE(connect(2));
  ReadListener pending;
  m_volume->getRecord(tokenFor(1), ZrDsId(std::wstring(kHeldMount) + L"/p"), &pending);
  pending.openGate();
  ASSERT_TRUE(waitUntil([&] { return m_held.heldCount() == 1; }));
  dropConnections();
  ASSERT_TRUE(waitUntil([&] { return pending.answers() == 1; }));
  EXPECT_EQ(pending.status(), ZrVolume::ERROR);
  // The first loss while all were up is reported once.
  EXPECT_TRUE(waitUntil([&] { return reports() == std::vector<bool>{true, false}; }));
  // The channels come back by themselves and serve again.
  ASSERT_TRUE(waitUntil([&] { return allOpen(); }));
  ZrRecord record = namedRecord(at(L"after"), L"after");
  EXPECT_EQ(m_volume->saveRecord(tokenFor(1), record, 0), ZrVolume::OK);
  EXPECT_TRUE(waitUntil([&] { return reports() == std::vector<bool>{true, false, true}; }));

  // Closed for good: requests are refused at once with ERROR.
  m_volume->closeChannels();
  ReadListener refused;
  m_volume->getRecord(tokenFor(1), at(L"after"), &refused);
  refused.openGate();
  ASSERT_TRUE(waitUntil([&] { return refused.answers() == 1; }));
  EXPECT_EQ(refused.status(), ZrVolume::ERROR);
  std::unique_ptr<ZrRecord> read;
  EXPECT_EQ(m_volume->getRecord(tokenFor(1), at(L"after"), read), ZrVolume::ERROR);
}

TEST_F(ZrRemoteVolumeTest, AnOpenQueryIsReplayedAfterAReconnectionWithoutDuplicateOrGap) {
  ASSERT_NO_FATAL_FAILURE(connect(1));
  ZrDatastoreSession session(m_volume.get(), nullptr);
  session.openWithSessionKey(tokenFor(), 0);
  ZrQuery query(&session, at(L""), 0);
  query.addTest(typeOf(L"ZrDatastoreObject"), nullptr);
  auto saveOnServer = [&](const std::wstring& leaf) {
    ZrRecord record = namedRecord(at(leaf), leaf);
    ASSERT_EQ(m_rig.volume->saveRecord(tokenFor(), record, 0), ZrVolume::OK);
  };
  saveOnServer(L"a");
  JournalListener listener(&session);
  query.open(&listener, ZrQuery::kDefaultNotifyMask, false);
  ASSERT_TRUE(waitUntil([&] { return listener.count(L"complete") == 1; }));
  saveOnServer(L"b");
  ASSERT_TRUE(waitUntil([&] { return listener.count(L"u:b") == 1; }));

  // The service goes away; changes made meanwhile come with the catch-up.
  dropConnections();
  ASSERT_TRUE(waitUntil([&] { return listener.count(L"error") == 1; }));
  saveOnServer(L"c");
  saveOnServer(L"d");
  ASSERT_TRUE(waitUntil([&] { return listener.count(L"u:d") == 1; }));
  saveOnServer(L"e");
  ASSERT_TRUE(waitUntil([&] { return listener.count(L"u:e") == 1; }));
  // A change of the catch-up that also comes live (it was made while the
  // query reopened) is not delivered twice; a newer one is.
  ZrVolumeRelayClient& channel = m_volume->getChannel(0);
  ZrRemoteQueryResult again(ZrRemoteQueryResult::kUpdate, zrlocalvolumetest::storedRecord(*m_rig.volume, at(L"d")),
                            nullptr, false);
  ZrMessage message(channel, again, zr_relay::kQueryResult, ZrMessageHeader::kReply,
                    static_cast<int32_t>(query.getId()));
  channel.recvMessage(message, nullptr);
  saveOnServer(L"f");
  ASSERT_TRUE(waitUntil([&] { return listener.count(L"u:f") == 1; }));
  query.close();

  const std::vector<std::wstring> expected{L"u:a", L"complete", L"u:b", L"error", L"reopening",
                                           L"u:c", L"u:d",      L"u:e", L"u:f"};
  // Updates of records saved before the reconnection are not repeated,
  // the catch-up's completion is not delivered.
  std::vector<std::wstring> journal = listener.journal();
  EXPECT_EQ(journal, expected);
}

TEST_F(ZrRemoteVolumeTest, TheBlockingBucketChangeIdGivesUpAtItsLimit) {
  // Never connected: the request waits in the channel's queue.
  ZrRemoteVolume::Options options;
  ZrRemoteVolume volume(1, options);
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  std::atomic<int64_t> changeId{-1};
  std::thread caller([&] { changeId = volume.getBucketChangeId(tokenFor(), kPeer); });
  ASSERT_TRUE(clock.awaitWaiters(1, std::chrono::seconds(10)));
  clock.advance(ZrRemoteVolume::kBucketChidLimit - std::chrono::milliseconds(1));
  EXPECT_EQ(changeId.load(), -1);
  clock.advance(std::chrono::milliseconds(1));
  caller.join();
  EXPECT_EQ(changeId.load(), 0);
}

TEST_F(ZrRemoteVolumeTest, TheBlockingReadGivesUpAtItsLimit) {
  // Never connected: the request waits in the channel's queue.
  ZrRemoteVolume::Options options;
  options.blockingLimit = std::chrono::milliseconds(500);
  ZrRemoteVolume volume(1, options);
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  std::atomic<int32_t> status{-1};
  std::unique_ptr<ZrRecord> read = std::make_unique<ZrRecord>();
  std::thread caller([&] { status = volume.getRecord(tokenFor(), at(L"x"), read); });
  ASSERT_TRUE(clock.awaitWaiters(1, std::chrono::seconds(10)));
  clock.advance(std::chrono::milliseconds(499));
  EXPECT_EQ(status.load(), -1);
  clock.advance(std::chrono::milliseconds(1));
  caller.join();
  EXPECT_EQ(status.load(), ZrVolume::ERROR);
  EXPECT_EQ(read, nullptr);
}

TEST_F(ZrRemoteVolumeTest, ACounterAnswerWithoutALoadableCounterFailsOnlyItsRequest) {
  // Never connected: the requests wait in the channel's queue, and the
  // service's answers are handed to the channel here.
  ZrRemoteVolume volume(1, ZrRemoteVolume::Options());
  ZrVolumeRelayClient& channel = volume.getChannel(0);
  ZrDatastoreCounter good;
  good.setDsId(at(L"ctr"));
  good.setValue(7);
  ZrRecord damaged = good.getRecord();
  damaged.getField("val").setValue(ZrValue(std::wstring(L"seven")), ZrRecordAccess::kKeepFlags);
  struct Case {
    const char* what;
    ZrRecord record;
    int32_t status;
    int64_t value;
  };
  const Case cases[] = {
      {"a counter", good.getRecord(), ZrVolume::OK, 7},
      {"a counter that does not load", damaged, ZrVolume::ERROR, -1},
      {"another object", namedRecord(at(L"ctr"), L"not a counter"), ZrVolume::ERROR, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CounterListener listener;
    volume.incrCounter(tokenFor(), at(L"ctr"), 0, 1, &listener);
    listener.openGate();
    ASSERT_NE(listener.getRequestId(), 0u);
    ZrDatastoreMsg body(std::make_unique<ZrRecord>(c.record), ZrVolume::OK, 0, 0);
    ZrMessage answer(channel, body, zr_relay::kIncrCounter, ZrMessageHeader::kReply,
                     static_cast<int32_t>(listener.getRequestId()));
    EXPECT_NO_THROW(channel.recvMessage(answer, nullptr));
    ASSERT_TRUE(waitUntil([&] { return listener.answers() == 1; }));
    EXPECT_EQ(listener.status(), c.status);
    EXPECT_EQ(listener.value(), c.value);
  }
}

// A search session that hands its searches to the volume directly.
class VolumeSearchSession : public ZrSearchSession {
 public:
  VolumeSearchSession(ZrVolume& volume, ZrAuthToken token) : m_volume(volume), m_token(std::move(token)) {}
  const ZrAuthToken& getToken() const override { return m_token; }
  int32_t getBucketId() override { return static_cast<int32_t>(kPeer); }
  ZrTaskManager* getCallbackTaskManager() const override { return nullptr; }
  int32_t executeFileFolderSearch(ZrSearchQuery& request) override { return m_volume.executeFileFolderSearch(request); }
  int32_t executeUserSearch(ZrSearchUserQuery& request) override { return m_volume.executeUserSearch(request); }

 private:
  ZrVolume& m_volume;
  const ZrAuthToken m_token;
};

// Keeps the error text of each search answer.
class SearchErrors : public ZrSearchResultListener {
 public:
  using ZrSearchResultListener::ZrSearchResultListener;
  ~SearchErrors() override { shutdown(); }
  void handleSearchResult(std::unique_ptr<ZrSearchResult> result) override {
    ZrMutexLock lock(m_lock);
    m_errors.push_back(result->getErr());
  }
  std::vector<std::wstring> errors() {
    ZrMutexLock lock(m_lock);
    return m_errors;
  }

 private:
  ZrMutex m_lock;
  std::vector<std::wstring> m_errors ZR_GUARDED_BY(m_lock);
};

TEST_F(ZrRemoteVolumeTest, AServiceThatCouldNotServeAQueryOrASearchFailsItAtOnce) {
  // Never connected: the requests wait in the channel's queue, and the
  // service's refusals are handed to the channel here. A service that
  // cannot serve a request answers under the request's own type
  // ("ExecuteQuery"), not under the type of its answers ("QueryResult").
  ZrRemoteVolume::Options options;
  // Far beyond the test's own waits: the blocking execution must end at
  // the refusal, not at its limit.
  options.blockingLimit = std::chrono::minutes(10);
  ZrRemoteVolume volume(1, options);
  ZrVolumeRelayClient& channel = volume.getChannel(0);
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  // Refuses the request made last: the nearest id past the one refused
  // before that has a handler (a CloseQuery takes an id without one; the
  // ids of a channel that never connected count down).
  int32_t lastId = 0;
  auto refuseLast = [&](const wchar_t* type) {
    int32_t id = 0;
    for (int32_t step = 1; step <= 4 && id == 0; ++step) {
      if (channel.hasResponseHandler(lastId - step)) id = lastId - step;
      if (channel.hasResponseHandler(lastId + step)) id = lastId + step;
    }
    ASSERT_NE(id, 0) << "no request pending after " << lastId;
    lastId = id;
    ZrMessage refusal(channel, type, ZrMessageHeader::kReply, id, 3, L"No query in message body");
    EXPECT_NO_THROW(channel.recvMessage(refusal, nullptr));
  };
  ZrDatastoreSession session(&volume, nullptr);
  session.openWithSessionKey(tokenFor(), 0);
  auto makeQuery = [&] {
    auto query = std::make_unique<ZrQuery>(&session, at(L""), 0);
    query->addTest(typeOf(L"ZrDatastoreObject"), nullptr);
    return query;
  };

  {
    SCOPED_TRACE("an asynchronous execution");
    std::unique_ptr<ZrQuery> query = makeQuery();
    JournalListener listener(&session);
    query->executeAsync(&listener, ZrQuery::kDefaultNotifyMask, false);
    ASSERT_NO_FATAL_FAILURE(refuseLast(zr_relay::kExecuteQuery));
    EXPECT_TRUE(waitUntil([&] { return listener.count(L"error") == 1; }, std::chrono::seconds(5)));
    query->close();
  }
  {
    SCOPED_TRACE("an open query");
    std::unique_ptr<ZrQuery> query = makeQuery();
    JournalListener listener(&session);
    query->open(&listener, ZrQuery::kDefaultNotifyMask, false);
    ASSERT_NO_FATAL_FAILURE(refuseLast(zr_relay::kOpenQuery));
    EXPECT_TRUE(waitUntil([&] { return listener.count(L"error") == 1; }, std::chrono::seconds(5)));
    query->close();
  }
  {
    SCOPED_TRACE("a blocking execution");
    std::unique_ptr<ZrQuery> query = makeQuery();
    JournalListener listener(&session);
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      query->execute(&listener, ZrQuery::kDefaultNotifyMask);
      returned = true;
    });
    ASSERT_TRUE(clock.awaitWaiters(1, std::chrono::seconds(10)));
    refuseLast(zr_relay::kExecuteQuery);
    EXPECT_TRUE(waitUntil([&] { return returned.load(); }, std::chrono::seconds(5)));
    // Past the limit, in case the refusal was not taken.
    clock.advance(options.blockingLimit);
    caller.join();
    EXPECT_EQ(listener.journal(), std::vector<std::wstring>{L"error"});
  }
  {
    SCOPED_TRACE("a file and folder search");
    VolumeSearchSession searches(volume, tokenFor());
    auto listener = std::make_shared<SearchErrors>(&searches);
    ZrSearchQuery search(&searches, listener);
    ASSERT_EQ(volume.executeFileFolderSearch(search), ZrVolume::OK);
    ASSERT_NO_FATAL_FAILURE(refuseLast(zr_relay::kSearchQuery));
    EXPECT_TRUE(waitUntil([&] { return listener->errors().size() == 1; }, std::chrono::seconds(5)));
    const std::vector<std::wstring> errors = listener->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_FALSE(errors[0].empty());
  }
}

TEST_F(ZrRemoteVolumeTest, ABlockingCallKeepsItsAnswerWhenTheChannelClosesBeforeTheCallerWakes) {
  // Never connected: the request waits in the channel's queue under id -1,
  // and the service's answer is handed to the channel here. The channel's
  // locks are held (in the order a dispatch takes them) from the answer to
  // the close, so the caller, woken by the answer, cannot remove its handler
  // before the close tells it.
  ZrRemoteVolume::Options options;
  options.blockingLimit = std::chrono::minutes(10);
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  auto answerThenClose = [&](ZrVolumeRelayClient& channel, ZrObject& body, const wchar_t* type) {
    ASSERT_TRUE(clock.awaitWaiters(1, std::chrono::seconds(10)));
    ASSERT_TRUE(channel.hasResponseHandler(-1));
    ZrRecursiveMutexLock holdMain(channel.mainLock());
    ZrRecursiveMutexLock holdHandlers(channel.handlerLock());
    ZrMessage answer(channel, body, type, ZrMessageHeader::kReply, -1);
    channel.recvMessage(answer, nullptr);
    channel.close(nullptr, true);
  };
  {
    SCOPED_TRACE("a read");
    ZrRemoteVolume volume(1, options);
    std::atomic<int32_t> status{-1};
    std::unique_ptr<ZrRecord> read;
    std::thread caller([&] { status = volume.getRecord(tokenFor(), at(L"r"), read); });
    ZrDatastoreMsg body(std::make_unique<ZrRecord>(namedRecord(at(L"r"), L"read")), ZrVolume::OK, 0, 0);
    answerThenClose(volume.getChannel(0), body, zr_relay::kGetObject);
    caller.join();
    EXPECT_EQ(status.load(), ZrVolume::OK);
    EXPECT_EQ(read ? nameOf(*read) : std::wstring(), L"read");
  }
  {
    SCOPED_TRACE("a count");
    ZrRemoteVolume volume(1, options);
    ZrQuery query(nullptr, at(L""), 0);
    std::atomic<int32_t> status{-1};
    std::atomic<uint32_t> count{0};
    std::thread caller([&] {
      uint32_t counted = 0;
      status = volume.getQueryResultCount(tokenFor(), &query, &counted);
      count = counted;
    });
    ZrRemoteQueryResult body(ZrRemoteQueryResult::kResultCount);
    body.setStatus(ZrVolume::OK);
    body.setResultCount(5);
    answerThenClose(volume.getChannel(0), body, zr_relay::kQueryResultCount);
    caller.join();
    EXPECT_EQ(status.load(), ZrVolume::OK);
    EXPECT_EQ(count.load(), 5u);
  }
}

TEST_F(ZrRemoteVolumeTest, AServiceHoldingAnotherVolumeClosesTheVolumeAndEndsTheProcessWithFailure) {
  config()->setVolumeId(kVolumeId);
  ASSERT_NO_FATAL_FAILURE(connect(1, kVolumeId + 2));
  ReadListener listener;
  m_volume->getRecord(tokenFor(), at(L"x"), &listener);
  listener.openGate();
  ASSERT_TRUE(waitUntil([&] { return m_exitCode.load() != -1; }));
  EXPECT_EQ(m_exitCode.load(), ZrRemoteVolume::kRefusedServiceExitCode);
  EXPECT_TRUE(m_volume->isRefused());
  EXPECT_FALSE(m_volume->isOpen());
  std::unique_ptr<ZrRecord> read;
  EXPECT_EQ(m_volume->getRecord(tokenFor(), at(L"x"), read), ZrVolume::ERROR);
  // The request the service never answered failed when the channel closed.
  ASSERT_TRUE(waitUntil([&] { return listener.answers() == 1; }));
  EXPECT_EQ(listener.status(), ZrVolume::ERROR);
}

TEST_F(ZrRemoteVolumeTest, AnObjectIsFoundByItsTestAndARemovalFromAWorkspaceIsTheUsersOwn) {
  ASSERT_NO_FATAL_FAILURE(connect(2));
  m_clientVolumes.mountVolume(ZrDsId(L"/"), m_volume.get());
  ZrRecord record = namedRecord(at(L"t1"), L"match");
  ASSERT_EQ(m_volume->saveRecord(tokenFor(), record, 0), ZrVolume::OK);

  // The first object below the bucket that passes the test; none when none
  // does.
  const ZrDsId bucket(L"/zr/" + std::to_wstring(kPeer));
  struct Case {
    const wchar_t* name;
    int32_t status;
  };
  for (const Case& c : {Case{L"match", ZrVolume::OK}, Case{L"other", ZrVolume::NOT_FOUND}}) {
    SCOPED_TRACE(zr::toNarrow(c.name));
    std::unique_ptr<ZrDatastoreObject> object;
    EXPECT_EQ(m_volume->getObjectWithTest(tokenFor(1), typeOf(L"ZrDatastoreObject"),
                                          new ZrEqualOp("dn", ZrValue(std::wstring(c.name))), bucket, object),
              c.status);
    EXPECT_EQ(object != nullptr, c.status == ZrVolume::OK);
    if (object != nullptr) {
      EXPECT_EQ(object->getDsId(), at(L"t1"));
    }
  }

  // A removal from a client with a workspace is the user's own, which the
  // service records as removed from the user's working folder; without one
  // the agent's host information (here none) stands there.
  ZrDsId working;
  ZrDsIdManager::instance()->getWorkingDsId(working, kPeer);
  auto removedBy = [&](const std::wstring& leaf) -> ZrDsId {
    ZrRecord saved = namedRecord(at(leaf), L"gone");
    EXPECT_EQ(m_volume->saveRecord(tokenFor(), saved, 0), ZrVolume::OK);
    EXPECT_EQ(m_volume->removeRecord(tokenFor(), at(leaf), 0, 0), ZrVolume::OK);
    auto removed = ZrDatastoreObject::createFromRecord(zrlocalvolumetest::storedRecord(*m_rig.volume, at(leaf)));
    if (removed == nullptr || !removed->isDeleted()) return ZrDsId();
    const ZrRefVectorMembership* deletedBy =
        removed->findMembership(ZrDsId(), std::wstring(L"deleted_by_") + zrrelayservertest::kAgent, true);
    return deletedBy != nullptr ? deletedBy->getOwner() : ZrDsId();
  };
  EXPECT_NE(removedBy(L"t2"), working);
  ASSERT_TRUE(m_workspaces.setWorkspaceId(ZrDsId(L"/zr/" + std::to_wstring(kPeer) + L"/1_77")));
  EXPECT_EQ(removedBy(L"t3"), working);
}

TEST_F(ZrRemoteVolumeTest, AServiceOfAnotherSchemaClosesTheVolumeAndEndsTheProcessWithFailure) {
  ASSERT_NO_FATAL_FAILURE(connect(1));
  // What the service says when the channel opens: the same schema changes
  // nothing, another one refuses the service.
  auto announce = [&](uint32_t version) {
    ZrVolumeRelayClient& channel = m_volume->getChannel(0);
    ZrSchemaMsg body(version);
    ZrMessage request(channel, body, zr_relay::kDevSchema, 0, 0);
    channel.recvMessage(request, nullptr);
  };
  announce(zr_relay::kSchemaVersion);
  std::unique_ptr<ZrRecord> read;
  EXPECT_EQ(m_volume->getRecord(tokenFor(), at(L"none"), read), ZrVolume::NOT_FOUND);
  EXPECT_FALSE(m_volume->isRefused());
  EXPECT_EQ(m_exitCode.load(), -1);

  announce(zr_relay::kSchemaVersion + 1);
  ASSERT_TRUE(waitUntil([&] { return m_exitCode.load() != -1; }));
  EXPECT_EQ(m_exitCode.load(), ZrRemoteVolume::kRefusedServiceExitCode);
  EXPECT_TRUE(m_volume->isRefused());
  EXPECT_FALSE(m_volume->isOpen());
  EXPECT_EQ(m_volume->getRecord(tokenFor(), at(L"none"), read), ZrVolume::ERROR);
}

}  // namespace
}  // namespace zrremotevolume_test
