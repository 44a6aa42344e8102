#pragma once
// ZrLocalVolumeSearch: the local volume's file, folder and user searches.
// The volume does not search its own database: each search is sent to the
// search cluster (ZrSearchClusterTransport; by default the process's HTTP
// client) as one request body (zrsearchclusterrequest.h), the answer is
// read into a result (the result handlers of searchcluster/), and a file
// and folder result is filtered before it goes to the request's listener:
//
//   - the search targets one bucket (the request data's working bucket for
//     the requester's token: an include collection's bucket, else wrkbkt,
//     else the requester's own); the cluster is asked for that bucket's
//     documents only, and a document outside it is dropped here as well;
//   - every document is read again from this volume with the requester's
//     token and access list of the target bucket (getRecordWithAclPeer):
//     one that is missing, deleted or not readable for the requester is
//     dropped; a requester who is neither a super user nor the bucket's
//     owner and has no access list there gets no documents and the error
//     "Could not obtain ACL from datastore.";
//   - with include or exclude collections a document must lie in an
//     included collection (directly, or at any depth through recursive
//     specifications) and in no excluded one; the walk up the memberships
//     stops at kMaxDepth levels, and the decisions per collection are kept
//     in the volume's ZrMembershipFilterCache so later documents below a
//     judged collection need no walk; within one filtering a collection
//     reached along several paths is walked once.
//
// The requester and its access come from the request's session, which the
// service opens with the connection's login, and from this volume's own
// records; nothing of the answer or of the request's data decides access.
//
// Log lines go to "datastore.local_volume" and, for results,
// "datastore.search.result_handler" / "datastore.search.user.result_handler".
//
// Thread safety: searches run on the caller's thread, which waits for the
// cluster without any lock of the volume; the filtering holds the volume's
// read locks. Many searches may run at once.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ZrAcl;
class ZrAuthToken;
class ZrDsId;
class ZrLocalVolume;
class ZrLogger;
class ZrMembershipFilterCache;
class ZrRecord;
class ZrSearchClusterTransport;
class ZrSearchQuery;
class ZrSearchQueryProcessorMetrics;
class ZrSearchResult;
class ZrSearchUserQuery;

class ZrLocalVolumeSearch {
 public:
  // Membership chains deeper than this drop the document.
  static constexpr int kMaxDepth = 100;
  static constexpr wchar_t kNoAclError[] = L"Could not obtain ACL from datastore.";
  static constexpr wchar_t kReadError[] = L"Error reading document data from datastore. volume status=";

  explicit ZrLocalVolumeSearch(ZrLocalVolume& volume);
  ZrLocalVolumeSearch(const ZrLocalVolumeSearch&) = delete;
  ZrLocalVolumeSearch& operator=(const ZrLocalVolumeSearch&) = delete;
  ~ZrLocalVolumeSearch();

  // 0 once the result has been handed to the listener (or freed when the
  // listener is gone); throws ZrVolumeException "no target collection
  // owner user bucket id" when the request names no bucket.
  int32_t executeFileFolderSearch(ZrSearchQuery& request);
  int32_t executeUserSearch(ZrSearchUserQuery& request);

  // The read of one search document, under the volume's read locks (held
  // by the caller): 0 with the record, 1 missing or deleted (or, on a
  // server, larger than the volume hands out), 2 not readable through the
  // requester's ACL (may be null) for the token, or the read's status.
  int32_t getRecordWithAclPeer(const ZrAuthToken& token, const ZrDsId& path, const ZrAcl* requesterAcl,
                               std::unique_ptr<ZrRecord>& out);

  // The cluster transport (not owned; null: the process's HTTP client).
  void setTransport(ZrSearchClusterTransport* transport) { m_transport = transport; }
  ZrSearchQueryProcessorMetrics& getMetrics() { return *m_metrics; }
  ZrMembershipFilterCache& getFilterCache() { return *m_filterCache; }

 private:
  class FilterRun;

  ZrSearchClusterTransport& transport();
  // Removes the documents the requester may not see (see above).
  void filterDocuments(const ZrAuthToken& token, int32_t bucket, const ZrSearchQuery& request, ZrSearchResult& result);

  ZrLocalVolume& m_volume;
  ZrLogger* const m_log;
  ZrLogger* const m_resultLog;
  ZrLogger* const m_userResultLog;
  ZrSearchClusterTransport* m_transport = nullptr;
  const std::unique_ptr<ZrSearchQueryProcessorMetrics> m_metrics;
  const std::unique_ptr<ZrMembershipFilterCache> m_filterCache;
};
