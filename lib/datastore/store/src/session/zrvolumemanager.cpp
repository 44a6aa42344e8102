/*
 * Builds volumes from the configuration, mounts them and tells which volume serves a path, a
 * bucket or a volume id. configure() stores volumes in m_configuredVolumes, which owns them;
 * start() opens the local ones, then connects the remote ones, and mount() enters bare pointers
 * into the lookup tables. Lookups go by mount point until user volumes exist and by bucket from
 * then on, with m_bucketMap remembering the buckets already resolved. m_lock guards this state but
 * is released around work that may call back into the manager, such as opening local volumes or
 * reading user records. Hooks and factories must be set before configure() to affect the volumes
 * it builds.
 */
#include "session/zrvolumemanager.h"

#include <chrono>
#include <cstdint>
#include <set>
#include <utility>

#include "auth/zrauthmanager.h"
#include "config/zrconfigelement.h"
#include "config/zrconfigelementexception.h"
#include "constants/zrstartupconstants.h"
#include "db/zrdatabase.h"
#include "dbmanager/zrdatabasemanager.h"
#include "dsid/zrdsidmanager.h"
#include "exception/zrexception.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrserversavehooks.h"
#include "localvolume/zrvolumeidsource.h"
#include "log/zrlog.h"
#include "login/zrloginmanager.h"
#include "session/zrconflictcopy.h"
#include "session/zrdatastorelogininfo.h"
#include "session/zrfilegroupcallbacks.h"
#include "session/zrlocalvolbootstrap.h"
#include "session/zrorphanmanager.h"
#include "session/zrprivatefiles.h"
#include "session/zrremotevolumebase.h"
#include "user/zrorganization.h"
#include "user/zruser.h"
#include "volume/zrvolumeexception.h"

namespace {

ZrLogger* volumeManagerLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.volume_manager");
  return s_log;
}

// The configured sizes are in kilobytes and must fit the volume's setters.
uint32_t kilobytes(ZrConfigElement& element, const wchar_t* name, int32_t defaultValue) {
  const int32_t value = element.getIntAttribute(name, false, defaultValue);
  // Without this check the cast below would turn -1 into 4294967295.
  if (value < 0) element.throwInvalidValue(name, std::to_wstring(value));
  return static_cast<uint32_t>(value);
}

}  // namespace

// ---- ZrVolumeLookupTaskMgr ----

ZrVolumeLookupTaskMgr* ZrVolumeLookupTaskMgr::instance() {
  static ZrVolumeLookupTaskMgr* const s_pool = new ZrVolumeLookupTaskMgr();
  return s_pool;
}

// With a single thread, queued lookups map their buckets one after another. The count is set
// before start() so that the pool begins with it.
ZrVolumeLookupTaskMgr::ZrVolumeLookupTaskMgr() : ZrThreadTaskManager(kName) {
  setNumThreads(1);
  start();
}

ZrVolumeLookupTaskMgr::~ZrVolumeLookupTaskMgr() { stop(); }

// ---- ZrVolumeManager ----

ZrVolumeManager* ZrVolumeManager::instance() {
  // This instance registers for configuration and is not deleted, so its destructor's stop() does
  // not run at process exit; shutdown needs an explicit stop().
  static ZrVolumeManager* const s_manager = new ZrVolumeManager(true);
  return s_manager;
}

ZrVolumeManager::ZrVolumeManager(bool registerWithConfig)
    : ZrConfigListener(kComponentName, registerWithConfig),
      ZrLifecycleListener(kComponentName),
      m_log(volumeManagerLog()),
      m_databaseFactory([](ZrConfigElement& element, std::unique_ptr<ZrDatabase>& out) {
        // Default way to make a database; setDatabaseFactory() replaces it for volumes configured
        // afterwards.
        ZrDatabaseManager::instance()->createDatabase(element, out);
      }),
      m_loginManager(ZrLoginManager::instance()),
      m_authManager(ZrAuthManager::instance()) {
  // A client volume created from configuration saves the login in the form
  // the login manager reads back.
  m_localVolumeSetup = [](ZrLocalVolume& volume) {
    volume.setSavedLoginRecordMaker(std::make_unique<ZrDatastoreLoginRecordMaker>());
  };
  // File groups of a configured volume are pruned as saves come: a server
  // keeps its pruned counters for every copy, deletes the pruned contents
  // and keeps a prune history; a client only forgets versions locally.
  m_pruningInstaller = [](ZrLocalVolume& volume, bool server) {
    installFileGroupCallbacks(volume,
                              server ? ZrFileGroupCallbackSet::kServer : ZrFileGroupCallbackSet::kConfiguredClient);
  };
}

