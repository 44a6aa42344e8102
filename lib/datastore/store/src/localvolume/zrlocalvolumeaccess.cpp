/*
 * Decides whether a requester may read or write a record, and which change id made a record
 * visible or took it away. The cheap rules come first: super user, the object's access flags,
 * bucket ownership. Only when these leave the question open are the requester's and then the
 * public ACL consulted, by climbing from the record through the collections that hold it. The
 * permission walk and the change-id walk keep partial results in memos of the membership lookup
 * passed in, so checks that share a lookup also share that work. Stamping new ACL elements with a
 * change id supplies the numbers the change-id walk reads.
 */
#include "localvolume/zrlocalvolumeaccess.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acl/zracl.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrobjectmap.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "membershipcache/zrmembershipcache.h"
#include "membershipcache/zrmembershiplookup.h"
#include "record/zrrecord.h"
#include "volume/zrvolume.h"
#include "volume/zrvolumeexception.h"
#include "zrlocalvolumerecordutil.h"

using zrlocalvolume::changeIdOf;
using zrlocalvolume::kCollectionType;
using zrlocalvolume::pathOf;

namespace {

constexpr wchar_t kAnonUserName[] = L"anon";
// Paired with the name above in loadRequesterAcl: the ACL of this id is stored under the name, not
// under "-1".
constexpr int32_t kAnonUserId = -1;
// Separates the parts of a memo key; never part of a path or vector name.
constexpr wchar_t kMemoSeparator = L'\x1f';

bool isCollection(const ZrRecord& record) { return record.getObjectType().isA(kCollectionType); }

// The walks read only live memberships, except the revoked walk.
std::vector<ZrRefVectorMembership> membershipsOf(const ZrRecord& record, bool includeRemoved) {
  // The start of a walk takes memberships from the record in hand. Higher levels know a collection
  // only by its path and go through the lookup overload below.
  ZrMembershipMap map;
  ZrDatastoreObject::readMemberships(record, map);
  std::vector<ZrRefVectorMembership> out;
  out.reserve(map.size());
  for (const auto& entry : map) {
    if (includeRemoved || !entry.second.isRemoved()) out.push_back(entry.second);
  }
  return out;
}

std::vector<ZrRefVectorMembership> membershipsOf(ZrMembershipLookup& lookup, const ZrDsId& path, bool includeRemoved) {
  const ZrMembershipList list = lookup.getMemberships(path);
  std::vector<ZrRefVectorMembership> out;
  out.reserve(list->size());
  for (const ZrRefVectorMembership& membership : *list) {
    if (includeRemoved || !membership.isRemoved()) out.push_back(membership);
  }
  return out;
}

std::wstring memoKey(const ZrRefVectorMembership& membership, const ZrAcl& acl, const std::wstring& extra) {
  // The ACL's path is part of the key because one lookup serves both the requester's and the
  // public ACL. Without it, a denial found for the first would be taken as the answer for the
  // second.
  std::wstring key = membership.getOwner().getPath();
  key += kMemoSeparator;
  key += membership.getVectorName();
  key += kMemoSeparator;
  key += acl.getDsId().getPath();
  key += kMemoSeparator;
  key += extra;
  return key;
}

// The walks recurse up to kMaxDepth levels; their log lines are composed
// out of line so that a level's frame does not hold a log message buffer.
[[gnu::noinline]] void logDepthReached(ZrLogger* log, const wchar_t* walk, const ZrDsId& path) {
  ZR_LOG_LOC(log, ZR_LOG_ERROR, walk << L": maximum recursion depth reached. path = " << path.getPath());
}

[[gnu::noinline]] void logRecursing(ZrLogger* log, const wchar_t* walk, const ZrDsId& path, const ZrDsId& parent) {
  ZR_LOG(log, ZR_LOG_DEBUG2, walk << L": path = " << path.getPath() << L", recursing into parent " << parent.getPath());
}

// Whether the element (collection, vector) grants read through the mask
// (now) or the mask history (ever); its update change id into chid.
bool grantsRead(const ZrAcl& acl, const ZrDsId& collection, const std::wstring& vector, bool history, bool deep,
                int64_t& chid) {
  // chid is written only on success, so callers set it to 0 beforehand and read 0 as "no grant
  // here".
  const ZrAcl::AclElem* element = acl.findElement(collection, vector);
  if (element == nullptr) return false;
  const uint32_t mask = history ? element->getMaskHistory() : element->getMask();
  if ((mask & ZrLocalVolumeAccess::kRead) == 0) return false;
  // The deep bit is asked for when the element belongs to a collection further up than the one
  // that directly holds the record.
  if (deep && (mask & ZrLocalVolumeAccess::kDeepGrant) == 0) return false;
  chid = element->getUpdateChid();
  return true;
}

// The change-id walk shared by the access and the revoked change ids.
class ChidWalk {
 public:
  // kAccess uses current masks and live memberships. kRevoked uses mask histories and also follows
  // removed memberships, so it still finds paths that once gave read access.
  enum class Kind { kAccess, kRevoked };

