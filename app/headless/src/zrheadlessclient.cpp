#include "zrheadlessclient.h"

#include <ace/Reactor.h>
#include <ace/Thread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include "cache/zrfilecachename.h"
#include "config/zrconfigelement.h"
#include "config/zrxmlfileparser.h"
#include "diffsync/zrdiffsyncmanager.h"
#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsdiskprobe.h"
#include "disk/zrfsmounttable.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zreventloop.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filechannel/zrfilechannel.h"
#include "folder/zrlocalpathvalidator.h"
#include "fspath/zrfsfilepath.h"
#include "localvolume/zrlocalvolume.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "login/zrloginhandler.h"
#include "login/zrlogininfo.h"
#include "login/zrloginmanager.h"
#include "manager/zrfsmanager.h"
#include "manager/zrfsstarthost.h"
#include "net/zrserveraddress.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "protocol/zrconnection.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrprotochannel.h"
#include "remotevolume/zrremotevolume.h"
#include "remotevolume/zrvolumerelayclient.h"
#include "rootfolder/zrrootfolder.h"
#include "schema/zrdefaultrecordschemas.h"
#include "servicechannels/zrincrcounterifequalchannel.h"
#include "servicechannels/zrvolumebootstrapchannel.h"
#include "session/zrdatastorelogininfo.h"
#include "session/zrdatastoresession.h"
#include "session/zrlocalvolbootstrap.h"
#include "session/zrvolumemanager.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrxmlschemadata.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "syncmanager/zrbucketsyncset.h"
#include "syncmanager/zrsyncmanager.h"
#include "task/zrthreadtaskmanager.h"
#include "text/zrunicode.h"
#include "upload/zrclientfailurereporter.h"
#include "upload/zrclientfiletransferfailurereporter.h"
#include "upload/zrfileuploadqueue.h"
#include "upload/zrfssyncstorageprovider.h"
#include "util/zrpath.h"
#include "volume/zrvolume.h"
#include "watch/zrfswatcher.h"
#include "workspace/zrworkspace.h"
#include "zrheadlessdatafolder.h"

namespace {

ZrLogger* headlessClientLog() {
  static ZrLogger* const logger = zrGetLogger(L"headless.client");
  return logger;
}

// The sync manager's configuration: the sync server is never dialled, since
// the file channels are attached to this client's own connections.
constexpr wchar_t kSyncManagerConfig[] =
    L"<config><sync_manager><sync_server hostname='localhost' port='1'/></sync_manager></config>";
constexpr wchar_t kRootPath[] = L"/";
constexpr wchar_t kUploadReporter[] = L"upload";
// How often a start-up wait looks again.
constexpr auto kStartLookAgain = std::chrono::milliseconds(50);
// The volume ids this client gives the folders' disks start so.
constexpr wchar_t kDiskIdPrefix[] = L"HEADLESS-";

// The token the sync manager opens its sessions with.
ZrAuthToken headlessSyncToken() {
  ZrAuthToken token;
  token.setAgentName(L"syncManager");
  token.setUserId(0);
  token.setRoles(ZrAuthToken::kSuperUserRole);
  return token;
}

// Waits until done() holds or the limit passes; done's answer.
bool waitForStart(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStartLookAgain);
  }
  return true;
}

// A stable id of a folder's disk: its path's FNV-1a hash in hexadecimal.
std::wstring diskIdOf(const std::string& path) {
  uint64_t hash = 14695981039346656037ULL;
  for (const unsigned char c : path) hash = (hash ^ c) * 1099511628211ULL;
  static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring out = kDiskIdPrefix;
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(hash >> shift) & 0xF]);
  return out;
}

}  // namespace

// The same credentials at every login: channels log in again each time
// they reconnect.
class ZrHeadlessClient::Logins : public ZrLoginHandler {
 public:
  Logins(std::wstring domain, std::wstring user, std::wstring password)
      : m_domain(std::move(domain)), m_user(std::move(user)), m_password(std::move(password)) {}
  bool getLogin(ZrLoginInfo& login, bool, const std::wstring&) override {
    login.clear();
    login.setDomain(m_domain);
    login.setUserName(m_user);
    login.setPassword(m_password);
    return true;
  }
  void loginStatus(const ZrLoginInfo&, int32_t status) override {
    m_lastStatus.store(status);
    if (status != 0) ZR_LOG(headlessClientLog(), ZR_LOG_WARNING, L"login refused: status " << status);
  }
  void capability(const ZrCapability&) override {}
  void setMetadataGeneration(int32_t) override {}
  int32_t getMetadataGeneration() override { return -1; }

