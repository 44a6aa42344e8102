#pragma once
// ZRIMPL::ZrCoreAssembly: the parts of the core that the client's datastore
// puts together itself while it opens, unless an override configuration
// file does so: a local storage provider over the data directory; the
// local volume ("lvol.db", or in memory) mounted at "/" with the client's
// file-group callbacks, a new one getting its id from the service through a
// ZrVolumeIdBootstrap; the sync engine (ZrFsManager, the process's one,
// registered with the sync-engine module) with its database and its
// "FsSync" storage provider; the file cache's database ("filecache.db", or
// in memory); the connection manager's TLS trust (the given CA file only),
// redirect store, proxy and throttling; the sync manager's server and
// public bucket; the remote-wipe handler of the datastore. It keeps what it
// made and takes it down in two steps around the lifecycle's stop: the
// engine (and the connection manager's redirect store) before, the volume
// after. The "FsSync" provider (the storage manager keeps it) is given the
// engine while it lives and has it taken away before the engine stops,
// since the datastore's uploads go on reading files through the provider
// until the lifecycle stops.
//
// Thread safety: used by the datastore's open (the connect thread) and its
// shutdown, one at a time; cancelBootstrap from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clientdatastore/zrvolumeidbootstrap.h"

class ZrDatabase;
class ZrFsManager;
class ZrFsSyncStorageProvider;
class ZrLocalVolume;
class ZrLogger;
class ZrStorageProvider;
class ZrStoreRedirectInfoInterface;

namespace ZRIMPL {

class ZrFsSyncStartHost;
class ZrTaskNotificationPolicy;

class ZrCoreAssembly {
 public:
  static constexpr int kCacheDatabaseFile = 0;
  static constexpr int kCacheDatabaseMemory = 1;
  static constexpr wchar_t kLocalVolumeDatabaseName[] = L"lvol.db";
  static constexpr wchar_t kFileCacheDatabaseName[] = L"filecache.db";
  static constexpr uint64_t kFileCacheDatabaseCacheSize = 4000000;
  static constexpr uint64_t kFileCacheDatabasePageSize = 32768;
  static constexpr wchar_t kRootMountPoint[] = L"/";

  // What the datastore was configured with and open was given.
  struct Settings {
    std::wstring dataDir;
    int cacheDatabaseKind = kCacheDatabaseFile;
    std::wstring host;
    int port = 0;
    bool ssl = false;
    std::wstring publicBucket;
    int startDelay = 0;
    bool differentialSync = false;
    bool stopPointProcessing = false;
    bool tlsConfigured = false;
    uint8_t tls = 0;
    std::wstring caFile;
    bool proxyConfigured = false;
    std::wstring proxyHost;
    int proxyPort = 0;
    std::wstring proxyUser;
    // Held for the call only, never logged.
    std::wstring proxyPassword;
    std::wstring proxyDomain;
    bool throttleEnabled = false;
    int throttlePercent = 0;
    // Not owned.
    ZrStoreRedirectInfoInterface* redirectStore = nullptr;
    ZrTaskNotificationPolicy* policy = nullptr;
  };

  explicit ZrCoreAssembly(ZrLogger* log);
  // stopEngine, then releaseVolume.
  ~ZrCoreAssembly();
  ZrCoreAssembly(const ZrCoreAssembly&) = delete;
  ZrCoreAssembly& operator=(const ZrCoreAssembly&) = delete;

  // Puts the parts together in order; the connection status code of the
  // step that failed (104 for an unknown database kind or a volume that
  // does not open, 110 for the engine's database), or ZrConnectionStatus::kNone.
  int assemble(const Settings& settings);
  // Ends a wait of the volume's open for its id from the service: the open
  // then fails (104). Any thread.
  void cancelBootstrap();
  // The connection manager forgets the redirect store it was given (the
  // datastore), before the datastore goes.
  void releaseRedirectStore();
  // Stops the engine and forgets it (before the lifecycle stops).
  void stopEngine();
  // Lets go of the volume; stops the volume manager when the lifecycle has
  // not (it never started). The storage providers the assembly registered
  // leave the storage manager with it: the next client of the process
  // registers its own, which would otherwise sit behind them.
  void releaseVolume(bool lifecycleStopped);

 private:
  // The database of the settings' kind for the name; null for an unknown
  // kind.
  static std::unique_ptr<ZrDatabase> makeDatabase(const Settings& settings, const wchar_t* name,
                                                  const std::wstring& schemas);
  int openLocalVolume(const Settings& settings);
  int openSyncEngine(const Settings& settings);
  int openFileCache(const Settings& settings);
  static void configureConnections(const Settings& settings);
  static void configureSync(const Settings& settings);
  static void configureWipes(const Settings& settings);

  ZrLogger* const m_log;
  const std::shared_ptr<ZrVolumeIdBootstrap::Gate> m_bootstrapGate;
  std::unique_ptr<ZrLocalVolume> m_volume;
  std::unique_ptr<ZrFsSyncStartHost> m_startHost;
  std::unique_ptr<ZrFsManager> m_fsManager;
  // The provider given m_fsManager's file finder (the storage manager's).
  ZrFsSyncStorageProvider* m_syncProvider = nullptr;
  // The providers assemble registered (the storage manager's; compared
  // only, as it may have cleared them).
  std::vector<const ZrStorageProvider*> m_registeredProviders;
  // The redirect store given to the connection manager (not owned).
  ZrStoreRedirectInfoInterface* m_redirectStore = nullptr;
};

}  // namespace ZRIMPL
