#include "protocol/zrconnectionmanager.h"

#include <ace/Reactor.h>
#include <ace/SSL/SSL_Context.h>
#include <memory>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "config/zrconfigelement.h"
#include "config/zrconfigmanager.h"
#include "config/zrinvalidconfigexception.h"
#include "config/zrlistenersingleton.h"
#include "event/zrfataleventsink.h"
#include "exception/zrexception.h"
#include "handshake/zrcapability.h"
#include "log/zrlog.h"
#include "login/zrloginmanager.h"
#include "net/zrserveraddress.h"
#include "platform/zrerrors.h"
#include "protocol/zrconnectionteardowntask.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrprotochannel.h"
#include "protocol/zrprotocolmanager.h"
#include "protocol/zrstoreredirectinfointerface.h"
#include "proxy/zrconnectionsetupstate.h"
#include "proxy/zrhttpproxyconnect.h"
#include "proxy/zrhttpproxyconnector.h"
#include "record/zrvalue.h"
#include "task/zrduetasktimer.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "text/zrunicode.h"
#include "transport/zrnetworkstatusfunctor.h"
#include "transport/zrsocketsupport.h"
#include "util/zrclock.h"
#include "util/zrtimeutil.h"
#include "validation/zrvalidation.h"

namespace {

constexpr wchar_t kComponentName[] = L"ZrConnectionManager";
constexpr wchar_t kDeadlockPoolName[] = L"ZrConnectionManagerDeadlockDetector";
constexpr wchar_t kConnectPoolName[] = L"ZrConnectionManagerConnect";
constexpr wchar_t kConfigContext[] = L"default";
constexpr int32_t kMaxPort = 65535;

// Configuration elements and attributes.
constexpr wchar_t kListenElement[] = L"listen";
constexpr wchar_t kProxyElement[] = L"proxy";
constexpr wchar_t kSslElement[] = L"ssl";
constexpr wchar_t kUploadThrottleElement[] = L"upload_throttle";
constexpr wchar_t kDeadlockElement[] = L"deadlock_detection";
constexpr wchar_t kPortAttribute[] = L"port";
constexpr wchar_t kSslAttribute[] = L"ssl";
constexpr wchar_t kAddressAttribute[] = L"address";
constexpr wchar_t kBackoffAttribute[] = L"backoff_reconnect";
constexpr wchar_t kHostAttribute[] = L"host";
constexpr wchar_t kUserNameAttribute[] = L"username";
constexpr wchar_t kPasswordAttribute[] = L"password";
constexpr wchar_t kDomainAttribute[] = L"domain";
constexpr wchar_t kCertAttribute[] = L"cert";
constexpr wchar_t kKeyAttribute[] = L"key";
constexpr wchar_t kCaCertsAttribute[] = L"cacerts";
constexpr wchar_t kStrictClientAttribute[] = L"strict_client";
constexpr wchar_t kUtilizationAttribute[] = L"utilization";
constexpr wchar_t kTimeoutAttribute[] = L"timeout";

ZrLogger* connectionManagerLog() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.connection.manager");
  return s_log;
}

// One piece of connect work on the connect pool; holds its connection.
class ZrConnectTask : public ZrTask {
 public:
  ZrConnectTask(ZrConnection* connection, std::function<void(ZrConnection*)> work)
      : m_connection(connection), m_work(std::move(work)) {}
  void execute() override { m_work(m_connection.get()); }

 private:
  ZrConnectionRef m_connection;
  std::function<void(ZrConnection*)> m_work;
};

