/*
 * Runs a file and folder search or a user search against the search cluster and posts the outcome
 * to the query's listener. Both searches render a request body, send it through the transport, let
 * a handler turn the reply into a result, log it, close the metrics and post it. Failures to
 * render, or to filter files, travel as error text inside the result, while the call itself still
 * returns OK. File results pass a second stage in between, in which the documents are read again
 * from the local volume, checked for access and matched against the query's include and exclude
 * specifications by climbing their memberships. That stage runs under the volume's read locks and
 * shares one memory of walked collections among the documents of a result.
 */
#include "localvolume/zrlocalvolumesearch.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "acl/zracl.h"
#include "db/zrrwprioritymutex.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrobjectmap.h"
#include "exception/zrexception.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumeaccess.h"
#include "localvolume/zrlocalvolumelock.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "membershipcache/zrmembershipcache.h"
#include "membershipcache/zrmembershipfiltercache.h"
#include "membershipcache/zrmembershiplookup.h"
#include "query/zrmembershipspec.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "search/zrsearchqueryexception.h"
#include "search/zrsearchresult.h"
#include "searchcluster/zrsearchclusterreply.h"
#include "searchcluster/zrsearchelasticsearchresulthandler.h"
#include "searchcluster/zrsearchelasticsearchuserresulthandler.h"
#include "searchdata/zrsearchquerydata.h"
#include "searchdata/zrsearchuserresult.h"
#include "searchprocessor/zrsearchclusterhttpclient.h"
#include "searchprocessor/zrsearchclusterrequest.h"
#include "searchprocessor/zrsearchqueryprocessormetrics.h"
#include "searchrequest/zrsearchquery.h"
#include "searchrequest/zrsearchresultlistener.h"
#include "searchrequest/zrsearchsession.h"
#include "searchrequest/zrsearchuserquery.h"
#include "searchrequest/zrsearchuserresultlistener.h"
#include "util/zrclock.h"
#include "volume/zrvolume.h"
#include "volume/zrvolumeexception.h"
#include "zrlocalvolumerecordutil.h"

namespace {

// What judging a document or walking a membership decides.
enum Verdict : int { kUndecided = 0, kKeep = 1, kDrop = 2 };

constexpr wchar_t kFileIndexType[] = L"f";
constexpr wchar_t kUserIndexType[] = L"u";
// Separates a collection's path from a vector's name in a walk's key; part
// of neither.
constexpr wchar_t kWalkKeySeparator = L'\x1f';

// Tells whether a walk has reason to climb above the document's own collections, since a
// specification that is not recursive matches at depth 0 alone.
bool holdsRecursive(const std::vector<ZrMembershipSpec>& specs) {
  for (const ZrMembershipSpec& spec : specs) {
    if (spec.isRecursive()) return true;
  }
  return false;
}

// Depth 0 is a membership of the document itself, 1 a membership of its collection, and so on. An
// empty collection id stands for any collection and an empty vector name for any vector. A
// non-recursive specification for folder A thus matches a document directly in A, but not one in a
// subfolder of A, where A is met at depth 1.
bool specMatches(const ZrMembershipSpec& spec, const ZrDsId& collection, const std::wstring& vector, int depth) {
  if (depth != 0 && !spec.isRecursive()) return false;
  const std::wstring& id = spec.getVecId().getPath();
  if (!id.empty() && id != collection.getPath()) return false;
  return spec.getVecName().empty() || spec.getVecName() == vector;
}

// The answer of the cluster: the body of the request, sent; a request that
// does not render is answered with its reason, as the cluster's refusal
// would be.
void askCluster(ZrSearchClusterTransport& transport, const std::wstring& indexType, const std::string& body,
                const std::wstring& renderError, ZrSearchClusterReply& reply) {
  // The transport is not called here. The failure is put in the shape of a reply so that the
  // result handlers need no second error path.
  if (!renderError.empty()) {
    reply.status = static_cast<int32_t>(ZrSearchClusterHttpClient::kNoAnswerStatus);
    reply.body = zr::toNarrow(renderError);
    return;
  }
  transport.search(indexType, body, reply);
}

// Takes a start read from the same ZrClock, and truncates to whole milliseconds, so 1.9 ms counts
// as 1.
std::chrono::milliseconds sinceStart(ZrClock::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ZrClock::current().now() - start);
}

}  // namespace

