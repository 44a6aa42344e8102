#pragma once
// ZrConnectionManager: the process-wide owner of every protocol connection.
// Message channels ask it for a connection to a server address; it shares
// one connection per "host:port" among shared channels (or gives an
// unshared channel its own), attaches the channel and starts the connect,
// plain or TLS. It keeps the proxy settings and the route that last worked,
// the redirect end point the service may hand out, the upload-throttle
// settings of every connection, and the TLS context's files. It tears
// connections down one at a time on its own thread under a deadlock watch,
// listens for incoming connections (plain and TLS), and tests whether a host
// can be reached at all.
//
// It is the host of every socket connection (ZrSocketConnectionHost), their
// teardown queue and the host of client message channels (ZrChannelHost),
// and installs itself as all three when constructed.
//
// Connects never block the caller or a reactor thread: each one runs on the
// manager's connect pool, which resolves the host and then either starts a
// non-blocking TCP connect on the reactor or, for TLS, connects and
// handshakes with a time limit. An accepted TLS connection completes its
// handshake on the reactor, without blocking, within the limits of
// ZrTlsAcceptor, before it opens.
//
// An accepted connection has ZrProtocolManager::getLoginLimitSeconds() from
// its open to log in; one that has not by then is closed, so silent peers
// cannot hold descriptors and memory for long. The deadline is kept by the
// project clock (Options::clock).
//
// Stopping leaves nothing half accepted: stop drops the TLS handshakes in
// progress (their connections could only be refused), and stopListening
// (the lifecycle's ZrListenForConnections step, and the destructor) closes
// the acceptors once an accept in progress has finished.
//
// Locks, outermost first:
//   0. the listen lock (listening starts and stops one at a time), then an
//      acceptor's gate lock (held for each accept and handshake step, whose
//      open takes the manager lock): neither is taken under the manager
//      lock;
//   1. the manager lock: tables, proxy settings, redirect end point,
//      listening, TLS files, connectors (the flags read alone are atomic);
//   2. a connection's own locks (channel table, setup state, delayed
//      connect, close, ...): the manager takes them under its lock; a
//      connection calls the manager while holding one of them only to post
//      a connect, which takes no manager lock on that thread;
//   3. the upload-throttle settings' listener lock, then a throttle's lock
//      (see ZrUploadThrottleSettings); they never take the manager lock;
//   4. task-manager locks (posting work).
//
// Thread safety: every public operation may be called from any thread.

#include <ace/Connector.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "config/zrconfiglistener.h"
#include "handshake/zrredirectinfo.h"
#include "lifecycle/zrlifecyclelistener.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "protocol/zrchannelhost.h"
#include "protocol/zrconnection.h"
#include "protocol/zrconnectionacceptor.h"
#include "protocol/zrconnectionmetrics.h"
#include "protocol/zrconnectiont.h"
#include "protocol/zrnetworkmetricaggregator.h"
#include "protocol/zrsocketconnectionhost.h"
#include "protocol/zruploadthrottlesettings.h"
#include "transport/zrtestconnection.h"
#include "transport/zrtlssocketconnector.h"

ACE_BEGIN_VERSIONED_NAMESPACE_DECL
class ACE_Reactor;
ACE_END_VERSIONED_NAMESPACE_DECL

class ZrClock;
class ZrConfigElement;
class ZrDueTaskTimer;
class ZrLogger;
class ZrLoginHandler;
class ZrMessageChannel;
class ZrNetworkStatusFunctor;
class ZrServerAddress;
class ZrStoreRedirectInfoInterface;
class ZrTaskGroup;
class ZrTaskManager;
class ZrThreadTaskManager;

