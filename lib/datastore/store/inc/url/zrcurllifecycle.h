#pragma once
// ZrCURLLifecycle: initialises libcurl for the process when the core
// initialises and cleans it up at the end, and holds the time-outs of the
// HTTP URL device: how long a read (default 30 s) or a write (default 5 s)
// waits for activity on the connection, and the lowest speed a download may
// keep up: one slower than the limit (default 1024 bytes a second) for the
// whole window (default 60 s) fails, however steadily bytes trickle in; a
// limit of 0 turns the check off. All come from the optional configuration
// element "http_url_device": attributes "read_timeout", "write_timeout" and
// "low_speed_time" in seconds, 1 to 65535, and "low_speed_limit" in bytes a
// second, 0 to 2147483647; an absent attribute keeps the current value.
// The same element says how the device talks to servers: "ca_file", the PEM
// file of the CAs it trusts (empty: libcurl's default store), and
// "plain_http" (boolean, false by default): only when it is true may the
// device use http URLs; otherwise it uses https alone, always with verified
// certificates. Lines go to "datastore.libcurl".
//
// Thread safety: instance() creates the component once; the settings are
// read and set atomically from any thread.

#include <atomic>
#include <cstdint>
#include <string>

#include "config/zrconfiglistener.h"
#include "lifecycle/zrlifecyclelistener.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "url/zrstorageserviceconnector.h"

class ZrCURLLifecycle : public ZrLifecycleListener, public ZrConfigListener {
 public:
  static constexpr uint16_t kDefaultReadTimeout = 30;
  static constexpr uint16_t kDefaultWriteTimeout = 5;
  static constexpr uint32_t kDefaultLowSpeedLimit = 1024;
  static constexpr uint16_t kDefaultLowSpeedTime = 60;

  // The component, created (and registered for configuration as
  // "ZrCURLLifecycle") on first use; never destroyed.
  static ZrCURLLifecycle* instance();

  // curl_global_init for everything libcurl offers.
  void initialize() override;
  void start() override {}
  void stop() override {}
  // curl_global_cleanup.
  void cleanup() override;
  // Reads "http_url_device" below root when present; a value outside its
  // range throws the element's invalid-value error and changes nothing.
  void configure(ZrConfigElement* root) override;

  uint16_t getReadTimeout() const { return m_readTimeout.load(std::memory_order_relaxed); }
  uint16_t getWriteTimeout() const { return m_writeTimeout.load(std::memory_order_relaxed); }
  void setReadTimeout(uint16_t seconds) { m_readTimeout.store(seconds, std::memory_order_relaxed); }
  void setWriteTimeout(uint16_t seconds) { m_writeTimeout.store(seconds, std::memory_order_relaxed); }
  // Bytes a second; 0 for no minimum.
  uint32_t getLowSpeedLimit() const { return m_lowSpeedLimit.load(std::memory_order_relaxed); }
  uint16_t getLowSpeedTime() const { return m_lowSpeedTime.load(std::memory_order_relaxed); }
  void setLowSpeedLimit(uint32_t bytesPerSecond) { m_lowSpeedLimit.store(bytesPerSecond, std::memory_order_relaxed); }
  void setLowSpeedTime(uint16_t seconds) { m_lowSpeedTime.store(seconds, std::memory_order_relaxed); }
  // The PEM file of trusted CAs; empty for libcurl's default store.
  std::string getCaFile() const ZR_EXCLUDES(m_caLock);
  void setCaFile(const std::string& path) ZR_EXCLUDES(m_caLock);
  ZrPlainHttp getPlainHttp() const { return m_plainHttp.load(std::memory_order_relaxed); }
  void setPlainHttp(ZrPlainHttp plainHttp) { m_plainHttp.store(plainHttp, std::memory_order_relaxed); }

 private:
  ZrCURLLifecycle();

  std::atomic<uint16_t> m_readTimeout{kDefaultReadTimeout};
  std::atomic<uint16_t> m_writeTimeout{kDefaultWriteTimeout};
  std::atomic<uint32_t> m_lowSpeedLimit{kDefaultLowSpeedLimit};
  std::atomic<uint16_t> m_lowSpeedTime{kDefaultLowSpeedTime};
  std::atomic<ZrPlainHttp> m_plainHttp{ZrPlainHttp::kRefused};
  mutable ZrMutex m_caLock;
  std::string m_caFile ZR_GUARDED_BY(m_caLock);
};