  int32_t lastStatus() const { return m_lastStatus.load(); }

 private:
  const std::wstring m_domain;
  const std::wstring m_user;
  const std::wstring m_password;
  std::atomic<int32_t> m_lastStatus{-1};
};

// The reactor of the client's connections, on a thread of its own.
class ZrHeadlessClient::Reactor {
 public:
  Reactor() : m_reactor(ZrEventLoop::makeReactorImpl().release(), true) {
    m_thread = std::thread([this] {
      ZrEventLoop::maskReactorThreadSignals();
      m_reactor.owner(ACE_Thread::self());
      m_reactor.run_reactor_event_loop();
    });
  }
  ~Reactor() { stop(); }
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  void stop() {
    if (!m_thread.joinable()) return;
    m_reactor.end_reactor_event_loop();
    m_thread.join();
  }
  ACE_Reactor* get() { return &m_reactor; }

 private:
  ACE_Reactor m_reactor;
  std::thread m_thread;
};

// Each folder's parent is a disk of its own, mounted by hand with an id
// made from its path: the engine reads no mount table, so a folder on a
// file system without a UUID (tmpfs, overlay) is synced too.
class ZrHeadlessClient::DiskProbe : public ZrFsDiskProbe {
 public:
  bool readMountTable(ZrFsMountTable&) override { return false; }
  bool readBlockDevice(uint32_t, uint32_t, ZrFsBlockDevice&) override { return false; }
  bool findFileSystemUuid(const ZrFsMountEntry&, std::wstring&) override { return false; }
  bool canReadVolume(const std::wstring&) override { return true; }
  int openMountTableWatch() override { return -1; }
};

// The service's sync counter of the user, which the sync manager checks
// its replica against, through a counter channel on the client's own
// connections (a closed channel is replaced by a new one).
class ZrHeadlessClient::ServerCounter {
 public:
  ServerCounter(ZrConnectionManager& connections, const ZrServerAddress& address, ZrLoginHandler& logins)
      : m_connections(connections), m_address(address), m_logins(logins) {}
  ~ServerCounter() { close(); }
  ServerCounter(const ServerCounter&) = delete;
  ServerCounter& operator=(const ServerCounter&) = delete;

  int64_t incrementIfEqual(const ZrDsId& counter, int64_t expected) ZR_EXCLUDES(m_lock) {
    std::shared_ptr<ZrIncrCounterIfEqualChannel> channel;
    {
      ZrMutexLock lock(m_lock);
      if (!m_channel || m_channel->isClosed()) {
        m_channel = std::make_shared<ZrIncrCounterIfEqualChannel>(&m_connections, &m_logins);
        m_channel->setServerEndPoint(m_address);
      }
      channel = m_channel;
    }
    // Bounded by the channel's answer time-out.
    return channel->incrCounterIfEqual(counter, expected);
  }
  // Leaves and closes the channel's connection.
  void close() ZR_EXCLUDES(m_lock) {
    std::shared_ptr<ZrIncrCounterIfEqualChannel> channel;
    {
      ZrMutexLock lock(m_lock);
      channel = std::move(m_channel);
    }
    if (!channel) return;
    ZrConnectionRef connection = channel->getConnection();
    channel->close(connection.get(), true);
  }

 private:
  ZrConnectionManager& m_connections;
  const ZrServerAddress m_address;
  ZrLoginHandler& m_logins;
  ZrMutex m_lock;
  std::shared_ptr<ZrIncrCounterIfEqualChannel> m_channel ZR_GUARDED_BY(m_lock);
};

// No remote wipe manager runs in this client, and the sync manager starts
// with the client.
class ZrHeadlessClient::StartHost : public ZrFsStartHost {
 public:
  bool waitForInitialWipeCheck(std::chrono::milliseconds) override { return true; }
  bool isWiping() override { return false; }
  void manualStart() override {}
};