  ChidWalk(Kind kind, const ZrAcl& acl, int64_t lowestChid, ZrMembershipLookup& lookup, ZrLogger* log)
      : m_kind(kind),
        m_acl(acl),
        m_lowest(lowestChid),
        m_lookup(lookup),
        m_log(log),
        m_memo(kind == Kind::kAccess ? lookup.accessChidMemo() : lookup.revokedChidMemo()),
        m_name(kind == Kind::kAccess ? L"getQueryAccessChid" : L"getRevokedChid") {}

  // Returns 0 when no grant is found. A collection can be granted by its own kSelf element, which
  // needs no deep bit. If that element's id reaches the lowest id of interest, the walk is
  // skipped; if it is older, it still competes with the walk's result in the max below.
  int64_t run(const ZrRecord& record) {
    const ZrDsId path = pathOf(record);
    const bool revoked = m_kind == Kind::kRevoked;
    int64_t self = 0;
    if (isCollection(record) && grantsRead(m_acl, path, ZrAcl::kSelf, revoked, false, self) && self != 0 &&
        self >= m_lowest) {
      logResult(path, self);
      return self;
    }
    const int64_t result = std::max(self, walk(path, membershipsOf(record, revoked), 0));
    logResult(path, result);
    return result;
  }

 private:
  void logResult(const ZrDsId& path, int64_t result) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1,
           m_name << L": pathRec = " << path.getPath()
                  << (m_kind == Kind::kAccess ? L", chidResult = " : L", chidRevoked = ") << result);
  }

  // Returns the first change id found that is at or above m_lowest, which need not be the largest
  // one. If none reaches it, the result is the largest older id, or 0 without any grant. Callers
  // can therefore rely on the comparison with m_lowest, but not on getting the latest change.
  int64_t walk(const ZrDsId& path, const std::vector<ZrRefVectorMembership>& memberships, int depth) {
    // Also what ends the climb when collections contain each other in a cycle. The branch counts
    // as having no grant.
    if (depth >= ZrLocalVolumeAccess::kMaxDepth) {
      logDepthReached(m_log, m_name, path);
      return 0;
    }
    const bool revoked = m_kind == Kind::kRevoked;
    int64_t best = 0;
    for (const ZrRefVectorMembership& membership : memberships) {
      const ZrDsId& collection = membership.getOwner();
      int64_t r = 0;
      // The return value is not needed, as r stays 0 without a grant. At depth 0 the collection
      // holds the record directly, so a plain read grant will do.
      grantsRead(m_acl, collection, membership.getVectorName(), revoked, depth > 0, r);
      if (r != 0 && r >= m_lowest) return r;

      // m_lowest belongs in the key because it decides where a walk stops early. With ids 50 and
      // 90 above, a walk for lowest 40 may stop at 50, which would be a wrong answer for lowest
      // 80.
      const std::wstring key = memoKey(membership, m_acl, std::to_wstring(m_lowest));
      int64_t parent = 0;
      const auto known = m_memo.find(key);
      if (known != m_memo.end()) {
        parent = known->second;
      } else {
        logRecursing(m_log, m_name, path, collection);
        parent = walk(collection, membershipsOf(m_lookup, collection, revoked), depth + 1);
        // Holds what the levels above the collection yield, without this membership's own element
        // or change ids. Those are evaluated anew for each membership.
        m_memo[key] = parent;
      }
      if (parent != 0 && parent >= m_lowest) return parent;
      r = std::max(r, parent);

      // A membership's own change id counts only if some grant reaches through it. Example with
      // m_lowest 100: a grant from 40 on a collection the record joined at 120 gives max(40, 120)
      // = 120, since the record became visible by joining. With no grant r stays 0 and the 120 is
      // ignored. In the revoked walk, the removal id plays the same part for a removed membership.
      if (r != 0) {
        if (!revoked) {
          r = std::max(r, membership.getAdditionChangeId());
        } else if (membership.isRemoved()) {
          r = std::max(r, membership.getRemovalChangeId());
        }
        if (r >= m_lowest) return r;
      }
      // Only ids below m_lowest get here. They are kept because a level further down may combine
      // them with a newer membership change.
      best = std::max(best, r);
    }
    return best;
  }

  const Kind m_kind;
  const ZrAcl& m_acl;
  const int64_t m_lowest;
  ZrMembershipLookup& m_lookup;
  ZrLogger* const m_log;
  // Refers to the lookup's own memo, so results outlive this short-lived object and serve the next
  // record checked with the same lookup. Access and revoked ids have separate memos, which is why
  // the kind is not in the key.
  ZrMembershipLookup::ChidMemo& m_memo;
  const wchar_t* const m_name;
};

}  // namespace