// Whether only the file's owner may read it. A configuration given as text
// (no file) counts as private.
bool isPrivateFile(const std::wstring& path) {
  if (path.empty()) return true;
  struct stat info {};
  if (::stat(zr::toSystemPath(path).c_str(), &info) != 0) return false;
  return (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// The peer's host as the resolver and the TLS check take it.
std::string peerHost(ZrConnection* connection) { return zr::toNarrow(connection->getHost()); }

// Closes an accepted connection that has not logged in by its deadline.
// Holds no reference: the manager finds the connection again by pointer and
// serial, and only while it is still in the manager's care.
class ZrLoginDeadlineTask : public ZrTask {
 public:
  ZrLoginDeadlineTask(ZrConnectionManager* manager, const ZrConnection* connection, uint64_t serial)
      : m_manager(manager), m_connection(connection), m_serial(serial) {}
  void execute() override { m_manager->enforceLoginDeadline(m_connection, m_serial); }

 private:
  ZrConnectionManager* m_manager;
  const ZrConnection* m_connection;
  uint64_t m_serial;
};

}  // namespace

ZrConnectionManager* ZrConnectionManager::instance() {
  // Kept to process exit: connections and reactor callbacks may reach it late.
  static ZrListenerSingleton<ZrConnectionManager> manager;
  return manager.get([] {
    // Kept to process exit: it must never keep a clock a test put in place
    // for a while.
    Options options;
    options.clock = &ZrClock::real();
    return new ZrConnectionManager(options);
  });
}

ZrConnectionManager* ZrConnectionManager::current() {
  if (auto* installed = dynamic_cast<ZrConnectionManager*>(ZrSocketConnectionHost::get())) return installed;
  return instance();
}

ZrConnectionManager::ZrConnectionManager(const Options& options)
    : ZrConfigListener(kComponentName, options.registerForConfiguration),
      ZrLifecycleListener(kComponentName),
      m_reactor(options.reactor),
      m_processReactor(options.reactor == nullptr),
      m_workPool(std::make_unique<ZrThreadTaskManager>(kComponentName)),
      m_teardownGroup(std::make_unique<ZrTaskGroup>(m_workPool.get(), true)),
      m_ownDeadlockPool(options.deadlockPool == nullptr ? std::make_unique<ZrThreadTaskManager>(kDeadlockPoolName)
                                                        : nullptr),
      m_deadlockPool(options.deadlockPool != nullptr ? options.deadlockPool : m_ownDeadlockPool.get()),
      m_onDeadlock(options.onDeadlock),
      m_connectPool(std::make_unique<ZrThreadTaskManager>(kConnectPoolName)),
      m_connectGroup(std::make_unique<ZrTaskGroup>(m_connectPool.get(), false)),
      m_connectLimit(options.connectLimit),
      m_shared(kSharedTableBuckets),
      m_plainAcceptor(new ZrPlainAcceptor(&m_throttleSettings)),
      m_tlsAcceptor(new ZrTlsAcceptor(&m_throttleSettings,
                                      ZrTlsAcceptor::Limits{options.acceptFirstBytesLimit, options.acceptHandshakeLimit,
                                                            options.maxPendingHandshakesPerAddress})),
      m_loginDeadlineGroup(std::make_unique<ZrTaskGroup>(m_workPool.get(), false)),
      m_loginDeadlines(
          std::make_unique<ZrDueTaskTimer>(options.clock != nullptr ? *options.clock : ZrClock::current())) {
  m_shared.max_load_factor(1.0F);
  m_loginDeadlines->watch(m_loginDeadlineGroup.get());
  m_workPool->setNumThreads(1);
  if (m_ownDeadlockPool) m_ownDeadlockPool->setNumThreads(1);
  m_connectPool->setNumThreads(kConnectThreads);
  m_connectPool->setStackBytes(kHandshakeStackBytes);
  // With validation on, the throttle's utilization and the teardown time-out
  // are checked before configure reads them.
  addValidator(new ZrElementSelector(
      kComponentName, kUploadThrottleElement, false,
      std::make_unique<ZrAttrValueValidator>(
          kComponentName, false, kUtilizationAttribute, ZrAttrValueValidator::kTypeInteger,
          ZrValue(int32_t(ZrUploadThrottleSettings::kMinUtilization - 1)), ZrAttrValueValidator::kMustBeGreater)));
  addValidator(new ZrElementSelector(
      kComponentName, kUploadThrottleElement, false,
      std::make_unique<ZrAttrValueValidator>(
          kComponentName, false, kUtilizationAttribute, ZrAttrValueValidator::kTypeInteger,
          ZrValue(int32_t(ZrUploadThrottleSettings::kMaxUtilization + 1)), ZrAttrValueValidator::kMustBeLess)));
  addValidator(new ZrElementSelector(kComponentName, kDeadlockElement, false,
                                     std::make_unique<ZrAttrValueValidator>(
                                         kComponentName, false, kTimeoutAttribute, ZrAttrValueValidator::kTypeInteger,
                                         ZrValue(int32_t(0)), ZrAttrValueValidator::kMustBeGreater)));
  addValidator(new ZrElementSelector(
      kComponentName, kListenElement, false,
      std::make_unique<ZrAttrValueValidator>(kComponentName, false, kPortAttribute, ZrAttrValueValidator::kTypeInteger,
                                             ZrValue(int32_t(kMaxPort + 1)), ZrAttrValueValidator::kMustBeLess)));
  m_plainAcceptor->setConnectionOwner(this, this);
  m_tlsAcceptor->setConnectionOwner(this, this);
  m_previousHost = ZrSocketConnectionHost::install(this);
  m_previousChannelHost = ZrChannelHost::install(this);
  m_previousTeardownQueue = ZrConnection::installTeardownQueue(this);
}

ZrConnectionManager::~ZrConnectionManager() {
  // No new connections: listeners close once an accept in progress is
  // done, accepted handshakes and pending connects are dropped (their
  // connections close or stay unconnected).
  stopListening();
  m_connectGroup->stop();
  m_connectPool->stop();
  // No deadline task reaches the group any more.
  m_loginDeadlines->unwatch(m_loginDeadlineGroup.get());
  {
    // Teardowns need the teardown thread even when the manager never started.
    ZrRecursiveMutexLock lock(m_lock);
    if (!m_started) {
      m_workPool->start();
      m_teardownGroup->start();
    }
  }
  stop();
  m_plainConnector.close();
  m_tlsConnector.close();
  m_testConnector.close();
  m_loginDeadlineGroup->stop();
  m_teardownGroup->waitForAllTasks();
  m_teardownGroup->stop();
  m_workPool->stop();
  if (m_ownDeadlockPool) m_ownDeadlockPool->stop();
  // A reactor still dispatching to a torn-down connection drops the last
  // reference after the teardown; the connection's throttle reads the
  // settings until then. The wait only guards against a reactor that never
  // comes back; it does not drive anything.
  if (!m_throttleSettings.waitForNoListeners(kConnectionReleaseLimit)) {
    ZR_LOG_LOC(connectionManagerLog(), ZR_LOG_ERROR, L"connections still held after the manager stopped");
  }
  if (ZrSocketConnectionHost::get() == this) ZrSocketConnectionHost::install(m_previousHost);
  if (ZrChannelHost::get() == this) ZrChannelHost::install(m_previousChannelHost);
  ZrConnectionTeardownQueue* current = ZrConnection::installTeardownQueue(m_previousTeardownQueue);
  if (current != this) ZrConnection::installTeardownQueue(current);
}

ACE_Reactor* ZrConnectionManager::reactor() {
  ACE_Reactor* reactor = m_reactor.load(std::memory_order_acquire);
  if (reactor != nullptr) return reactor;
  // The process reactor, taken once; every caller gets the same one.
  ACE_Reactor* process = ACE_Reactor::instance();
  return m_reactor.compare_exchange_strong(reactor, process, std::memory_order_acq_rel) ? process : reactor;
}

// ---- Connections.

ZrConnection* ZrConnectionManager::createConnection(const ZrServerAddress& address) {
  ZrConnection* connection = nullptr;
  if (address.isSsl()) {
    connection = new ZrTlsConnection(&m_throttleSettings, reactor());
  } else {
    connection = new ZrPlainConnection(&m_throttleSettings, reactor());
  }
  connection->setOwner(this, this);
  connection->setPeer(address.getHost(), address.getPort());
  return connection;
}

ZrConnectionRef ZrConnectionManager::attachChannel(const ZrServerAddress& address, ZrMessageChannel* channel,
                                                   bool shared, int32_t delaySeconds, ZrLoginHandler* loginHandler) {
  const std::wstring& key = address.getHostPort();
  // Neither making a connection (its protocol channel takes its own locks)
  // nor joining one happens under the manager's lock: a reactor thread that
  // holds a connection's or channel's lock may ask the manager (a redirect,
  // a teardown's retry), so those locks are never taken under the manager's.
  // A shared connection torn down between the lookup and the join refuses
  // the channel, and the next pass no longer finds it in the table; a
  // connection made for a pass that then finds one is dropped unused.
  ZrConnectionRef spare;
  for (;;) {
    ZrConnectionRef connection;
    bool created = false;
    bool incompatible = false;
    bool connectNow = false;
    {
      ZrRecursiveMutexLock lock(m_lock);
      if (m_stopped) {
        // Channels that reconnect while the manager closes down get nothing.
        ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2, L"not connecting " << key << L": closing down");
        return {};
      }
      ZrConnection* found = nullptr;
      // A channel that asks for TLS never travels on a plain connection of
      // the same host and port: its data would go in the clear to a peer
      // nobody checked. It gets a TLS connection, which takes the key; the
      // plain one keeps its channels as an unshared connection.
      ZrConnection* plainHolder = nullptr;
      if (shared) {
        auto entry = m_shared.find(key);
        if (entry != m_shared.end() && entry->second != nullptr) {
          if (address.isSsl() && !entry->second->isSecure()) {
            plainHolder = entry->second;
          } else {
            found = entry->second;
            ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2,
                   L"Found existing shared connection: " << static_cast<void*>(found) << L" with key " << key);
          }
        }
      }
      if (found == nullptr && spare) {
        // The table's reference is the one the connection was made with.
        found = spare.release();
        created = true;
        if (shared) {
          if (plainHolder != nullptr) {
            m_unshared[plainHolder] = key;
            ZR_LOG(connectionManagerLog(), ZR_LOG_INFO,
                   L"A channel asks for TLS to " << key << L": the plain connection " << static_cast<void*>(plainHolder)
                                                 << L" there is kept unshared");
          }
          m_shared[key] = found;
          ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2,
                 L"Adding shared connection: " << static_cast<void*>(found) << L" with key " << key);
        } else {
          m_unshared[found] = key;
          ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2, L"Adding unshared connection: " << static_cast<void*>(found));
        }
      }
      if (found != nullptr) {
        // Kept alive past the lock: removeConnection may drop the table's
        // reference at any time after it.
        connection = ZrConnectionRef(found);
        if (created) {
          incompatible = m_incompatibleVersion;
          connectNow = !incompatible && (delaySeconds < 1 || m_connectNow);
          if (connectNow) m_connectNow = false;
        }
      }
    }
    if (!connection) {
      spare = ZrConnectionRef::adopt(createConnection(address));
      continue;
    }
    // The channel is not touched after it joined: it may close and go.
    const ZrConnection::JoinResult joined = connection->joinChannel(channel);
    if (joined == ZrConnection::JoinResult::kTornDown) continue;
    if (joined == ZrConnection::JoinResult::kChannelClosed) {
      // A connection made for it alone is not started.
      if (created) removeConnection(connection.get());
      return {};
    }
    if (!created) return connection;

    auto state = std::make_unique<ZrConnectionSetupState>();
    ZR_LOG(connectionManagerLog(), ZR_LOG_INFO,
           L"Adding setup state " << *state << L" to connection " << static_cast<void*>(connection.get()));
    connection->installSetupState(std::move(state));
    if (incompatible) {
      ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2,
             L"ignoring connect request due to previous incompatible version error");
      return connection;
    }
    if (loginHandler != nullptr) connection->getProtoChannel()->setLoginHandler(loginHandler);
    if (connectNow) {
      ZR_LOG(connectionManagerLog(), ZR_LOG_INFO, L"Initiating connection: " << static_cast<void*>(connection.get()));
      initiateConnection(connection.get());
      return connection;
    }
    connection->scheduleDelayedConnection(delaySeconds);
    return connection;
  }
}