// Everything the client assembles, in the order it is made; destroyed in
// reverse by stop.
struct ZrHeadlessClient::Parts {
  std::unique_ptr<Logins> logins;
  std::unique_ptr<Reactor> reactor;
  std::unique_ptr<ZrConnectionManager> connections;
  std::unique_ptr<ZrServerAddress> address;
  std::unique_ptr<ZrRemoteVolume> remote;
  ZrLoginManager loginManager;
  std::unique_ptr<ZrLocalVolume> volume;
  // Registered with the storage manager, which owns it; serves the files of
  // the engine's folders to the uploads.
  ZrFsSyncStorageProvider* folderFiles = nullptr;
  bool mounted = false;
  bool cacheStarted = false;
  std::unique_ptr<ZrDatastoreSession> replica;
  std::unique_ptr<ZrFileUploadQueue> queue;
  std::unique_ptr<ZrDiffSyncManager> diff;
  std::unique_ptr<ZrSyncManager> sync;
  std::unique_ptr<ServerCounter> serverCounter;
  bool syncStarted = false;
  DiskProbe probe;
  ZrFsDiskManager disks{probe};
  std::unique_ptr<StartHost> host;
  std::unique_ptr<ZrFsManager> engine;
};

ZrHeadlessClient::ZrHeadlessClient(const ZrHeadlessOptions& options, ZrHeadlessDataFolder& dataFolder)
    : m_options(options), m_dataFolder(dataFolder), m_parts(std::make_unique<Parts>()) {}

ZrHeadlessClient::~ZrHeadlessClient() { stop(); }

bool ZrHeadlessClient::start(const std::string& password, std::string& error) {
  ZrThreadTaskManager::getDefault()->start();
  if (!connect(password, error) || !openReplica(error)) return false;
  startSync();
  if (!saveWorkspace(error) || !startEngine(error)) return false;
  for (const ZrHeadlessOptions::Folder& folder : m_options.getFolders()) {
    if (!mapFolder(folder, error)) return false;
  }
  // Every root is watched before the client says it is ready.
  for (const ZrHeadlessOptions::Folder& folder : m_options.getFolders()) {
    const ZrFsFilePath root(zr::fromSystemPath(folder.path), &m_parts->disks);
    if (!waitForStart([&] { return m_parts->engine->getWatcher().findVolume(root, false) != nullptr; }, kStartLimit)) {
      error = "the folder " + folder.path + " is not watched (see the log)";
      return false;
    }
  }
  ZR_LOG(headlessClientLog(), ZR_LOG_INFO,
         L"started: user " << m_userId << L", workspace " << zr::fromNarrow(m_workspaceId) << L", " << m_rootIds.size()
                           << L" root(s)");
  return true;
}