ZrLocalVolumeAccess::ZrLocalVolumeAccess(ObjectReader reader)
    : m_reader(std::move(reader)), m_log(zrGetLogger(L"datastore.local_volume")) {}

ZrLocalVolumeAccess::~ZrLocalVolumeAccess() = default;

// Every requested bit of the two must be allowed by the flags: a request for read and write fails
// on an object that allows only read.
bool ZrLocalVolumeAccess::objectFlagsAllow(uint32_t flags, uint32_t requested) {
  if ((requested & kRead) != 0 && (flags & ZrDatastoreObject::kReadAccessFlag) == 0) return false;
  if ((requested & kWrite) != 0 && (flags & ZrDatastoreObject::kWriteAccessFlag) == 0) return false;
  return true;
}

bool ZrLocalVolumeAccess::isOwner(const ZrAuthToken& token, int32_t bucket) {
  // Ids below 1 never own anything. Without the range checks, the anonymous user, id -1, would own
  // records whose bucket came out as -1.
  return bucket >= 1 && token.getUserId() >= 1 && token.getUserId() == bucket;
}

// False means there is no usable ACL, either because none is stored or because the object has
// another type; out is then left as it was. Any other read failure throws, so a failing store is
// not mistaken for a missing ACL.
bool ZrLocalVolumeAccess::loadAcl(const ZrDsId& path, std::unique_ptr<ZrAcl>& out) {
  std::unique_ptr<ZrDatastoreObject> object;
  const int32_t status = m_reader(path, object);
  if (status == ZrVolume::NOT_FOUND) return false;
  if (status != ZrVolume::OK) ZR_THROW(m_log, ZrVolumeException(L"could not retrieve ACL"));
  auto* acl = dynamic_cast<ZrAcl*>(object.get());
  if (acl == nullptr) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"invalid acl record at " << path.getPath());
    return false;
  }
  // Ownership moves from the base pointer to the typed one. Without the release, both would delete
  // the same object.
  object.release();
  out.reset(acl);
  return true;
}

bool ZrLocalVolumeAccess::loadRequesterAcl(int32_t bucket, int32_t userId, std::unique_ptr<ZrAcl>& out) {
  // User 42 has the ACL named "42" in the bucket.
  const std::wstring name = userId == kAnonUserId ? std::wstring(kAnonUserName) : std::to_wstring(userId);
  return loadAcl(ZrAcl::getAclDsId(bucket, name), out);
}

bool ZrLocalVolumeAccess::loadPublicAcl(int32_t bucket, std::unique_ptr<ZrAcl>& out) {
  return loadAcl(ZrAcl::getAclDsId(bucket, std::wstring(ZrAcl::kPublicPrincipal)), out);
}

