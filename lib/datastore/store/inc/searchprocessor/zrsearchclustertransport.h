#pragma once
// ZrSearchClusterTransport: how a local volume's search reaches the search
// cluster: one search request body (the cluster's JSON, zrsearchcluster-
// request.h) to one index type ("f" files and folders, "u" users), and the
// answer stored into the reply: status 0 and the body when the cluster
// answered 200, otherwise the HTTP status (or, when no answer came, a
// status of the transport's own with the reason as body), which the result
// handlers turn into the result's error text. It returns once the reply is
// stored. ZrSearchClusterHttpClient is the process's; tests put doubles in
// its place.
//
// Thread safety: search may be called from many threads at once.

#include <string>

struct ZrSearchClusterReply;

class ZrSearchClusterTransport {
 public:
  ZrSearchClusterTransport() = default;
  ZrSearchClusterTransport(const ZrSearchClusterTransport&) = delete;
  ZrSearchClusterTransport& operator=(const ZrSearchClusterTransport&) = delete;
  virtual ~ZrSearchClusterTransport();

  // Leaves requestId and pageOffset of the reply as they are.
  virtual void search(const std::wstring& indexType, const std::string& body, ZrSearchClusterReply& reply) = 0;
};
