#include "zrdatastorecomponents.h"

#include "auth/zrmemoryauthhandler.h"
#include "dbmanager/zrdatabasemanager.h"
#include "dsid/zrdsidmanager.h"
#include "handshake/zrprotoauthbackend.h"
#include "lifecycle/zrlifecyclemanager.h"
#include "monitor/zrplatformmonitoragent.h"
#include "protocol/zrprotocolmanager.h"
#include "relayserver/zrvolumerelayserver.h"
#include "relayserver/zrvolumerelayserverconfig.h"
#include "services/zrdatastoreallocator.h"
#include "services/zrdatastoreprotoauthbackend.h"
#include "services/zrpodmanager.h"
#include "session/zrlocalloginstore.h"
#include "session/zrvolumemanager.h"
#include "url/zrcurllifecycle.h"
#include "volume/zrquotamanager.h"
#include "zrcorecomponents.h"
#include "zrdatastoreobjecttypes.h"

void zrRegisterDatastoreCoreComponents() {
  // Every record type is known before the first object is created by name.
  zrRegisterDatastoreObjectTypes();

  // Steps 7 and 13: the platform monitor agent comes into existence early, so
  // components can report to it from their start, and joins the lifecycle
  // after the connection manager.
  addCoreComponent(7, ZrCoreStepAction::kCreate, L"ZrPlatformMonitorAgent", []() -> ZrLifecycleListener* {
    ZrPlatformMonitorAgent::instance();
    return nullptr;
  });
  addCoreComponent(13, ZrCoreStepAction::kRegister, L"ZrPlatformMonitorAgent",
                   []() -> ZrLifecycleListener* { return ZrPlatformMonitorAgent::instance(); });

  // Step 14: the volume manager builds the volumes from configuration, opens
  // the local ones and connects the remote ones when the core starts.
  // The login manager keeps the saved login in the client volume it opens.
  addCoreComponent(14, ZrCoreStepAction::kRegister, ZrVolumeManager::kComponentName, []() -> ZrLifecycleListener* {
    ZrLocalLoginStore::installForProcess();
    return ZrVolumeManager::instance();
  });

  // Step 15: the pod table exists (and reads its configuration) before any
  // remote volume asks it for an address.
  addCoreComponent(15, ZrCoreStepAction::kCreate, L"ZrPodManager", []() -> ZrLifecycleListener* {
    ZrPodManager::instance();
    return nullptr;
  });

  // Step 22: the placement of new users on volumes and file servers.
  addCoreComponent(22, ZrCoreStepAction::kRegister, L"ZrDatastoreAllocator",
                   []() -> ZrLifecycleListener* { return ZrDatastoreAllocator::instance(); });

  // Step 24: the authentication handler of the service's domain joins the
  // lifecycle (it registers with the authentication manager when it starts,
  // before the configured users loader creates users in it), and the
  // accepting side of the handshake gets its back end over the manager.
  addCoreComponent(24, ZrCoreStepAction::kRegister, L"ZrDatastoreAuthHandler", []() -> ZrLifecycleListener* {
    ZrProtoAuthBackend::install(ZrDatastoreProtoAuthBackend::instance());
    return ZrMemoryAuthHandler::instance();
  });

  // Step 27: the users' quota records.
  addCoreComponent(27, ZrCoreStepAction::kRegister, L"ZrQuotaManager",
                   []() -> ZrLifecycleListener* { return ZrQuotaManager::instance(); });

  // Step 29: libcurl's process-wide set-up and the HTTP device's time-outs.
  addCoreComponent(29, ZrCoreStepAction::kRegister, L"ZrCURLLifecycle",
                   []() -> ZrLifecycleListener* { return ZrCURLLifecycle::instance(); });

  // Step 31: the database manager comes into existence (and so joins the
  // configuration listeners and becomes the registry of open databases).
  addCoreComponent(31, ZrCoreStepAction::kCreate, L"ZrDatabaseManager", []() -> ZrLifecycleListener* {
    ZrDatabaseManager::instance();
    return nullptr;
  });

  // Step 32: the id manager only comes into existence (and so joins the
  // configuration listeners in its place); it has no lifecycle of its own.
  addCoreComponent(32, ZrCoreStepAction::kCreate, L"ZrDsIdManager", []() -> ZrLifecycleListener* {
    ZrDsIdManager::instance();
    return nullptr;
  });

  // Step 33: the relay server's settings join the configuration listeners
  // before the configuration is delivered, and peers may create relay
  // channels ("ZrVolumeRelayServer", made by name from the type table).
  addCoreComponent(33, ZrCoreStepAction::kCreate, L"ZrVolumeRelayServerConfig", []() -> ZrLifecycleListener* {
    ZrVolumeRelayServerConfig::instance();
    ZrProtocolManager::instance()->allowPeerChannelType(ZrVolumeRelayServer::kTypeName);
    return nullptr;
  });
}