namespace {

// The permission walk of checkAclPermissions over one list of memberships.
bool permissionWalk(const ZrAcl& acl, const ZrDsId& path, const std::vector<ZrRefVectorMembership>& memberships,
                    uint32_t requested, int depth, ZrMembershipLookup& lookup, ZrLogger* log) {
  // Reaching the limit denies this branch only; the caller goes on with its other memberships.
  if (depth >= ZrLocalVolumeAccess::kMaxDepth) {
    logDepthReached(log, L"checkAclPermissions", path);
    return false;
  }
  ZrMembershipLookup::PermissionMemo& memo = lookup.permissionMemo();
  for (const ZrRefVectorMembership& membership : memberships) {
    const ZrDsId& collection = membership.getOwner();
    const uint32_t mask = acl.getMask(collection, membership.getVectorName());
    // Say a record is in collection C, and C is in D. An element for C that carries a requested
    // bit is enough, but one for D must carry kDeepGrant too, because it is met at depth 1.
    if ((mask & requested) != 0 && (depth == 0 || (mask & ZrLocalVolumeAccess::kDeepGrant) != 0)) return true;

    // The requested bits are part of the key: a read grant must not answer a
    // later write check of the same lookup.
    const std::wstring key = memoKey(membership, acl, std::to_wstring(requested));
    const auto known = memo.find(key);
    if (known != memo.end()) {
      // The memo answers for the levels above the collection, which are always walked at depth 1
      // or more. An entry made deep in one walk is thus valid at depth 0 of another, where the
      // collection's own element has already been tested above.
      if (known->second) return true;
      continue;
    }
    logRecursing(log, L"checkAclPermissions", path, collection);
    const bool granted =
        permissionWalk(acl, collection, membershipsOf(lookup, collection, false), requested, depth + 1, lookup, log);
    memo[key] = granted;
    if (granted) return true;
  }
  return false;
}

}  // namespace

bool ZrLocalVolumeAccess::checkAclPermissions(const ZrAcl* acl, const ZrRecord& record, uint32_t requested,
                                              ZrMembershipLookup& lookup) {
  // An absent or empty ACL cannot grant anything, so no memberships are read for it.
  if (acl == nullptr || acl->getElements().empty()) return false;
  const ZrDsId path = pathOf(record);
  // A collection's own element grants without any membership and without the deep bit.
  if (isCollection(record) && (acl->getMask(path, ZrAcl::kSelf) & requested) != 0) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"checkAclPermissions: pathRec = " << path.getPath() << L", granted = true");
    return true;
  }
  const bool granted = permissionWalk(*acl, path, membershipsOf(record, false), requested, 0, lookup, m_log);
  ZR_LOG(m_log, ZR_LOG_DEBUG1,
         L"checkAclPermissions: pathRec = " << path.getPath() << L", granted = " << (granted ? 1 : 0));
  return granted;
}

// An empty result means the ACLs must decide. The order matters: super users pass before the
// access flags are looked at, while the owner comes after them and is denied by a missing flag
// like anyone else.
std::optional<bool> ZrLocalVolumeAccess::decideWithoutAcls(const ZrAuthToken& token, const ZrRecord& record,
                                                           uint32_t requested, const ZrDsId& path,
                                                           int32_t bucket) const {
  const int32_t userId = token.getUserId();
  if (token.isSuperUser()) {
    ZR_LOG(m_log, ZR_LOG_DEBUG3,
           L"Access granted, requester=" << userId << L" reason=superuser objpath=" << path.getPath());
    return true;
  }
  if (!objectFlagsAllow(ZrDatastoreObject::readFlags(record), requested)) {
    ZR_LOG(m_log, ZR_LOG_DEBUG3,
           L"Access denied, requester=" << userId << L" reason=access flags objpath=" << path.getPath());
    return false;
  }
  if (isOwner(token, bucket)) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2,
           L"Access granted, requester=" << userId << L" reason=defaultPath objpath=" << path.getPath());
    return true;
  }
  return std::nullopt;
}

// The two ACL pointers hand the loaded ACLs back to the caller. They stay as passed in when the
// decision falls without ACLs.
bool ZrLocalVolumeAccess::checkAccess(const ZrAuthToken& token, const ZrRecord& record, uint32_t requested,
                                      ZrMembershipLookup& lookup, std::unique_ptr<ZrAcl>& requesterAcl,
                                      std::unique_ptr<ZrAcl>& publicAcl) {
  const ZrDsId path = pathOf(record);
  const int32_t bucket = ZrDsId::findBucketId(path);
  // The condition tests whether there is a decision, not which one: a denial is returned here just
  // like a grant.
  if (const std::optional<bool> decided = decideWithoutAcls(token, record, requested, path, bucket)) return *decided;
  return decideWithAcls(token, record, requested, path, bucket, lookup, requesterAcl, publicAcl);
}

