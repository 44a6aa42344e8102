#include "diagnostics/zrmetricconnectionmanager.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <ace/Acceptor.h>
#include <ace/INET_Addr.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Acceptor.h>

#include <cerrno>
#include <cstring>

#include "config/zrconfigelement.h"
#include "config/zrinvalidconfigexception.h"
#include "diagnostics/zrmetricconnectionhandler.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "metric/zruptimemetricprovider.h"
#include "platform/zrerrors.h"
#include "platform/zrmutex.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"
#include "util/zrtimeutil.h"
#include "validation/zrvalidation.h"

namespace {

constexpr wchar_t kMetricComponentName[] = L"ZrMetricConnectionManager";
constexpr wchar_t kMetricsElement[] = L"metrics";
constexpr wchar_t kMetricPortAttribute[] = L"port";
constexpr wchar_t kMetricAddressAttribute[] = L"address";
// Diagnostics listen on the loopback interface unless told otherwise.
constexpr wchar_t kDefaultAddress[] = L"127.0.0.1";
// ACE_Acceptor::open: dispatch with select, allow address reuse.
constexpr int kAcceptorFlags = 0;
constexpr int kUseSelect = 1;
constexpr int kReuseAddress = 1;

ZrLogger* metricConnectionLog() {
  static ZrLogger* const logger = zrGetLogger(L"framework.diagnostics.metrics");
  return logger;
}

// The socket address of a numeric IPv4 or IPv6 address and a port; false
// for anything else (host names are not resolved here).
bool numericAddress(const std::wstring& text, int32_t port, ACE_INET_Addr& out) {
  const std::string narrow = zr::toNarrow(text);
  const auto portNumber = static_cast<u_short>(port);
  in_addr v4{};
  if (::inet_pton(AF_INET, narrow.c_str(), &v4) == 1) {
    return out.set(portNumber, narrow.c_str(), 1, AF_INET) == 0;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, narrow.c_str(), &v6) == 1) {
    return out.set(portNumber, narrow.c_str(), 1, AF_INET6) == 0;
  }
  return false;
}

}  // namespace

class ZrMetricConnectionManager::Acceptor : public ACE_Acceptor<ZrMetricConnectionHandler, ACE_SOCK_Acceptor> {};

ZrMetricConnectionManager* ZrMetricConnectionManager::instance() {
  static ZrMutex creationLock;
  static ZrMetricConnectionManager* manager = nullptr;
  ZrMutexLock guard(creationLock);
  // Kept to process exit: reactor callbacks may reach its acceptor late.
  if (manager == nullptr) manager = new ZrMetricConnectionManager(Options());
  return manager;
}

ZrMetricConnectionManager::ZrMetricConnectionManager(const Options& options)
    : ZrLifecycleListener(kMetricComponentName),
      ZrConfigListener(kMetricComponentName, options.registerForConfiguration),
      m_reactor(options.reactor),
      m_onOpenFailure(options.onOpenFailure),
      m_address(kDefaultAddress),
      m_acceptor(std::make_unique<Acceptor>()),
      m_uptime(std::make_unique<ZrUptimeMetricProvider>()) {
  // With validation on, the port is range-checked before configure reads it.
  addValidator(new ZrElementSelector(
      kMetricComponentName, kMetricsElement, false,
      std::make_unique<ZrAttrValueValidator>(kMetricComponentName, false, kMetricPortAttribute,
                                             ZrAttrValueValidator::kTypeInteger, ZrValue(int32_t(-1)),
                                             ZrAttrValueValidator::kMustBeGreater)));
  addValidator(new ZrElementSelector(
      kMetricComponentName, kMetricsElement, false,
      std::make_unique<ZrAttrValueValidator>(kMetricComponentName, false, kMetricPortAttribute,
                                             ZrAttrValueValidator::kTypeInteger, ZrValue(int32_t(kMaxPort + 1)),
                                             ZrAttrValueValidator::kMustBeLess)));
}

ZrMetricConnectionManager::~ZrMetricConnectionManager() { stop(); }

ACE_Reactor* ZrMetricConnectionManager::reactor() {
  if (m_reactor == nullptr) m_reactor = ACE_Reactor::instance();
  return m_reactor;
}

void ZrMetricConnectionManager::configure(ZrConfigElement* root) {
  ZrMutexLock guard(m_lock);
  if (m_configured || root == nullptr) return;
  ZrConfigElementPtr element = root->getChild(kMetricsElement, false);
  int32_t port = 0;
  std::wstring address = kDefaultAddress;
  if (element) {
    port = element->getIntAttribute(kMetricPortAttribute, false, 0);
    if (port < 0 || port > kMaxPort) {
      ZR_THROW(metricConnectionLog(),
               ZrInvalidConfigException(L"invalid metrics port " + std::to_wstring(port), kMetricComponentName));
    }
    address = element->getAttribute(kMetricAddressAttribute, false, kDefaultAddress);
    ACE_INET_Addr parsed;
    if (!numericAddress(address, port, parsed)) {
      ZR_THROW(metricConnectionLog(),
               ZrInvalidConfigException(L"invalid metrics address " + address, kMetricComponentName));
    }
  }
  m_port = port;
  m_address = address;
  m_configured = true;
}

void ZrMetricConnectionManager::initialize() { ZR_LOG(metricConnectionLog(), ZR_LOG_INFO, L"initialize()"); }

void ZrMetricConnectionManager::start() {
  ZrUniqueLock<ZrMutex> lock(m_lock);
  if (m_listening) return;
  if (m_port < kMinPort) {
    ZR_LOG(metricConnectionLog(), ZR_LOG_INFO, L"start(): no listening port configured");
    return;
  }
  ZR_LOG(metricConnectionLog(), ZR_LOG_INFO, L"start(): listening on port " << m_port);
  ZR_LOG(metricConnectionLog(), ZR_LOG_INFO, L"start(): listening address " << m_address);
  ACE_INET_Addr address;
  if (!numericAddress(m_address, m_port, address) ||
      m_acceptor->open(address, reactor(), kAcceptorFlags, kUseSelect, kReuseAddress) != 0) {
    const int error = errno;
    ZR_LOG(metricConnectionLog(), ZR_LOG_ERROR,
           L"ZrMetricConnectionManager - could not open acceptor : " << zr::errnoText(error) << L" - exiting");
    std::function<void()> onFailure = m_onOpenFailure;
    lock.unlock();
    if (!onFailure) zr::terminateProcess(kOpenFailureExitCode);
    onFailure();
    return;
  }
  m_listening = true;
}

void ZrMetricConnectionManager::stop() {
  ZR_LOG(metricConnectionLog(), ZR_LOG_INFO, L"stop()");
  ZrMutexLock guard(m_lock);
  if (!m_listening) return;
  // Closes the socket and leaves the reactor. The acceptor itself stays for
  // the manager's lifetime: a reactor thread may still be inside it.
  m_acceptor->close();
  m_listening = false;
}

void ZrMetricConnectionManager::cleanup() { ZR_LOG(metricConnectionLog(), ZR_LOG_INFO, L"cleanup()"); }

int32_t ZrMetricConnectionManager::getPort() const {
  ZrMutexLock guard(m_lock);
  return m_port;
}

std::wstring ZrMetricConnectionManager::getAddress() const {
  ZrMutexLock guard(m_lock);
  return m_address;
}

bool ZrMetricConnectionManager::isListening() const {
  ZrMutexLock guard(m_lock);
  return m_listening;
}
