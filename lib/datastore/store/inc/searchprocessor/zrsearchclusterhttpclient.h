#pragma once
// ZrSearchClusterHttpClient: the search cluster transport over HTTP(S), to
// the location ZrSearchQueryProcessorConfig holds: each search is a POST of
// the JSON body to <cluster_url>/<index_alias>/<type>/_search. Connections
// are kept: a search takes an idle libcurl handle (which keeps its
// connection open for the next search) or makes one, and gives it back
// when it is done, so a volume that searches one at a time talks over one
// connection; at most kMaxIdleHandles are kept.
//
// Transport rules (zrApplySecureCurlOptions): https with the certificate
// and host name verified against the HTTP URL device's CA file, or http
// when the configured address asks for it (the cluster's location is the
// operator's); no redirects. Connecting is bounded by kConnectTimeout and
// the whole request by kRequestTimeout. Without a configured cluster, or
// when no answer comes, the reply's status is kNoAnswerStatus and its body
// says why.
//
// A cluster that asks for a bearer key is given it (setBearerKey) by the
// process that knows it; the key goes in each request's "Authorization"
// header and is never logged.
//
// Thread safety: search from any thread; the idle handles and the key are
// under a lock that no transfer holds.

#include <chrono>
#include <string>
#include <vector>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "searchprocessor/zrsearchclustertransport.h"

class ZrSearchQueryProcessorConfig;

class ZrSearchClusterHttpClient : public ZrSearchClusterTransport {
 public:
  static constexpr long kNoAnswerStatus = 503;
  static constexpr std::chrono::seconds kConnectTimeout{5};
  static constexpr std::chrono::seconds kRequestTimeout{30};
  static constexpr size_t kMaxIdleHandles = 4;
  static constexpr char kSearchAction[] = "_search";

  // The process's client, over the process's configuration; never destroyed.
  static ZrSearchClusterHttpClient* instance();
  explicit ZrSearchClusterHttpClient(const ZrSearchQueryProcessorConfig& config);
  ~ZrSearchClusterHttpClient() override;

  void search(const std::wstring& indexType, const std::string& body, ZrSearchClusterReply& reply) override;
  // The key sent as "Authorization: Bearer <key>" from now on; empty: none.
  void setBearerKey(const std::string& key) ZR_EXCLUDES(m_lock);

  // The address of a search: cluster URL (a trailing "/" dropped), then the
  // alias and the type percent-encoded.
  static std::string searchAddress(const std::wstring& clusterUrl, const std::wstring& alias,
                                   const std::wstring& indexType);

 private:
  void* takeHandle() ZR_EXCLUDES(m_lock);
  void giveBack(void* handle) ZR_EXCLUDES(m_lock);

  const ZrSearchQueryProcessorConfig& m_config;
  ZrMutex m_lock;
  std::vector<void*> m_idle ZR_GUARDED_BY(m_lock);
  std::string m_authorization ZR_GUARDED_BY(m_lock);
};