// One filtering of a result's documents, under the volume's read locks.
class ZrLocalVolumeSearch::FilterRun {
 public:
  // Token and specifications are kept by reference, so the token and the query data have to
  // outlive the run. The two flags are computed from m_include and m_exclude, which must therefore
  // stay declared ahead of them.
  FilterRun(ZrLocalVolumeSearch& search, const ZrAuthToken& token, int32_t bucket, const ZrSearchQueryData& data)
      : m_search(search),
        m_token(token),
        m_bucket(bucket),
        m_include(data.getIncludeSpecs()),
        m_exclude(data.getExcludeSpecs()),
        m_includeRecursive(holdsRecursive(m_include)),
        m_excludeRecursive(holdsRecursive(m_exclude)) {}

  // Fills the result's documents anew; the error text when filtering had to
  // end, else empty.
  std::wstring run(ZrSearchResult& result, ZrLocalVolume& volume) {
    // The volume lock is taken before the state lock. Both are held until the run returns, because
    // getRecordWithAclPeer asserts the state lock for each document it reads.
    ZrLocalVolumeLock guard(volume, ZrLocalVolumeLock::Side::kRead, ZrRWPriorityMutex::kHighPriority);
    ZrReaderLock state(volume.getStateLock());
    // A superuser, or the user whose own bucket is searched, goes on with m_acl null. Anyone else
    // needs an ACL loaded from the target bucket, and without it the whole filtering ends in an
    // error rather than in an empty list.
    if (!m_token.isSuperUser() && m_token.getUserId() != m_bucket) {
      bool loaded = false;
      try {
        loaded = volume.getAccess().loadRequesterAcl(m_bucket, m_token.getUserId(), m_acl);
      } catch (const ZrException&) {
        loaded = false;  // logged where it was thrown
      }
      if (!loaded) return kNoAclError;
    }
    m_lookup = volume.getMembershipCache().createLookup();
    m_handle =
        m_search.m_filterCache->acquire(static_cast<uint32_t>(m_token.getUserId()), m_bucket, m_include, m_exclude);
    // Documents are moved over one by one in the cluster's order. If the run ends early, the
    // result still holds its old list with some entries moved from, so the caller has to clear it.
    std::vector<ZrSearchResult::Document> kept;
    for (ZrSearchResult::Document& doc : result.docs()) {
      std::wstring error;
      const int verdict = judge(doc.getDsId(), error);
      if (verdict == kKeep) kept.push_back(std::move(doc));
      if (verdict == kUndecided && !error.empty()) {
        release();
        return error;
      }
    }
    release();
    result.docs() = std::move(kept);
    return std::wstring();
  }

 private:
  // Called before the locks are given up on both normal ways out of the run. The handle goes
  // before the lookup.
  void release() {
    m_handle.reset();
    m_lookup.reset();
  }