ZrVolumeManager::~ZrVolumeManager() { stop(); }

// Without a factory, remote_volume elements are skipped with an error and client volumes get no
// bootstrap.
void ZrVolumeManager::setRemoteVolumeFactory(RemoteVolumeFactory factory) {
  ZrMutexLock lock(m_lock);
  m_remoteVolumeFactory = std::move(factory);
}

// An empty installer is allowed and leaves newly configured volumes without pruning callbacks.
void ZrVolumeManager::setPruningInstaller(PruningInstaller installer) {
  ZrMutexLock lock(m_lock);
  m_pruningInstaller = std::move(installer);
}

void ZrVolumeManager::setLocalVolumeSetup(LocalVolumeSetup setup) {
  ZrMutexLock lock(m_lock);
  m_localVolumeSetup = std::move(setup);
}

// The factory must be callable: configureLocalVolumes() invokes it without a test whenever an
// element has a database child.
void ZrVolumeManager::setDatabaseFactory(DatabaseFactory factory) {
  ZrMutexLock lock(m_lock);
  m_databaseFactory = std::move(factory);
}

// The source is asked only while no designated address is set, and it is called without m_lock, so
// it may use the manager.
void ZrVolumeManager::setServerAddressSource(ServerAddressSource source) {
  ZrMutexLock lock(m_lock);
  m_serverAddressSource = std::move(source);
}

// Applies to client volumes; server volumes are configured without it.
void ZrVolumeManager::setVolumeIdSourceFactory(VolumeIdSourceFactory factory) {
  ZrMutexLock lock(m_lock);
  m_volumeIdSourceFactory = std::move(factory);
}

void ZrVolumeManager::setClientBootstrapEnabled(bool enabled) {
  ZrMutexLock lock(m_lock);
  m_clientBootstrapEnabled = enabled;
}

// The pointer is not owned. A bootstrap receives the one set at configure time, while
// openLocalVolumes() reads the current one; null there skips the datastore access.
void ZrVolumeManager::setLoginManager(ZrLoginManager* manager) {
  ZrMutexLock lock(m_lock);
  m_loginManager = manager;
}

// With null, a bucket that is not yet in m_bucketMap cannot be resolved, because its owner's
// record cannot be read.
void ZrVolumeManager::setAuthManager(ZrAuthManager* manager) {
  ZrMutexLock lock(m_lock);
  m_authManager = manager;
}

// Volumes mounted earlier are not announced to a new allocator. The bare pointer is used again in
// stop(), so it must stay valid until then or be reset to null.
void ZrVolumeManager::setAllocator(Allocator* allocator) {
  ZrMutexLock lock(m_lock);
  m_allocator = allocator;
}

// ---- Configuration ----

void ZrVolumeManager::configure(ZrConfigElement* root) {
  ZrMutexLock lock(m_lock);
  ZrConfigElementPtr manager = root != nullptr ? root->getChild(L"volume_manager", false) : nullptr;
  // A missing element leaves the settings untouched and m_configured unset.
  if (manager == nullptr) return;
  m_serverType = manager->getAttribute(L"server_type", false, kDefaultServerType);
  m_maxRecordSize = manager->getIntAttribute(L"max_record_size", false, kDefaultMaxRecordSize);
  ZR_LOG(m_log, ZR_LOG_INFO, L"maximum record size is " << m_maxRecordSize << L" bytes");
  configureLocalVolumes(*manager);
  // Passing false stores the remote volumes unconnected; start() connects and mounts them.
  configureRemoteVolumes(*manager, false);
  // Reached only when both passes end without an exception, so a rejected configuration does not
  // count as configured.
  m_configured = true;
}

// Takes up new remote volumes alone and connects them at once. Local volumes, the record size and
// the server type keep the values from configure().
void ZrVolumeManager::reconfigure(ZrConfigElement* root) {
  ZrMutexLock lock(m_lock);
  ZrConfigElementPtr manager = root != nullptr ? root->getChild(L"volume_manager", false) : nullptr;
  if (manager == nullptr) return;
  configureRemoteVolumes(*manager, true);
}