void ZrConnectionManager::postConnect(ZrConnection* connection, std::function<void(ZrConnection*)> work) {
  // Never on the caller's thread: resolving a name and a TLS handshake block,
  // and the caller may be a reactor thread holding a connection's lock.
  m_connectGroup->addTask(std::make_unique<ZrConnectTask>(connection, std::move(work)));
}

void ZrConnectionManager::initiateConnection(ZrConnection* connection) {
  postConnect(connection, [this](ZrConnection* c) {
    bool throughProxy = false;
    {
      ZrRecursiveMutexLock lock(m_lock);
      if (m_proxyConfigured) {
        ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2, L"initiateConnection: m_bStartWithProxy = " << m_bStartWithProxy);
        throughProxy = m_bStartWithProxy;
      } else {
        ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2, L"initiateConnection: not using proxy");
      }
    }
    connectNow(c, throughProxy);
  });
}

void ZrConnectionManager::initiateConnection(ZrConnection* connection, bool throughProxy) {
  postConnect(connection, [this, throughProxy](ZrConnection* c) { connectNow(c, throughProxy); });
}

int32_t ZrConnectionManager::retryConnection(ZrConnection* old, const ZrServerAddress& endPoint,
                                             ZrMessageChannel* channel, bool shared) {
  ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2, L"Attempting to retry connection " << static_cast<void*>(old));
  const bool proxyConfigured = isProxyConfigured();
  bool useProxy = false;
  {
    ZrConnection::SetupStateHolder setup = old->getSetupState();
    if (setup.state == nullptr) {
      ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2, L"No setup state; won't retry connection");
      return 0;
    }
    if (setup.state->m_proxyAuthFailed) {
      ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2, L"Authentication failure; channel will retry after a delay");
      return kProxyAuthRetryDelay;
    }
    if (setup.state->m_directAttemptFailed && !proxyConfigured) {
      ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2, L"Direct connection failed and no proxy config; won't retry");
      return 0;
    }
    if (setup.state->m_directAttemptFailed && setup.state->m_proxyAttemptFailed) {
      ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2, L"Direct and proxy connections failed; won't retry");
      return 0;
    }
    useProxy = !setup.state->m_proxyAttemptFailed;
    ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2, L"Retrying with " << (useProxy ? L"proxy" : L"direct connection"));
  }
  // Made outside the manager's lock, as in attachChannel; the table takes
  // the reference it was made with, and held keeps it alive past the lock.
  ZrConnection* const retry = dynamic_cast<ZrTlsConnection*>(old) != nullptr
                                  ? static_cast<ZrConnection*>(new ZrTlsConnection(&m_throttleSettings, reactor()))
                                  : static_cast<ZrConnection*>(new ZrPlainConnection(&m_throttleSettings, reactor()));
  retry->setOwner(this, this);
  retry->setPeer(endPoint.getHost(), endPoint.getPort());
  ZrConnectionRef held;
  {
    ZrRecursiveMutexLock lock(m_lock);
    const std::wstring& key = endPoint.getHostPort();
    if (shared) {
      m_shared[key] = retry;
      ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2,
             L"Adding shared retry connection: " << static_cast<void*>(retry) << L" with key " << key);
    } else {
      m_unshared[retry] = key;
      ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2, L"Adding unshared retry connection: " << static_cast<void*>(retry));
    }
    held = ZrConnectionRef(retry);
  }
  // Joined outside the manager's lock, as in attachChannel; the channel is
  // not touched after it joined, as it may close and go.
  const ZrConnection::JoinResult joined = retry->joinChannel(channel);
  if (joined == ZrConnection::JoinResult::kTornDown) {
    // Only a manager that stops does that to a connection not yet initiated.
    return 0;
  }
  if (joined == ZrConnection::JoinResult::kChannelClosed) {
    // The retry was made for it alone: it is not started.
    removeConnection(retry);
    return 0;
  }
  // The flags gathered so far go with the retry.
  retry->installSetupState(old->extractSetupState());
  initiateConnection(retry, useProxy);
  retry->requestCreation(channel);
  return kRetrying;
}

