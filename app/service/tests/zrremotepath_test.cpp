// The client's remote path against the real nimbulark-service binary: a
// client assembled from parts (a connection manager of its own, a remote
// volume over relay channels, and a client volume on disk that bootstraps
// its volume id and quota record from the service). Every volume operation
// runs over the relay on the channel its session key picks; operations in
// flight when the service is killed fail with ERROR within their limit; an
// open query of a second client sees the first one's saves, and across a
// restart of the service each exactly once and in change-id order; counters
// and volume ids taken by concurrent callers are each handed out once; and a
// client volume reopened after a restart keeps its id without asking again.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "login/zrauthtoken.h"
#include "login/zrlogininfo.h"
#include "login/zrloginmanager.h"
#include "net/zrserveraddress.h"
#include "object/zrobjectmanager.h"
#include "protocol/zrconnection.h"
#include "protocol/zrprotochannel.h"
#include "query/zrcompop.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "remotevolume/zrremotevolume.h"
#include "remotevolume/zrvolumerelayclient.h"
#include "servicechannels/zrincrcounterchannel.h"
#include "servicechannels/zrincrcounterrequest.h"
#include "servicechannels/zrincrcounterresponse.h"
#include "servicechannels/zrservicechanneltestsupport.h"
#include "servicechannels/zrvolumebootstrapchannel.h"
#include "session/zrdatastoresession.h"
#include "session/zrlocalvolbootstrap.h"
#include "session/zrvolumemanager.h"
#include "test_support/zrloginfixture.h"
#include "test_support/zrnamedrecord.h"
#include "test_support/zrqueryjournal.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrvolumerig.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "volume/zrvolume.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"