bool ZrHeadlessClient::connect(const std::string& password, std::string& error) {
  Parts& parts = *m_parts;
  parts.logins = std::make_unique<Logins>(zr::fromNarrow(m_options.getDomain()), zr::fromNarrow(m_options.getUser()),
                                          zr::fromNarrow(password));
  parts.reactor = std::make_unique<Reactor>();
  ZrConnectionManager::Options connectionOptions;
  connectionOptions.reactor = parts.reactor->get();
  connectionOptions.registerForConfiguration = false;
  parts.connections = std::make_unique<ZrConnectionManager>(connectionOptions);
  parts.connections->loadTrustedCertificates(zr::fromSystemPath(m_options.getCaFile()));
  parts.connections->start();
  parts.address = std::make_unique<ZrServerAddress>(zr::fromNarrow(m_options.getHost()), m_options.getPort(), true);

  ZrRemoteVolume::Options remoteOptions;
  remoteOptions.channelHost = parts.connections.get();
  remoteOptions.reportDependency = [](const std::wstring& host, uint16_t port, bool up) {
    ZR_LOG(headlessClientLog(), ZR_LOG_INFO,
           L"the service at " << host << L":" << port << (up ? L" is reachable" : L" is not reachable"));
  };
  remoteOptions.endProcess = [](int code) {
    ZR_LOG(headlessClientLog(), ZR_LOG_ERROR, L"the service refused this client: " << code);
  };
  parts.remote = std::make_unique<ZrRemoteVolume>(ZrVolumeManager::kDefaultChannelCount, std::move(remoteOptions));
  parts.remote->setServerAddress(*parts.address);
  parts.remote->setLoginHandler(parts.logins.get());
  parts.remote->connect(true, true);

  ZrRemoteVolume& remote = *parts.remote;
  auto allOpen = [&remote] {
    for (int32_t i = 0; i < remote.getChannelCount(); ++i) {
      if (remote.getChannel(i).getState() != ZrMessageChannel::CHANSTATE_OPEN) return false;
    }
    return true;
  };
  auto loggedIn = [&remote]() -> int32_t {
    ZrConnectionRef connection = remote.getChannel(0).getConnection();
    if (!connection || !connection->getProtoChannel()->isAuthenticated()) return -1;
    return connection->getProtoChannel()->getUserId();
  };
  Logins& logins = *parts.logins;
  if (!waitForStart([&] { return (allOpen() && loggedIn() > 0) || logins.lastStatus() > 0; }, kStartLimit) ||
      !allOpen() || loggedIn() <= 0) {
    error = logins.lastStatus() > 0
                ? "the service refused the login of " + m_options.getUser() + " (status " +
                      std::to_string(logins.lastStatus()) + ")"
                : "no connection to the service at " + m_options.getHost() + ":" + std::to_string(m_options.getPort());
    return false;
  }
  m_userId = loggedIn();
  ZrLoginInfo login;
  login.setUserName(zr::fromNarrow(m_options.getUser()));
  login.setUserId(m_userId);
  login.setDomain(zr::fromNarrow(m_options.getDomain()));
  parts.loginManager.loginStatus(login, 0);
  // The engine's queries and records live in the logged-in user's bucket.
  const int32_t user = m_userId;
  ZrDsIdManager::instance()->setLoginBucketProvider([user] { return user; });
  return true;
}

bool ZrHeadlessClient::openReplica(std::string& error) {
  Parts& parts = *m_parts;
  static const ZrXmlSchemaData schemas(ZrDefaultRecordSchemas::localVolumeDatabase());
  parts.volume = std::make_unique<ZrLocalVolume>();
  parts.volume->setDatabase(std::make_unique<ZrSqliteDatabase>(
      ZrPath(zr::fromSystemPath(m_dataFolder.sub(ZrHeadlessDataFolder::kReplicaFolderName))), schemas.schemaSet()));
  parts.volume->setVolumeId(0);
  parts.volume->setServer(false);
  parts.volume->setLoginManager(&parts.loginManager);
  parts.volume->setSavedLoginRecordMaker(std::make_unique<ZrDatastoreLoginRecordMaker>());
  ZrConnectionManager* connections = parts.connections.get();
  ZrServerAddress* address = parts.address.get();
  Logins* logins = parts.logins.get();
  parts.volume->setBootstrapChannelFactory([connections, address, logins]() -> std::unique_ptr<ZrVolumeIdSource> {
    return std::make_unique<ZrVolumeBootstrapChannel>(connections, *address, logins,
                                                      ZrVolumeBootstrapChannel::Connection::kOwn);
  });
  auto makeRemote = [connections, address, logins]() -> std::unique_ptr<ZrRemoteVolumeBase> {
    ZrRemoteVolume::Options options;
    options.channelHost = connections;
    options.reportDependency = [](const std::wstring&, uint16_t, bool) {};
    options.endProcess = [](int code) {
      ZR_LOG(headlessClientLog(), ZR_LOG_ERROR, L"the service refused the bootstrap: " << code);
    };
    auto remote = std::make_unique<ZrRemoteVolume>(ZrLocalVolBootstrap::kChannelCount, std::move(options));
    remote->setServerAddress(*address);
    remote->setLoginHandler(logins);
    return remote;
  };
  parts.volume->setClientBootstrap(std::make_unique<ZrLocalVolBootstrap>(std::move(makeRemote), &parts.loginManager,
                                                                         ZrLocalVolBootstrap::Settings{}));
  try {
    parts.volume->open();
  } catch (const ZrException& e) {
    error = "the replica did not open: " + zr::toSystemPath(e.message());
    return false;
  }
  ZrVolumeManager::instance()->mountVolume(ZrDsId(kRootPath), parts.volume.get());
  parts.mounted = true;
  auto local = std::make_unique<ZrLocalStorageProvider>();
  local->addFileServer(ZrPath(zr::fromSystemPath(m_dataFolder.sub(ZrHeadlessDataFolder::kFilesFolderName))));
  ZrStorageManager::instance()->registerProvider(std::move(local));
  ZrFileCacheManager* cache = ZrFileCacheManager::instance();
  cache->setEnabled(true);
  cache->start();
  // A cache without a limit takes nothing: every cache the engine moves
  // versions into (a file deleted elsewhere leaves the folder for one) gets
  // its limit, the mapped folders' the host's own.
  ZrFileCacheName::registerCacheLimits(cache);
  cache->setCacheLimit(kMappedFileCache, kMappedFileCacheLimit);
  parts.cacheStarted = true;
  parts.replica = std::make_unique<ZrDatastoreSession>(parts.volume.get(), ZrThreadTaskManager::getDefault());
  parts.replica->open(headlessSyncToken());
  return true;
}

