/*
 * Holds the process's protocol settings: heartbeat, password hash, redirect lifetime, login and
 * channel limits, agent identity, capabilities and permitted peer channel types. Values arrive
 * either from configuration, where configure hands the root to one reader per section, or from the
 * setters at run time. Both paths store under m_lock, and the getters return copies taken under
 * the same lock, so callers on other threads never hold a reference into shared state. A thread
 * pool is owned alongside the settings and is started and stopped separately from configuration.
 */
#include "protocol/zrprotocolmanager.h"

#include <algorithm>

#include "config/zrconfigelement.h"
#include "config/zrinvalidconfigexception.h"
#include "config/zrlistenersingleton.h"
#include "crypto/zrhash.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "task/zrthreadtaskmanager.h"

namespace {

constexpr wchar_t kProtocolComponentName[] = L"ZrProtocolManager";
constexpr wchar_t kProtocolConfigContext[] = L"default";

ZrLogger* protocolLog() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.protochannel");
  return s_log;
}

}  // namespace

// The true argument makes the shared object register for configuration, so its settings are filled
// by configure instead of by the caller.
ZrProtocolManager* ZrProtocolManager::instance() {
  static ZrListenerSingleton<ZrProtocolManager> manager;
  return manager.get([] { return new ZrProtocolManager(true); });
}

// MD5 is the hash until configuration or setHashAlgorithm picks another. The pool is created here
// but runs only after start().
ZrProtocolManager::ZrProtocolManager(bool registerForConfiguration)
    : ZrConfigListener(kProtocolComponentName, registerForConfiguration),
      ZrValidatorFactory(),
      ZrLifecycleListener(kProtocolComponentName),
      m_hashAlgorithm(ZrHash::kMd5),
      m_pool(std::make_unique<ZrThreadTaskManager>(kProtocolComponentName)) {}

// The pool is stopped in the destructor body, while the other members still exist; they are
// destroyed only after the body ends.
ZrProtocolManager::~ZrProtocolManager() { m_pool->stop(); }

void ZrProtocolManager::start() { m_pool->start(); }
void ZrProtocolManager::stop() { m_pool->stop(); }

// Each section is optional, and a missing one keeps the values already held. The readers run in
// order and store as they go, so an exception from readProtocol means the agent, capability and
// task_manager sections are not read, while settings stored before the throw remain.
void ZrProtocolManager::configure(ZrConfigElement* root) {
  if (root == nullptr) return;
  readProtocol(root);
  readAgent(root);
  readCapabilities(root);
  if (ZrConfigElementPtr tasks = root->getChild(L"task_manager", false)) {
    m_pool->setNumThreads(tasks->getIntAttribute(L"num_threads", true, 0));
  }
}