void ZrConnectionManager::prepareConnectors(bool tls) {
  ZrRecursiveMutexLock lock(m_lock);
  bool& prepared = tls ? m_tlsPrepared : m_plainPrepared;
  if (prepared) return;
  const int result =
      tls ? m_tlsConnector.open(reactor(), ACE_NONBLOCK) : m_plainConnector.open(reactor(), ACE_NONBLOCK);
  if (result == -1) {
    const int error = errno;
    ZR_LOG_LOC(connectionManagerLog(), ZR_LOG_ERROR,
               (tls ? L"initiateConnection (SSL) - could not open connector: "
                    : L"initiateConnection - could not open connector: ")
                   << zr::errnoText(error));
    throw ZrSysException(error);
  }
  prepared = true;
}

void ZrConnectionManager::connectNow(ZrConnection* connection, bool throughProxy) {
  ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2,
         L"Initiating connection to " << connection->getPeerName() << (throughProxy ? L" (proxy)" : L" (direct)"));
  auto* tls = dynamic_cast<ZrTlsConnection*>(connection);
  auto* plain = dynamic_cast<ZrPlainConnection*>(connection);
  if (tls == nullptr && plain == nullptr) return;
  try {
    prepareConnectors(tls != nullptr);
  } catch (const ZrSysException&) {
    connection->close(0);
    return;
  }
  {
    ZrConnection::SetupStateHolder setup = connection->getSetupState();
    if (setup.state == nullptr) return;  // nothing to initiate
    setup.state->m_viaProxy = throughProxy;
  }
  // A connection closed while its connect waited is not connected.
  if (connection->isTeardownScheduled()) return;
  const std::string host = peerHost(connection);
  const auto port = static_cast<uint16_t>(connection->getPort());
  if (throughProxy) {
    // One connector per connect: the pool runs several at once.
    ZrHTTPProxyConnector proxy;
    {
      ZrRecursiveMutexLock lock(m_lock);
      proxy.setHost(m_proxyHost);
      proxy.setPort(m_proxyPort);
      proxy.setUser(m_proxyUserName);
      proxy.setPassword(m_proxyPassword);
      proxy.setDomain(m_proxyDomain);
    }
    proxy.setWindowsCredentialsSetting(
        {[this] { return getUseWindowsCredentials(); }, [this](bool use) { setUseWindowsCredentials(use); }});
    // A failure closes the connection and records a refused authorisation
    // in its setup state.
    const int result =
        tls != nullptr ? ZrHTTPProxyConnect::connectThroughProxy(proxy, tls, host, port, m_connectLimit, reactor())
                       : ZrHTTPProxyConnect::connectThroughProxy(proxy, plain, host, port, m_connectLimit, reactor());
    if (result == -1) {
      ZR_LOG_LOC(connectionManagerLog(), ZR_LOG_ERROR,
                 L"initiateConnection - could not connect: " << zr::errnoText(errno));
    }
    return;
  }
  // Both report a failure, close the connection and log the reason.
  const int result = tls != nullptr ? ZrTlsConnection::connect(m_tlsConnector, tls, host, port, m_connectLimit)
                                    : ZrPlainConnection::connect(m_plainConnector, plain, host, port, m_connectLimit);
  if (result == -1) {
    ZR_LOG_LOC(connectionManagerLog(), ZR_LOG_ERROR,
               L"initiateConnection - could not connect: " << zr::errnoText(errno));
  }
}

// ---- ZrSocketConnectionHost.

bool ZrConnectionManager::isAcceptor(const void* openArgument) {
  return openArgument != nullptr && (openArgument == static_cast<const void*>(m_plainAcceptor.get()) ||
                                     openArgument == static_cast<const void*>(m_tlsAcceptor.get()));
}

bool ZrConnectionManager::addNewConnection(ZrConnection* connection) {
  ZrRecursiveMutexLock lock(m_lock);
  if (m_stopped) {
    // Closing down: a connection accepted now would outlive the tables.
    ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2, L"addNewConnection refused: closing down");
    return false;
  }
  const std::wstring& key = connection->getPeerName();
  auto shared = m_shared.find(key);
  if ((shared != m_shared.end() && shared->second == connection) || m_unshared.count(connection) != 0) {
    ZR_LOG_LOC(connectionManagerLog(), ZR_LOG_ERROR, L"addNewConnection failed - connection already in table.");
    return false;
  }
  if (shared == m_shared.end()) {
    m_shared[key] = connection;
  } else {
    // Another connection holds the name: the peer's port also reaches the
    // other listener, or a closing connection of the same port is still
    // being torn down. Both are real peers; this one is kept by itself.
    ZR_LOG(connectionManagerLog(), ZR_LOG_INFO,
           L"Another connection from " << key << L" is open; this one is kept unshared");
    m_unshared[connection] = key;
  }
  countOpened(connection);
  // Accepted connections only come here: each has a deadline to log in by.
  const uint64_t serial = ++m_nextLoginSerial;
  m_awaitingLogin[connection] = serial;
  const ZrClock::TimePoint due =
      m_loginDeadlines->clock().now() + std::chrono::seconds(ZrProtocolManager::instance()->getLoginLimitSeconds());
  m_loginDeadlines->schedule(m_loginDeadlineGroup.get(),
                             std::make_unique<ZrLoginDeadlineTask>(this, connection, serial), due);
  return true;
}