void ZrVolumeManager::configureLocalVolumes(ZrConfigElement& manager) {
  std::vector<ZrConfigElementPtr> elements;
  manager.getChildren(elements, L"local_volume", false);
  for (const ZrConfigElementPtr& element : elements) {
    const ZrPath mountPoint(element->getAttribute(L"mount_point", true));
    // Checked before the folder and the database are touched, so a repeated element has no side
    // effects and the first volume stays.
    if (m_configuredVolumes.count(mountPoint) != 0) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"local volume already mounted at path " << mountPoint);
      continue;
    }
    const int32_t volumeId = element->getIntAttribute(L"id", false, 0);
    if (volumeId < 0) {
      // Volume ids are unsigned inside: a negative one would become a
      // different, huge id.
      ZR_THROW(m_log, ZrConfigElementException(L"volume_manager: local_volume \"" + mountPoint.getPath() + L"\": id " +
                                               std::to_wstring(volumeId) + L" is out of range (0 to " +
                                               std::to_wstring(INT32_MAX) + L")"));
    }
    const bool server = element->getBoolAttribute(L"server", false, false);
    std::unique_ptr<ZrDatabase> database;
    std::wstring privateFolder;
    if (ZrConfigElementPtr databaseElement = element->getChild(L"database", false)) {
      // A client volume's database keeps the saved login: its folder is
      // the user's alone before the database creates anything in it.
      if (!server) {
        privateFolder = databaseElement->getAttribute(L"path", false);
        // An element without a path has no folder to protect, and privateFolder stays empty for
        // the test after addVolume().
        if (!privateFolder.empty()) ZrPrivateFiles::secureFolder(privateFolder);
      }
      m_databaseFactory(*databaseElement, database);
    }
    const bool assignNewUsers = element->getBoolAttribute(L"assign_new_users", false, true);
    const uint32_t cacheSizeKb =
        kilobytes(*element, L"cache_size_kb", static_cast<int32_t>(ZrLocalVolume::kDefaultCacheSizeKb));
    const uint32_t membershipsThreshold = kilobytes(*element, L"memberships_threshold",
                                                    static_cast<int32_t>(ZrLocalVolume::kDefaultMembershipsThreshold));
    // "search_cache_size_kb" (default: the cache size) belongs to the local
    // search, which reads it itself.
    const bool shareBucketChid = element->getBoolAttribute(L"share_bucket_chid", false, true);
    ZR_LOG(m_log, ZR_LOG_INFO, L"Configuring local volume at path " << mountPoint);

    auto volume = std::make_unique<ZrLocalVolume>();
    // A volume without a database element is still added, just with no database set here.
    if (database) volume->setDatabase(std::move(database));
    volume->setVolumeId(static_cast<uint32_t>(volumeId));
    volume->setServer(server);
    volume->setAssignNewUsers(assignNewUsers);
    volume->setCacheSizeKb(cacheSizeKb);
    volume->setMembershipsThreshold(membershipsThreshold);
    volume->setShareBucketChid(shareBucketChid);
    volume->setMaxRecordSize(static_cast<uint32_t>(m_maxRecordSize));
    // The installer gets the server flag because pruning differs between the two roles; it runs
    // after the basic settings are in place.
    if (m_pruningInstaller) m_pruningInstaller(*volume, server);
    if (!server && m_volumeIdSourceFactory) volume->setBootstrapChannelFactory(m_volumeIdSourceFactory);
    // A server volume keeps the orphan flags of memberships in step in the
    // background.
    if (server) {
      volume->setOrphanManagerFactory([](ZrLocalVolume& served) { return std::make_unique<ZrOrphanManager>(served); });
      // Conflict resolution hands over the conflict copies it makes.
      ZrServerSaveHooks hooks;
      hooks.saveFileGroupFollowUp = &saveReplicatedGroup;
      volume->setServerSaveHooks(std::move(hooks));
    }
    // A bootstrap needs a temporary remote volume, so enabling it has no effect without a remote
    // volume factory.
    if (!server && m_clientBootstrapEnabled && m_remoteVolumeFactory) {
      volume->setClientBootstrap(makeClientBootstrap(*element));
    }
    // Runs last, when the volume already carries the settings and hooks from above.
    if (m_localVolumeSetup) m_localVolumeSetup(*volume);
    // Taken before the move below. It may be used only if addVolume() returns true, since a
    // refused volume is destroyed; the order of the && operands ensures this.
    ZrLocalVolume* configured = volume.get();
    if (addVolume(std::move(volume), mountPoint) && !privateFolder.empty()) {
      m_privateFolders.emplace_back(configured, privateFolder);
    }
  }
}