namespace zrremotepath_test {
namespace {

using zrtest::namedRecord;
using zrtest::nameOf;

using zrtest::ServiceClient;
using zrtest::ServiceProcess;
using zrtest::waitUntil;

using zrtest::kServiceDomain;
// A blocking limit short enough that a test waits it out, long enough
// that no answer of a live service on 127.0.0.1 misses it.
constexpr std::chrono::milliseconds kShortBlockingLimit{5'000};

using zrtest::bucketPath;
using zrtest::recordPath;

ZrAuthToken tokenFor(int32_t userId, uint32_t sessionKey = 0) {
  ZrAuthToken token;
  token.setUserId(userId);
  token.setSessionKey(sessionKey);
  return token;
}

ZrDsId quotaPath(int32_t userId) {
  ZrDsId path;
  ZrDsIdManager::instance()->getQuotaDsId(path, userId);
  return path;
}

// Records below bucket named name.
void matchName(ZrQuery& query, const std::wstring& name) {
  query.setNotifyMask(ZrQuery::kDefaultNotifyMask);
  query.addTest(ZrObjectManager::instance().getFactory(L"ZrDatastoreObject").getObjectType(),
                std::make_unique<ZrEqualOp>("dn", ZrValue(name)));
}

// The same credentials at every login: channels log in again each time
// they reconnect.
class StandingLogins : public zrtest::ScriptedLogins {
 public:
  StandingLogins(std::wstring user, std::wstring password) : m_user(std::move(user)), m_password(std::move(password)) {}
  bool getLogin(ZrLoginInfo& login, bool, const std::wstring&) override {
    login.clear();
    login.setDomain(kServiceDomain);
    login.setUserName(m_user);
    login.setPassword(m_password);
    return true;
  }

 private:
  const std::wstring m_user;
  const std::wstring m_password;
};

// Journals an update under the record's path.
class JournalListener : public zrtest::QueryJournal {
 public:
  explicit JournalListener(ZrQuerySession* session) : zrtest::QueryJournal(session, Key::kPath) {}
};

// One client of the service, as a client process assembles it: its own
// connection manager (trusting the service's CA), a remote volume of the
// given channels to the service's TLS port, and on request a client volume
// in a folder of its own whose id and quota record come from the service.
class Client {
 public:
  Client(const ServiceProcess& service, const std::wstring& user, const std::string& password,
         int32_t channels = ZrVolumeManager::kDefaultChannelCount,
         std::chrono::milliseconds blockingLimit = ZrRemoteVolume::kBlockingLimit)
      : m_user(user),
        m_logins(user, zr::fromNarrow(password)),
        m_net(service.caFile()),
        m_address(L"localhost", service.tlsPort(), true),
        m_blockingLimit(blockingLimit) {
    m_remote = makeRemote(channels);
    m_remote->connect(true, true);
  }
  // The client volume first (it may hold a bootstrap channel of the
  // manager); the remote volume's channels once the manager has stopped
  // and its connections are gone, since a connection's teardown may still
  // be reconnecting one of them.
  ~Client() {
    m_volume.reset();
    m_remote->closeChannels();
    m_net.stopConnections();
    m_remote.reset();
  }

  ZrRemoteVolume& remote() { return *m_remote; }
  bool allOpen() const {
    for (int32_t i = 0; i < m_remote->getChannelCount(); ++i) {
      if (m_remote->getChannel(i).getState() != ZrMessageChannel::CHANSTATE_OPEN) return false;
    }
    return true;
  }
  // The user id the service gave the remote volume's first channel; -1
  // before it has logged in.
  int32_t userId() const {
    ZrConnectionRef connection = m_remote->getChannel(0).getConnection();
    if (!connection || !connection->getProtoChannel()->isAuthenticated()) return -1;
    return connection->getProtoChannel()->getUserId();
  }

  // Opens the client volume in the client's folder (new: its id from the
  // service's bootstrap channel, then the client bootstrap), as userId.
  void openVolume(int32_t userId) {
    ZrLoginInfo login;
    login.setUserName(m_user);
    login.setUserId(userId);
    login.setDomain(kServiceDomain);
    m_loginManager.loginStatus(login, 0);
    m_volume = std::make_unique<ZrLocalVolume>();
    m_volume->setDatabase(m_store.create());
    m_volume->setVolumeId(0);
    m_volume->setServer(false);
    m_volume->setLoginManager(&m_loginManager);
    m_volume->setSavedLoginRecordMaker(std::make_unique<zrtest::NamedLoginMaker>());
    m_volume->setProcessStopper([](int code) { throw zrtest::ProcessStopped{code}; });
    m_volume->setBootstrapChannelFactory([this]() -> std::unique_ptr<ZrVolumeIdSource> {
      ++idRequests;
      return std::make_unique<ZrVolumeBootstrapChannel>(&m_net.manager(), m_address, &m_logins,
                                                        ZrVolumeBootstrapChannel::Connection::kOwn);
    });
    auto makeRemote = [this]() -> std::unique_ptr<ZrRemoteVolumeBase> {
      ++bootstraps;
      return this->makeRemote(ZrLocalVolBootstrap::kChannelCount);
    };
    ZrLocalVolBootstrap::Settings settings;
    settings.maxAttempts = 1;
    m_volume->setClientBootstrap(
        std::make_unique<ZrLocalVolBootstrap>(std::move(makeRemote), &m_loginManager, settings));
    m_volume->open();
  }
  void closeVolume() { m_volume.reset(); }
  ZrLocalVolume& volume() { return *m_volume; }

  // A service channel of the type on a connection of the client's manager.
  template <class Channel>
  Channel& open(uint16_t port, std::unique_ptr<Channel> channel) {
    return m_net.open(port, m_logins, std::move(channel));
  }

  std::atomic<int> idRequests{0};
  std::atomic<int> bootstraps{0};

 private:
  std::unique_ptr<ZrRemoteVolume> makeRemote(int32_t channels) {
    ZrRemoteVolume::Options options;
    options.channelHost = &m_net.manager();
    options.blockingLimit = m_blockingLimit;
    options.reportDependency = [](const std::wstring&, uint16_t, bool) {};
    options.endProcess = [](int code) { ADD_FAILURE() << "the service was refused: " << code; };
    auto remote = std::make_unique<ZrRemoteVolume>(channels, std::move(options));
    remote->setServerAddress(m_address);
    remote->setLoginHandler(&m_logins);
    return remote;
  }

  const std::wstring m_user;
  // Outlives the manager: a connection may ask it while the manager stops.
  StandingLogins m_logins;
  ServiceClient m_net;
  const ZrServerAddress m_address;
  const std::chrono::milliseconds m_blockingLimit;
  ZrLoginManager m_loginManager;
  zrlocalvolumetest::SqliteStore m_store;
  std::unique_ptr<ZrRemoteVolume> m_remote;
  std::unique_ptr<ZrLocalVolume> m_volume;
};

class ZrRemotePathTest : public zrtest::ServiceTestBase {
 protected:
  void firstStart(ServiceProcess& service) {
    startService(service);
    m_password = zrtest::printedPassword(service.stdoutText());
    ASSERT_FALSE(m_password.empty());
    m_port = service.tlsPort();
  }
  // The service again on the port of its first start.
  void restart(ServiceProcess& service) {
    ASSERT_TRUE(service.start({"--port", std::to_string(m_port)}, env()));
    ASSERT_TRUE(service.waitReady()) << service.stderrText();
    ASSERT_EQ(service.tlsPort(), m_port);
  }
  std::unique_ptr<Client> newClient(const ServiceProcess& service,
                                    std::chrono::milliseconds limit = ZrRemoteVolume::kBlockingLimit,
                                    int32_t channels = ZrVolumeManager::kDefaultChannelCount) {
    auto client =
        std::make_unique<Client>(service, zr::fromNarrow(zrtest::kServiceTestUser), m_password, channels, limit);
    EXPECT_TRUE(waitUntil([&] { return client->allOpen(); }));
    EXPECT_GT(client->userId(), 0);
    return client;
  }

  // Two clients of the given channels; see the tests below.
  void twoClientsAcrossARestart(int32_t channels);

  std::string m_password;
  uint16_t m_port = 0;
};

ZR_THREADED_SUITE(ZrRemotePathTest);

// The client goes while its sixteen channels, their service killed, are
// still being told of the loss and reconnect: none is reached once gone.
TEST_F(ZrRemotePathTest, EveryOperationRunsOverTheRelayAndOperationsOfAKilledServiceFailWithError) {
  ServiceProcess service;
  ASSERT_NO_FATAL_FAILURE(firstStart(service));
  std::unique_ptr<Client> client = newClient(service, kShortBlockingLimit);
  ZrRemoteVolume& remote = client->remote();
  ASSERT_EQ(remote.getChannelCount(), ZrVolumeManager::kDefaultChannelCount);
  const int32_t me = client->userId();

  // Records, one session key per channel.
  for (uint32_t key = 0; key < static_cast<uint32_t>(remote.getChannelCount()); ++key) {
    SCOPED_TRACE(key);
    const ZrAuthToken token = tokenFor(me, key);
    const ZrDsId path = recordPath(me, L"r" + std::to_wstring(key));
    ZrRecord record = namedRecord(path, L"match");
    ASSERT_EQ(remote.saveRecord(token, record, 0), ZrVolume::OK);
    std::unique_ptr<ZrRecord> read;
    ASSERT_EQ(remote.getRecord(token, path, read), ZrVolume::OK);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(nameOf(*read), L"match");
  }
  EXPECT_EQ(remote.removeRecord(tokenFor(me, 3), recordPath(me, L"r3"), 0, 0), ZrVolume::OK);
  std::unique_ptr<ZrRecord> gone;
  EXPECT_EQ(remote.getRecord(tokenFor(me, 3), recordPath(me, L"r3"), gone), ZrVolume::NOT_FOUND);

  // Queries: counted and executed over the relay.
  ZrDatastoreSession session(&remote, nullptr);
  session.openWithSessionKey(tokenFor(me), 5);
  ZrQuery query(&session, bucketPath(me), 0);
  matchName(query, L"match");
  uint32_t count = 0;
  EXPECT_EQ(query.getQueryResultCount(&count), ZrVolume::OK);
  EXPECT_EQ(count, static_cast<uint32_t>(remote.getChannelCount() - 1));
  JournalListener executed(&session);
  query.execute(&executed, ZrQuery::kDefaultNotifyMask);
  EXPECT_EQ(executed.journal().size(), count + 1);
  EXPECT_EQ(executed.count(L"complete"), 1u);
  EXPECT_EQ(executed.count(L"u:" + recordPath(me, L"r3").getPath()), 0u);
  session.close();

  // Callers on several channels save in a loop until one fails; the
  // service dies under them. Each ends with ERROR (its connection dropped,
  // or its limit passed while the channel found no service).
  constexpr int kCallers = 4;
  std::vector<std::atomic<int>> saved(kCallers);
  std::vector<int32_t> lastStatus(kCallers, ZrVolume::OK);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      const ZrAuthToken token = tokenFor(me, static_cast<uint32_t>(c));
      for (int i = 0;; ++i) {
        ZrRecord record = namedRecord(recordPath(me, L"s" + std::to_wstring(c * 100000 + i)), L"s");
        lastStatus[c] = remote.saveRecord(token, record, 0);
        if (lastStatus[c] != ZrVolume::OK) return;
        ++saved[c];
      }
    });
  }
  const bool streaming = waitUntil(
      [&] { return std::all_of(saved.begin(), saved.end(), [](const std::atomic<int>& n) { return n.load() >= 3; }); });
  service.kill();
  for (std::thread& caller : callers) caller.join();
  ASSERT_TRUE(streaming) << saved[0] << " " << lastStatus[0] << " " << saved[1] << " " << lastStatus[1];
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(lastStatus[c], ZrVolume::ERROR) << c;
  // So does a caller that comes while there is no service.
  std::unique_ptr<ZrRecord> read;
  EXPECT_EQ(remote.getRecord(tokenFor(me, 1), recordPath(me, L"r1"), read), ZrVolume::ERROR);
  EXPECT_EQ(read, nullptr);
  EXPECT_FALSE(remote.isRefused());
}