class ZrConnectionManager : public ZrConfigListener,
                            public ZrLifecycleListener,
                            public ZrSocketConnectionHost,
                            public ZrConnectionTeardownQueue,
                            public ZrChannelHost {
 public:
  // Exit code of a process ended by the deadlock watch.
  static constexpr int kDeadlockExitCode = 75;
  // How long destruction waits for a reactor to let go of the last torn-down
  // connections.
  static constexpr std::chrono::milliseconds kConnectionReleaseLimit{10000};
  // Teardown timeout of the deadlock watch unless configured.
  static constexpr int32_t kDefaultTeardownTimeoutSeconds = 120;
  // Time limit of an outgoing connect (TCP, and for TLS with the handshake).
  static constexpr int32_t kConnectLimitSeconds = 30;
  // Time limits of the TLS handshake of an accepted connection: its first
  // bytes, and the whole handshake.
  static constexpr int32_t kAcceptFirstBytesLimitSeconds = ZrTlsAcceptor::kHandshakeFirstBytesLimitSeconds;
  static constexpr int32_t kAcceptHandshakeLimitSeconds = ZrTlsAcceptor::kHandshakeLimitSeconds;
  // TLS handshakes in progress from one peer address (see ZrTlsAcceptor).
  static constexpr size_t kMaxPendingHandshakesPerAddress = ZrTlsAcceptor::kMaxPendingHandshakesPerAddress;
  // Threads connecting and handshaking.
  static constexpr int kConnectThreads = 4;
  // Their stacks: a handshake and the open that follows it go deep.
  static constexpr size_t kHandshakeStackBytes = 2 * 1024 * 1024;
  // Bucket count of the shared table.
  static constexpr size_t kSharedTableBuckets = 11;
  // The longest a redirect from the service is followed.
  static constexpr int64_t kMaxRedirectTtlSeconds = 7 * 24 * 60 * 60;

  // What a test may put in place of the process's resources.
  struct Options {
    // The reactor of sockets and timers; null: the process reactor, taken
    // when the first socket work starts (after the event loop started).
    ACE_Reactor* reactor = nullptr;
    // Whether to join the configuration manager as "ZrConnectionManager".
    bool registerForConfiguration = true;
    // The pool of the deadlock watch's time-outs; null: an own one-thread
    // pool "ZrConnectionManagerDeadlockDetector".
    ZrTaskManager* deadlockPool = nullptr;
    // What the deadlock watch does; null: log and end the process with
    // kDeadlockExitCode.
    std::function<void()> onDeadlock;
    ACE_Time_Value connectLimit{kConnectLimitSeconds};
    ACE_Time_Value acceptFirstBytesLimit{kAcceptFirstBytesLimitSeconds};
    ACE_Time_Value acceptHandshakeLimit{kAcceptHandshakeLimitSeconds};
    size_t maxPendingHandshakesPerAddress = kMaxPendingHandshakesPerAddress;
    // The clock of the login deadlines, which must outlive the manager;
    // null: the clock current at construction (the process's manager uses
    // the real clock).
    ZrClock* clock = nullptr;
  };

  // The process's manager, created on first use (kept to process exit).
  static ZrConnectionManager* instance();
  // The manager in use: the one installed as the socket connections' host
  // (a test's), else the process's.
  static ZrConnectionManager* current();

  explicit ZrConnectionManager(const Options& options);
  // Stops listening and stops (closes every connection), lets queued
  // teardowns run, ends the pools and uninstalls itself.
  ~ZrConnectionManager() override;
  ZrConnectionManager(const ZrConnectionManager&) = delete;
  ZrConnectionManager& operator=(const ZrConnectionManager&) = delete;

  // ---- Connections.
  // Finds or creates the connection for the address, attaches the channel
  // and, for a new connection, starts its connect: at once when delay < 1
  // or after a redirect, else after delay seconds. A shared channel that
  // asks for TLS never joins a plain connection of the same host and port:
  // a TLS connection takes the key, and the plain one stays unshared.
  ZrConnectionRef attachChannel(const ZrServerAddress& address, ZrMessageChannel* channel, bool shared,
                                int32_t delaySeconds, ZrLoginHandler* loginHandler) override;
  // Starts a connect through the proxy or directly (the route the proxy
  // settings choose, or the given one). Returns at once.
  void initiateConnection(ZrConnection* connection) override;
  void initiateConnection(ZrConnection* connection, bool throughProxy);

  // The retry policy for a connection that closed while it was being set
  // up: one more attempt on the other route (through the proxy after a
  // direct failure when a proxy is configured, direct after a proxy
  // failure) on a new connection of the same kind that takes over the
  // channel and the setup state (kRetrying); 0 when there is nothing to
  // retry; kProxyAuthRetryDelay when the proxy refused its authorisation,
  // which only a later reconnect may try again.
  int32_t retryConnection(ZrConnection* old, const ZrServerAddress& endPoint, ZrMessageChannel* channel,
                          bool shared) override;
  static constexpr int32_t kProxyAuthRetryDelay = 15;

  // ---- ZrSocketConnectionHost.
  bool isAcceptor(const void* openArgument) override;
  bool addNewConnection(ZrConnection* connection) override;
  void reportSuccessfulConnection(ZrConnection* connection) override;
  void startProtocolChannel(ZrConnection* connection, bool outgoing) override;
  void setIncompatibleVersion() override;
  void stopProtocolTasks(ZrConnection* connection) override;
  void removeConnection(ZrConnection* connection) override;
  void reportCapability(const std::wstring& key, int32_t updateStatus) override;

  // What the protocol layer above does when a connection opens and when it
  // is torn down, and where capability reports go; empty until installed.
  struct ProtocolHooks {
    std::function<void(ZrConnection*, bool outgoing)> startProtocolChannel;
    std::function<void(ZrConnection*)> stopProtocolTasks;
    std::function<void(const std::wstring& key, int32_t updateStatus)> reportCapability;
  };
  void setProtocolHooks(ProtocolHooks hooks);

  // ---- Proxy, route and redirect.
  void setProxy(int32_t port, const std::wstring& host, const std::wstring& userName, const std::wstring& password,
                const std::wstring& domain);
  void clearProxy();
  bool isProxyConfigured();
  bool getStartWithProxy();
  void setUseWindowsCredentials(bool use);
  bool getUseWindowsCredentials();
  // A peer that speaks another protocol version was met: no further
  // connects until a connection proves a compatible peer again.
  void clearIncompatibleVersion() override;
  bool isIncompatibleVersion();
  // Keeps the end point (a positive ttl becomes an expiry time), in the
  // redirect store when one takes it.
  void setRedirect(const ZrRedirectInfo& endPoint) override;
  // The redirect to use now, if any (see ZrRedirectInfo for the ttl).
  bool getRedirect(ZrServerAddress& out) override;
  void setConnectNow(bool now) override;
  void setRedirectStore(ZrStoreRedirectInfoInterface* store);
  bool getBackoffReconnect() override;
  // Channels double their reconnect delay (up to 64 s) when set.
  void setBackoffReconnect(bool backoff);

  // ---- Configuration.
  // Reads "listen", "proxy", "ssl", "upload_throttle" and
  // "deadlock_detection" below the root. An invalid throttle utilization or
  // teardown timeout throws ZrInvalidConfigException.
  void configure(ZrConfigElement* root) override;
  bool setTeardownTimeout(const ACE_Time_Value& timeout);
  ACE_Time_Value getTeardownTimeout();
  bool setUploadThrottle(int32_t utilizationPercent);
  void setUploadThrottleEnabled(bool enabled);
  ZrUploadThrottleSettings& throttleSettings() { return m_throttleSettings; }
  // TLS files (PEM). Problems are logged, not thrown.
  void loadCertificate(const std::wstring& certificatePath, const std::wstring& keyPath);
  void loadTrustedCertificates(const std::wstring& pemPath);
  void setStrictClient(bool strict);
  bool isStrictClient();
  void setDeadlockDetection(bool enabled);

  // ---- Lifecycle.
  void initialize() override {}
  // Starts the teardown and connect pools (and the deadlock watch's pool
  // when detection is on); connects asked for before run now. After a stop
  // it takes new connections again.
  void start() override;
  // Closes every connection in the tables and every accepted one whose TLS
  // handshake is in progress; until the next start, channels asking for a
  // connection get none and accepted connections are refused. Not to be
  // called with the manager lock held.
  void stop() override;
  void cleanup() override {}

  // ---- Teardown (the connection's scheduleTeardown).
  void queueTeardown(ZrConnection* connection) override;
  // The deadlock watch's side, for the teardown task.
  ZrTaskManager* deadlockPool() { return m_deadlockPool; }
  bool isDeadlockDetectionEnabled();
  void onTeardownDeadlock();

  // ---- Listening and reachability.
  // Opens the acceptors when a plain listen address is configured; a
  // failure is reported as the fatal event "network" / "listen failed" and
  // rethrown (ZrSysException).
  void startListening();
  // Closes the acceptors once an accept in progress has finished, and every
  // accepted connection whose TLS handshake is in progress; a later
  // startListening opens them again. Not to be called with the manager lock
  // held.
  void stopListening();
  // Sets where to listen (port 0: any free port), as a "listen" element
  // would.
  void setListenAddress(const ACE_INET_Addr& address, bool tls);
  // The address an open acceptor listens on (port filled in).
  bool getListenAddress(bool tls, ACE_INET_Addr& out);
  // Whether host:port can be reached, told to the functor (which the
  // manager takes over) within timeoutSeconds (none when negative).
  void testConnection(ZrNetworkStatusFunctor* functor, int32_t timeoutSeconds, const std::string& host, uint16_t port);

  // ---- Login deadline.
  // The deadline task of an accepted connection: closes it unless it has
  // logged in. serial tells it from a later connection at the same address.
  void enforceLoginDeadline(const ZrConnection* connection, uint64_t serial);

  // ---- Observation.
  ZrConnectionMetrics& metrics() { return m_metrics; }
  ZrNetworkMetricAggregator& networkMetrics() { return m_networkMetrics; }
  // The accepted TLS connections whose handshake is in progress. Not to be
  // called with the manager lock held.
  ZrTlsAcceptor::Pending pendingHandshakes() { return m_tlsAcceptor->pending(); }
  // The connection shared under "host:port", or null.
  ZrConnection* findSharedConnection(const std::wstring& key);
  size_t sharedCount();
  size_t unsharedCount();

 private:
  using PlainConnector = ACE_Connector<ZrPlainConnection, ACE_SOCK_Connector>;
  using TlsConnector = ACE_Connector<ZrTlsConnection, ZrTlsSocketConnector>;

  ACE_Reactor* reactor();
  ZrConnection* createConnection(const ZrServerAddress& address);
  // Runs on the connect pool.
  void connectNow(ZrConnection* connection, bool throughProxy);
  void prepareConnectors(bool tls);
  void postConnect(ZrConnection* connection, std::function<void(ZrConnection*)> work);
  // Opens the plain acceptor, and the TLS one when tls is set; throws
  // ZrSysException when one cannot listen.
  void openAcceptors(const ACE_INET_Addr& plainAddress, bool tls, const ACE_INET_Addr& tlsAddress);
  // stop's part under the manager lock.
  void closeTables();
  void readListen(ZrConfigElement* root) ZR_REQUIRES(m_lock);
  // Counts the connection as opened in the metrics, once, unless it is
  // closing already.
  void countOpened(ZrConnection* connection) ZR_REQUIRES(m_lock);
  void readProxy(ZrConfigElement* root);
  void readSsl(ZrConfigElement* root);
  void readDeadlockDetection(ZrConfigElement* root);

  ZrConnectionMetrics m_metrics;
  ZrNetworkMetricAggregator m_networkMetrics;
  ZrUploadThrottleSettings m_throttleSettings;

  // Null until reactor() takes the process's.
  std::atomic<ACE_Reactor*> m_reactor;
  // Whether m_reactor is the process's (taken again at each start: the
  // event loop makes a new one whenever it starts again).
  const bool m_processReactor;
  std::unique_ptr<ZrThreadTaskManager> m_workPool;
  std::unique_ptr<ZrTaskGroup> m_teardownGroup;
  std::unique_ptr<ZrThreadTaskManager> m_ownDeadlockPool;
  ZrTaskManager* m_deadlockPool;
  std::function<void()> m_onDeadlock;
  std::unique_ptr<ZrThreadTaskManager> m_connectPool;
  std::unique_ptr<ZrTaskGroup> m_connectGroup;
  const ACE_Time_Value m_connectLimit;

  // The manager lock. Recursive: configure holds it while it applies the
  // elements through the public setters (setProxy, loadCertificate,
  // loadTrustedCertificates, setStrictClient, setTeardownTimeout), which
  // take it again.
  ZrRecursiveMutex m_lock ZR_ACQUIRED_AFTER(m_listenLock);
  std::atomic<bool> m_deadlockDetection{true};
  ACE_Time_Value m_teardownTimeout ZR_GUARDED_BY(m_lock){kDefaultTeardownTimeoutSeconds};

  std::unordered_map<std::wstring, ZrConnection*> m_shared ZR_GUARDED_BY(m_lock);
  std::map<ZrConnection*, std::wstring> m_unshared ZR_GUARDED_BY(m_lock);
  // The connections counted as opened in the metrics, each counted as
  // closed once when it goes. An open that fails early (the peer gone
  // before its address could be read) was never counted.
  std::unordered_set<const ZrConnection*> m_countedOpen ZR_GUARDED_BY(m_lock);

  bool m_plainPrepared ZR_GUARDED_BY(m_lock) = false;
  bool m_tlsPrepared ZR_GUARDED_BY(m_lock) = false;
  // Built without a reactor (ACE's default would create the process-wide
  // select reactor, which cannot hold a descriptor at or above FD_SETSIZE);
  // each is opened on reactor() before its first connect.
  PlainConnector m_plainConnector{nullptr};
  TlsConnector m_tlsConnector{nullptr};
  bool m_testPrepared ZR_GUARDED_BY(m_lock) = false;
  ZrTestConnection::Connector m_testConnector ZR_GUARDED_BY(m_lock){nullptr};

  bool m_listenPlain ZR_GUARDED_BY(m_lock) = false;
  bool m_listenTls ZR_GUARDED_BY(m_lock) = false;
  bool m_listening ZR_GUARDED_BY(m_lock) = false;
  ACE_INET_Addr m_plainListenAddress ZR_GUARDED_BY(m_lock);
  ACE_INET_Addr m_tlsListenAddress ZR_GUARDED_BY(m_lock);
  ZrMutex m_listenLock;  // around startListening and stopListening
  // Reference-counted: a reactor thread in an accept keeps its acceptor.
  std::unique_ptr<ZrPlainAcceptor, ZrEventHandlerRelease> m_plainAcceptor;
  std::unique_ptr<ZrTlsAcceptor, ZrEventHandlerRelease> m_tlsAcceptor;

  // Written under the manager lock with the proxy's address and
  // credentials; read alone without it.
  std::atomic<bool> m_proxyConfigured{false};
  std::wstring m_proxyHost ZR_GUARDED_BY(m_lock);
  int32_t m_proxyPort ZR_GUARDED_BY(m_lock) = 0;
  std::wstring m_proxyUserName ZR_GUARDED_BY(m_lock);
  std::wstring m_proxyPassword ZR_GUARDED_BY(m_lock);
  std::wstring m_proxyDomain ZR_GUARDED_BY(m_lock);
  std::atomic<bool> m_bStartWithProxy{false};
  std::atomic<bool> m_useWindowsCredentials{false};

  std::atomic<bool> m_backoffReconnect{false};
  std::atomic<bool> m_incompatibleVersion{false};
  std::atomic<bool> m_strictClient{false};
  std::atomic<bool> m_connectNow{false};
  bool m_started ZR_GUARDED_BY(m_lock) = false;
  bool m_stopped ZR_GUARDED_BY(m_lock) = false;       // from stop to the next start: no new connections
  bool m_closedBefore ZR_GUARDED_BY(m_lock) = false;  // a stop ran: the next start takes the new reactor

  std::string m_certificatePath ZR_GUARDED_BY(m_lock);
  std::string m_keyPath ZR_GUARDED_BY(m_lock);
  std::string m_caPath ZR_GUARDED_BY(m_lock);

  ZrStoreRedirectInfoInterface* m_redirectStore ZR_GUARDED_BY(m_lock) = nullptr;
  ZrRedirectInfo m_redirect ZR_GUARDED_BY(m_lock);

  // Accepted connections whose login deadline has not come, each with the
  // serial its deadline task carries; an entry leaves with its connection.
  std::unordered_map<const ZrConnection*, uint64_t> m_awaitingLogin ZR_GUARDED_BY(m_lock);
  uint64_t m_nextLoginSerial ZR_GUARDED_BY(m_lock) = 0;
  // The deadline tasks run in this group of the work pool once the timer
  // (on Options::clock) finds them due.
  std::unique_ptr<ZrTaskGroup> m_loginDeadlineGroup;
  std::unique_ptr<ZrDueTaskTimer> m_loginDeadlines;

  ProtocolHooks m_hooks ZR_GUARDED_BY(m_lock);
  ZrSocketConnectionHost* m_previousHost = nullptr;
  ZrChannelHost* m_previousChannelHost = nullptr;
  ZrConnectionTeardownQueue* m_previousTeardownQueue = nullptr;
};