// Called from configure() with m_lock held, which covers the reads of m_remoteVolumeFactory and
// m_loginManager.
std::unique_ptr<ZrLocalVolBootstrap> ZrVolumeManager::makeClientBootstrap(ZrConfigElement& element) {
  ZrLocalVolBootstrap::Settings settings;
  settings.maxAttempts =
      element.getIntAttribute(kBootstrapAttemptsAttribute, false, ZrLocalVolBootstrap::kDefaultMaxAttempts);
  if (settings.maxAttempts < 1) {
    element.throwInvalidValue(kBootstrapAttemptsAttribute, std::to_wstring(settings.maxAttempts));
  }
  // The attribute counts whole seconds, so the default duration is converted to seconds before it
  // can serve as the fallback.
  const int32_t timeoutSeconds = element.getIntAttribute(
      kBootstrapTimeoutAttribute, false,
      static_cast<int32_t>(
          std::chrono::duration_cast<std::chrono::seconds>(ZrLocalVolBootstrap::kDefaultFetchTimeout).count()));
  if (timeoutSeconds < 1) element.throwInvalidValue(kBootstrapTimeoutAttribute, std::to_wstring(timeoutSeconds));
  settings.fetchTimeout = std::chrono::seconds(timeoutSeconds);
  // The temporary remote volume of a bootstrap: one channel to the address
  // new remote volumes use, read when the bootstrap asks (without the lock).
  RemoteVolumeFactory factory = m_remoteVolumeFactory;
  // The factory is captured by value, so a later setRemoteVolumeFactory() does not change this
  // bootstrap. The captured manager pointer must outlive the bootstrap, which is handed to a
  // volume the manager owns.
  auto makeRemoteVolume = [this, factory]() -> std::unique_ptr<ZrRemoteVolumeBase> {
    ZrServerAddress address;
    // With no known address there is nothing to connect to, and the bootstrap receives null.
    if (!getServerAddress(address)) return nullptr;
    std::unique_ptr<ZrRemoteVolumeBase> remote = factory(ZrLocalVolBootstrap::kChannelCount);
    if (remote) remote->setServerAddress(address);
    return remote;
  };
  return std::make_unique<ZrLocalVolBootstrap>(std::move(makeRemoteVolume), m_loginManager, settings);
}

// The caller holds m_lock. With connect false the volumes are merely stored for start(); with
// connect true each new one is connected and mounted here.
void ZrVolumeManager::configureRemoteVolumes(ZrConfigElement& manager, bool connect) {
  std::vector<ZrConfigElementPtr> elements;
  manager.getChildren(elements, L"remote_volume", false);
  for (const ZrConfigElementPtr& element : elements) {
    RemoteVolumeSettings settings;
    settings.mountPoint = element->getAttribute(L"mount_point", true);
    const std::wstring host = element->getAttribute(L"hostname", true);
    const int32_t port = element->getIntAttribute(L"port", true, 0);
    // The cast to 16 bits would silently wrap: 65536 would become port 0.
    if (port < 0 || port > UINT16_MAX) element->throwInvalidValue(L"port", std::to_wstring(port));
    settings.assignNewUsers = element->getBoolAttribute(L"assign_new_users", false, true);
    const bool ssl = element->getBoolAttribute(L"ssl", false, false);
    settings.address = ZrServerAddress(host, static_cast<uint16_t>(port), ssl);
    settings.volumeId = static_cast<uint32_t>(element->getIntAttribute(L"id", false, 0));
    settings.channelCount = element->getIntAttribute(L"channel_count", false, kDefaultChannelCount);
    settings.pod = element->getAttribute(L"pod", false, zr::kDefaultPodName);
    // On a reconfigure the old elements usually come again. Skipping mounted ids here keeps
    // addVolume() from throwing over a mount point that is already taken.
    if (connect && m_volumesById.count(static_cast<int32_t>(settings.volumeId)) != 0) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2,
             L"remote volume " << settings.volumeId << L" already mounted at path " << settings.mountPoint
                               << L". Ignoring volume configuration.");
      continue;
    }
    std::unique_ptr<ZrRemoteVolumeBase> volume = buildRemoteVolume(settings);
    if (volume == nullptr) continue;
    // Kept because the move below empties the owning pointer.
    ZrRemoteVolumeBase* built = volume.get();
    const ZrPath mountPoint(settings.mountPoint);
    if (!addVolume(std::move(volume), mountPoint) || !connect) continue;
    // Connecting comes before mounting, so lookups cannot find the volume until connect() has
    // returned.
    built->connect(true, true);
    mount(built, mountPoint);
  }
}

