// The client's remote path against the real nimbulark-service binary: a
// client assembled from parts (a connection manager of its own, a remote
// volume over relay channels, and a client volume on disk that bootstraps
// its volume id and quota record from the service). Every volume operation
// runs over the relay on the channel its session key picks; operations in
// flight when the service is killed fail with ERROR within their limit; an
// open query of a second client sees the first one's saves, and across a
// restart of the service each exactly once and in change-id order; counters
// and volume ids taken by concurrent callers are each handed out once; a
// client volume reopened after a restart keeps its id without asking again;
// and a remote wipe: a wipe request the device's owner saves on the service
// from another client reaches the device's wipe manager over the relay, its
// client volume loses its file groups and folders with their stored files,
// the request ends completed on the service and the device reports it
// received and then completed to the service's wipe status end point over
// HTTPS, while requests from another user or for another device wipe
// nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "collection/zrcollection.h"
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
#include "object/zrrecordaccess.h"
#include "platform/zrmutex.h"
#include "protocol/zrconnection.h"
#include "protocol/zrprotochannel.h"
#include "query/zrcompop.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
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
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrloginfixture.h"
#include "test_support/zrnamedrecord.h"
#include "test_support/zrqueryjournal.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrvolumerig.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"
#include "volume/zrvolume.h"
#include "wipe/zrdatastorewiper.h"
#include "wipe/zrwipemanager.h"
#include "wipe/zrwiperequest.h"
#include "wipe/zrwiperequesthandler.h"
#include "zrremoteclient.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"