void ZrHeadlessClient::startSync() {
  Parts& parts = *m_parts;
  ZrVolume* replica = parts.volume.get();
  ZrVolumeManager* volumes = ZrVolumeManager::instance();
  ZrStorageManager* storage = ZrStorageManager::instance();
  const int32_t userId = m_userId;

  ZrFileUploadQueue::Options queueOptions;
  queueOptions.makeSession = [replica](ZrTaskManager* callbacks) {
    return std::make_unique<ZrDatastoreSession>(replica, callbacks);
  };
  queueOptions.hasSyncConfiguration = [] { return true; };
  queueOptions.storage = storage;
  parts.queue = std::make_unique<ZrFileUploadQueue>(std::move(queueOptions));

  // Never started: every version goes up whole.
  ZrDiffSyncManager::Options diffOptions;
  diffOptions.makeSession = [volumes](ZrTaskManager* callbacks) {
    return std::make_unique<ZrDatastoreSession>(*volumes, callbacks);
  };
  diffOptions.storage = storage;
  diffOptions.getFileReference = [](ZrFileRefListener&, const ZrDsId&, const std::wstring&, const std::wstring&,
                                    uint32_t, bool, int32_t*, bool) { return false; };
  diffOptions.userId = [userId] { return userId; };
  diffOptions.postEvent = [](ZrDiffTransferStatusEvent*) {};
  parts.diff = std::make_unique<ZrDiffSyncManager>(std::move(diffOptions));

  parts.serverCounter = std::make_unique<ServerCounter>(*parts.connections, *parts.address, *parts.logins);
  ServerCounter* counter = parts.serverCounter.get();
  ZrSyncManager::Options options;
  options.incrServerCounterIfEqual = [counter](const ZrDsId& path, int64_t expected) {
    return counter->incrementIfEqual(path, expected);
  };
  options.loginManager = &parts.loginManager;
  options.volumeManager = volumes;
  options.serviceVolume = parts.remote.get();
  options.uploadQueue = parts.queue.get();
  options.diffSyncManager = parts.diff.get();
  ZrLocalVolume* volume = parts.volume.get();
  ZrConnectionManager* connections = parts.connections.get();
  ZrServerAddress* address = parts.address.get();
  Logins* logins = parts.logins.get();
  options.connectFileChannel = [volume, storage, connections, address, logins](ZrFileChannel& channel,
                                                                               const ZrServerAddress&) {
    channel.setVolume(volume);
    channel.setStorageManager(storage);
    channel.setClientSide(true);
    ZrConnectionRef connection = connections->attachChannel(*address, &channel, false, 0, logins);
    if (connection) connection->getProtoChannel()->connectChannel(&channel);
  };
  options.makeUploadFailureReporter = [replica, userId] {
    ZrClientFailureReporter::Options reporterOptions;
    reporterOptions.makeSession = [replica] {
      auto session = std::make_shared<ZrDatastoreSession>(replica, ZrThreadTaskManager::getDefault());
      session->open(headlessSyncToken());
      return session;
    };
    reporterOptions.userId = [userId] { return userId; };
    return std::make_unique<ZrClientFileTransferFailureReporter>(kUploadReporter, std::move(reporterOptions));
  };
  parts.sync = std::make_unique<ZrSyncManager>(std::move(options));
  parts.sync->setSyncSetFactory(
      [](ZrSyncHost* host, const ZrDsId& path, uint32_t volumeId, bool isPublic, bool isMain) {
        return std::make_unique<ZrBucketSyncSet>(host, path, volumeId, isPublic, isMain);
      });
  ZrXmlFileParser<ZrConfigElement> parser;
  parts.sync->configure(parser.parseString(kSyncManagerConfig));
  parts.syncStarted = true;
  parts.sync->lifecycleStart();
  parts.queue->start();
  parts.queue->enableUploads();
  parts.sync->channelStatusChanged(ZrSyncManager::kChannelOpen);
}