// A missing factory and a factory that returns null end the same way: an error is logged, null is
// returned and the caller goes on with the next element.
std::unique_ptr<ZrRemoteVolumeBase> ZrVolumeManager::buildRemoteVolume(const RemoteVolumeSettings& settings) {
  std::unique_ptr<ZrRemoteVolumeBase> volume =
      m_remoteVolumeFactory ? m_remoteVolumeFactory(settings.channelCount) : nullptr;
  if (volume == nullptr) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"no remote volume can be built for mount point " << settings.mountPoint << L"; element skipped");
    return nullptr;
  }
  ZR_LOG(m_log, ZR_LOG_INFO,
         L"Configuring New remote volume " << settings.volumeId << L" mounted at path " << settings.mountPoint);
  volume->setServerAddress(settings.address);
  volume->setVolumeId(settings.volumeId);
  volume->setPod(settings.pod);
  volume->setAssignNewUsers(settings.assignNewUsers);
  ZR_LOG(m_log, ZR_LOG_INFO,
         L"Configuring remote volume " << settings.address.getHost() << L":" << settings.address.getPort()
                                       << L" at path " << settings.mountPoint << L" with channel count "
                                       << settings.channelCount << L" in pod " << settings.pod);
  return volume;
}

// Takes ownership when it returns true; on false or an exception the volume is destroyed. A
// repeated mount point throws, except below the user volumes' mount point, where volumes are found
// by bucket and not by path.
bool ZrVolumeManager::addVolume(std::unique_ptr<ZrVolume> volume, const ZrPath& mountPoint) {
  if (m_configuredVolumes.count(mountPoint) != 0 && !isUserMountPoint(mountPoint)) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"duplicate volume configuration for mount point " << mountPoint);
    throw ZrConfigElementException(L"invalid volume configuration");
  }
  const uint32_t id = volume->getVolumeId();
  // Id 0 means that no id was given, so several such volumes can coexist. With a real id, a second
  // volume with id 5 is dropped and the first one stays.
  if (id != 0) {
    for (const auto& [point, configured] : m_configuredVolumes) {
      if (configured->getVolumeId() == id) {
        ZR_LOG(m_log, ZR_LOG_DEBUG2, L"volume " << id << L" already configured");
        return false;
      }
    }
  }
  m_configuredVolumes.emplace(mountPoint, std::move(volume));
  return true;
}

// ---- Lifecycle ----

void ZrVolumeManager::start() {
  // Must run before the lock is taken, since it opens volumes that may call back into the manager.
  // Local volumes are therefore mounted before remote ones are connected.
  openLocalVolumes();
  ZrMutexLock lock(m_lock);
  connectRemoteVolumes();
}