namespace zrremotepath_test {
namespace {

using zrtest::namedRecord;
using zrtest::nameOf;

using zrtest::ServiceClient;
using Client = zrtest::RemoteClient;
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

// Journals an update under the record's path.
class JournalListener : public zrtest::QueryJournal {
 public:
  explicit JournalListener(ZrQuerySession* session) : zrtest::QueryJournal(session, Key::kPath) {}
};

class ZrRemotePathTest : public zrtest::ServiceTestBase {
 protected:
  // The first start, on a port that stays free for the restarts.
  void firstStart(ServiceProcess& service) {
    std::string output;
    ASSERT_NO_FATAL_FAILURE(startServiceOnSparePort(service, &output));
    m_password = zrtest::printedPassword(output);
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
  ZrMutex valuesLock;
  std::vector<int64_t> values;
  std::vector<std::thread> callers;
  for (zrservicechanneltest::ClientChannel* channel : counterChannels) {
    callers.emplace_back([&, channel] {
      for (int i = 0; i < kIncrements; ++i) {
        icc::ZrIncrCounterRequest request(counter);
        auto outcome = zrservicechanneltest::ask<icc::ZrIncrCounterResponse>(
            *channel, errors, request, ZrIncrCounterChannel::kRequestType, ZrIncrCounterChannel::kResponseType);
        ZrMutexLock lock(valuesLock);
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

// ---- Remote wipe ----

// A second user the wipe tests add to the service's configuration.
using zrtest::kOtherPassword;
using zrtest::kOtherUser;

constexpr wchar_t kFileGroupType[] = L"ZrFileGroup.ZrDatastoreObject";
constexpr wchar_t kFolderType[] = L"ZrFolder.ZrCollection.ZrDatastoreObject";
constexpr wchar_t kFileInfoType[] = L"ZrFileInfo";
constexpr int64_t kMillisPerSecond = 1000;

// A file group whose versions (key -> storage key) all have a local copy
// but the one named remoteOnly.
ZrRecord fileGroupRecord(const ZrDsId& path, const std::vector<std::pair<std::wstring, std::wstring>>& versions,
                         const std::wstring& remoteOnly = L"") {
  ZrRecord record = namedRecord(path, L"group");
  record.setObjectTypePath(kFileGroupType, false);
  ZrRecordField mapField = record.getField("global_map");
  mapField.makeRecord();
  ZrRecord map(ZrRecord::kUnbound);
  EXPECT_TRUE(mapField.bindRecord(map));
  for (const auto& [key, storageKey] : versions) {
    ZrRecordField field = map.getField(zr::toNarrow(key).c_str());
    field.makeRecord();
    ZrRecord info(ZrRecord::kUnbound);
    EXPECT_TRUE(field.bindRecord(info));
    info.setObjectTypePath(kFileInfoType, false);
    ZrRecordAccess::setBool(info, "have_local_copy", key != remoteOnly, 0);
    ZrRecordAccess::setString(info, "storage_key", storageKey, 0);
  }
  return record;
}

// A collection's record, under the type path when one is given.
ZrRecord collectionRecord(const ZrDsId& path, const wchar_t* typePath = nullptr) {
  ZrCollection object;
  object.setDsId(path);
  object.setName(L"collection");
  ZrRecord record = object.getRecord();
  if (typePath != nullptr) record.setObjectTypePath(typePath, false);
  return record;
}

// The key the service issues with a request, for its status reports.
constexpr wchar_t kWipeKey[] = L"wk-5hQ2rT9x";
constexpr char kWipeStatusTaken[] = "wipe status taken: ";
constexpr char kServiceLog[] = "/logs/nimbulark-service.log";

ZrRecord wipeRequest(const ZrDsId& path, int32_t requester, const ZrDsId& device) {
  ZrWipeRequest request;
  request.setDsId(path);
  request.setRequesterId(requester);
  request.setAuthenticationKey(kWipeKey);
  request.addMembership(ZrWipeRequest::kDataWipeVector, device, 0, true);
  return request.getRecord();
}

// Counts the wipes the manager runs, after the datastore wiper's.
class CountingHandler : public ZrWipeRequestHandler {
 public:
  void wipe(ZrDsId deviceDsId, ZrWipeStatusUpdater*) override {
    ZrMutexLock lock(m_mutex);
    m_devices.push_back(deviceDsId.getPath());
  }
  std::vector<std::wstring> devices() {
    ZrMutexLock lock(m_mutex);
    return m_devices;
  }

 private:
  ZrMutex m_mutex;
  std::vector<std::wstring> m_devices ZR_GUARDED_BY(m_mutex);
};

// The service with a second user; the device, a client whose client volume
// holds two file groups (their local copies in files of the test's folder),
// a folder and a collection, and whose wipe manager watches the device's
// "data_wipe" vector over its remote volume with the datastore wiper of its
// client volume as first handler; a second client of the device's owner;
// and a client of the other user.
class ZrRemoteWipeTest : public ZrRemotePathTest {
 protected:
  void SetUp() override {
    ZrStorageManager* storage = ZrStorageManager::instance();
    if (storage->getProvider(ZrLocalStorageProvider::kName) == nullptr) {
      storage->registerProvider(std::make_unique<ZrLocalStorageProvider>());
    }
    m_pool.start();
    ASSERT_NO_FATAL_FAILURE(firstStart(m_service));
    expectCleanStop(m_service);
    ASSERT_NO_FATAL_FAILURE(addUser(kOtherUser, kOtherPassword));
    ASSERT_NO_FATAL_FAILURE(enableWipeStatus());
    ASSERT_NO_FATAL_FAILURE(restart(m_service));
    ASSERT_NE(m_service.wipeStatusPort(), 0);

    m_device = newClient(m_service);
    m_owner = newClient(m_service);
    m_other = std::make_unique<Client>(m_service, kOtherUser, kOtherPassword);
    ASSERT_TRUE(waitUntil([&] { return m_other->allOpen(); }));
    m_me = m_device->userId();
    m_them = m_other->userId();
    ASSERT_GT(m_me, 0);
    ASSERT_GT(m_them, 0);
    ASSERT_NE(m_me, m_them);

    ASSERT_NO_THROW(m_device->openVolume(m_me));
    ASSERT_EQ(save(*m_owner, m_me, namedRecord(device(), L"device")), ZrVolume::OK);
    const ZrRecord records[] = {
        fileGroupRecord(local(L"g1"), {{L"!1_1", stored("g1-v1")}, {L"!1_2", stored("g1-v2")}}, L"!1_2"),
        fileGroupRecord(local(L"g2"), {{L"!2_1", stored("g2-v1")}}),
        collectionRecord(local(L"f1"), kFolderType),
        collectionRecord(local(L"c1")),
    };
    for (const ZrRecord& record : records) {
      ZrRecord copy = record;
      ASSERT_EQ(m_device->volume().saveRecord(zrlocalvolumetest::superUser(), copy, 0), ZrVolume::OK);
    }
    ASSERT_TRUE(storeIsWhole());

    m_wiper = std::make_unique<ZrDatastoreWiper>(ZrDatastoreWiper::mountTypes(), &m_device->volume(), &m_pool);
    m_manager = std::make_unique<ZrWipeManager>(m_device->loginManager(), &m_device->remote(), &m_pool);
    m_manager->addWipeRequestHandler(m_wiper.get());
    m_manager->addWipeRequestHandler(&m_counter);
    // The service's own CA vouches for its end point's certificate.
    m_manager->setCaFile(m_service.caFile());
    m_manager->start(device(), L"127.0.0.1", std::to_wstring(m_service.wipeStatusPort()));
  }

  // Saves the record on the service through the client, as the user.
  static int32_t save(Client& client, int32_t user, ZrRecord record) {
    return client.remote().saveRecord(tokenFor(user), record, 0);
  }
  ZrDsId device() const { return recordPath(m_me, L"device"); }
  ZrDsId local(const std::wstring& leaf) const { return recordPath(m_me, leaf); }
  // A file of the test's folder with contents, and its storage key.
  std::wstring stored(const std::string& name) {
    std::ofstream(m_files.path(name)) << "contents of " << name;
    return L"file://" + m_files.wpath(name);
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(m_files.path(name)); }
  bool hasLocal(const std::wstring& leaf) {
    return zrlocalvolumetest::storedRecord(m_device->volume(), local(leaf)) != nullptr;
  }
  bool storeIsWhole() {
    bool whole = exists("g1-v1") && exists("g1-v2") && exists("g2-v1");
    for (const wchar_t* leaf : {L"g1", L"g2", L"f1", L"c1"}) whole = whole && hasLocal(leaf);
    return whole;
  }
  // The request as the service holds it, read by the owner's second client.
  std::unique_ptr<ZrWipeRequest> onService(const ZrDsId& path) {
    std::unique_ptr<ZrRecord> record;
    if (m_owner->remote().getRecord(tokenFor(m_me), path, record) != ZrVolume::OK || !record) return nullptr;
    std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(std::move(record));
    auto* request = dynamic_cast<ZrWipeRequest*>(object.get());
    if (request == nullptr) return nullptr;
    object.release();
    return std::unique_ptr<ZrWipeRequest>(request);
  }

  // Declared first, so that every client is gone before the service.
  ServiceProcess m_service;
  ZrThreadTaskManager m_pool{L"RemoteWipePool"};
  zrtest::TempDir m_files;
  std::unique_ptr<Client> m_device;
  std::unique_ptr<Client> m_owner;
  std::unique_ptr<Client> m_other;
  int32_t m_me = -1;
  int32_t m_them = -1;
  std::unique_ptr<ZrDatastoreWiper> m_wiper;
  CountingHandler m_counter;
  // Last: it stops before the wiper and the clients go.
  std::unique_ptr<ZrWipeManager> m_manager;
};

ZR_THREADED_SUITE(ZrRemoteWipeTest);

TEST_F(ZrRemoteWipeTest, TheOwnersWipeSentThroughTheServiceWipesTheDeviceAndEndsCompletedOnTheService) {
  const int64_t before = ZrClock::current().wallMillis() / kMillisPerSecond;
  const ZrDsId path = recordPath(m_me, L"wipe_1");
  ASSERT_EQ(save(*m_owner, m_me, wipeRequest(path, m_me, device())), ZrVolume::OK);
  ASSERT_TRUE(waitUntil([&] { return m_manager->isWiping(); }));
  m_manager->waitForWipe();
  const int64_t after = ZrClock::current().wallMillis() / kMillisPerSecond;

  // The file groups and the folder are gone with the local copies; the
  // version that had none keeps its file, and other records stay.
  EXPECT_EQ(m_counter.devices(), std::vector<std::wstring>{device().getPath()});
  EXPECT_EQ(m_manager->getRefusedCount(), 0);
  for (const wchar_t* leaf : {L"g1", L"g2", L"f1"}) EXPECT_FALSE(hasLocal(leaf)) << zr::toNarrow(leaf);
  EXPECT_FALSE(exists("g1-v1"));
  EXPECT_FALSE(exists("g2-v1"));
  EXPECT_TRUE(exists("g1-v2"));
  EXPECT_TRUE(hasLocal(L"c1"));
  EXPECT_NE(zrlocalvolumetest::storedRecord(m_device->volume(), quotaPath(m_me)), nullptr);

  // The device told the service: the request is completed, when it was.
  const std::unique_ptr<ZrWipeRequest> done = onService(path);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->getStatus(), ZrWipeRequest::kStatusCompleted);
  EXPECT_GE(done->getTimeCompleted(), before);
  EXPECT_LE(done->getTimeCompleted(), after);
  EXPECT_EQ(done->getRequesterId(), m_me);
  EXPECT_EQ(done->getTargetDsId().getPath(), device().getPath());
  // The device's records on the service are not the wiper's business.
  std::unique_ptr<ZrRecord> kept;
  EXPECT_EQ(m_owner->remote().getRecord(tokenFor(m_me), device(), kept), ZrVolume::OK);

  // The wipe waited for its reports' first attempts: the service took the
  // request as received, then as completed when it was, and logged neither
  // with the key.
  const std::string p = " p=" + std::to_string(m_me) + ":wipe_1 ";
  const std::string log = zrtest::readFile(data(kServiceLog));
  const size_t received = log.find(kWipeStatusTaken + std::string("s=R") + p);
  const size_t completed =
      log.find(kWipeStatusTaken + std::string("s=C t=") + std::to_string(done->getTimeCompleted()) + p);
  ASSERT_NE(received, std::string::npos) << log;
  ASSERT_NE(completed, std::string::npos) << log;
  EXPECT_LT(received, completed);
  EXPECT_EQ(log.find(zr::toNarrow(kWipeKey)), std::string::npos);
}

TEST_F(ZrRemoteWipeTest, WipesFromAnotherUserOrForAnotherDeviceLeaveTheDeviceWhole) {
  // The other user cannot write into the owner's bucket at all; a request
  // in its own bucket is outside the device's query (were it delivered, it
  // would be refused as not the owner's).
  const ZrDsId intruding = recordPath(m_me, L"wipe_intruding");
  EXPECT_EQ(save(*m_other, m_them, wipeRequest(intruding, m_them, device())), ZrVolume::ACCESS_DENIED);
  EXPECT_EQ(save(*m_other, m_them, wipeRequest(recordPath(m_them, L"wipe"), m_them, device())), ZrVolume::OK);
  // The owner's request for another of its devices is not this device's.
  const ZrDsId laptop = recordPath(m_me, L"wipe_laptop");
  ASSERT_EQ(save(*m_owner, m_me, wipeRequest(laptop, m_me, recordPath(m_me, L"laptop"))), ZrVolume::OK);
  // Requests in the device's vector that name another requester, or none,
  // reach the device and are refused. They come after the laptop's in the
  // bucket, so once they are counted the laptop's would have been too.
  const ZrDsId named = recordPath(m_me, L"wipe_named");
  const ZrDsId anonymous = recordPath(m_me, L"wipe_anonymous");
  ASSERT_EQ(save(*m_owner, m_me, wipeRequest(named, m_them, device())), ZrVolume::OK);
  ASSERT_EQ(save(*m_owner, m_me, wipeRequest(anonymous, ZrWipeRequest::kNoRequester, device())), ZrVolume::OK);
  // Until both are refused, or one was taken.
  ASSERT_TRUE(waitUntil([&] { return m_manager->getRefusedCount() >= 2 || m_manager->isWiping(); }));
  m_manager->waitForWipe();

  EXPECT_EQ(m_manager->getRefusedCount(), 2);
  EXPECT_FALSE(m_manager->isWiping());
  EXPECT_TRUE(m_counter.devices().empty());
  EXPECT_TRUE(storeIsWhole());
  std::unique_ptr<ZrRecord> none;
  EXPECT_EQ(m_owner->remote().getRecord(tokenFor(m_me), intruding, none), ZrVolume::NOT_FOUND);
  for (const ZrDsId& path : {laptop, named, anonymous}) {
    const std::unique_ptr<ZrWipeRequest> left = onService(path);
    ASSERT_NE(left, nullptr) << zr::toNarrow(path.getPath());
    EXPECT_EQ(left->getStatus(), ZrWipeRequest::kStatusNew) << zr::toNarrow(path.getPath());
  }
}

}  // namespace
}  // namespace zrremotepath_test