bool ZrHeadlessClient::saveWorkspace(std::string& error) {
  ZrDatastoreSession& replica = *m_parts->replica;
  m_dataFolder.readState();
  m_workspaceId = m_dataFolder.workspaceId();
  if (m_workspaceId.empty()) {
    ZrDsId id;
    if (replica.reserveDsId(static_cast<uint32_t>(m_userId), id) != ZrVolume::OK) {
      error = "no id for this computer's workspace";
      return false;
    }
    m_workspaceId = zr::toNarrow(id.getPath());
    if (!m_dataFolder.setWorkspaceId(m_workspaceId, error)) return false;
  }
  const ZrDsId id(zr::fromNarrow(m_workspaceId));
  std::unique_ptr<ZrDatastoreObject> existing;
  if (replica.getObject(existing, id) == ZrVolume::OK && existing != nullptr && !existing->isDeleted()) return true;
  std::string name = m_options.getComputer();
  if (name.empty()) {
    char host[256] = {};
    name = ::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' ? host : "headless";
  }
  ZrWorkspace workspace;
  workspace.setDsId(id);
  workspace.setName(zr::fromNarrow(name));
  workspace.setInitialSyncComplete(true);
  if (replica.saveObject(workspace) != ZrVolume::OK) {
    error = "this computer's workspace was not saved";
    return false;
  }
  return true;
}

bool ZrHeadlessClient::startEngine(std::string& error) {
  Parts& parts = *m_parts;
  parts.host = std::make_unique<StartHost>();
  for (const ZrHeadlessOptions::Folder& folder : m_options.getFolders()) {
    std::error_code failed;
    std::filesystem::create_directories(folder.path, failed);
    if (failed) {
      error = "cannot make the folder " + folder.path + ": " + failed.message();
      return false;
    }
    const std::string disk = std::filesystem::path(folder.path).parent_path().string();
    parts.disks.onMount(zr::fromSystemPath(disk), diskIdOf(disk));
    if (!ZrLocalPathValidator::addConfiguredPlace(zr::fromSystemPath(folder.path))) {
      error = "the folder " + folder.path + " cannot be synced (a system folder, or not a normal path)";
      return false;
    }
  }
  ZrFsManager::Options options;
  options.dataDirectory = zr::fromSystemPath(m_dataFolder.sub(ZrHeadlessDataFolder::kEngineFolderName));
  options.volume = parts.volume.get();
  options.logins = &parts.loginManager;
  options.disks = &parts.disks;
  options.host = parts.host.get();
  options.storage = ZrStorageManager::instance();
  parts.engine = std::make_unique<ZrFsManager>(options);
  if (!parts.engine->initializeDatabase()) {
    error = "the sync engine's database did not open (see the log)";
    return false;
  }
  parts.engine->setLocalWorkspaceId(ZrDsId(zr::fromNarrow(m_workspaceId)));
  auto provider = std::make_unique<ZrFsSyncStorageProvider>();
  provider->setSyncEngine(&parts.engine->getLocalFileFinder());
  parts.folderFiles = provider.get();
  ZrStorageManager::instance()->registerProvider(std::move(provider));
  parts.engine->start();
  if (!parts.engine->waitUntilReady(kStartLimit)) {
    error = "the sync engine did not start (see the log)";
    return false;
  }
  return true;
}

