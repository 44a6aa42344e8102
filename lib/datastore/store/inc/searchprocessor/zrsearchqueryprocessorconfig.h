#pragma once
// ZrSearchQueryProcessorConfig: where the search cluster of this process's
// volumes is, read from the optional configuration element "search_query"
// below the root: "cluster_name", "cluster_url" (the cluster's HTTP
// address, "http(s)://host:port") and "index_alias" (the index name the
// searches address), each required and not empty. Without the element
// search is not configured: the three stay as they were (empty at first),
// logged at info level. An incomplete element throws
// ZrConfigElementException "Search config is incomplete. <name>, <url>,
// <alias>". Lines go to "datastore.search.processor.config".
//
// The cluster client (zrsearchclusterhttpclient.h) reads the three for
// every search, so a reloaded configuration takes effect at the next one.
//
// Thread safety: instance() creates the component once; configure runs on
// the configuring thread; the three values are read and replaced together
// under the object's lock from any thread.

#include <string>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrSearchQueryProcessorConfig : public ZrConfigListener, public ZrValidatorFactory {
 public:
  static constexpr wchar_t kComponentName[] = L"SearchQueryProcessor";
  static constexpr wchar_t kElementName[] = L"search_query";

  // The component, created (and registered for configuration) on first
  // use; never destroyed.
  static ZrSearchQueryProcessorConfig* instance();
  // A component of its own, registered when register is set (tests).
  explicit ZrSearchQueryProcessorConfig(bool registerListener);

  void configure(ZrConfigElement* root) override ZR_EXCLUDES(m_lock);
  void reconfigure(ZrConfigElement* root) override { configure(root); }

  std::wstring getClusterName() const ZR_EXCLUDES(m_lock);
  std::wstring getClusterUrl() const ZR_EXCLUDES(m_lock);
  std::wstring getIndexAlias() const ZR_EXCLUDES(m_lock);
  // All three are set.
  bool isConfigured() const ZR_EXCLUDES(m_lock);
  // For programs and tests without a configuration file.
  void setCluster(const std::wstring& name, const std::wstring& url, const std::wstring& alias) ZR_EXCLUDES(m_lock);

 private:
  mutable ZrMutex m_lock;
  std::wstring m_clusterName ZR_GUARDED_BY(m_lock);
  std::wstring m_clusterUrl ZR_GUARDED_BY(m_lock);
  std::wstring m_indexAlias ZR_GUARDED_BY(m_lock);
};
