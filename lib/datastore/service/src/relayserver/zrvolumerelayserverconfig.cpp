/*
 * Reads the relay settings from the configuration tree and keeps them for the channels to query.
 * The server takes fairness and delay once, when a channel opens, so a changed configuration
 * reaches channels opened later, while the volume id is looked up again at each check.
 */
#include "relayserver/zrvolumerelayserverconfig.h"

#include "config/zrconfigelement.h"
#include "config/zrlistenersingleton.h"
#include "log/zrlog.h"

namespace {

ZrLogger* relayConfigLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.volumerelayserver.config");
  return s_log;
}

}  // namespace

ZrVolumeRelayServerConfig* ZrVolumeRelayServerConfig::instance() {
  static ZrListenerSingleton<ZrVolumeRelayServerConfig> component;
  return component.get([] { return new ZrVolumeRelayServerConfig(); });
}

ZrVolumeRelayServerConfig::ZrVolumeRelayServerConfig() : ZrConfigListener(kComponentName, true) {}

void ZrVolumeRelayServerConfig::configure(ZrConfigElement* root) {
  // Without a root the earlier settings stay as they are.
  if (root == nullptr) return;
  bool fairness = false;
  int32_t delay = 0;
  if (ZrConfigElementPtr server = root->getChild(L"volume_relay_server", false)) {
    fairness = server->getBoolAttribute(L"fairnessEnabled", false, false);
    ZR_LOG(relayConfigLog(), ZR_LOG_INFO,
           (fairness ? L"Volume Relay Server Fairness Enabled" : L"Volume Relay Server Fairness Disabled"));
    delay = server->getIntAttribute(L"delay", false, 0);
    if (delay != 0) {
      ZR_LOG(relayConfigLog(), ZR_LOG_INFO,
             L"Volume Relay Server Running with config added delay of:" << delay << L" us");
    }
  }
  // Zero stands for no fixed volume: the server then accepts requests for any volume id, so a
  // missing element or attribute turns the comparison off.
  uint32_t volumeId = 0;
  if (ZrConfigElementPtr manager = root->getChild(L"volume_manager", false)) {
    if (ZrConfigElementPtr local = manager->getChild(L"local_volume", false)) {
      volumeId = static_cast<uint32_t>(local->getIntAttribute(L"id", false, 0));
      if (volumeId == 0) {
        ZR_LOG(relayConfigLog(), ZR_LOG_INFO,
               L"Volume Relay Server did not find a volume id. Id set to default value of " << 0);
      }
    } else {
      ZR_LOG(relayConfigLog(), ZR_LOG_INFO,
             L"Volume Relay Server could not find any local volume specification. Id set to default value of " << 0);
    }
  } else {
    ZR_LOG(relayConfigLog(), ZR_LOG_INFO,
           L"Volume Relay Server could not find any volume manager specification. Id set to default value of " << 0);
  }
  // Set together at the end from locals that start at their defaults, so an element dropped from
  // the configuration resets its setting instead of leaving the old value.
  setFairnessEnabled(fairness);
  setDelay(delay);
  setVolumeId(volumeId);
}