  // Gives kKeep or kDrop, or kUndecided together with a filled error text when the record could
  // not be read.
  int judge(const ZrDsId& path, std::wstring& error) {
    // The cluster was asked for the target bucket alone; anything else is
    // not this search's to show.
    if (ZrDsId::findBucketId(path) != m_bucket) return kDrop;
    std::unique_ptr<ZrRecord> record;
    const int32_t status = m_search.getRecordWithAclPeer(m_token, path, m_acl.get(), record);
    // A document that is missing or closed to the user vanishes silently. Any other failing status
    // stops the whole run, so that a partial list is not passed off as complete.
    if (status == ZrVolume::NOT_FOUND || status == ZrVolume::ACCESS_DENIED) return kDrop;
    if (status != ZrVolume::OK) {
      error = kReadError + std::to_wstring(status);
      return kUndecided;
    }
    if (m_include.empty() && m_exclude.empty()) return kKeep;
    // The document's own path is tested before its memberships, exclusion first. A document named
    // by an include specification is therefore kept even if a folder above it is excluded, but one
    // named in both lists is dropped.
    for (const ZrMembershipSpec& spec : m_exclude) {
      if (!spec.getVecId().getPath().empty() && spec.getVecId().getPath() == path.getPath()) return kDrop;
    }
    for (const ZrMembershipSpec& spec : m_include) {
      if (!spec.getVecId().getPath().empty() && spec.getVecId().getPath() == path.getPath()) return kKeep;
    }
    ZrMembershipMap memberships;
    ZrDatastoreObject::readMemberships(*record, memberships);
    // A drop through one membership outweighs a keep through another, whatever their order in the
    // map. With A included and B excluded, a document in both gets kKeep from A, the loop goes on,
    // and kDrop from B decides.
    bool matched = false;
    for (const auto& entry : memberships) {
      if (entry.second.isRemoved()) continue;
      const int walked = walk(entry.second.getOwner(), entry.second.getVectorName(), 0);
      if (walked == kDrop) return kDrop;
      if (walked == kKeep) matched = true;
    }
    if (matched) return kKeep;
    // No specification matched. With exclusions alone that means nothing speaks against the
    // document; with inclusions present it means that it lies outside all of them.
    return m_include.empty() ? kKeep : kDrop;
  }

  // Judges one collection, reached through one vector, and then its parents. kDrop means excluded
  // or too deep, kKeep included, kUndecided that no specification was met on the way up.
  int walk(const ZrDsId& collection, const std::wstring& vector, int depth) {
    // This bound also ends a cycle of memberships: a collection still being walked is not yet in
    // m_walked, so the cycle climbs until the depth passes kMaxDepth and is dropped.
    if (depth > kMaxDepth) return kDrop;
    ZrMembershipFilterCache& cache = *m_search.m_filterCache;
    const bool pushed = depth > 0;
    std::wstring key;
    if (pushed) {
      key = collection.getPath();
      key += kWalkKeySeparator;
      key += vector;
      const auto known = m_walked.find(key);
      if (known != m_walked.end()) {
        // Suppose a collection gave kKeep at depth 2 and kDrop at depth 5. Depths 1 and 2 are
        // answered with kKeep, 5 and beyond with kDrop, while 3 and 4 are walked anew. The
        // defaults of a fresh entry match neither test, since depth is between 1 and kMaxDepth
        // here.
        if (depth <= known->second.depth) return known->second.verdict;
        if (depth >= known->second.dropDepth) return kDrop;
      }
    }
    // Every return after the cache lookup below has to go through this, or the handle's chain
    // would keep an entry of a finished walk. The returns above come before the lookup and must
    // not pop.
    const auto done = [&](int verdict) {
      if (pushed) {
        cache.popChain(*m_handle);
        remember(key, depth, verdict);
      }
      return verdict;
    };
    bool included = false;
    // At depth 0 the cache is neither asked nor popped, because non-recursive specifications count
    // there and the answer would not hold for the same collection met further up.
    if (pushed) {
      const ZrMembershipFilterCache::LookupResult known = cache.lookup(*m_handle, collection.getPath());
      if (known == ZrMembershipFilterCache::kExcluded) return done(kDrop);
      included = known == ZrMembershipFilterCache::kIncluded;
    }
    // Learning has to come before done, which pops the chain that the handle is holding.
    const bool learns = pushed && m_handle->chain().size() > 1;
    for (const ZrMembershipSpec& spec : m_exclude) {
      if (!specMatches(spec, collection, vector, depth)) continue;
      if (learns) cache.learnExcluded(*m_handle);
      return done(kDrop);
    }
    // An inclusion known from the cache spares the include specifications, but the exclusions
    // above and the parents below are still examined.
    if (!included) {
      for (const ZrMembershipSpec& spec : m_include) {
        if (!specMatches(spec, collection, vector, depth)) continue;
        if (learns) cache.learnIncluded(*m_handle);
        included = true;
        break;
      }
    }
    // Parents could now change the verdict only through a recursive exclusion. If there is none,
    // the climb stops here.
    if (included && !m_excludeRecursive) return done(kKeep);
    // Nothing matched here, and with no recursive specification on either side nothing further up
    // can match either.
    if (!included && !m_includeRecursive && !m_excludeRecursive) return done(kUndecided);
    // The verdict can only rise from kUndecided to kKeep, or be cut short by a drop. A parent that
    // stays undecided does not take back an inclusion found here.
    int verdict = included ? kKeep : kUndecided;
    const ZrMembershipList parents = m_lookup->getMemberships(collection);
    for (const ZrRefVectorMembership& parent : *parents) {
      if (parent.isRemoved()) continue;
      const int walked = walk(parent.getOwner(), parent.getVectorName(), depth + 1);
      if (walked == kDrop) return done(kDrop);
      if (walked == kKeep) verdict = kKeep;
    }
    return done(verdict);
  }

