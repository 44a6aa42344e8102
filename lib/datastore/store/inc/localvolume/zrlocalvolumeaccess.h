#pragma once
// ZrLocalVolumeAccess: the local volume's access rules. It decides whether an
// authentication token may read or write a record (the bucket's owner, a
// super user, or a grant of the bucket's ACL records: the caller's own, "anon"
// for the anonymous caller, and "public"), and, for queries with a lowest
// change id, since when a caller has had read access to a record (access
// change id) and since when it was withdrawn (revoked change id). An ACL
// element grants on the members of one reference vector of a collection;
// with kDeepGrant it reaches members of members at any depth. The walks up
// the membership chains stop at kMaxDepth levels and remember their answers
// in the memo tables of the operation's ZrMembershipLookup.
//
// The volume owns one instance. It keeps no state besides the reader that
// loads ACL records, so it runs on the thread of the calling operation under
// the locks that operation holds; the lookup belongs to that operation.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class ZrAcl;
class ZrAuthToken;
class ZrDatastoreObject;
class ZrDsId;
class ZrLogger;
class ZrMembershipCache;
class ZrMembershipLookup;
class ZrRecord;

class ZrLocalVolumeAccess {
 public:
  // Requested access.
  static constexpr uint32_t kRead = 0x1;
  static constexpr uint32_t kWrite = 0x2;
  // Mask bit of an ACL element: the grant reaches members at any depth.
  static constexpr uint32_t kDeepGrant = 0x8;
  // Membership chains deeper than this end the walk of the chain.
  static constexpr int kMaxDepth = 100;

  // Reads the object at a path for the ACL loads: a volume status as
  // readObject gives it (0 with the object, 1 not found, anything else a
  // failure).
  using ObjectReader = std::function<int32_t(const ZrDsId& path, std::unique_ptr<ZrDatastoreObject>& out)>;

  explicit ZrLocalVolumeAccess(ObjectReader reader);
  ZrLocalVolumeAccess(const ZrLocalVolumeAccess&) = delete;
  ZrLocalVolumeAccess& operator=(const ZrLocalVolumeAccess&) = delete;
  ~ZrLocalVolumeAccess();

  // False when read is requested and the access flags lack 0x4, or write is
  // requested and they lack 0x8.
  static bool objectFlagsAllow(uint32_t flags, uint32_t requested);

  // The ACL at path into out (replacing it); false, out untouched, when there
  // is none or the record there is not an ACL (error line). Any other read
  // failure throws ZrVolumeException "could not retrieve ACL".
  bool loadAcl(const ZrDsId& path, std::unique_ptr<ZrAcl>& out);
  // The requester's ACL of the bucket ("anon" for user id -1).
  bool loadRequesterAcl(int32_t bucket, int32_t userId, std::unique_ptr<ZrAcl>& out);
  // The public ACL of the bucket.
  bool loadPublicAcl(int32_t bucket, std::unique_ptr<ZrAcl>& out);

  // Whether the ACL (may be null) grants a requested bit on the record.
  bool checkAclPermissions(const ZrAcl* acl, const ZrRecord& record, uint32_t requested, ZrMembershipLookup& lookup);

  // The access decision; loads the requester's and the public ACL as needed
  // and leaves them in the out values. Throws like loadAcl.
  bool checkAccess(const ZrAuthToken& token, const ZrRecord& record, uint32_t requested, ZrMembershipLookup& lookup,
                   std::unique_ptr<ZrAcl>& requesterAcl, std::unique_ptr<ZrAcl>& publicAcl);
  // The read decision with ACLs loaded beforehand (either may be null).
  bool checkAccessWithAcls(const ZrAcl* requesterAcl, const ZrAuthToken& token, const ZrRecord& record,
                           const ZrAcl* publicAcl, ZrMembershipLookup& lookup);
  // The same with the record's own path read already.
  bool checkAccessWithAcls(const ZrAcl* requesterAcl, const ZrAuthToken& token, const ZrRecord& record,
                           const ZrDsId& path, const ZrAcl* publicAcl, ZrMembershipLookup& lookup);
  // checkAccess with a fresh lookup of the cache (made only when the ACLs
  // must decide); frees lookup and ACLs. path: the record's own path, when
  // the caller has read it already.
  bool hasAccess(const ZrAuthToken& token, const ZrRecord& record, uint32_t requested, ZrMembershipCache& cache);
  bool hasAccess(const ZrAuthToken& token, const ZrRecord& record, const ZrDsId& path, uint32_t requested,
                 ZrMembershipCache& cache);
  // The same with the path's bucket (ZrDsId::findBucketId) read already.
  bool hasAccess(const ZrAuthToken& token, const ZrRecord& record, const ZrDsId& path, int32_t bucket,
                 uint32_t requested, ZrMembershipCache& cache);

  // The change id from which the ACL (may be null) has given read access to
  // the record; stops at the first value of at least lowestChid. 0: never.
  int64_t getQueryAccessChid(const ZrAcl* acl, const ZrRecord& record, int64_t lowestChid, ZrMembershipLookup& lookup);
  // The change id at which read access through the ACL was withdrawn; 0: none.
  int64_t getRevokedChid(const ZrAcl* acl, const ZrRecord& record, int64_t lowestChid, ZrMembershipLookup& lookup);
  // True, with revokedChid set, when the caller's read access to a record of
  // another bucket was withdrawn at or after lowestChid.
  bool getQueryRevokedChid(const ZrAcl* requesterAcl, const ZrAcl* publicAcl, const ZrAuthToken& token,
                           const ZrRecord& record, int64_t lowestChid, ZrMembershipLookup& lookup,
                           int64_t& revokedChid);

  // Before an ACL record is saved: stamps every element that is new or whose
  // mask changed since previous (may be null) with the record's change id.
  static void stampAclUpdates(ZrRecord& aclRecord, const ZrRecord* previous);

  // Whether the token owns the bucket: a valid bucket (>= 1) equal to a
  // valid user id (>= 1). Bucketless records and anonymous callers own
  // nothing.
  static bool isOwner(const ZrAuthToken& token, int32_t bucket);

 private:
  // The decisions that need no ACL: super users, the object's flags and
  // the owner of the bucket; nullopt when the ACLs must decide.
  std::optional<bool> decideWithoutAcls(const ZrAuthToken& token, const ZrRecord& record, uint32_t requested,
                                        const ZrDsId& path, int32_t bucket) const;
  // The decision through the requester's and the public ACL of the bucket.
  bool decideWithAcls(const ZrAuthToken& token, const ZrRecord& record, uint32_t requested, const ZrDsId& path,
                      int32_t bucket, ZrMembershipLookup& lookup, std::unique_ptr<ZrAcl>& requesterAcl,
                      std::unique_ptr<ZrAcl>& publicAcl);
  ObjectReader m_reader;
  ZrLogger* const m_log;
};