void ZrVolumeManager::openLocalVolumes() {
  // The volumes open without the manager's lock: an operation on a volume
  // holds the volume's locks and may ask the manager which volume serves a
  // path, so the manager never waits for a volume while holding its lock.
  struct Pending {
    ZrPath mountPoint;
    ZrLocalVolume* volume;
    std::vector<std::wstring> privateFolders;
  };
  std::vector<Pending> pending;
  {
    ZrMutexLock lock(m_lock);
    // A second caller returns at once, even while another thread is still opening, so its return
    // does not mean that the volumes are ready.
    if (m_localVolumesOpened || m_openingLocalVolumes) return;
    m_openingLocalVolumes = true;
    for (auto& [mountPoint, volume] : m_configuredVolumes) {
      if (!volume->isLocal()) continue;
      Pending next{mountPoint, static_cast<ZrLocalVolume*>(volume.get()), {}};
      // Folders are copied into the pending entry because the loop that opens the volumes reads
      // them without the lock.
      for (const auto& [privateVolume, folder] : m_privateFolders) {
        if (privateVolume == next.volume) next.privateFolders.push_back(folder);
      }
      pending.push_back(std::move(next));
    }
  }
  // Resets the flag on every way out, including an exception from open(), so that a later start()
  // can try again. Its destructor takes m_lock, so it must not run while this function holds it;
  // the locked blocks are inner scopes for that reason.
  struct OpeningDone {
    ZrVolumeManager& manager;
    ~OpeningDone() {
      ZrMutexLock lock(manager.m_lock);
      manager.m_openingLocalVolumes = false;
    }
  } openingDone{*this};
  for (const Pending& next : pending) {
    ZR_LOG(m_log, ZR_LOG_INFO,
           L"opening local volume " << static_cast<const void*>(next.volume) << L" with ID "
                                    << next.volume->getVolumeId());
    next.volume->open();
    // What the open created in a private folder becomes private too.
    for (const std::wstring& folder : next.privateFolders) ZrPrivateFiles::secureFolder(folder);
  }
  ZrLoginManager* loginManager = nullptr;
  {
    ZrMutexLock lock(m_lock);
    // Mounting waits until the opening loop is through, so lookups do not reach a volume from this
    // batch that is still opening.
    for (const Pending& next : pending) mount(next.volume, next.mountPoint);
    m_localVolumesOpened = true;
    // With no local volume there is no store for the login, and the login manager is left alone.
    if (!pending.empty()) loginManager = m_loginManager;
  }
  // The login manager reads and writes the saved login through the volumes
  // just opened, so it runs without the lock.
  if (loginManager != nullptr) loginManager->enableDatastoreAccess();
}

// The caller holds m_lock throughout, so lookups in other threads wait until the connect calls
// have returned.
void ZrVolumeManager::connectRemoteVolumes() {
  for (auto& [mountPoint, volume] : m_configuredVolumes) {
    if (volume->isLocal()) continue;
    auto* remote = static_cast<ZrRemoteVolumeBase*>(volume.get());
    ZR_LOG(m_log, ZR_LOG_INFO,
           L"connecting remote volume " << static_cast<const void*>(remote) << L" with ID " << remote->getVolumeId());
    remote->connect(true, true);
    mount(remote, mountPoint);
  }
}

void ZrVolumeManager::stop() {
  ZrMutexLock lock(m_lock);
  // The allocator is told first, while the volumes behind these bare pointers still exist and can
  // give their ids.
  for (ZrVolume* volume : m_userVolumes) {
    if (volume->getAssignNewUsers() && m_allocator != nullptr) {
      m_allocator->removeVolume(static_cast<int32_t>(volume->getVolumeId()));
    }
  }
  // The tables of bare pointers are emptied before m_configuredVolumes destroys the volumes they
  // point to. Pointers handed out earlier by getVolume() or mapBucket() become invalid for volumes
  // owned here.
  m_userVolumes.clear();
  m_mountPoints.clear();
  m_bucketMap.clear();
  m_volumesById.clear();
  m_privateFolders.clear();
  m_configuredVolumes.clear();
  m_localVolumesOpened = false;
}

bool ZrVolumeManager::isUserMountPoint(const ZrPath& mountPoint) {
  return mountPoint.isDescendantOf(ZrPath(kUserVolumesMountPoint));
}

// The caller holds m_lock. Each volume is entered by id, and a later one with the same id replaces
// the earlier entry. User volumes then go to m_userVolumes and are reached by bucket, while others
// get a path entry.
void ZrVolumeManager::mount(ZrVolume* volume, const ZrPath& mountPoint) {
  const auto id = static_cast<int32_t>(volume->getVolumeId());
  m_volumesById[id] = volume;
  if (isUserMountPoint(mountPoint)) {
    m_userVolumes.push_back(volume);
    if (volume->getAssignNewUsers()) {
      ZR_LOG(m_log, ZR_LOG_INFO, L"adding volume with vid " << id << L" for new user assignment");
      if (m_allocator != nullptr) m_allocator->addVolume(id);
    } else {
      ZR_LOG(m_log, ZR_LOG_INFO, L"volume with vid " << id << L" not eligible for new user assignment");
    }
  } else {
    m_mountPoints[mountPoint] = volume;
  }
  // Once user volumes exist, getVolume() goes by bucket. Without this entry, paths in the root
  // bucket would then find no volume.
  if (mountPoint.getPath() == L"/") {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"auto-mapping root bucket");
    m_bucketMap[ZrDsIdManager::instance()->getRootBucket()] = volume;
  }
}