  // What the walk of a collection (through one of its vectors) below the
  // document gave. Folders reached along many paths (each folder of a deep
  // tree in two parents, say) are walked once, not once per path, whose
  // number doubles with every level. Below the document only recursive
  // specifications match, so the verdict depends on the depth only through
  // kMaxDepth: a walk that did not drop gives the same verdict when reached
  // at its depth or nearer the document, and a drop holds at its depth or
  // further from it.
  struct Walked {
    // The deepest walk that did not drop and its verdict; -1 when none.
    int depth = -1;
    int verdict = kUndecided;
    // The shallowest walk that dropped; beyond kMaxDepth when none.
    int dropDepth = kMaxDepth + 1;
  };

  void remember(const std::wstring& key, int depth, int verdict) {
    Walked& walked = m_walked[key];
    // The two sides are kept apart, as one collection can pass near the document and be dropped
    // further away. Drops at 5 and then 3 leave dropDepth at 3; keeps at 2 and then 4 leave depth
    // at 4.
    if (verdict == kDrop) {
      walked.dropDepth = std::min(walked.dropDepth, depth);
    } else if (depth > walked.depth) {
      walked.depth = depth;
      walked.verdict = verdict;
    }
  }

  ZrLocalVolumeSearch& m_search;
  const ZrAuthToken& m_token;
  const int32_t m_bucket;
  const std::vector<ZrMembershipSpec>& m_include;
  const std::vector<ZrMembershipSpec>& m_exclude;
  const bool m_includeRecursive;
  const bool m_excludeRecursive;
  std::unique_ptr<ZrAcl> m_acl;
  std::unique_ptr<ZrMembershipLookup> m_lookup;
  std::unique_ptr<ZrMembershipFilterCache::Handle> m_handle;
  // Lives as long as the run, so documents sharing folders share the verdicts. These stay valid
  // because the specifications are fixed and the state lock is held throughout.
  std::map<std::wstring, Walked> m_walked;
};

ZrLocalVolumeSearch::ZrLocalVolumeSearch(ZrLocalVolume& volume)
    : m_volume(volume),
      m_log(zrGetLogger(L"datastore.local_volume")),
      m_resultLog(zrGetLogger(L"datastore.search.result_handler")),
      m_userResultLog(zrGetLogger(L"datastore.search.user.result_handler")),
      m_metrics(std::make_unique<ZrSearchQueryProcessorMetrics>()),
      m_filterCache(std::make_unique<ZrMembershipFilterCache>()) {}

// Defined here, where the types owned through std::unique_ptr are complete, as their deletion
// requires.
ZrLocalVolumeSearch::~ZrLocalVolumeSearch() = default;

// A transport set on this object takes precedence over the shared HTTP client.
ZrSearchClusterTransport& ZrLocalVolumeSearch::transport() {
  return m_transport != nullptr ? *m_transport : *ZrSearchClusterHttpClient::instance();
}