bool ZrLocalVolumeAccess::decideWithAcls(const ZrAuthToken& token, const ZrRecord& record, uint32_t requested,
                                         const ZrDsId& path, int32_t bucket, ZrMembershipLookup& lookup,
                                         std::unique_ptr<ZrAcl>& requesterAcl, std::unique_ptr<ZrAcl>& publicAcl) {
  const int32_t userId = token.getUserId();
  // A record outside every bucket has no ACLs: only super users reach it.
  if (bucket >= 1) {
    // The public ACL is read only if the requester's own does not grant, so publicAcl is untouched
    // after a grant here. A store failure in either load leaves as an exception, not as a denial.
    if (loadRequesterAcl(bucket, userId, requesterAcl) &&
        checkAclPermissions(requesterAcl.get(), record, requested, lookup)) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2,
             L"Access granted, requester=" << userId << L" reason=acl objpath=" << path.getPath());
      return true;
    }
    if (loadPublicAcl(bucket, publicAcl) && checkAclPermissions(publicAcl.get(), record, requested, lookup)) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2,
             L"Access granted, requester=" << userId << L" reason=public acl objpath=" << path.getPath());
      return true;
    }
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Access denied, requester=" << userId << L" objpath=" << path.getPath());
  return false;
}

bool ZrLocalVolumeAccess::checkAccessWithAcls(const ZrAcl* requesterAcl, const ZrAuthToken& token,
                                              const ZrRecord& record, const ZrAcl* publicAcl,
                                              ZrMembershipLookup& lookup) {
  return checkAccessWithAcls(requesterAcl, token, record, pathOf(record), publicAcl, lookup);
}

// Read check with ACLs the caller already holds, so nothing is loaded here. A null ACL counts as
// one that grants nothing. The path must be the record's own, since bucket and ownership are
// derived from it.
bool ZrLocalVolumeAccess::checkAccessWithAcls(const ZrAcl* requesterAcl, const ZrAuthToken& token,
                                              const ZrRecord& record, const ZrDsId& path, const ZrAcl* publicAcl,
                                              ZrMembershipLookup& lookup) {
  const int32_t bucket = ZrDsId::findBucketId(path);
  const int32_t userId = token.getUserId();
  if (const std::optional<bool> decided = decideWithoutAcls(token, record, kRead, path, bucket)) return *decided;
  if (bucket >= 1) {
    if (requesterAcl != nullptr && checkAclPermissions(requesterAcl, record, kRead, lookup)) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2,
             L"Access granted, requester=" << userId << L" reason=requeter_acl objpath=" << path.getPath());
      return true;
    }
    if (publicAcl != nullptr && checkAclPermissions(publicAcl, record, kRead, lookup)) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2,
             L"Access granted, requester=" << userId << L" reason=public_acl objpath=" << path.getPath());
      return true;
    }
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Access denied, requester=" << userId << L" objpath=" << path.getPath());
  return false;
}

bool ZrLocalVolumeAccess::hasAccess(const ZrAuthToken& token, const ZrRecord& record, uint32_t requested,
                                    ZrMembershipCache& cache) {
  return hasAccess(token, record, pathOf(record), requested, cache);
}

bool ZrLocalVolumeAccess::hasAccess(const ZrAuthToken& token, const ZrRecord& record, const ZrDsId& path,
                                    uint32_t requested, ZrMembershipCache& cache) {
  return hasAccess(token, record, path, ZrDsId::findBucketId(path), requested, cache);
}

