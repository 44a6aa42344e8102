#include "searchprocessor/zrsearchqueryprocessorconfig.h"

#include "config/zrconfigelement.h"
#include "config/zrconfigelementexception.h"
#include "config/zrlistenersingleton.h"
#include "log/zrlog.h"

namespace {

ZrLogger* searchConfigLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.search.processor.config");
  return s_log;
}

}  // namespace

ZrSearchQueryProcessorConfig* ZrSearchQueryProcessorConfig::instance() {
  static ZrListenerSingleton<ZrSearchQueryProcessorConfig> component;
  return component.get([] { return new ZrSearchQueryProcessorConfig(true); });
}

ZrSearchQueryProcessorConfig::ZrSearchQueryProcessorConfig(bool registerListener)
    : ZrConfigListener(kComponentName, registerListener) {}

// The element is read before the lock is taken and the lines are written
// after it is let go: no file or log I/O under the lock.
void ZrSearchQueryProcessorConfig::configure(ZrConfigElement* root) {
  ZrConfigElementPtr element = root != nullptr ? root->getChild(kElementName, false) : ZrConfigElementPtr();
  if (!element) {
    ZR_LOG(searchConfigLog(), ZR_LOG_INFO,
           L"Search config <search_query> does not exist in config. Search is not supported for this volume");
    return;
  }
  const std::wstring name = element->getAttribute(L"cluster_name", false, L"");
  const std::wstring url = element->getAttribute(L"cluster_url", false, L"");
  const std::wstring alias = element->getAttribute(L"index_alias", false, L"");
  setCluster(name, url, alias);
  if (name.empty() || url.empty() || alias.empty()) {
    ZR_THROW(searchConfigLog(),
             ZrConfigElementException(L"Search config is incomplete. " + name + L", " + url + L", " + alias));
  }
  ZR_LOG(searchConfigLog(), ZR_LOG_INFO, L"cluster: " << name << L" at " << url << L" alias:" << alias);
}

std::wstring ZrSearchQueryProcessorConfig::getClusterName() const {
  ZrMutexLock lock(m_lock);
  return m_clusterName;
}

std::wstring ZrSearchQueryProcessorConfig::getClusterUrl() const {
  ZrMutexLock lock(m_lock);
  return m_clusterUrl;
}

std::wstring ZrSearchQueryProcessorConfig::getIndexAlias() const {
  ZrMutexLock lock(m_lock);
  return m_indexAlias;
}

bool ZrSearchQueryProcessorConfig::isConfigured() const {
  ZrMutexLock lock(m_lock);
  return !m_clusterName.empty() && !m_clusterUrl.empty() && !m_indexAlias.empty();
}

void ZrSearchQueryProcessorConfig::setCluster(const std::wstring& name, const std::wstring& url,
                                              const std::wstring& alias) {
  ZrMutexLock lock(m_lock);
  m_clusterName = name;
  m_clusterUrl = url;
  m_indexAlias = alias;
}