void ZrRemotePathTest::twoClientsAcrossARestart(int32_t channels) {
  ServiceProcess service;
  ASSERT_NO_FATAL_FAILURE(firstStart(service));
  std::unique_ptr<Client> writer = newClient(service, ZrRemoteVolume::kBlockingLimit, channels);
  std::unique_ptr<Client> watcher = newClient(service, ZrRemoteVolume::kBlockingLimit, channels);
  const int32_t me = writer->userId();
  ASSERT_EQ(watcher->userId(), me);

  // Both client volumes are new and open side by side: each takes a volume
  // id of its own from the service and stores the user's quota record.
  {
    std::thread other([&] { watcher->openVolume(me); });
    writer->openVolume(me);
    other.join();
  }
  const std::set<uint32_t> ids{writer->volume().getVolumeId(), watcher->volume().getVolumeId()};
  EXPECT_EQ(ids, (std::set<uint32_t>{ZrVolumeBootstrapChannel::kFirstVolumeId,
                                     ZrVolumeBootstrapChannel::kFirstVolumeId + 1}));
  for (Client* client : {writer.get(), watcher.get()}) {
    EXPECT_EQ(client->idRequests.load(), 1);
    EXPECT_EQ(client->bootstraps.load(), 1);
    EXPECT_NE(zrlocalvolumetest::storedRecord(client->volume(), quotaPath(me)), nullptr);
  }

  // The watcher's open query sees the writer's saves.
  ZrDatastoreSession session(&watcher->remote(), nullptr);
  session.openWithSessionKey(tokenFor(me), 9);
  ZrQuery query(&session, bucketPath(me), 0);
  matchName(query, L"live");
  JournalListener listener(&session);
  query.open(&listener, ZrQuery::kDefaultNotifyMask, false);
  ASSERT_TRUE(waitUntil([&] { return listener.count(L"complete") == 1; }));
  auto save = [&](const std::wstring& leaf, const std::wstring& name) {
    ZrRecord record = namedRecord(recordPath(me, leaf), name);
    EXPECT_EQ(writer->remote().saveRecord(tokenFor(me, 2), record, 0), ZrVolume::OK) << zr::toNarrow(leaf);
  };
  auto update = [&](const wchar_t* leaf) { return L"u:" + recordPath(me, leaf).getPath(); };
  save(L"l1", L"live");
  save(L"n1", L"not live");
  save(L"l2", L"live");
  ASSERT_TRUE(waitUntil([&] { return listener.count(update(L"l2")) == 1; }));

  // The service dies and comes back on its port; both clients' channels
  // reconnect by themselves and the query is replayed from where it was.
  service.kill();
  ASSERT_TRUE(waitUntil([&] { return listener.count(L"error") == 1; }));
  ASSERT_NO_FATAL_FAILURE(restart(service));
  ASSERT_TRUE(waitUntil([&] { return writer->allOpen() && watcher->allOpen(); }));
  save(L"l3", L"live");
  save(L"n2", L"not live");
  save(L"l4", L"live");
  ASSERT_TRUE(waitUntil([&] { return listener.count(update(L"l4")) == 1; }));
  query.close();
  session.close();
  // Only matching records, each once, in the order they were saved; the
  // replay's own completion is not delivered.
  EXPECT_EQ(listener.journal(), (std::vector<std::wstring>{L"complete", update(L"l1"), update(L"l2"), L"error",
                                                           L"reopening", update(L"l3"), update(L"l4")}));
  // The writer's records are all there for the watcher to read.
  for (const wchar_t* leaf : {L"l1", L"n1", L"l2", L"l3", L"n2", L"l4"}) {
    std::unique_ptr<ZrRecord> read;
    EXPECT_EQ(watcher->remote().getRecord(tokenFor(me, 4), recordPath(me, leaf), read), ZrVolume::OK)
        << zr::toNarrow(leaf);
  }

  // Concurrent callers of both clients each increment the user's server
  // sync counter once: the values are 1 .. n, none twice.
  constexpr int kCallersPerClient = 2;
  constexpr int kIncrements = 10;
  zrservicechanneltest::ErrorStatuses errors;
  ZrDsId counter;
  ZrDsIdManager::instance()->getServerSyncCounterDsId(counter, me, 3);
  std::vector<zrservicechanneltest::ClientChannel*> counterChannels;
  for (Client* client : {writer.get(), watcher.get()}) {
    for (int i = 0; i < kCallersPerClient; ++i) {
      auto& channel =
          client->open(m_port, std::make_unique<zrservicechanneltest::ClientChannel>(ZrIncrCounterChannel::kTypeName));
      ASSERT_TRUE(waitUntil([&] { return channel.getState() == ZrMessageChannel::CHANSTATE_OPEN; }));
      counterChannels.push_back(&channel);
    }
  }
  std::mutex valuesLock;
  std::vector<int64_t> values;
  std::vector<std::thread> callers;
  for (zrservicechanneltest::ClientChannel* channel : counterChannels) {
    callers.emplace_back([&, channel] {
      for (int i = 0; i < kIncrements; ++i) {
        icc::ZrIncrCounterRequest request(counter);
        auto outcome = zrservicechanneltest::ask<icc::ZrIncrCounterResponse>(
            *channel, errors, request, ZrIncrCounterChannel::kRequestType, ZrIncrCounterChannel::kResponseType);
        std::lock_guard<std::mutex> lock(valuesLock);
        values.push_back(outcome.answer ? outcome.answer->getValue() : -1);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  std::sort(values.begin(), values.end());
  std::vector<int64_t> expected(counterChannels.size() * kIncrements);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(values, expected);
  EXPECT_TRUE(errors.statuses().empty());
}

TEST_F(ZrRemotePathTest, TwoClientsOfOneChannelShareRecordsAndAnOpenQueryOutlivesAServiceRestart) {
  twoClientsAcrossARestart(1);
}

TEST_F(ZrRemotePathTest, TwoClientsOfSixteenChannelsShareRecordsAndAnOpenQueryOutlivesAServiceRestart) {
  twoClientsAcrossARestart(ZrVolumeManager::kDefaultChannelCount);
}

TEST_F(ZrRemotePathTest, AReopenedClientVolumeKeepsTheIdItBootstrappedWithoutAskingTheServiceAgain) {
  ServiceProcess service;
  ASSERT_NO_FATAL_FAILURE(firstStart(service));
  std::unique_ptr<Client> client = newClient(service);
  const int32_t me = client->userId();
  ASSERT_NO_THROW(client->openVolume(me));
  const uint32_t id = client->volume().getVolumeId();
  EXPECT_EQ(id, ZrVolumeBootstrapChannel::kFirstVolumeId);
  const std::unique_ptr<ZrRecord> quota = zrlocalvolumetest::storedRecord(client->volume(), quotaPath(me));
  ASSERT_NE(quota, nullptr);
  client->closeVolume();

  // The client starts again while the service is down: the volume opens
  // from its folder with the same id and records, and asks for nothing.
  expectCleanStop(service);
  ASSERT_NO_THROW(client->openVolume(me));
  EXPECT_EQ(client->volume().getVolumeId(), id);
  EXPECT_EQ(client->idRequests.load(), 1);
  EXPECT_EQ(client->bootstraps.load(), 1);
  const std::unique_ptr<ZrRecord> kept = zrlocalvolumetest::storedRecord(client->volume(), quotaPath(me));
  EXPECT_NE(kept, nullptr);
}

}  // namespace
}  // namespace zrremotepath_test
