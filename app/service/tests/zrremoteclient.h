#pragma once
// A client of the real nimbulark-service as a client process assembles one,
// for the integration tests: StandingLogins, which answers every login with
// the same credentials, and RemoteClient, with a connection manager of its
// own, a remote volume over relay channels to the service's TLS port and,
// on request, a client volume on disk that bootstraps its id and quota
// record from the service.
//
// Thread safety: one test thread uses a client; its channels are served on
// its connection manager's threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "filegroup/zrfilegroup.h"
#include "localvolume/zrlocalizefilescallback.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "login/zrlogininfo.h"
#include "login/zrloginmanager.h"
#include "net/zrserveraddress.h"
#include "protocol/zrconnection.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrprotochannel.h"
#include "remotevolume/zrremotevolume.h"
#include "remotevolume/zrvolumerelayclient.h"
#include "schema/zrdefaultrecordschemas.h"
#include "servicechannels/zrvolumebootstrapchannel.h"
#include "session/zrfilegroupcallbacks.h"
#include "session/zrlocalvolbootstrap.h"
#include "session/zrvolumemanager.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrxmlschemadata.h"
#include "test_support/zrloginfixture.h"
#include "test_support/zrvolumerig.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"

namespace zrtest {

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

// One client of the service, as a client process assembles it: its own
// connection manager (trusting the service's CA), a remote volume of the
// given channels to the service's TLS port, and on request a client volume
// in a folder of its own whose id and quota record come from the service.
class RemoteClient {
 public:
  RemoteClient(const ServiceProcess& service, const std::wstring& user, const std::string& password,
               int32_t channels = ZrVolumeManager::kDefaultChannelCount,
               std::chrono::milliseconds blockingLimit = ZrRemoteVolume::kBlockingLimit)
      : RemoteClient(service, user, password, "", channels, blockingLimit) {}
  // The same, with the client volume's database in databaseFolder (kept
  // after the client, so a later client, in this process or another, opens
  // the same replica); "": a folder of the client's own.
  RemoteClient(const ServiceProcess& service, const std::wstring& user, const std::string& password,
               const std::string& databaseFolder, int32_t channels = ZrVolumeManager::kDefaultChannelCount,
               std::chrono::milliseconds blockingLimit = ZrRemoteVolume::kBlockingLimit)
      : m_user(user),
        m_databaseFolder(databaseFolder),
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
  ~RemoteClient() {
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
    if (m_databaseFolder.empty()) {
      m_volume->setDatabase(m_store.create());
    } else {
      static const ZrXmlSchemaData schemas(ZrDefaultRecordSchemas::localVolumeDatabase());
      m_volume->setDatabase(
          std::make_unique<ZrSqliteDatabase>(ZrPath(zr::fromNarrow(m_databaseFolder)), schemas.schemaSet()));
    }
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
    // File groups are pruned and localized as in the client library's
    // datastore: without localizing, a version the service pruned while
    // this replica still held it unsent stays dirty here, and the group is
    // offered again at every download. The datastore's verification is left
    // out, as some tests seed groups it would refuse.
    installFileGroupCallbacks(*m_volume, ZrFileGroupCallbackSet::kConfiguredClient);
    m_volume->registerPostConflictResolutionCallback(ZrFileGroup::getFileGroupObjectType(),
                                                     std::make_unique<ZrLocalizeFilesCallback>());
    m_volume->open();
  }
  void closeVolume() { m_volume.reset(); }
  ZrLocalVolume& volume() { return *m_volume; }
  // Who is logged in, once openVolume has run.
  ZrLoginManager& loginManager() { return m_loginManager; }

  // A service channel of the type on a connection of the client's manager.
  template <class Channel>
  Channel& open(uint16_t port, std::unique_ptr<Channel> channel) {
    return m_net.open(port, m_logins, std::move(channel));
  }

  // Attaches a channel the caller keeps (a sync manager's file channel) to
  // a connection of its own, logged in with the client's credentials, and
  // asks the service for its peer channel. The channel must outlive the
  // client's connections or be closed (its connection with it) first.
  void attach(ZrMessageChannel& channel) {
    channel.setClientSide(true);
    ZrConnectionRef connection = m_net.manager().attachChannel(m_address, &channel, false, 0, &m_logins);
    ASSERT_TRUE(connection);
    connection->getProtoChannel()->connectChannel(&channel);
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
  const std::string m_databaseFolder;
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

}  // namespace zrtest
