#pragma once
// ZrCURLLifecycle: initialises libcurl for the process when the core
// initialises and cleans it up at the end, and holds the time-outs of the
// HTTP URL device: how long a read (default 30 s) or a write (default 5 s)
// waits for activity on the connection. Both come from the optional
// configuration element "http_url_device" (attributes "read_timeout" and
// "write_timeout" in seconds, 1 to 65535; an absent attribute keeps the
// current value). Lines go to "datastore.libcurl".
//
// Thread safety: instance() creates the component once; the time-outs are
// read and set atomically from any thread.

#include <atomic>
#include <cstdint>

#include "config/zrconfiglistener.h"
#include "lifecycle/zrlifecyclelistener.h"

class ZrCURLLifecycle : public ZrLifecycleListener, public ZrConfigListener {
 public:
  static constexpr uint16_t kDefaultReadTimeout = 30;
  static constexpr uint16_t kDefaultWriteTimeout = 5;

  // The component, created (and registered for configuration as
  // "ZrCURLLifecycle") on first use; never destroyed.
  static ZrCURLLifecycle* instance();

  // curl_global_init for everything libcurl offers.
  void initialize() override;
  void start() override {}
  void stop() override {}
  // curl_global_cleanup.
  void cleanup() override;
  // Reads "http_url_device" below root when present; a value outside 1 to
  // 65535 throws the element's invalid-value error and changes nothing.
  void configure(ZrConfigElement* root) override;

  uint16_t getReadTimeout() const { return m_readTimeout.load(std::memory_order_relaxed); }
  uint16_t getWriteTimeout() const { return m_writeTimeout.load(std::memory_order_relaxed); }
  void setReadTimeout(uint16_t seconds) { m_readTimeout.store(seconds, std::memory_order_relaxed); }
  void setWriteTimeout(uint16_t seconds) { m_writeTimeout.store(seconds, std::memory_order_relaxed); }

 private:
  ZrCURLLifecycle();

  std::atomic<uint16_t> m_readTimeout{kDefaultReadTimeout};
  std::atomic<uint16_t> m_writeTimeout{kDefaultWriteTimeout};
};