void ZrConnectionManager::enforceLoginDeadline(const ZrConnection* connection, uint64_t serial) {
  ZrConnectionRef kept;
  {
    ZrRecursiveMutexLock lock(m_lock);
    auto found = m_awaitingLogin.find(connection);
    if (found == m_awaitingLogin.end() || found->second != serial) return;
    m_awaitingLogin.erase(found);
    // Still entered: the reference the tables stand for keeps it alive.
    kept = ZrConnectionRef(const_cast<ZrConnection*>(connection));
  }
  if (kept->getProtoChannel()->isAuthenticated()) return;
  ZR_LOG(connectionManagerLog(), ZR_LOG_INFO,
         L"Closing " << kept->getPeerName() << L": no login within "
                     << ZrProtocolManager::instance()->getLoginLimitSeconds() << L" seconds");
  kept->close(0);
}

void ZrConnectionManager::reportSuccessfulConnection(ZrConnection* connection) {
  ZR_LOG(connectionManagerLog(), ZR_LOG_INFO, L"Reporting successful connection: " << static_cast<void*>(connection));
  ZrRecursiveMutexLock lock(m_lock);
  countOpened(connection);
  std::unique_ptr<ZrConnectionSetupState> state = connection->extractSetupState();
  if (!state) {
    ZR_LOG_LOC(connectionManagerLog(), ZR_LOG_ERROR, L"connection setup state not found");
    return;
  }
  if (state->m_viaProxy) {
    ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2, L"Successfully established a connection via proxy");
    m_bStartWithProxy = true;
  } else {
    ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2, L"Successfully established a direct connection");
    m_bStartWithProxy = false;
  }
}

void ZrConnectionManager::startProtocolChannel(ZrConnection* connection, bool outgoing) {
  std::function<void(ZrConnection*, bool)> start;
  {
    ZrRecursiveMutexLock lock(m_lock);
    start = m_hooks.startProtocolChannel;
  }
  if (start) {
    start(connection, outgoing);
    return;
  }
  connection->getProtoChannel()->start(connection, outgoing);
}

void ZrConnectionManager::stopProtocolTasks(ZrConnection* connection) {
  std::function<void(ZrConnection*)> stopTasks;
  {
    ZrRecursiveMutexLock lock(m_lock);
    stopTasks = m_hooks.stopProtocolTasks;
  }
  if (stopTasks) {
    stopTasks(connection);
    return;
  }
  connection->getProtoChannel()->cancelTasks();
}

void ZrConnectionManager::reportCapability(const std::wstring& key, int32_t updateStatus) {
  std::function<void(const std::wstring&, int32_t)> report;
  {
    ZrRecursiveMutexLock lock(m_lock);
    report = m_hooks.reportCapability;
  }
  ZR_LOG(connectionManagerLog(), ZR_LOG_INFO,
         L"capability " << key << L" reported with update status " << updateStatus);
  if (report) {
    report(key, updateStatus);
    return;
  }
  ZrCapability capability(key, L"", ZrVersion());
  capability.setUpdateStatus(static_cast<uint8_t>(updateStatus));
  ZrLoginManager::instance()->capability(capability);
}

void ZrConnectionManager::setProtocolHooks(ProtocolHooks hooks) {
  ZrRecursiveMutexLock lock(m_lock);
  m_hooks = std::move(hooks);
}

void ZrConnectionManager::countOpened(ZrConnection* connection) {
  // The teardown is scheduled before it removes the connection: one that
  // is closing already may have been removed (and counted as closed, or
  // not) before this, so it is not counted now.
  if (connection->isTeardownScheduled()) return;
  if (m_countedOpen.insert(connection).second) m_metrics.connectionOpened();
}

void ZrConnectionManager::removeConnection(ZrConnection* connection) {
  {
    ZrRecursiveMutexLock lock(m_lock);
    m_awaitingLogin.erase(connection);
    const bool counted = m_countedOpen.erase(connection) != 0;
    if (counted) m_metrics.connectionClosed();
    const std::wstring& key = connection->getPeerName();
    auto shared = m_shared.find(key);
    if (shared != m_shared.end() && shared->second == connection) {
      ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2, L"Removing connection to " << key << L" from table");
      m_shared.erase(shared);
    } else {
      auto unshared = m_unshared.find(connection);
      if (unshared != m_unshared.end()) {
        ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2,
               L"Removing unshared connection: " << static_cast<void*>(connection));
        m_unshared.erase(unshared);
      } else if (counted && !m_stopped) {
        ZR_LOG_LOC(connectionManagerLog(), ZR_LOG_ERROR, L"removeConnection: " << key << L" not found");
      } else if (counted) {
        // closeTables emptied the tables before it closed the connection.
        ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2, L"removeConnection: " << key << L" closed with the manager");
      } else {
        // An accepted connection whose handshake or open failed never
        // entered a table.
        ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2, L"removeConnection: " << key << L" never opened");
      }
    }
  }
  // The creator's reference, which the tables stood for, goes whether the
  // connection was still entered or not.
  connection->removeReference();
}

// ---- Proxy, route and redirect.

void ZrConnectionManager::setProxy(int32_t port, const std::wstring& host, const std::wstring& userName,
                                   const std::wstring& password, const std::wstring& domain) {
  ZrRecursiveMutexLock lock(m_lock);
  ZR_LOG(connectionManagerLog(), ZR_LOG_INFO,
         L"Configuring with proxy " << host << L":" << port << L", username '" << userName << L", domain '" << domain
                                    << L"' and password (not shown)");
  m_proxyConfigured = true;
  m_proxyHost = host;
  m_proxyPort = port;
  m_proxyUserName = userName;
  m_proxyPassword = password;
  m_proxyDomain = domain;
  m_bStartWithProxy = true;
}

