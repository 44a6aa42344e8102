#pragma once
// ZrVolumeManager: the owner of every volume of the process, and the router
// that tells a datastore session which volume serves a path.
//
// configure reads the "volume_manager" element: each "local_volume" child
// becomes a ZrLocalVolume over the database its "database" element
// describes, each "remote_volume" child a ZrRemoteVolumeBase made by the remote
// volume factory (not connected yet). start opens the local volumes, mounts
// them, lets the login manager enable datastore access, then connects and
// mounts the remote ones; stop deletes them all. reconfigure connects and
// mounts remote volumes added to the configuration later.
//
// Routing: a path below a bucket is served by the volume its bucket maps to,
// once user volumes (mount point "/Users/*") exist; otherwise, and for paths
// that name no bucket, by the mounted volume with the longest mount point
// the path lies under (getVolume). A bucket that is not mapped yet is mapped
// on demand (mapBucket): the authentication manager is asked for the user
// whose id is the bucket, and the user's "volid" names the volume. Mappings
// are kept for the life of the process; the mount at "/" maps the root
// bucket at once.
//
// A new client volume fetches the user's quota record from the service
// before it serves anything (ZrLocalVolBootstrap) when the client bootstrap
// is enabled and a remote volume factory is installed: through a temporary
// remote volume of one channel to the manager's server address.
//
// A client volume's database holds the saved login: its folder (the
// database element's "path") is made owner-only before the database is
// created and its files owner read-write after the open (ZrPrivateFiles).
//
// Users' volumes: a volume mounted at or below "/Users/*" whose
// assign_new_users is set is declared to the allocator (the service's
// datastore allocator, installed on the process's manager by the start-up
// table; none by default), which places new users on it; stop withdraws it.
//
// Seams the later layers install (all before configure): the remote volume
// factory, the installer of file-group version pruning on each configured
// local volume, the set-up of other local-volume seams, the source of new
// client volumes' ids, the database factory, and the login, authentication
// services (the process's own by default), and the allocator.
//
// Thread safety: any thread may call any operation. One mutex guards the
// maps and flags; mapBucket releases it while it asks the authentication
// manager, and start releases it while the login manager enables datastore
// access. The seams are called with the mutex held and must not call back.
// Volumes are owned by the manager from configuration to stop; a pointer
// handed out stays valid until stop.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/zrconfiglistener.h"
#include "dsid/zrdsid.h"
#include "lifecycle/zrlifecyclelistener.h"
#include "net/zrserveraddress.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "task/zrthreadtaskmanager.h"

class ZrAuthManager;
class ZrConfigElement;
class ZrDatabase;
class ZrLocalVolBootstrap;
class ZrLocalVolume;
class ZrLogger;
class ZrLoginManager;
class ZrRemoteVolumeBase;
class ZrVolume;
class ZrVolumeIdSource;

// The one-thread pool on which the sessions' asynchronous bucket lookups
// run, so at most one such lookup is in progress at a time.
class ZrVolumeLookupTaskMgr : public ZrThreadTaskManager {
 public:
  static constexpr wchar_t kName[] = L"ZrVolumeLookupTaskMgr";

  // The process's pool, created and started on first use; never destroyed
  // (sessions may still post lookups while the process exits).
  static ZrVolumeLookupTaskMgr* instance();

  // Named, one worker, not registered for configuration, started.
  ZrVolumeLookupTaskMgr();
  ~ZrVolumeLookupTaskMgr() override;
};

class ZrVolumeManager : public ZrConfigListener, public ZrLifecycleListener {
 public:
  static constexpr wchar_t kComponentName[] = L"ZrVolumeManager";
  // The mount point of the volumes that hold users' buckets.
  static constexpr wchar_t kUserVolumesMountPoint[] = L"/Users/*";
  // Configuration defaults.
  static constexpr wchar_t kDefaultServerType[] = L"volume";
  // The server type of a process that serves peers through its remote
  // volumes (superusers may not log in through it; logins are recorded).
  static constexpr wchar_t kProxyServerType[] = L"proxy";
  static constexpr int32_t kDefaultMaxRecordSize = 256000;
  static constexpr int32_t kDefaultChannelCount = 16;
  // Settings of a client "local_volume"'s client bootstrap: its attempts
  // and how long it waits for the service's answer, in seconds (defaults:
  // ZrLocalVolBootstrap's).
  static constexpr wchar_t kBootstrapAttemptsAttribute[] = L"bootstrap_attempts";
  static constexpr wchar_t kBootstrapTimeoutAttribute[] = L"bootstrap_timeout_seconds";

  // What the manager reads of one "remote_volume" element.
  struct RemoteVolumeSettings {
    std::wstring mountPoint;
    ZrServerAddress address;
    bool assignNewUsers = true;
    uint32_t volumeId = 0;
    int32_t channelCount = kDefaultChannelCount;
    std::wstring pod;
  };