// Reads the protocol element in steps: heartbeat, hash, then redirect lifetime and connection
// limits. Each step checks its values before storing them, and the lock is held only for the
// store, not while reading or logging.
void ZrProtocolManager::readProtocol(ZrConfigElement* root) {
  ZrConfigElementPtr element = root->getChild(L"protocol", false);
  if (!element) return;
  const int32_t heartbeat = element->getIntAttribute(L"heartbeat_interval", false, kDefaultHeartbeatSeconds);
  // Logged before the range check, so a rejected value still shows up in the log ahead of the
  // error.
  ZR_LOG(protocolLog(), ZR_LOG_INFO, L"Setting heartbeat interval to " << heartbeat << L" seconds");
  if (heartbeat < kMinHeartbeatSeconds) {
    ZR_LOG_LOC(protocolLog(), ZR_LOG_ERROR,
               L"Invalid heartbeat interval - below minimum allowed value of " << kMinHeartbeatSeconds);
    throw ZrInvalidConfigException(L"bad heartbeat interval", kProtocolConfigContext);
  }
  {
    // The inner block releases m_lock here, before the later steps of this method take it again.
    ZrMutexLock lock(m_lock);
    m_heartbeatInterval = heartbeat;
  }
  const std::wstring algorithm = element->getAttribute(L"hash_algorithm", false, L"");
  // An absent or empty hash_algorithm skips the whole step and keeps the current algorithm, which
  // is MD5 on a new object.
  if (!algorithm.empty()) {
    int32_t value = 0;
    // Used only for the log line below; it differs from the configured text when SIMPLE is
    // replaced.
    std::wstring name = algorithm;
    if (algorithm == L"MD_5") {
      value = ZrHash::kMd5;
    } else if (algorithm == L"SHA1") {
      value = ZrHash::kSha1;
    } else if (algorithm == L"NONE") {
      // A digest that proves nothing: a client that is told to use it would
      // log in with any password. Refused.
      ZR_LOG_LOC(protocolLog(), ZR_LOG_ERROR, L"Bad hash algorithm: " << algorithm << L" (proves no password)");
      throw ZrInvalidConfigException(L"bad hash algorithm", kProtocolConfigContext);
    } else if (algorithm == L"SIMPLE") {
      // An old configuration naming SIMPLE is still accepted: the error is logged, MD5 is stored
      // and the final log line reports MD_5. Other unknown names throw.
      ZR_LOG_LOC(protocolLog(), ZR_LOG_ERROR, L"'SIMPLE' hash algorithm no longer supported - defaulting to MD5");
      value = ZrHash::kMd5;
      name = L"MD_5";
    } else {
      ZR_LOG_LOC(protocolLog(), ZR_LOG_ERROR, L"Bad hash algorithm: " << algorithm);
      throw ZrInvalidConfigException(L"bad hash algorithm", kProtocolConfigContext);
    }
    ZR_LOG(protocolLog(), ZR_LOG_INFO, L"Using password hash algorithm: " << name);
    ZrMutexLock lock(m_lock);
    m_hashAlgorithm = value;
  }
  const int32_t days = element->getIntAttribute(L"redirect_ttl", false, kDefaultRedirectTtlDays);
  // Only the upper bound is an error. Negative values pass, since they select the redirect-once
  // mode further down.
  if (days > kMaxRedirectTtlDays) {
    ZR_THROW(protocolLog(),
             ZrInvalidConfigException(L"Invalid Redirect TTL: " + std::to_wstring(days) + L" Value must be <= " +
                                          std::to_wstring(kMaxRedirectTtlDays) + L" days",
                                      kProtocolConfigContext));
  }
  const int32_t loginLimit = element->getIntAttribute(L"login_limit", false, kDefaultLoginLimitSeconds);
  const int32_t maxChannels = element->getIntAttribute(L"max_channels", false, kDefaultMaxChannelsPerConnection);
  // Both limits are checked before either is stored, so a bad max_channels also keeps a new
  // login_limit and redirect lifetime from taking effect.
  if (loginLimit < 1 || maxChannels < 1) {
    ZR_THROW(protocolLog(),
             ZrInvalidConfigException(L"Invalid login_limit " + std::to_wstring(loginLimit) + L" or max_channels " +
                                          std::to_wstring(maxChannels) + L": each must be at least 1",
                                      kProtocolConfigContext));
  }
  ZR_LOG(protocolLog(), ZR_LOG_INFO,
         L"Connections log in within " << loginLimit << L" seconds and open at most " << maxChannels << L" channels");
  // The three values are stored under one lock, so no getter can run between these assignments.
  ZrMutexLock lock(m_lock);
  // Days become seconds here: 2 gives 2 * kSecondsPerDay and 0 gives 0, while -1 or any other
  // negative number gives the kRedirectOnce marker. Readers of getRedirectTtl must test for that
  // marker before treating the result as a duration.
  m_redirectTtl = days < 0 ? kRedirectOnce : days * kSecondsPerDay;
  m_loginLimitSeconds = loginLimit;
  m_maxChannelsPerConnection = maxChannels;
}