bool ZrLocalVolumeAccess::hasAccess(const ZrAuthToken& token, const ZrRecord& record, const ZrDsId& path,
                                    int32_t bucket, uint32_t requested, ZrMembershipCache& cache) {
  // Decided before the lookup is created, so super users, owners and flag denials cost no
  // membership work.
  if (const std::optional<bool> decided = decideWithoutAcls(token, record, requested, path, bucket)) return *decided;
  // This lookup and its memos last for this one call. To share them over many records, callers use
  // checkAccess or checkAccessWithAcls with their own lookup.
  std::unique_ptr<ZrMembershipLookup> lookup = cache.createLookup();
  std::unique_ptr<ZrAcl> requesterAcl;
  std::unique_ptr<ZrAcl> publicAcl;
  return decideWithAcls(token, record, requested, path, bucket, *lookup, requesterAcl, publicAcl);
}

// The result may be below lowestChid: that means access exists but is older. 0 means no grant was
// found.
int64_t ZrLocalVolumeAccess::getQueryAccessChid(const ZrAcl* acl, const ZrRecord& record, int64_t lowestChid,
                                                ZrMembershipLookup& lookup) {
  if (acl == nullptr || acl->getElements().empty()) return 0;
  return ChidWalk(ChidWalk::Kind::kAccess, *acl, lowestChid, lookup, m_log).run(record);
}

int64_t ZrLocalVolumeAccess::getRevokedChid(const ZrAcl* acl, const ZrRecord& record, int64_t lowestChid,
                                            ZrMembershipLookup& lookup) {
  if (acl == nullptr || acl->getElements().empty()) return 0;
  return ChidWalk(ChidWalk::Kind::kRevoked, *acl, lowestChid, lookup, m_log).run(record);
}

bool ZrLocalVolumeAccess::getQueryRevokedChid(const ZrAcl* requesterAcl, const ZrAcl* publicAcl,
                                              const ZrAuthToken& token, const ZrRecord& record, int64_t lowestChid,
                                              ZrMembershipLookup& lookup, int64_t& revokedChid) {
  // Neither depends on ACLs for access, so an ACL change cannot revoke anything from them.
  if (token.isSuperUser() || isOwner(token, ZrDsId::findBucketId(pathOf(record)))) return false;
  const int64_t fromRequester = getRevokedChid(requesterAcl, record, lowestChid, lookup);
  const int64_t fromPublic = getRevokedChid(publicAcl, record, lowestChid, lookup);
  const int64_t revoked = std::max(fromRequester, fromPublic);
  // The walk may return an id older than asked for, hence the comparison. The test for 0 matters
  // when lowestChid is 0 or less, where "nothing revoked" would otherwise pass as a result.
  // Example with lowestChid 100: 0 from the requester's ACL and 130 from the public one report
  // 130, whereas 0 and 70 report nothing.
  if (revoked == 0 || revoked < lowestChid) return false;
  revokedChid = revoked;
  return true;
}

// Gives each element whose mask is new or differs from the previous record the change id of the
// ACL record itself. The access and revoked walks later read that id as the time of the grant's
// last change.
void ZrLocalVolumeAccess::stampAclUpdates(ZrRecord& aclRecord, const ZrRecord* previous) {
  static ZrLogger* const log = zrGetLogger(L"datastore.local_volume");
  ZrAcl::Elements elements;
  ZrAcl::Elements previousElements;
  zrLoadObjectMap(aclRecord, "elems", elements);
  // Without a previous record the map stays empty, so every element counts as new and is stamped.
  if (previous != nullptr) zrLoadObjectMap(*previous, "elems", previousElements);
  const int64_t changeId = changeIdOf(aclRecord);
  const ZrDsId path = pathOf(aclRecord);
  bool changed = false;
  for (auto& [key, element] : elements) {
    const auto before = previousElements.find(key);
    // An unchanged mask keeps the id the element came with. Restamping it would make an old grant
    // look recent to the walks.
    if (before != previousElements.end() && before->second.getMask() == element.getMask()) continue;
    // The element is a reference into the map, so this replaces it in place. Mask and history are
    // carried over; only the change id is new.
    element = ZrAcl::AclElem(element.getCollection(), element.getVectorName(), element.getMask(),
                             element.getMaskHistory(), changeId);
    changed = true;
    ZR_LOG(log, ZR_LOG_DEBUG3, L"updating ACL at " << path.getPath() << L":" << key << L" with chid " << changeId);
  }
  // The elements were edited in a copy loaded from the record, so they must be written back to
  // take effect.
  if (changed) zrSaveObjectMap(aclRecord, "elems", elements);
}