// Throws if the query yields no target bucket, before the metrics count a search as started. Past
// that point a failure to render or filter is reported in the posted result and not by the return
// value.
int32_t ZrLocalVolumeSearch::executeFileFolderSearch(ZrSearchQuery& request) {
  const ZrSearchQueryData& data = request.getQueryData();
  const ZrAuthToken token = request.getSession()->getToken();
  const int32_t bucket = data.getWorkingBucket(token);
  if (bucket == ZrSearchQueryData::kNoBucket) {
    ZR_THROW(m_log, ZrVolumeException(L"no target collection owner user bucket id"));
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG3,
         L"executeSearch id:" << data.getId() << L" target bucket:" << bucket << L" user:" << token.getUserId()
                              << L" offset:" << data.getPageOffset() << L" max results:" << data.getPageSize());
  const ZrClock::TimePoint start = ZrClock::current().now();
  m_metrics->searchStarted();
  std::string body;
  std::wstring renderError;
  try {
    body = ZrSearchClusterRequest::fileFolderBody(data, bucket);
  } catch (const ZrException& e) {
    renderError = e.message();
  }
  ZrSearchClusterReply reply;
  reply.requestId = data.getId();
  reply.pageOffset = data.getPageOffset();
  askCluster(transport(), kFileIndexType, body, renderError, reply);

  auto result = std::make_unique<ZrSearchResult>(data.getId());
  ZrSearchElasticSearchResultHandler::handle(reply, *result);
  // The reply's address serves merely as a tag in the log, tying the lines before and after
  // filtering to the same search.
  const void* run = &reply;
  ZR_LOG(m_resultLog, ZR_LOG_DEBUG3,
         L"result obj. id=" << data.getId() << L" code=" << reply.status << L" success:"
                            << (result->getErr().empty() ? 1 : 0) << L" # docs:" << result->getDocs().size() << L" err:"
                            << result->getErr() << L" this:" << run);
  if (!result->getDocs().empty()) {
    filterDocuments(token, bucket, request, *result);
    ZR_LOG(m_resultLog, ZR_LOG_DEBUG3,
           L"after filter. id=" << data.getId() << L" success:" << (result->getErr().empty() ? 1 : 0) << L" # docs:"
                                << result->getDocs().size() << L" err:" << result->getErr() << L" this:" << run);
    // Asked again because the filter may have emptied the list, and front() needs an element.
    if (!result->getDocs().empty()) {
      const ZrSearchResult::Document& first = result->getDocs().front();
      ZR_LOG(m_resultLog, ZR_LOG_DEBUG3, L" doc[0]:" << first.getDsId().getPath() << L" " << first.getFile());
    }
  }
  // Has to precede the post, which moves the result away. The time covers the cluster and the
  // filtering, but not the listener's own work.
  m_metrics->searchEnded(result->getErr().empty(), sinceStart(start));
  // If the listener is already gone, the result is discarded and the search still returns OK.
  // Otherwise the shared pointer keeps it alive during the call.
  if (const std::shared_ptr<ZrSearchResultListener> listener = request.getListener().lock()) {
    listener->postResult(std::move(result));
  }
  return ZrVolume::OK;
}

// All or nothing: an error, returned or thrown, clears the documents and leaves its text in the
// result.
void ZrLocalVolumeSearch::filterDocuments(const ZrAuthToken& token, int32_t bucket, const ZrSearchQuery& request,
                                          ZrSearchResult& result) {
  FilterRun run(*this, token, bucket, request.getQueryData());
  std::wstring error;
  try {
    error = run.run(result, m_volume);
  } catch (const ZrException& e) {
    error = e.message();
  }
  if (!error.empty()) {
    result.docs().clear();
    result.setErr(error);
  }
}