// Replaces name, version and host info together once the element is present. Versions left out
// become 0 and a missing hostInfo becomes empty, so values set earlier through the setters do not
// survive.
void ZrProtocolManager::readAgent(ZrConfigElement* root) {
  ZrConfigElementPtr element = root->getChild(L"agent", false);
  if (!element) return;
  const std::wstring name = element->getAttribute(L"name", true);
  ZR_LOG(protocolLog(), ZR_LOG_INFO, L"Using agent name: " << name);
  const int32_t majorNumber = element->getIntAttribute(L"majorVersion", false, 0);
  ZR_LOG(protocolLog(), ZR_LOG_INFO, L"Using agent major version: " << majorNumber);
  const int32_t minorNumber = element->getIntAttribute(L"minorVersion", false, 0);
  ZR_LOG(protocolLog(), ZR_LOG_INFO, L"Using agent minor version: " << minorNumber);
  const std::wstring hostInfo = element->getAttribute(L"hostInfo", false, L"");
  ZrMutexLock lock(m_lock);
  m_agentName = name;
  m_agentVersion = ZrVersion(static_cast<uint8_t>(majorNumber), static_cast<uint8_t>(minorNumber), 0, 0, 0);
  m_hostInfo = hostInfo;
}

// Adds to the capabilities already held; entries from an earlier configuration are not cleared. No
// lock is taken here because addCapability takes m_lock for each entry.
void ZrProtocolManager::readCapabilities(ZrConfigElement* root) {
  ZrConfigElementPtr element = root->getChild(L"capabilities", false);
  if (!element) return;
  std::vector<ZrConfigElementPtr> entries;
  element->getChildren(entries, L"capability", false);
  for (const ZrConfigElementPtr& entry : entries) {
    const std::wstring key = entry->getAttribute(L"key", true);
    // The protocol's own capability key cannot be supplied from configuration; such an entry is
    // passed over without an error.
    if (key == kProtocolCapabilityKey) continue;
    const std::wstring name = entry->getAttribute(L"name", false, L"");
    const int32_t majorNumber = entry->getIntAttribute(L"majorVersion", false, 0);
    const int32_t minorNumber = entry->getIntAttribute(L"minorVersion", false, 0);
    ZrCapability capability(key, name,
                            ZrVersion(static_cast<uint8_t>(majorNumber), static_cast<uint8_t>(minorNumber), 0, 0, 0));
    // Configured capabilities are marked OK before they are stored, because the map keeps its own
    // copy and a later change to this local would not reach it.
    capability.setUpdateStatus(ZrCapability::OK);
    addCapability(capability);
  }
}

int32_t ZrProtocolManager::getHeartbeatInterval() {
  ZrMutexLock lock(m_lock);
  return m_heartbeatInterval;
}
int32_t ZrProtocolManager::getRedirectTtl() {
  ZrMutexLock lock(m_lock);
  return m_redirectTtl;
}
int32_t ZrProtocolManager::getHashAlgorithm() {
  ZrMutexLock lock(m_lock);
  return m_hashAlgorithm;
}
std::wstring ZrProtocolManager::getAgentName() {
  ZrMutexLock lock(m_lock);
  return m_agentName;
}
ZrVersion ZrProtocolManager::getAgentVersion() {
  ZrMutexLock lock(m_lock);
  return m_agentVersion;
}
std::wstring ZrProtocolManager::getAgentHostInfo() {
  ZrMutexLock lock(m_lock);
  return m_hostInfo;
}
void ZrProtocolManager::setAgentName(const std::wstring& name) {
  ZrMutexLock lock(m_lock);
  m_agentName = name;
}
void ZrProtocolManager::setAgentVersion(uint8_t majorNumber, uint8_t minorNumber) {
  ZrMutexLock lock(m_lock);
  m_agentVersion = ZrVersion(majorNumber, minorNumber, 0, 0, 0);
}
void ZrProtocolManager::setAgentHostInfo(const std::wstring& info) {
  ZrMutexLock lock(m_lock);
  m_hostInfo = info;
}
// Stores the number as given; the name checks in readProtocol apply only to configuration.
void ZrProtocolManager::setHashAlgorithm(int32_t algorithm) {
  ZrMutexLock lock(m_lock);
  m_hashAlgorithm = algorithm;
}
void ZrProtocolManager::setHeartbeatInterval(int32_t seconds) {
  ZrMutexLock lock(m_lock);
  m_heartbeatInterval = seconds;
}