// ---- Routing ----

ZrVolume* ZrVolumeManager::getVolume(const ZrDsId& path) {
  ZrMutexLock lock(m_lock);
  // Buckets route only once users' volumes exist; the bucket is not read
  // before (reading it costs more than the rest of the lookup).
  const int32_t bucket = m_userVolumes.empty() ? -1 : ZrDsId::findBucketId(path);
  ZrVolume* volume = nullptr;
  if (bucket == -1) {
    // Walking backwards tries deeper mounts first, provided that ZrPath sorts a parent before its
    // descendants. With mounts "/" and "/a", the path "/a/b" has to meet "/a" before "/", which
    // would match it as well.
    for (auto it = m_mountPoints.rbegin(); it != m_mountPoints.rend(); ++it) {
      if (path.isDescendantOf(it->first)) {
        volume = it->second;
        break;
      }
    }
    // The two branches fail differently: no matching mount point throws, while an unknown bucket
    // below returns null. Callers need to handle both.
    if (volume == nullptr) {
      throw ZrVolumeException(L"Volume not found for path '" + path.getPath() + L"'");
    }
  } else {
    // Only buckets already mapped are found; this lookup reads no owner records. mapBucket() is
    // the call that resolves a new one.
    const auto found = m_bucketMap.find(bucket);
    if (found == m_bucketMap.end()) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"volume not found for path " << path);
      return nullptr;
    }
    volume = found->second;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2,
         L"getVolume: path " << path << L" resolves to volume " << static_cast<const void*>(volume) << L" with id "
                             << volume->getVolumeId());
  return volume;
}

// Resolves a bucket through its owner's record and remembers the result. If bucket 42 belongs to a
// user whose volume id is 3, the first call stores volume 3 under 42, and the next one returns
// from the first block. Failures give null and are not remembered, so a later call tries again.
ZrVolume* ZrVolumeManager::mapBucket(int32_t bucket) {
  try {
    {
      // This lock ends with the block, because the record lookup that follows may come back into
      // the manager.
      ZrMutexLock lock(m_lock);
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"mapBucket: " << bucket);
      const auto found = m_bucketMap.find(bucket);
      if (found != m_bucketMap.end()) {
        ZR_LOG(m_log, ZR_LOG_DEBUG2,
               L"mapBucket: bucket id " << bucket << L" maps to volume id " << found->second->getVolumeId());
        return found->second;
      }
    }
    // The look-up of the bucket's owner reads records, which may ask for
    // this very bucket again (the user records' own bucket while its
    // volume is not mounted, as at a stop): that asks no further.
    thread_local std::set<int32_t> t_mapping;
    // The set is per thread, so two threads may resolve the same bucket at once; only a nested
    // request within one thread is refused.
    if (!t_mapping.insert(bucket).second) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"mapBucket: bucket " << bucket << L" is needed to map itself");
      return nullptr;
    }
    int32_t volumeId = 0;
    try {
      volumeId = volumeIdForBucket(bucket);
    } catch (...) {
      // If the entry stayed behind, this thread would refuse the bucket from then on.
      t_mapping.erase(bucket);
      throw;
    }
    t_mapping.erase(bucket);
    ZR_LOG(m_log, ZR_LOG_INFO, L"mapBucket: bucket id " << bucket << L" maps to volume id " << volumeId);
    if (volumeId == 0) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"mapBucket: bucket " << bucket << L" is not mapped to a volume");
      return nullptr;
    }
    // The lock was free during the record lookup, so the volume and the bucket map have to be
    // looked at afresh.
    ZrMutexLock lock(m_lock);
    ZrVolume* volume = getVolumeByIdLocked(volumeId);
    if (volume == nullptr) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"mapBucket: bucket " << bucket << L" maps to unmounted volume with id " << volumeId);
      return nullptr;
    }
    if (m_bucketMap.count(bucket) != 0) {
      // Another thread mapped it meanwhile: the map keeps its entry.
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"mapBucket: preempted");
      return volume;
    }
    m_bucketMap[bucket] = volume;
    return volume;
  } catch (const ZrException& e) {
    // Exceptions derived from ZrException end here as null; others pass through to the caller.
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"exception mapping bucket " << bucket << L": " << e.message());
    return nullptr;
  }
}