// The caller must hold the state lock for reading. A record is handed out with OK alone; on any
// other status out is null.
int32_t ZrLocalVolumeSearch::getRecordWithAclPeer(const ZrAuthToken& token, const ZrDsId& path,
                                                  const ZrAcl* requesterAcl, std::unique_ptr<ZrRecord>& out) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2,
         L"getRecord with pAclPeer. path = " << path.getPath() << L" via auth token " << token.toString());
  m_volume.getStateLock().assertReaderHeld();
  out.reset();
  // A path from the cluster is input: one that is no DsId is not there.
  if (!path.isValid() || m_volume.refusesUnstorablePath(path)) return ZrVolume::NOT_FOUND;
  std::unique_ptr<ZrRecord> record;
  const int32_t status = m_volume.getFromDb(path, record, nullptr);
  if (status != ZrVolume::OK) return status;
  const std::unique_ptr<ZrMembershipLookup> lookup = m_volume.getMembershipCache().createLookup();
  // Access is checked before deletion, so a deleted record that the user may not read answers
  // ACCESS_DENIED, not NOT_FOUND.
  if (!m_volume.getAccess().checkAccessWithAcls(requesterAcl, token, *record, nullptr, *lookup)) {
    return ZrVolume::ACCESS_DENIED;
  }
  if (zrlocalvolume::isDeleted(*record)) return ZrVolume::NOT_FOUND;
  // On a server the size of a packed copy counts, while the record as read is handed out. With a
  // limit of 1000 bytes, 1000 still passes and 1001 is answered as NOT_FOUND.
  if (m_volume.isServer()) {
    ZrRecord packed(*record);
    packed.pack();
    if (packed.buffer()->size() > m_volume.getMaxRecordSize()) {
      ZR_LOG(m_log, ZR_LOG_INFO, L"not returning record at " << path.getPath() << L" - maximum size exceeded");
      return ZrVolume::NOT_FOUND;
    }
  }
  out = std::move(record);
  return ZrVolume::OK;
}

// Follows the file search, but needs no target bucket and so has no throw of its own for a missing
// one.
int32_t ZrLocalVolumeSearch::executeUserSearch(ZrSearchUserQuery& request) {
  const ZrSearchQueryData& data = request.getQueryData();
  const ZrAuthToken token = request.getSession()->getToken();
  ZR_LOG(m_log, ZR_LOG_DEBUG3,
         L"executeUserSearch id:" << data.getId() << L" offset:" << data.getPageOffset() << L" max results:"
                                  << data.getPageSize());
  const ZrClock::TimePoint start = ZrClock::current().now();
  m_metrics->searchStarted();
  std::string body;
  std::wstring renderError;
  try {
    body = ZrSearchClusterRequest::userBody(data);
  } catch (const ZrException& e) {
    renderError = e.message();
  }
  ZrSearchClusterReply reply;
  reply.requestId = data.getId();
  reply.pageOffset = data.getPageOffset();
  askCluster(transport(), kUserIndexType, body, renderError, reply);

  auto result = std::make_unique<ZrSearchUserResult>(data.getId());
  // No filtering step follows here. The handler receives the volume and the token itself, and what
  // it leaves in the result is what the listener gets.
  ZrSearchElasticSearchUserResultHandler::handle(reply, m_volume, token, *result);
  const void* run = &reply;
  ZR_LOG(m_userResultLog, ZR_LOG_DEBUG3,
         L"result obj. id=" << data.getId() << L" code=" << reply.status << L" success:"
                            << (result->getErr().empty() ? 1 : 0) << L" # users:" << result->getUsers().size()
                            << L" err:" << result->getErr() << L" this:" << run);
  if (!result->getUsers().empty()) {
    // Needed as an output argument; the log line prints the path without looking at it.
    bool present = false;
    ZR_LOG(m_userResultLog, ZR_LOG_DEBUG3,
           L" user[0]:"
               << ZrDatastoreObject::readDsIdIfPresent(result->getUsers().front().getRecord(), present).getPath());
  }
  m_metrics->searchEnded(result->getErr().empty(), sinceStart(start));
  if (const std::shared_ptr<ZrSearchUserResultListener> listener = request.getListener().lock()) {
    listener->postResult(std::move(result));
  }
  return ZrVolume::OK;
}