// Builds the map key as kAgentCapabilityKey, a bar, then the agent name: for agent "a" the key
// ends in "|a". Storing and the wildcard lookup both go through here, so a change of format stays
// consistent between them.
std::wstring ZrProtocolManager::capabilityKey(const std::wstring& agentName) {
  return std::wstring(kAgentCapabilityKey) + L"|" + agentName;
}

// The map key comes from the capability's name, not from its getKey(). Adding a second capability
// with the same name therefore replaces the first, even if their keys differ.
void ZrProtocolManager::addCapability(const ZrCapability& capability) {
  ZR_LOG(protocolLog(), ZR_LOG_INFO,
         L"Adding capability key=" << capability.getKey() << L" name=" << capability.getName() << L" version="
                                   << unsigned(capability.getVersion().getMajor()) << L"."
                                   << unsigned(capability.getVersion().getMinor()));
  ZrMutexLock lock(m_lock);
  m_capabilities.insert_or_assign(capabilityKey(capability.getName()), capability);
}

// True once a capability whose name is kAnyAgent has been added.
bool ZrProtocolManager::hasAgentWildcard() {
  ZrMutexLock lock(m_lock);
  return m_capabilities.count(capabilityKey(kAnyAgent)) != 0;
}

// Expects the full map key in the form capabilityKey builds, not a bare agent name. The result is
// a copy, so it stays valid if the entry is replaced later; an unknown key gives an empty
// optional.
std::optional<ZrCapability> ZrProtocolManager::findCapability(const std::wstring& key) {
  ZrMutexLock lock(m_lock);
  auto found = m_capabilities.find(key);
  if (found == m_capabilities.end()) return std::nullopt;
  return found->second;
}

// Types are allowed by exact name, and allowing one twice has no further effect. A name that was
// never added is refused by isPeerChannelTypeAllowed.
void ZrProtocolManager::allowPeerChannelType(const std::wstring& typeName) {
  ZrMutexLock lock(m_lock);
  m_peerChannelTypes.insert(typeName);
}

bool ZrProtocolManager::isPeerChannelTypeAllowed(const std::wstring& typeName) {
  ZrMutexLock lock(m_lock);
  return m_peerChannelTypes.count(typeName) != 0;
}

int64_t ZrProtocolManager::getLoginRetryBaseMs() {
  ZrMutexLock lock(m_lock);
  return m_loginRetryBaseMs;
}

void ZrProtocolManager::setLoginRetryBaseMs(int64_t ms) {
  ZrMutexLock lock(m_lock);
  m_loginRetryBaseMs = ms;
}

int32_t ZrProtocolManager::getLoginLimitSeconds() {
  ZrMutexLock lock(m_lock);
  return m_loginLimitSeconds;
}

// Raises anything below 1 to 1, so 0 or -5 is stored as 1. Configuration treats the same values as
// errors instead.
void ZrProtocolManager::setLoginLimitSeconds(int32_t seconds) {
  ZrMutexLock lock(m_lock);
  m_loginLimitSeconds = std::max(seconds, 1);
}

int32_t ZrProtocolManager::getMaxChannelsPerConnection() {
  ZrMutexLock lock(m_lock);
  return m_maxChannelsPerConnection;
}

// Clamped like the login limit, so a connection's channel limit set here is at least one.
void ZrProtocolManager::setMaxChannelsPerConnection(int32_t channels) {
  ZrMutexLock lock(m_lock);
  m_maxChannelsPerConnection = std::max(channels, 1);
}