  // Told which users' volumes take new users (the service's datastore
  // allocator implements it).
  class Allocator {
   public:
    virtual ~Allocator() = default;
    // Declares a volume; may throw (a volume declared twice), which start
    // lets pass.
    virtual void addVolume(int32_t volumeId) = 0;
    // Withdraws a declared volume; nothing when it is not declared.
    virtual void removeVolume(int32_t volumeId) = 0;
  };

  // Builds a remote volume with the channel count; null when none can be
  // made (the element is then skipped with an error line).
  using RemoteVolumeFactory = std::function<std::unique_ptr<ZrRemoteVolumeBase>(int32_t channelCount)>;
  // Installs version pruning of file groups on a configured local volume
  // (server: the server's prune check, else the client's); by default
  // installFileGroupCallbacks with the server or the configured-client set.
  using PruningInstaller = std::function<void(ZrLocalVolume& volume, bool server)>;
  // Any other seam of a configured local volume, after its settings.
  using LocalVolumeSetup = std::function<void(ZrLocalVolume& volume)>;
  // Builds the closed database a "database" element describes; throws
  // ZrConfigElementException for a bad element.
  using DatabaseFactory = std::function<void(ZrConfigElement& element, std::unique_ptr<ZrDatabase>& out)>;
  // The sync manager's server address; false when it has none.
  using ServerAddressSource = std::function<bool(ZrServerAddress& out)>;
  // Where a configured client volume without an id asks for one (the
  // service's volume bootstrap; installed from above at start-up).
  using VolumeIdSourceFactory = std::function<std::unique_ptr<ZrVolumeIdSource>()>;

  // The process's manager, created on first use and registered for
  // configuration; never destroyed (sessions keep routing while the process
  // exits).
  static ZrVolumeManager* instance();

  // A manager of its own (tests); registered for configuration when asked.
  explicit ZrVolumeManager(bool registerWithConfig);
  ZrVolumeManager(const ZrVolumeManager&) = delete;
  ZrVolumeManager& operator=(const ZrVolumeManager&) = delete;
  // stop.
  ~ZrVolumeManager() override;

  // ---- Seams ----
  void setRemoteVolumeFactory(RemoteVolumeFactory factory);
  void setPruningInstaller(PruningInstaller installer);
  void setLocalVolumeSetup(LocalVolumeSetup setup);
  void setDatabaseFactory(DatabaseFactory factory);
  void setServerAddressSource(ServerAddressSource source);
  // Given to every client volume configured from then on.
  void setVolumeIdSourceFactory(VolumeIdSourceFactory factory);
  // Whether client volumes configured from then on run the client bootstrap
  // (ZrLocalVolBootstrap) when they are new; off by default, turned on by
  // the start-up table. It needs the remote volume factory.
  void setClientBootstrapEnabled(bool enabled);
  void setLoginManager(ZrLoginManager* manager);
  void setAuthManager(ZrAuthManager* manager);
  // Where users' volumes are declared (not owned); null: nowhere.
  void setAllocator(Allocator* allocator);

  // ---- Configuration ----
  // Reads "volume_manager" (nothing without one); see the file comment.
  // Throws ZrConfigElementException for a missing required key, for a
  // negative local volume id ("volume_manager: local_volume "/": id -1 is
  // out of range ...") and, with "invalid volume configuration", for two
  // volumes at one mount point other than "/Users/*".
  void configure(ZrConfigElement* root) override;
  // Builds, connects and mounts each remote volume whose id is new.
  void reconfigure(ZrConfigElement* root) override;

  // ---- Lifecycle ----
  void initialize() override {}
  // Opens and mounts the local volumes (once), then connects and mounts the
  // remote ones. A volume that fails to open or connect throws; the
  // allocator's "duplicate volume entry" passes too.
  void start() override;
  // Withdraws the users' volumes from the allocator, deletes every volume
  // and forgets every mount and mapping.
  void stop() override;
  void cleanup() override {}

  // ---- Routing ----
  // The volume that serves the path; null when the path's bucket is not
  // mapped yet (the caller may mapBucket). Throws ZrVolumeException
  // "Volume not found for path '<path>'" when no mount point serves a path
  // routed by mount point.
  ZrVolume* getVolume(const ZrDsId& path) ZR_EXCLUDES(m_lock);
  // The volume the bucket maps to, asking the authentication manager for a
  // bucket not mapped yet; null (logged) when it maps to none. Never throws.
  ZrVolume* mapBucket(int32_t bucket) ZR_EXCLUDES(m_lock);
  // The mounted volume with the id; null (logged) when none.
  ZrVolume* getVolumeById(int32_t volumeId) ZR_EXCLUDES(m_lock);
  // Mounts a volume (not owned) at the bucket of the path, or at the path
  // when it names no bucket. Throws ZrDatastoreException "volume already
  // mounted" when the bucket maps to another volume.
  void mountVolume(const ZrDsId& path, ZrVolume* volume) ZR_EXCLUDES(m_lock);
  // The address for new remote volumes: the designated one when set, else
  // the sync manager's; false when neither is known.
  bool getServerAddress(ZrServerAddress& out) ZR_EXCLUDES(m_lock);
  void setDesignatedServerAddress(const ZrServerAddress& address) ZR_EXCLUDES(m_lock);