bool ZrHeadlessClient::mapFolder(const ZrHeadlessOptions::Folder& folder, std::string& error) {
  ZrDatastoreSession& replica = *m_parts->replica;
  const ZrDsId workspace(zr::fromNarrow(m_workspaceId));
  const std::wstring localPath = zr::fromSystemPath(folder.path);
  std::string rootId = m_dataFolder.rootIdOf(folder.path);
  const bool kept = !rootId.empty();
  if (!kept) rootId = folder.rootId;
  const bool joins = !folder.rootId.empty() && (!kept || rootId == folder.rootId);
  if (kept && !folder.rootId.empty() && rootId != folder.rootId) {
    error = "the folder " + folder.path + " is mapped to the root " + rootId + " already, not " + folder.rootId;
    return false;
  }
  if (rootId.empty()) {
    ZrDsId id;
    if (replica.reserveDsId(static_cast<uint32_t>(m_userId), id) != ZrVolume::OK) {
      error = "no id for the root of " + folder.path;
      return false;
    }
    rootId = zr::toNarrow(id.getPath());
  }
  if (!kept && !m_dataFolder.setRootId(folder.path, rootId, error)) return false;
  const ZrDsId id(zr::fromNarrow(rootId));

  // A root another computer made reaches this replica through the sync.
  std::unique_ptr<ZrRootFolder> root;
  auto readRoot = [&] {
    std::unique_ptr<ZrDatastoreObject> object;
    if (replica.getObject(object, id) != ZrVolume::OK || object == nullptr || object->isDeleted()) return false;
    auto* typed = dynamic_cast<ZrRootFolder*>(object.get());
    if (typed == nullptr) return false;
    object.release();
    root.reset(typed);
    return true;
  };
  if (joins) {
    if (!waitForStart(readRoot, kStartLimit)) {
      error = "the root " + rootId + " did not reach this computer (is it the id another computer printed?)";
      return false;
    }
  } else if (!readRoot()) {
    root = std::make_unique<ZrRootFolder>();
    root->setDsId(id);
    root->setName(std::filesystem::path(folder.path).filename().wstring());
  }
  std::wstring mapped;
  if (root->getMappings().getLocalPath(workspace, mapped) && mapped == localPath) {
    m_rootIds.push_back(rootId);
    return true;
  }
  if (!mapped.empty()) root->getMappings().removeMapping(workspace);
  if (!root->getMappings().addMapping(workspace, localPath) || replica.saveObject(*root) != ZrVolume::OK) {
    error = "the root of " + folder.path + " was not saved";
    return false;
  }
  ZR_LOG(headlessClientLog(), ZR_LOG_INFO,
         L"mapped " << localPath << L" to the root " << zr::fromNarrow(rootId) << (joins ? L" (joined)" : L""));
  m_rootIds.push_back(rootId);
  return true;
}

void ZrHeadlessClient::stop() {
  if (!m_parts) return;
  Parts& parts = *m_parts;
  // The engine first: no thread of it runs once it has stopped. The
  // uploads still going read the folders' files no more through it: a
  // stop that leaves a backlog does not wait for them.
  if (parts.folderFiles != nullptr) parts.folderFiles->setSyncEngine(nullptr);
  parts.folderFiles = nullptr;
  if (parts.engine) parts.engine->stop();
  parts.engine.reset();
  if (parts.syncStarted) {
    parts.syncStarted = false;
    parts.sync->lifecycleStop();
    parts.queue->stop();
  }
  parts.sync.reset();
  if (parts.serverCounter) parts.serverCounter->close();
  parts.queue.reset();
  parts.diff.reset();
  if (parts.replica) parts.replica->close();
  parts.replica.reset();
  if (parts.cacheStarted) {
    ZrFileCacheManager* cache = ZrFileCacheManager::instance();
    cache->stop();
    cache->cleanup();
    cache->setEnabled(false);
    parts.cacheStarted = false;
  }
  ZrStorageManager::instance()->clearProviders();
  if (parts.mounted) ZrVolumeManager::instance()->stop();
  parts.mounted = false;
  // The client volume may hold a bootstrap channel of the manager; the
  // remote volume's channels go once the connections are gone.
  parts.volume.reset();
  if (parts.remote) parts.remote->closeChannels();
  if (parts.connections) {
    parts.connections->stop();
    ZrConnectionManager& connections = *parts.connections;
    (void)waitForStart([&] { return connections.sharedCount() + connections.unsharedCount() == 0; }, kStartLimit);
  }
  parts.remote.reset();
  parts.serverCounter.reset();
  parts.connections.reset();
  if (parts.reactor) parts.reactor->stop();
  ZrDsIdManager::instance()->setLoginBucketProvider({});
  m_parts.reset();
}