// The bucket number doubles as the owner's id: it is tried as a user id first, then as an
// organization id. A user record that is found settles the answer, even if its volume id is 0. The
// result 0 means no volume.
int32_t ZrVolumeManager::volumeIdForBucket(int32_t bucket) {
  ZrAuthManager* auth = nullptr;
  {
    // Only the pointer is read under the lock; the record reads below run without it, since they
    // may need the manager themselves.
    ZrMutexLock lock(m_lock);
    auth = m_authManager;
  }
  std::unique_ptr<ZrUser> user;
  if (auth != nullptr && auth->getUserById(ZrAuthManager::kDefaultDomain, bucket, user) && user != nullptr) {
    return static_cast<int32_t>(user->getVolumeId());
  }
  // Organizations have buckets too.
  std::unique_ptr<ZrOrganization> organization;
  if (auth != nullptr && auth->getOrganizationById(organization, bucket) && organization != nullptr) {
    return static_cast<int32_t>(organization->getVolumeId());
  }
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"mapBucket: user or organization record not found for ID " << bucket);
  return 0;
}

// Finds mounted volumes only. One that is configured but not yet opened or connected gives null.
ZrVolume* ZrVolumeManager::getVolumeById(int32_t volumeId) {
  ZrMutexLock lock(m_lock);
  return getVolumeByIdLocked(volumeId);
}

// For callers that already hold m_lock, such as mapBucket(), which must check the volume and store
// its bucket under one lock.
ZrVolume* ZrVolumeManager::getVolumeByIdLocked(int32_t volumeId) {
  const auto found = m_volumesById.find(volumeId);
  if (found == m_volumesById.end()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"volume not found at ID " << volumeId);
    return nullptr;
  }
  return found->second;
}

// Mounts a volume that the caller supplies; the manager keeps a bare pointer and does not own it.
// A path without a bucket (-1) gets a full mount(), while a path with one adds just the bucket
// entry and leaves the id table alone.
void ZrVolumeManager::mountVolume(const ZrDsId& path, ZrVolume* volume) {
  ZrMutexLock lock(m_lock);
  const int32_t bucket = ZrDsId::findBucketId(path);
  if (bucket == -1) {
    mount(volume, path);
    return;
  }
  const auto found = m_bucketMap.find(bucket);
  if (found != m_bucketMap.end()) {
    // Mounting the same volume again is harmless and returns quietly; a different volume at a
    // taken bucket is an error.
    if (found->second != volume) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"volume already mounted at bucket " << bucket);
      throw ZrDatastoreException(L"volume already mounted");
    }
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"volume already mounted");
    return;
  }
  m_bucketMap[bucket] = volume;
  ZR_LOG(m_log, ZR_LOG_INFO,
         L"mounting volume " << static_cast<const void*>(volume) << L" with id " << volume->getVolumeId()
                             << L" at bucket " << bucket);
}

bool ZrVolumeManager::getServerAddress(ZrServerAddress& out) {
  ServerAddressSource source;
  {
    ZrMutexLock lock(m_lock);
    // A designated address wins over the source, which is then not asked.
    if (m_serverAddress) {
      out = *m_serverAddress;
      return true;
    }
    source = m_serverAddressSource;
  }
  // Called on a copy and without the lock. With no source set the result is false and out is left
  // unchanged.
  return source && source(out);
}

// Affects later getServerAddress() calls, including those of bootstraps; remote volumes already
// built keep the address they were given.
void ZrVolumeManager::setDesignatedServerAddress(const ZrServerAddress& address) {
  ZrMutexLock lock(m_lock);
  m_serverAddress = std::make_unique<ZrServerAddress>(address);
}

int32_t ZrVolumeManager::getMaxRecordSize() {
  ZrMutexLock lock(m_lock);
  return m_maxRecordSize;
}

std::wstring ZrVolumeManager::getServerType() {
  ZrMutexLock lock(m_lock);
  return m_serverType;
}

// Tells that configure() has completed, not that the volumes are open or connected.
bool ZrVolumeManager::isConfigured() {
  ZrMutexLock lock(m_lock);
  return m_configured;
}