void ZrConnectionManager::clearProxy() {
  ZrRecursiveMutexLock lock(m_lock);
  ZR_LOG(connectionManagerLog(), ZR_LOG_INFO, L"Clearing proxy settings.");
  m_proxyConfigured = false;
  m_bStartWithProxy = false;
  m_proxyHost.clear();
  m_proxyUserName.clear();
  m_proxyPassword.clear();
  m_proxyDomain.clear();
  m_proxyPort = 0;
}

bool ZrConnectionManager::isProxyConfigured() { return m_proxyConfigured; }

bool ZrConnectionManager::getStartWithProxy() { return m_bStartWithProxy; }

void ZrConnectionManager::setUseWindowsCredentials(bool use) { m_useWindowsCredentials = use; }

bool ZrConnectionManager::getUseWindowsCredentials() { return m_useWindowsCredentials; }

void ZrConnectionManager::setIncompatibleVersion() { m_incompatibleVersion = true; }

void ZrConnectionManager::clearIncompatibleVersion() { m_incompatibleVersion = false; }

bool ZrConnectionManager::isIncompatibleVersion() { return m_incompatibleVersion; }

void ZrConnectionManager::setRedirect(const ZrRedirectInfo& endPoint) {
  ZrRecursiveMutexLock lock(m_lock);
  m_redirect.reset();
  ZrRedirectInfo kept = endPoint;
  // A redirect lasts at most kMaxRedirectTtlSeconds ("never expires" too);
  // one meant for a single use stays so.
  if (kept.m_ttl == 0 || kept.m_ttl > kMaxRedirectTtlSeconds) kept.m_ttl = kMaxRedirectTtlSeconds;
  if (kept.m_ttl > 0) kept.m_ttl += ZrClock::current().wallMillis() / 1000;
  if (m_redirectStore == nullptr || !m_redirectStore->storeRedirectInfo(kept)) m_redirect = kept;
}

bool ZrConnectionManager::getRedirect(ZrServerAddress& out) {
  ZrRecursiveMutexLock lock(m_lock);
  ZrRedirectInfo endPoint;
  if (m_redirectStore == nullptr || !m_redirectStore->loadRedirectInfo(endPoint)) endPoint = m_redirect;
  if (endPoint.m_host.empty() || endPoint.m_port == 0) return false;
  if (endPoint.m_ttl > 0 && ZrClock::current().wallMillis() / 1000 > endPoint.m_ttl) return false;
  out = ZrServerAddress(endPoint.m_host, static_cast<uint16_t>(endPoint.m_port), endPoint.m_ssl);
  if (endPoint.m_ttl < 0) {
    // Used once.
    if (m_redirectStore != nullptr) m_redirectStore->storeRedirectInfo(ZrRedirectInfo());
    m_redirect.reset();
  }
  return true;
}

void ZrConnectionManager::setConnectNow(bool now) { m_connectNow = now; }

void ZrConnectionManager::setRedirectStore(ZrStoreRedirectInfoInterface* store) {
  ZrRecursiveMutexLock lock(m_lock);
  m_redirectStore = store;
}

void ZrConnectionManager::setBackoffReconnect(bool backoff) { m_backoffReconnect = backoff; }

bool ZrConnectionManager::getBackoffReconnect() { return m_backoffReconnect; }

ZrConnection* ZrConnectionManager::findSharedConnection(const std::wstring& key) {
  ZrRecursiveMutexLock lock(m_lock);
  auto found = m_shared.find(key);
  return found == m_shared.end() ? nullptr : found->second;
}

size_t ZrConnectionManager::sharedCount() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_shared.size();
}

size_t ZrConnectionManager::unsharedCount() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_unshared.size();
}

// ---- Configuration.

void ZrConnectionManager::configure(ZrConfigElement* root) {
  if (root == nullptr) return;
  ZrRecursiveMutexLock lock(m_lock);
  readListen(root);
  readProxy(root);
  readSsl(root);
  // The throttle's listeners read the settings without the manager lock,
  // so telling them here keeps the locks in order.
  m_throttleSettings.configureUploadThrottle(root);
  readDeadlockDetection(root);
}

void ZrConnectionManager::readListen(ZrConfigElement* root) {
  std::vector<ZrConfigElementPtr> elements;
  root->getChildren(elements, kListenElement, false);
  for (const ZrConfigElementPtr& element : elements) {
    const auto port = static_cast<uint16_t>(element->getIntAttribute(kPortAttribute, false, 0));
    const bool ssl = element->getBoolAttribute(kSslAttribute, false, false);
    m_listenTls = ssl;
    if (port == 0) continue;
    const std::wstring address = element->getAttribute(kAddressAttribute, false, L"");
    ACE_INET_Addr listenAddress;
    if (address.empty()) {
      ZR_LOG(connectionManagerLog(), ZR_LOG_INFO, L"No address specified.  Listening on default address.");
      listenAddress.set(port, static_cast<ACE_UINT32>(INADDR_ANY));
    } else if (listenAddress.set(port, zr::toNarrow(address).c_str()) != 0) {
      ZR_THROW(connectionManagerLog(), ZrInvalidConfigException(L"invalid listen address " + address, kConfigContext));
    }
    (ssl ? m_tlsListenAddress : m_plainListenAddress) = listenAddress;
    m_backoffReconnect = element->getBoolAttribute(kBackoffAttribute, false, false);
    if (!ssl) m_listenPlain = true;
  }
}