  // ---- Settings read by the server components ----
  int32_t getMaxRecordSize() ZR_EXCLUDES(m_lock);
  std::wstring getServerType() ZR_EXCLUDES(m_lock);
  bool isConfigured() ZR_EXCLUDES(m_lock);

 private:
  // Paths ordered by their text, as mount points are.
  struct MountOrder {
    bool operator()(const ZrPath& a, const ZrPath& b) const { return a.getPath() < b.getPath(); }
  };

  void configureLocalVolumes(ZrConfigElement& manager) ZR_REQUIRES(m_lock);
  // The client bootstrap of a client volume's element, over the remote
  // volume factory.
  std::unique_ptr<ZrLocalVolBootstrap> makeClientBootstrap(ZrConfigElement& element) ZR_REQUIRES(m_lock);
  // Each "remote_volume" element; with connect set, builds only those whose
  // id is new, connects and mounts them.
  void configureRemoteVolumes(ZrConfigElement& manager, bool connect) ZR_REQUIRES(m_lock);
  std::unique_ptr<ZrRemoteVolumeBase> buildRemoteVolume(const RemoteVolumeSettings& settings) ZR_REQUIRES(m_lock);
  // Takes the volume into configuredVolumes; false when it was dropped as a
  // duplicate id (then deleted).
  bool addVolume(std::unique_ptr<ZrVolume> volume, const ZrPath& mountPoint) ZR_REQUIRES(m_lock);
  void mount(ZrVolume* volume, const ZrPath& mountPoint) ZR_REQUIRES(m_lock);
  void openLocalVolumes() ZR_EXCLUDES(m_lock);
  void connectRemoteVolumes() ZR_REQUIRES(m_lock);
  // The volume the authentication manager says holds the bucket's user; 0
  // when none. Called without the lock.
  int32_t volumeIdForBucket(int32_t bucket) ZR_EXCLUDES(m_lock);
  ZrVolume* getVolumeByIdLocked(int32_t volumeId) ZR_REQUIRES(m_lock);
  static bool isUserMountPoint(const ZrPath& mountPoint);

  ZrLogger* const m_log;

  ZrMutex m_lock;
  std::multimap<ZrPath, std::unique_ptr<ZrVolume>, MountOrder> m_configuredVolumes ZR_GUARDED_BY(m_lock);
  std::map<ZrPath, ZrVolume*, MountOrder> m_mountPoints ZR_GUARDED_BY(m_lock);
  std::unordered_map<int32_t, ZrVolume*> m_bucketMap ZR_GUARDED_BY(m_lock);
  std::map<int32_t, ZrVolume*> m_volumesById ZR_GUARDED_BY(m_lock);
  std::vector<ZrVolume*> m_userVolumes ZR_GUARDED_BY(m_lock);
  // Client volumes whose database folder keeps the saved login, with it.
  std::vector<std::pair<ZrLocalVolume*, std::wstring>> m_privateFolders ZR_GUARDED_BY(m_lock);
  // Set while openLocalVolumes opens the volumes without the lock.
  bool m_openingLocalVolumes ZR_GUARDED_BY(m_lock) = false;
  bool m_configured ZR_GUARDED_BY(m_lock) = false;
  bool m_localVolumesOpened ZR_GUARDED_BY(m_lock) = false;
  int32_t m_maxRecordSize ZR_GUARDED_BY(m_lock) = kDefaultMaxRecordSize;
  std::wstring m_serverType ZR_GUARDED_BY(m_lock);
  std::unique_ptr<ZrServerAddress> m_serverAddress ZR_GUARDED_BY(m_lock);

  // Seams, installed before configure.
  RemoteVolumeFactory m_remoteVolumeFactory ZR_GUARDED_BY(m_lock);
  PruningInstaller m_pruningInstaller ZR_GUARDED_BY(m_lock);
  LocalVolumeSetup m_localVolumeSetup ZR_GUARDED_BY(m_lock);
  DatabaseFactory m_databaseFactory ZR_GUARDED_BY(m_lock);
  ServerAddressSource m_serverAddressSource ZR_GUARDED_BY(m_lock);
  VolumeIdSourceFactory m_volumeIdSourceFactory ZR_GUARDED_BY(m_lock);
  bool m_clientBootstrapEnabled ZR_GUARDED_BY(m_lock) = false;
  ZrLoginManager* m_loginManager ZR_GUARDED_BY(m_lock);
  ZrAuthManager* m_authManager ZR_GUARDED_BY(m_lock);
  Allocator* m_allocator ZR_GUARDED_BY(m_lock) = nullptr;
};
