#pragma once
// ZrBandwidthMeter: measures the bandwidth the connections use. It counts
// the bytes of the "network" platform events (sent and received), and once
// a second, on a thread of its own, turns the counts of that second into a
// sample in kilobits (bytes * 8 / 1024, rounded down), keeps the last five
// samples of each direction and hands the mean of each (rounded down) to
// its handler. The seconds are those of the project clock current at
// construction, so a test that overrides the clock with a ZrManualClock
// drives the samples by advancing it.
//
// Lifecycle: stopped (constructed), running (start), stopped (stop or
// destruction). A meter is started once: once stopped, its thread ends at
// once when started again.
//
// Thread safety: handle runs on the listener's serial group on the default
// pool, the samples are taken on the meter's thread; one lock guards the
// counters, the samples, the handler and the running state. The handler is
// called without the lock and is kept alive for the call even when
// setHandler replaces it meanwhile. start and stop are for the owner's
// thread, one at a time, never from the handler.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>

#include "event/zrplatformeventlistener.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "upload/zrcancellablewait.h"
#include "util/zrclock.h"

class ZrAuditDump;
class ZrBandwidthHandler;
class ZrLogger;
class ZrPlatformEvent;

class ZrBandwidthMeter : public ZrPlatformEventListener {
 public:
  // Samples kept per direction.
  static constexpr size_t kMaxSamples = 5;
  static constexpr std::chrono::seconds kSampleInterval{1};
  static constexpr uint64_t kBitsPerByte = 8;
  static constexpr uint64_t kBitsPerKilobit = 1024;
  // The meter thread's name for debuggers and tools (at most 15 bytes).
  static constexpr const char* kThreadName = "BandwidthMeter";

  // Listens on the default pool; counters 0, no samples, no handler.
  ZrBandwidthMeter();
  // Stops listening, then stops the meter.
  ~ZrBandwidthMeter() override;
  ZrBandwidthMeter(const ZrBandwidthMeter&) = delete;
  ZrBandwidthMeter& operator=(const ZrBandwidthMeter&) = delete;

  // Replaces the handler (null: none); the old one is deleted once no call
  // to it is running.
  void setHandler(std::unique_ptr<ZrBandwidthHandler> handler) ZR_EXCLUDES(m_lock);
  // Starts the meter thread; nothing when running. Throws ZrSysException
  // (logged) when the thread cannot be made.
  void start() ZR_EXCLUDES(m_lock);
  // Ends the meter thread and joins it; nothing when not running.
  void stop() ZR_EXCLUDES(m_lock);
  bool isRunning() ZR_EXCLUDES(m_lock);

  // True for a ZrNetworkEvent.
  bool accepts(ZrPlatformEvent* event) override;
  // Adds the event's bytes to the received or the sent count.
  void handle(ZrPlatformEvent* event) override ZR_EXCLUDES(m_lock);

  // The element "bandwidth_meter" (sent, received, running, thread) with
  // "samples" (upload, download: the samples joined by "; ").
  void audit(ZrAuditDump& dump) ZR_EXCLUDES(m_lock);

 private:
  void run() ZR_EXCLUDES(m_lock);
  // Turns the counts into a sample of each direction and resets them.
  void takeSample() ZR_REQUIRES(m_lock);

  ZrLogger* const m_log;
  ZrClock& m_clock;
  ZrMutex m_lock;
  // Kernel id of the meter thread; 0 before it runs.
  uint32_t m_thread ZR_GUARDED_BY(m_lock) = 0;
  bool m_running ZR_GUARDED_BY(m_lock) = false;
  std::deque<uint32_t> m_upSamples ZR_GUARDED_BY(m_lock);
  std::deque<uint32_t> m_downSamples ZR_GUARDED_BY(m_lock);
  uint32_t m_sent ZR_GUARDED_BY(m_lock) = 0;
  uint32_t m_received ZR_GUARDED_BY(m_lock) = 0;
  // Shared with a call in progress, so that a replaced handler outlives it.
  std::shared_ptr<ZrBandwidthHandler> m_handler ZR_GUARDED_BY(m_lock);
  // Cancelled by stop: ends the meter thread's wait and every later one.
  ZrCancellableWait m_stopLatch;
  // Started and joined by the owner's thread only.
  std::thread m_meterThread;
};
