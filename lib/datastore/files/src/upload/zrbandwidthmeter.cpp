#include "upload/zrbandwidthmeter.h"

#include <pthread.h>

#include <numeric>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "audit/zrauditdump.h"
#include "event/zrplatformevents.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "platform/zrthread.h"
#include "upload/zrbandwidthhandler.h"

namespace {
namespace bandwidthmeter {

// The samples joined by "; ".
std::wstring joined(const std::deque<uint32_t>& samples) {
  std::wostringstream text;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (i != 0) text << L"; ";
    text << samples[i];
  }
  return text.str();
}

// Mean of the samples, rounded down; 0 for none.
uint32_t mean(const std::deque<uint32_t>& samples) {
  if (samples.empty()) return 0;
  const uint64_t sum = std::accumulate(samples.begin(), samples.end(), uint64_t{0});
  return static_cast<uint32_t>(sum / samples.size());
}

}  // namespace bandwidthmeter
}  // namespace

ZrBandwidthMeter::ZrBandwidthMeter()
    : m_log(zrGetLogger(L"datastore.transfer_info")), m_clock(ZrClock::current()), m_stopLatch(m_clock) {
  startListening();
}

ZrBandwidthMeter::~ZrBandwidthMeter() {
  stopListening();
  stop();
}

void ZrBandwidthMeter::setHandler(std::unique_ptr<ZrBandwidthHandler> handler) {
  std::shared_ptr<ZrBandwidthHandler> old;
  {
    ZrMutexLock lock(m_lock);
    old = std::exchange(m_handler, std::move(handler));
  }
  // old goes here, outside the lock (or after a call in progress).
}

void ZrBandwidthMeter::start() {
  {
    ZrMutexLock lock(m_lock);
    if (m_running) return;
    m_running = true;
  }
  try {
    m_meterThread = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    {
      ZrMutexLock lock(m_lock);
      m_running = false;
    }
    ZR_THROW(m_log, ZrSysException(e.code().value()));
  }
}

void ZrBandwidthMeter::stop() {
  {
    ZrMutexLock lock(m_lock);
    if (!m_running) return;
    m_running = false;
  }
  m_stopLatch.cancel();
  if (m_meterThread.joinable()) m_meterThread.join();
}

bool ZrBandwidthMeter::isRunning() {
  ZrMutexLock lock(m_lock);
  return m_running;
}

bool ZrBandwidthMeter::accepts(ZrPlatformEvent* event) { return dynamic_cast<ZrNetworkEvent*>(event) != nullptr; }

void ZrBandwidthMeter::handle(ZrPlatformEvent* event) {
  const auto* network = dynamic_cast<const ZrNetworkEvent*>(event);
  if (network == nullptr) return;
  ZrMutexLock lock(m_lock);
  if (network->m_received) {
    m_received += network->m_byteCount;
  } else {
    m_sent += network->m_byteCount;
  }
}

void ZrBandwidthMeter::run() {
  ::pthread_setname_np(::pthread_self(), kThreadName);
  {
    ZrMutexLock lock(m_lock);
    m_thread = zr::currentThreadId();
  }
  while (m_stopLatch.waitUntil(m_clock.now() + kSampleInterval)) {
    uint32_t up = 0;
    uint32_t down = 0;
    std::shared_ptr<ZrBandwidthHandler> handler;
    {
      ZrMutexLock lock(m_lock);
      takeSample();
      up = bandwidthmeter::mean(m_upSamples);
      down = bandwidthmeter::mean(m_downSamples);
      handler = m_handler;
    }
    if (handler) handler->updateBandwidth(up, down);
  }
}

void ZrBandwidthMeter::takeSample() {
  const auto up = static_cast<uint32_t>(m_sent * kBitsPerByte / kBitsPerKilobit);
  const auto down = static_cast<uint32_t>(m_received * kBitsPerByte / kBitsPerKilobit);
  if (m_upSamples.size() >= kMaxSamples) {
    m_upSamples.pop_front();
    m_downSamples.pop_front();
  }
  m_upSamples.push_back(up);
  m_downSamples.push_back(down);
  m_sent = 0;
  m_received = 0;
}

void ZrBandwidthMeter::audit(ZrAuditDump& dump) {
  ZrMutexLock lock(m_lock);
  dump.startElement(L"bandwidth_meter");
  dump.writeAttribute(L"sent", m_sent);
  dump.writeAttribute(L"received", m_received);
  dump.writeAttribute(L"running", m_running);
  dump.writeAttribute(L"thread", m_thread);
  dump.startElement(L"samples");
  dump.writeAttribute(L"upload", bandwidthmeter::joined(m_upSamples));
  dump.writeAttribute(L"download", bandwidthmeter::joined(m_downSamples));
  dump.endElement();
  dump.endElement();
}