void ZrConnectionManager::readProxy(ZrConfigElement* root) {
  ZrConfigElementPtr element = root->getChild(kProxyElement, false);
  if (!element) return;
  const auto port = static_cast<uint16_t>(element->getIntAttribute(kPortAttribute, false, 0));
  if (port == 0) return;
  std::wstring password = element->getAttribute(kPasswordAttribute, false, L"");
  const std::wstring file = ZrConfigManager::instance()->currentFileName();
  if (!password.empty() && !isPrivateFile(file)) {
    // A password in clear belongs only in a file its owner alone can read.
    ZR_LOG_LOC(connectionManagerLog(), ZR_LOG_ERROR,
               L"proxy password ignored: the configuration file "
                   << file << L" can be read by other users; allow its owner alone (mode 0600)");
    password.clear();
  }
  setProxy(port, element->getAttribute(kHostAttribute, false, L""),
           element->getAttribute(kUserNameAttribute, false, L""), password,
           element->getAttribute(kDomainAttribute, false, L""));
}

void ZrConnectionManager::readSsl(ZrConfigElement* root) {
  ZrConfigElementPtr element = root->getChild(kSslElement, false);
  if (!element) return;
  const std::wstring cert = element->getAttribute(kCertAttribute, false, L"");
  const std::wstring key = element->getAttribute(kKeyAttribute, false, L"");
  const std::wstring caCerts = element->getAttribute(kCaCertsAttribute, false, L"");
  // The CA file first: the TLS context is set up only with one, so a
  // certificate loaded before it would be reported as failing.
  if (!caCerts.empty()) {
    ZR_LOG(connectionManagerLog(), ZR_LOG_INFO,
           L"Loading trusted CA certificate store (for remote_volume or sync_manager) " << caCerts);
    loadTrustedCertificates(caCerts);
  }
  if (!cert.empty() && !key.empty()) {
    ZR_LOG(connectionManagerLog(), ZR_LOG_INFO,
           L"Loading SSL certificate (for listen) " << cert << L", private key " << key << L".");
    loadCertificate(cert, key);
  }
  setStrictClient(element->getBoolAttribute(kStrictClientAttribute, false, true));
}

void ZrConnectionManager::readDeadlockDetection(ZrConfigElement* root) {
  ZrConfigElementPtr element = root->getChild(kDeadlockElement, false);
  const int32_t seconds = element ? element->getIntAttribute(kTimeoutAttribute, false, kDefaultTeardownTimeoutSeconds)
                                  : kDefaultTeardownTimeoutSeconds;
  if (!setTeardownTimeout(ACE_Time_Value(seconds))) {
    ZR_THROW(connectionManagerLog(), ZrInvalidConfigException(L"invalid deadlock detection timeout", kConfigContext));
  }
}

bool ZrConnectionManager::setTeardownTimeout(const ACE_Time_Value& timeout) {
  if (timeout.sec() < 1) return false;
  ZrRecursiveMutexLock lock(m_lock);
  m_teardownTimeout = timeout;
  ZR_LOG(connectionManagerLog(), ZR_LOG_INFO,
         L"Setting connection teardown timeout to " << timeout.sec() << L" seconds");
  return true;
}

ACE_Time_Value ZrConnectionManager::getTeardownTimeout() {
  ZrRecursiveMutexLock lock(m_lock);
  return m_teardownTimeout;
}

bool ZrConnectionManager::setUploadThrottle(int32_t utilizationPercent) {
  return m_throttleSettings.setUploadThrottle(utilizationPercent);
}

void ZrConnectionManager::setUploadThrottleEnabled(bool enabled) {
  m_throttleSettings.setUploadThrottleEnabled(enabled);
}

void ZrConnectionManager::loadCertificate(const std::wstring& certificatePath, const std::wstring& keyPath) {
  ZrRecursiveMutexLock lock(m_lock);
  m_certificatePath = zr::toSystemPath(certificatePath);
  m_keyPath = zr::toSystemPath(keyPath);
  if (!ZrSocketSupport::configureTlsContext(*ACE_SSL_Context::instance(), m_caPath, m_certificatePath, m_keyPath)) {
    ZR_LOG_LOC(connectionManagerLog(), ZR_LOG_ERROR,
               L"SSL certificate " << certificatePath << L" doesn't match private key " << keyPath << L".");
  }
}

void ZrConnectionManager::loadTrustedCertificates(const std::wstring& pemPath) {
  ZrRecursiveMutexLock lock(m_lock);
  m_caPath = zr::toSystemPath(pemPath);
  if (!ZrSocketSupport::configureTlsContext(*ACE_SSL_Context::instance(), m_caPath, m_certificatePath, m_keyPath)) {
    ZR_LOG_LOC(connectionManagerLog(), ZR_LOG_ERROR,
               L"Failed to load trusted CA certificates from PEM file: " << pemPath << L".");
  }
}

void ZrConnectionManager::setStrictClient(bool strict) {
  ZrRecursiveMutexLock lock(m_lock);
  if (strict) {
    m_strictClient = true;
    return;
  }
  // Every outgoing TLS connect verifies its peer's certificate and name
  // against the configured CA; that is never switched off.
  ZR_LOG(connectionManagerLog(), ZR_LOG_WARNING,
         L"strict_client=\"false\" ignored: TLS servers are always verified against the configured CA");
}

bool ZrConnectionManager::isStrictClient() { return m_strictClient; }

void ZrConnectionManager::setDeadlockDetection(bool enabled) { m_deadlockDetection = enabled; }

bool ZrConnectionManager::isDeadlockDetectionEnabled() { return m_deadlockDetection; }

// ---- Lifecycle and teardown.

void ZrConnectionManager::start() {
  ZrRecursiveMutexLock lock(m_lock);
  m_stopped = false;
  // After a stop (a later client of the process, whose event loop started
  // anew): a process reactor taken in the earlier run is a retired one, and
  // so is the reactor of the connectors opened then; they open again on the
  // new one when next used. A first start keeps what the sign-in opened.
  if (m_processReactor && m_closedBefore && m_reactor.exchange(nullptr, std::memory_order_acq_rel) != nullptr) {
    m_plainConnector.close();
    m_tlsConnector.close();
    m_testConnector.close();
    m_plainPrepared = false;
    m_tlsPrepared = false;
    m_testPrepared = false;
  }
  if (m_started) return;
  m_started = true;
  m_workPool->start();
  m_teardownGroup->start();
  m_loginDeadlineGroup->start();
  if (m_deadlockDetection && m_ownDeadlockPool) m_ownDeadlockPool->start();
  m_connectPool->start();
  m_connectGroup->start();
}

