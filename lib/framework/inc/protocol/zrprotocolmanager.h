#pragma once
// ZrProtocolManager: the settings of the protocol's handshake, read from the
// "protocol", "agent", "capabilities" and "task_manager" elements: the
// heartbeat interval a server announces, the password-hash algorithm, the
// time an accepted connection has to log in ("login_limit", seconds), the
// channels a peer may have open on one connection ("max_channels"), the
// time to live of the redirects a server hands out, this program's agent
// identity (name, version, host information) a client announces, the agent
// versions a server accepts, and the pool on which a server's handshake
// tasks (user lookups, password checks) run.
//
// Thread safety: configure and the setters run on the configuring thread
// before connections use the values; every accessor takes the manager's
// lock, so a late change is read whole.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "handshake/zrcapability.h"
#include "lifecycle/zrlifecyclelistener.h"
#include "object/zrversion.h"
#include "platform/zrmutex.h"

class ZrConfigElement;
class ZrThreadTaskManager;

class ZrProtocolManager : public ZrConfigListener, public ZrValidatorFactory, public ZrLifecycleListener {
 public:
  static constexpr int32_t kDefaultHeartbeatSeconds = 300;
  static constexpr int32_t kMinHeartbeatSeconds = 60;
  // A server's idle time-out is its heartbeat interval plus this.
  static constexpr int32_t kIdleMarginSeconds = 60;
  static constexpr int32_t kDefaultRedirectTtlDays = 7;
  static constexpr int32_t kMaxRedirectTtlDays = 24855;
  static constexpr int32_t kSecondsPerDay = 86400;
  // A redirect used once only.
  static constexpr int32_t kRedirectOnce = -1;
  static constexpr wchar_t kAgentCapabilityKey[] = L"pellucrow.agent";
  static constexpr wchar_t kProtocolCapabilityKey[] = L"pellucrow.protocol";
  static constexpr wchar_t kUnknownAgent[] = L"(unknown agent)";
  static constexpr wchar_t kAnyAgent[] = L"*";
  // An accepted connection that has not logged in within this many seconds
  // is closed ("protocol"/"login_limit"): a real client logs in within a
  // few round trips, and silent peers must not hold descriptors and memory.
  static constexpr int32_t kDefaultLoginLimitSeconds = 30;
  // Channels a peer may have open on one connection
  // ("protocol"/"max_channels"); a request beyond is refused.
  static constexpr int32_t kDefaultMaxChannelsPerConnection = 1024;

  // The process's manager, created on first use (kept to process exit).
  static ZrProtocolManager* instance();

  // registerForConfiguration: join the configuration manager (the
  // process's manager does).
  explicit ZrProtocolManager(bool registerForConfiguration);
  ~ZrProtocolManager() override;

  void configure(ZrConfigElement* root) override;

  // Lifecycle: forwarded to the pool.
  void initialize() override {}
  void start() override;
  void stop() override;
  void cleanup() override {}

  int32_t getHeartbeatInterval();
  int32_t getRedirectTtl();
  // ZrHash algorithm: 1 none, 2 MD5, 3 SHA-1.
  int32_t getHashAlgorithm();
  std::wstring getAgentName();
  ZrVersion getAgentVersion();
  std::wstring getAgentHostInfo();
  void setAgentName(const std::wstring& name);
  void setAgentVersion(uint8_t majorNumber, uint8_t minorNumber);
  void setAgentHostInfo(const std::wstring& info);
  void setHashAlgorithm(int32_t algorithm);
  void setHeartbeatInterval(int32_t seconds);

  // Keeps a copy under "pellucrow.agent|<name>", replacing one there.
  void addCapability(const ZrCapability& capability);
  bool hasAgentWildcard();
  std::optional<ZrCapability> findCapability(const std::wstring& key);
  // "pellucrow.agent|<name>".
  static std::wstring capabilityKey(const std::wstring& agentName);

  // The first wait before a client says hello again after a refused login;
  // it doubles with each further refusal on the connection (see
  // ZrProtoChannel::loginRetryDelayMs). 0: at once (tests).
  static constexpr int64_t kDefaultLoginRetryBaseMs = 1000;
  int64_t getLoginRetryBaseMs();
  void setLoginRetryBaseMs(int64_t ms);

  // Both at least 1; a configured value below 1 is a configuration error.
  int32_t getLoginLimitSeconds();
  void setLoginLimitSeconds(int32_t seconds);
  int32_t getMaxChannelsPerConnection();
  void setMaxChannelsPerConnection(int32_t channels);

  // The channel types a peer may create on this side ("zr.createchannel"):
  // none until the components that serve them allow theirs.
  void allowPeerChannelType(const std::wstring& typeName);
  bool isPeerChannelTypeAllowed(const std::wstring& typeName);

  ZrThreadTaskManager* getPool() { return m_pool.get(); }

 private:
  void readProtocol(ZrConfigElement* root);
  void readAgent(ZrConfigElement* root);
  void readCapabilities(ZrConfigElement* root);

  ZrMutex m_lock;
  int32_t m_heartbeatInterval ZR_GUARDED_BY(m_lock) = kDefaultHeartbeatSeconds;
  int32_t m_redirectTtl ZR_GUARDED_BY(m_lock) = kDefaultRedirectTtlDays * kSecondsPerDay;
  int32_t m_hashAlgorithm ZR_GUARDED_BY(m_lock);
  std::wstring m_agentName ZR_GUARDED_BY(m_lock) = kUnknownAgent;
  ZrVersion m_agentVersion ZR_GUARDED_BY(m_lock);
  std::wstring m_hostInfo ZR_GUARDED_BY(m_lock);
  std::map<std::wstring, ZrCapability> m_capabilities ZR_GUARDED_BY(m_lock);
  std::set<std::wstring> m_peerChannelTypes ZR_GUARDED_BY(m_lock);
  int64_t m_loginRetryBaseMs ZR_GUARDED_BY(m_lock) = kDefaultLoginRetryBaseMs;
  int32_t m_loginLimitSeconds ZR_GUARDED_BY(m_lock) = kDefaultLoginLimitSeconds;
  int32_t m_maxChannelsPerConnection ZR_GUARDED_BY(m_lock) = kDefaultMaxChannelsPerConnection;
  std::unique_ptr<ZrThreadTaskManager> m_pool;
};
