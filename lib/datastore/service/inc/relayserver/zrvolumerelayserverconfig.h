#pragma once
// ZrVolumeRelayServerConfig: the relay server's settings, read from the
// configuration root: from "volume_relay_server", "fairnessEnabled" (fair
// scheduling across channels and buckets when true, default false) and
// "delay" (microseconds added to the due time of every task scheduled in
// fair mode, default 0); from "volume_manager"/"local_volume", "id" (the id
// of the local volume that requests' "vid" is checked against, default 0:
// every id accepted). Absent elements leave the defaults, each absence
// logged at info level. Lines go to "datastore.volumerelayserver.config".
//
// Thread safety: instance() creates the component once under a mutex;
// configure runs on the configuring thread before relay channels open; the
// settings are read atomically from any thread.

#include <atomic>
#include <cstdint>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"

class ZrVolumeRelayServerConfig : public ZrConfigListener, public ZrValidatorFactory {
 public:
  static constexpr wchar_t kComponentName[] = L"ZrVolumeRelayServerConfig";

  // The component, created (and registered for configuration) on first
  // use; never destroyed.
  static ZrVolumeRelayServerConfig* instance();

  // Reads the three settings (see above); a setting whose element is absent
  // goes back to its default.
  void configure(ZrConfigElement* root) override;

  bool isFairnessEnabled() const { return m_fairnessEnabled.load(std::memory_order_acquire); }
  // Microseconds.
  int32_t getDelay() const { return m_delay.load(std::memory_order_acquire); }
  uint32_t getVolumeId() const { return m_volumeId.load(std::memory_order_acquire); }

  // For tests and programs that do without a configuration file.
  void setFairnessEnabled(bool enabled) { m_fairnessEnabled.store(enabled, std::memory_order_release); }
  void setDelay(int32_t microseconds) { m_delay.store(microseconds, std::memory_order_release); }
  void setVolumeId(uint32_t id) { m_volumeId.store(id, std::memory_order_release); }

 private:
  ZrVolumeRelayServerConfig();

  std::atomic<bool> m_fairnessEnabled{false};
  std::atomic<int32_t> m_delay{0};
  std::atomic<uint32_t> m_volumeId{0};
};
