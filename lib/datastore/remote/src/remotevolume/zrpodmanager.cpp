#include "remotevolume/zrpodmanager.h"

#include <cstdint>
#include <vector>

#include "config/zrconfigelement.h"
#include "config/zrconfigelementexception.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "net/zrserveraddress.h"
#include "platform/zrmutex.h"

namespace {

constexpr wchar_t kElementName[] = L"pod_manager";
constexpr wchar_t kPodElementName[] = L"pod";
constexpr wchar_t kPublicProxyElementName[] = L"public_proxy";
constexpr wchar_t kPrivateProxyElementName[] = L"private_proxy";

ZrLogger* podLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.pod_manager");
  return logger;
}

// The required child's "host", "port" (cut to its low 16 bits) and "ssl",
// all required.
ZrServerAddress readAddress(ZrConfigElement& pod, const wchar_t* childName) {
  ZrConfigElementPtr child = pod.getChild(childName, true);
  std::wstring host = child->getAttribute(L"host", true);
  const int32_t port = child->getIntAttribute(L"port", true, 0);
  const bool ssl = child->getBoolAttribute(L"ssl", true, false);
  return ZrServerAddress(std::move(host), static_cast<uint16_t>(port), ssl);
}

}  // namespace

ZrPodManager* ZrPodManager::instance() {
  static ZrPodManager* const manager = new ZrPodManager(true);
  return manager;
}

ZrPodManager::ZrPodManager(bool registerWithManager) : ZrConfigListener(L"ZrPodManager", registerWithManager) {}

ZrPodManager::~ZrPodManager() = default;

void ZrPodManager::configure(ZrConfigElement* root) {
  ZrMutexLock guard(m_mutex);
  ZrConfigElementPtr element = root ? root->getChild(kElementName, false) : nullptr;
  if (element) {
    m_localPodName = element->getAttribute(L"local_pod", true);
    m_enabled = element->getBoolAttribute(L"enable", false, false);
    ZR_LOG(podLog(), ZR_LOG_INFO, L"local_pod is " << m_localPodName);
    std::vector<ZrConfigElementPtr> pods;
    element->getChildren(pods, kPodElementName, true);
    for (const ZrConfigElementPtr& pod : pods) {
      std::wstring name = pod->getAttribute(L"name", true);
      const ZrServerAddress publicProxy = readAddress(*pod, kPublicProxyElementName);
      const ZrServerAddress privateProxy = readAddress(*pod, kPrivateProxyElementName);
      addPod(ZrPodInfo(std::move(name), privateProxy, publicProxy));
    }
  } else {
    m_localPodName = ZrPodInfo::kDefaultPodName;
    ZR_LOG(podLog(), ZR_LOG_INFO, L"local_pod is " << m_localPodName);
    addPod(ZrPodInfo::makeDefault());
  }
  ZR_LOG(podLog(), ZR_LOG_INFO, m_pods.size() << L" pods configured.");
  m_configured = true;
}

namespace {

bool sameAddress(const ZrServerAddress& a, const ZrServerAddress& b) {
  return a.getHost() == b.getHost() && a.getPort() == b.getPort() && a.isSsl() == b.isSsl();
}

}  // namespace

void ZrPodManager::addPod(const ZrPodInfo& pod) {
  const auto [it, added] = m_pods.emplace(pod.getName(), pod);
  if (!added) {
    // A configuration loaded again names its pods again: the same pod is
    // already in the table. Only another pod under a taken name conflicts.
    const ZrPodInfo& kept = it->second;
    if (sameAddress(kept.getPublicProxy(), pod.getPublicProxy()) &&
        sameAddress(kept.getPrivateProxy(), pod.getPrivateProxy())) {
      return;
    }
    ZR_THROW(podLog(), ZrConfigElementException(L"duplicate pod name: " + pod.getName()));
  }
  ZR_LOG(podLog(), ZR_LOG_INFO, L"Added pod:" << pod);
}

const ZrPodInfo* ZrPodManager::findPod(const std::wstring& name) const {
  ZrMutexLock guard(m_mutex);
  return findPodLocked(name);
}

const ZrPodInfo* ZrPodManager::findPodLocked(const std::wstring& name) const {
  const auto it = m_pods.find(name);
  return it == m_pods.end() ? nullptr : &it->second;
}

void ZrPodManager::getPodAddress(const std::wstring& podName, ZrServerAddress& out,
                                 const ZrServerAddress& fallback) const {
  ZrMutexLock guard(m_mutex);
  if (!m_enabled || podName == m_localPodName) {
    out = fallback;
    return;
  }
  const ZrPodInfo* pod = findPodLocked(podName);
  if (pod == nullptr) {
    ZR_THROW(podLog(), ZrConfigElementException(L"Connection error. No pod matching name: " + podName));
  }
  out = pod->getPrivateProxy();
}

bool ZrPodManager::isConfigured() const {
  ZrMutexLock guard(m_mutex);
  return m_configured;
}

bool ZrPodManager::isEnabled() const {
  ZrMutexLock guard(m_mutex);
  return m_enabled;
}

std::wstring ZrPodManager::getLocalPodName() const {
  ZrMutexLock guard(m_mutex);
  return m_localPodName;
}

size_t ZrPodManager::getPodCount() const {
  ZrMutexLock guard(m_mutex);
  return m_pods.size();
}