void ZrConnectionManager::stop() {
  closeTables();
  // After the flag: a handshake that ends from now on is refused anyway.
  m_tlsAcceptor->dropPending();
}

void ZrConnectionManager::closeTables() {
  ZrRecursiveMutexLock lock(m_lock);
  ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2, L"Closing down.");
  m_stopped = true;
  m_closedBefore = true;
  // Closing schedules each teardown, whose removeConnection finds nothing.
  std::unordered_map<std::wstring, ZrConnection*> shared;
  shared.swap(m_shared);
  for (auto& [key, connection] : shared) {
    if (connection == nullptr) continue;
    ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2,
           L"Removing connection to " << connection->getPeerName() << L" from table");
    connection->close(0);
  }
  std::map<ZrConnection*, std::wstring> unshared;
  unshared.swap(m_unshared);
  for (auto& [connection, key] : unshared) {
    if (connection == nullptr) {
      ZR_LOG_LOC(connectionManagerLog(), ZR_LOG_ERROR, L"Connection pointed to is NULL.");
      continue;
    }
    ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2, L"Closing unshared connection: " << static_cast<void*>(connection));
    connection->close(0);
  }
}

void ZrConnectionManager::queueTeardown(ZrConnection* connection) {
  m_teardownGroup->addTask(std::make_unique<ZrConnectionTeardownTask>(this, connection));
}

void ZrConnectionManager::onTeardownDeadlock() {
  ZR_LOG_LOC(connectionManagerLog(), ZR_LOG_ERROR, L"deadlock detected in teardown.  aborting");
  if (m_onDeadlock) {
    m_onDeadlock();
    return;
  }
  terminateProcess(kDeadlockExitCode);
}

// ---- Listening and reachability.

void ZrConnectionManager::setListenAddress(const ACE_INET_Addr& address, bool tls) {
  ZrRecursiveMutexLock lock(m_lock);
  if (tls) {
    m_tlsListenAddress = address;
    m_listenTls = true;
  } else {
    m_plainListenAddress = address;
    m_listenPlain = true;
  }
}

bool ZrConnectionManager::getListenAddress(bool tls, ACE_INET_Addr& out) {
  ZrRecursiveMutexLock lock(m_lock);
  if (!m_listening) return false;
  return tls ? m_tlsAcceptor->acceptor().get_local_addr(out) == 0
             : m_plainAcceptor->acceptor().get_local_addr(out) == 0;
}

void ZrConnectionManager::startListening() {
  ZrMutexLock listening(m_listenLock);
  ACE_INET_Addr plainAddress;
  ACE_INET_Addr tlsAddress;
  bool tls = false;
  {
    ZrRecursiveMutexLock lock(m_lock);
    ZR_LOG(connectionManagerLog(), ZR_LOG_DEBUG2, L"Listening for incoming connections.");
    if (!m_listenPlain || m_listening) return;
    plainAddress = m_plainListenAddress;
    tlsAddress = m_tlsListenAddress;
    tls = m_listenTls;
  }
  // Outside the manager lock: an accept the reactor dispatches at once
  // holds the acceptor's gate and opens its connection under that lock.
  try {
    openAcceptors(plainAddress, tls, tlsAddress);
  } catch (const ZrException&) {
    // Listening counts as started: what opened stays open until
    // stopListening.
    {
      ZrRecursiveMutexLock lock(m_lock);
      m_listening = true;
    }
    ZrFatalEventSink::report(L"network", L"listen failed");
    throw;
  }
  ZrRecursiveMutexLock lock(m_lock);
  m_listening = true;
}

void ZrConnectionManager::stopListening() {
  ZrMutexLock listening(m_listenLock);
  {
    ZrRecursiveMutexLock lock(m_lock);
    m_listening = false;
  }
  // Each waits for an accept or handshake step in progress, which may need
  // the manager lock.
  m_plainAcceptor->shutdown();
  m_tlsAcceptor->shutdown();
}

void ZrConnectionManager::openAcceptors(const ACE_INET_Addr& plainAddress, bool tls, const ACE_INET_Addr& tlsAddress) {
  char text[ZrSocketSupport::kMaxAddressChars + 1] = {};
  if (m_plainAcceptor->listen(plainAddress, reactor()) == -1) {
    const int error = errno;
    ZR_LOG_LOC(connectionManagerLog(), ZR_LOG_ERROR,
               L"ZrConnectionManager - could not open acceptor : " << zr::errnoText(error));
    throw ZrSysException(error);
  }
  ACE_INET_Addr bound;
  m_plainAcceptor->acceptor().get_local_addr(bound);
  bound.get_host_addr(text, sizeof text);
  ZR_LOG(connectionManagerLog(), ZR_LOG_INFO,
         L"Listening on  " << zr::fromNarrow(text) << L":" << bound.get_port_number());
  if (!tls) return;
  if (m_tlsAcceptor->listen(tlsAddress, reactor()) == -1) {
    const int error = errno;
    ZR_LOG_LOC(connectionManagerLog(), ZR_LOG_ERROR,
               L"ZrConnectionManager - could not open SSL acceptor : " << zr::errnoText(error));
    throw ZrSysException(error);
  }
  m_tlsAcceptor->acceptor().get_local_addr(bound);
  bound.get_host_addr(text, sizeof text);
  ZR_LOG(connectionManagerLog(), ZR_LOG_INFO,
         L"Listening (SSL) on  " << zr::fromNarrow(text) << L":" << bound.get_port_number());
}

void ZrConnectionManager::testConnection(ZrNetworkStatusFunctor* functor, int32_t timeoutSeconds,
                                         const std::string& host, uint16_t port) {
  ZrRecursiveMutexLock lock(m_lock);
  if (!m_testPrepared) {
    if (m_testConnector.open(reactor(), ACE_NONBLOCK) == -1) {
      ZR_LOG_LOC(connectionManagerLog(), ZR_LOG_ERROR,
                 L"testConnection - could not open connector: " << zr::errnoText(errno));
      (*functor)(false);
      delete functor;
      return;
    }
    m_testPrepared = true;
  }
  ZrTestConnection::start(m_testConnector, functor, ZrTestConnection::ListenerOwnership::kOwned, timeoutSeconds, host,
                          port);
}
