/*
 * Checks who may read or write a stored object, and at which change id access was gained or lost,
 * on a ZrLocalVolumeAccess that runs without a volume. The tests put objects, folders and ACLs
 * into a memory database; the fixture gives the rules a reader over it, and a ZrMembershipLookup
 * over the same database serves the walk from an object up through its folders. The lookup also
 * remembers earlier walks, so sharing one or taking a new one changes what a test proves. Where
 * the answer alone would not show the path taken, reads or captured log lines are counted.
 */
#include "localvolume/zrlocalvolumeaccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "acl/zracl.h"
#include "collection/zrcollection.h"
#include "db/zrmemdatabase.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrobjectmap.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "membershipcache/zrmembershipcache.h"
#include "membershipcache/zrmembershiplookup.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "test_support/zrcapturingappender.h"
#include "volume/zrvolume.h"
#include "volume/zrvolumeexception.h"
#include "zrdatastoreobjecttypes.h"

namespace zrlocalvolumeaccess_test {
namespace {

// The bucket number doubles as its owner's user id: token(kBucket) is the owner of what obj()
// names, while token(kUser) is a stranger who depends on ACLs.
constexpr int32_t kBucket = 5;
constexpr int32_t kUser = 7;
// Without the kDeepGrant bit a read grant on a folder stops at the folder's direct members; with
// it the grant also covers members of nested folders.
constexpr uint32_t kDeepRead = ZrLocalVolumeAccess::kRead | ZrLocalVolumeAccess::kDeepGrant;

// obj(3) gives /zr/5/1_3, so all these objects share bucket 5.
ZrDsId obj(int id) { return ZrDsId(L"/zr/" + std::to_wstring(kBucket) + L"/1_" + std::to_wstring(id)); }

// User id -1 makes the anonymous caller. Roles are set just for super users, so other tokens keep
// the default roles.
ZrAuthToken token(int32_t userId, bool superUser = false) {
  ZrAuthToken t;
  t.setUserId(userId);
  if (superUser) t.setRoles(ZrAuthToken::kSuperUserRole);
  return t;
}

// One membership with its bookkeeping change ids.
struct Member {
  // The tests initialise by position: {obj(1), 20, true, 120} is a membership of obj(1) added at
  // change id 20 and removed at 120. A removed membership is stored with its mark, not left out,
  // because the revocation rules need its removal id.
  ZrDsId owner;
  int64_t addch = 0;
  bool removed = false;
  int64_t rmch = 0;
  std::wstring vector = L"files";
};

// A history of 0 means the same as the mask. To describe a right that was withdrawn, pass both:
// elem(obj(1), 0, 110, kDeepRead) grants nothing now but remembers that deep read was once
// granted, with 110 as the id of the last change.
ZrAcl::AclElem elem(const ZrDsId& collection, uint32_t mask, int64_t updateChid = 0, uint32_t history = 0,
                    const std::wstring& vector = L"files") {
  return ZrAcl::AclElem(collection, vector, mask, history == 0 ? mask : history, updateChid);
}

// A memory database of records and ACLs, read through the object factory by
// the reader of the rules under test. The reader counts its calls and fails
// the paths listed in m_failing with their status.
class ZrLocalVolumeAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterDatastoreObjectTypes();
    ZrDsIdManager::instance()->restoreDefaults();
  }

  // The lambda captures the fixture, so changes to m_failing take effect on the next read. A
  // missing record becomes NOT_FOUND and other database failures become ERROR, two results the
  // rules treat differently: the first counts as no ACL, the second is thrown.
  ZrLocalVolumeAccess::ObjectReader reader() {
    return [this](const ZrDsId& path, std::unique_ptr<ZrDatastoreObject>& out) -> int32_t {
      ++m_reads;
      const auto failing = m_failing.find(path.getPath());
      // Leaves before the database is asked, so a path can fail even though a good record is
      // stored there. The read has been counted by then.
      if (failing != m_failing.end()) return failing->second;
      auto record = std::make_unique<ZrRecord>();
      const ZrDatabaseStatus status = m_db.getRecord(path, *record, nullptr);
      if (status == DBS_NOT_FOUND) return ZrVolume::NOT_FOUND;
      if (status != DBS_SUCCESS) return ZrVolume::ERROR;
      out = ZrDatastoreObject::createFromRecord(std::move(record));
      return out ? ZrVolume::OK : ZrVolume::ERROR;
    };
  }

  // Stores a folder (collection) or a file (plain object) and returns its record.
  ZrRecord store(const ZrDsId& path, bool folder, const std::vector<Member>& members, uint32_t flags = 15,
                 int64_t changeId = 1) {
    // Both objects are built and the reference picks one. The cast gives the two branches the same
    // type, so the reference binds to the object itself and not to a copy cut down to the base
    // class.
    ZrCollection collection;
    ZrDatastoreObject plain;
    ZrDatastoreObject& object = folder ? static_cast<ZrDatastoreObject&>(collection) : plain;
    object.setDsId(path);
    object.setAccessFlags(flags);
    object.setChangeId(changeId);
    for (const Member& m : members) {
      ZrRefVectorMembership membership(m.owner, m.vector, 0);
      membership.setAdditionChangeId(m.addch);
      membership.setRemoved(m.removed);
      membership.setRemovalChangeId(m.rmch);
      // Memberships are keyed by getKey(), so a second entry with an equal key would replace the
      // first.
      object.getMemberships().insert_or_assign(membership.getKey(), membership);
    }
    ZrRecord record = object.getRecord();
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a record.
    EXPECT_EQ(DBS_SUCCESS, m_db.saveRecord(path, record, nullptr));
    return record;
  }

  std::unique_ptr<ZrAcl> makeAcl(const std::wstring& principal, const std::vector<ZrAcl::AclElem>& elements) {
    auto acl = std::make_unique<ZrAcl>();
    acl->setDsId(ZrAcl::getAclDsId(kBucket, principal));
    for (const auto& e : elements) acl->setElement(e);
    return acl;
  }

  // Storing again for the same principal replaces the earlier ACL, which the table-driven tests
  // rely on. A failed ASSERT leaves this helper but not the calling test.
  void storeAcl(const std::wstring& principal, const std::vector<ZrAcl::AclElem>& elements) {
    std::unique_ptr<ZrAcl> acl = makeAcl(principal, elements);
    ASSERT_EQ(DBS_SUCCESS, m_db.saveRecord(acl->getDsId(), acl->getRecord(), nullptr));
  }

  // Each call builds a new lookup with nothing remembered. In calls written with *lookup() the
  // temporary lives until the end of the full expression, long enough for the rule that uses it.
  std::unique_ptr<ZrMembershipLookup> lookup() { return std::make_unique<ZrMembershipLookup>(nullptr, &m_db, true); }

  // Starts with two empty ACL pointers and a new lookup, so the ACLs are read from the database
  // again and no earlier answer can leak into this one.
  bool check(const ZrAuthToken& t, const ZrRecord& record, uint32_t requested) {
    std::unique_ptr<ZrAcl> requesterAcl;
    std::unique_ptr<ZrAcl> publicAcl;
    auto l = lookup();
    return m_access.checkAccess(t, record, requested, *l, requesterAcl, publicAcl);
  }

  // Written to directly by the helpers and read through reader() for ACLs. Lookups use it without
  // the reader, so m_reads does not include membership reads.
  ZrMemDatabase m_db;
  int m_reads = 0;
  // Path to the status its read should answer. Assigning a new map drops the earlier failures.
  std::map<std::wstring, int32_t> m_failing;
  // Declared last: the reader it holds uses the members above, which are therefore built before it
  // and destroyed after it.
  ZrLocalVolumeAccess m_access{reader()};
};

TEST_F(ZrLocalVolumeAccessTest, OwnerSuperuserFlagsAndBucketlessRecords) {
  const ZrRecord readable = store(obj(1), false, {});
  // Clears the flag that lets the owner read: 15 without 4 is 11. The next record loses 8 instead,
  // the flag for writing. These object flags are numbered differently from the ACL masks, where
  // the tests use 1 for read and 2 for write.
  const ZrRecord noRead = store(obj(2), false, {}, 15 & ~4u);
  const ZrRecord noWrite = store(obj(3), false, {}, 15 & ~8u);
  const ZrRecord noFlags = store(obj(4), false, {}, 0);
  // Neither of these two paths has a bucket with an owner. The danger is that such a record's
  // bucket compares equal to an anonymous or zero user id, which would make that caller the owner.
  const ZrRecord bucketless = store(ZrDsId(L"/zr/0/1_1"), false, {});
  const ZrRecord outsideRoot = store(ZrDsId(L"/elsewhere/1_1"), false, {});
  // A public ACL that would grant everything it could.
  storeAcl(ZrAcl::kPublicPrincipal, {elem(obj(1), 0xF, 1, 0, ZrAcl::kSelf)});

  struct Case {
    const char* name;
    ZrAuthToken token;
    const ZrRecord* record;
    uint32_t requested;
    bool granted;
  };
  const Case cases[] = {
      {"owner reads", token(kBucket), &readable, ZrLocalVolumeAccess::kRead, true},
      {"owner writes", token(kBucket), &readable, ZrLocalVolumeAccess::kWrite, true},
      {"owner refused read by flags", token(kBucket), &noRead, ZrLocalVolumeAccess::kRead, false},
      {"owner may still write", token(kBucket), &noRead, ZrLocalVolumeAccess::kWrite, true},
      {"owner refused write by flags", token(kBucket), &noWrite, ZrLocalVolumeAccess::kWrite, false},
      {"superuser ignores flags", token(99, true), &noFlags, ZrLocalVolumeAccess::kWrite, true},
      {"superuser reads bucketless", token(99, true), &bucketless, ZrLocalVolumeAccess::kRead, true},
      {"anonymous owns no bucketless record", token(-1), &bucketless, ZrLocalVolumeAccess::kRead, false},
      {"anonymous owns nothing outside the root", token(-1), &outsideRoot, ZrLocalVolumeAccess::kRead, false},
      {"user 0 owns nothing", token(0), &bucketless, ZrLocalVolumeAccess::kRead, false},
      {"another user is no owner", token(kUser), &readable, ZrLocalVolumeAccess::kRead, false},
  };
  // The last case also shows that the public kSelf element on obj(1) does not help a stranger
  // here: obj(1) is a plain object in this test, and kSelf covers a collection.
  for (const Case& c : cases) {
    EXPECT_EQ(c.granted, check(c.token, *c.record, c.requested)) << c.name;
  }

  // Bucketless records are decided without reading any ACL.
  m_reads = 0;
  EXPECT_FALSE(check(token(-1), bucketless, ZrLocalVolumeAccess::kRead));
  EXPECT_FALSE(check(token(kUser), outsideRoot, ZrLocalVolumeAccess::kRead));
  EXPECT_EQ(0, m_reads);

  // All requested rights must be present in the flags: 4 is enough for read, but not for read and
  // write together. Asking for nothing passes even with flags of 0.
  EXPECT_TRUE(ZrLocalVolumeAccess::objectFlagsAllow(4, ZrLocalVolumeAccess::kRead));
  EXPECT_FALSE(ZrLocalVolumeAccess::objectFlagsAllow(4, ZrLocalVolumeAccess::kRead | ZrLocalVolumeAccess::kWrite));
  EXPECT_TRUE(ZrLocalVolumeAccess::objectFlagsAllow(0, 0));
}

TEST_F(ZrLocalVolumeAccessTest, AclRecordsMissingUnreadableOrOfAnotherType) {
  // A single membership in obj(1), added at 0 and not removed, so a plain grant on that folder is
  // enough to reach the file.
  const ZrRecord file = store(obj(2), false, {{obj(1)}});
  store(obj(1), true, {});
  const ZrDsId requesterPath = ZrAcl::getAclDsId(kBucket, std::to_wstring(kUser));
  const ZrDsId publicPath = ZrAcl::getAclDsId(kBucket, ZrAcl::kPublicPrincipal);

  // Nothing stored: denied silently, both ACLs asked for, none handed back.
  {
    zrtest::LogCapture capture(zrGetLogger(L"datastore.local_volume"), ZR_LOG_ERROR);
    std::unique_ptr<ZrAcl> requesterAcl;
    std::unique_ptr<ZrAcl> publicAcl;
    auto l = lookup();
    EXPECT_FALSE(m_access.checkAccess(token(kUser), file, ZrLocalVolumeAccess::kRead, *l, requesterAcl, publicAcl));
    EXPECT_TRUE(capture.lines().empty());
    // No reset is needed before this count, because store() writes to the database without the
    // reader. The two reads are the requester's ACL and the public one.
    EXPECT_EQ(2, m_reads);
    EXPECT_EQ(nullptr, requesterAcl);
    EXPECT_EQ(nullptr, publicAcl);
  }

  // A record of another type at the requester's path counts as no ACL; the
  // public ACL still grants and is handed back.
  ZrDatastoreObject notAnAcl;
  // A plain object saved where the ACL belongs: the read itself succeeds, and the mismatch shows
  // when the loaded object turns out not to be a ZrAcl.
  notAnAcl.setDsId(requesterPath);
  ASSERT_EQ(DBS_SUCCESS, m_db.saveRecord(requesterPath, notAnAcl.getRecord(), nullptr));
  storeAcl(ZrAcl::kPublicPrincipal, {elem(obj(1), ZrLocalVolumeAccess::kRead)});
  {
    zrtest::LogCapture capture(zrGetLogger(L"datastore.local_volume"), ZR_LOG_ERROR);
    std::unique_ptr<ZrAcl> requesterAcl;
    std::unique_ptr<ZrAcl> publicAcl;
    auto l = lookup();
    EXPECT_TRUE(m_access.checkAccess(token(kUser), file, ZrLocalVolumeAccess::kRead, *l, requesterAcl, publicAcl));
    EXPECT_EQ(nullptr, requesterAcl);
    ASSERT_NE(nullptr, publicAcl);
    EXPECT_EQ(publicPath.getPath(), publicAcl->getDsId().getPath());
    const auto& lines = capture.lines();
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [&](const std::wstring& line) {
                return line.find(L"invalid acl record at " + requesterPath.getPath()) != std::wstring::npos;
              }));
  }

  // Any other read failure is thrown, whichever ACL it hits.
  for (const ZrDsId& path : {requesterPath, publicPath}) {
    for (int32_t status : {ZrVolume::ERROR, ZrVolume::QUERY_DISALLOWED}) {
      // Replaces the map, so one path fails at a time. With the requester's path failing, the
      // public ACL stored above would still grant the read, but an unreadable ACL must not be
      // passed over in silence.
      m_failing = {{path.getPath(), status}};
      try {
        // The result is ignored because the call has to throw; reaching the next line is the
        // failure.
        check(token(kUser), file, ZrLocalVolumeAccess::kRead);
        ADD_FAILURE() << "no exception for " << path.getPath() << " status " << status;
      } catch (const ZrVolumeException& e) {
        EXPECT_EQ(L"could not retrieve ACL", e.message());
      }
    }
  }
}

TEST_F(ZrLocalVolumeAccessTest, GrantsReachNestedFoldersOnlyWhenDeep) {
  // top (folder) > sub (folder) > deepFile; top > file.
  const ZrRecord top = store(obj(1), true, {});
  // A folder is a member of its parent in the same way as a file, so the walk from deepFile goes
  // to sub and then, through sub's own membership, to top.
  const ZrRecord sub = store(obj(2), true, {{obj(1)}});
  const ZrRecord file = store(obj(3), false, {{obj(1)}});
  const ZrRecord deepFile = store(obj(4), false, {{obj(2)}});
  const ZrRecord leftFile = store(obj(5), false, {{obj(1), 0, true, 9}});  // membership removed

  struct Case {
    const char* name;
    std::vector<ZrAcl::AclElem> requesterElems;
    std::vector<ZrAcl::AclElem> publicElems;
    uint32_t requested;
    // granted for top, sub, file, deepFile, leftFile
    std::vector<bool> granted;
  };
  // In the deep case deepFile finds no element for sub, climbs to top and is granted because that
  // element has the deep bit; in the shallow case the same climb ends in a refusal. The folder top
  // is refused in all cases, since a grant on a collection covers its members and needs kSelf to
  // cover the collection itself.
  const Case cases[] = {
      {"shallow grant: direct members only", {elem(obj(1), 1)}, {}, 1, {false, true, true, false, false}},
      {"deep grant: members at any depth", {elem(obj(1), kDeepRead)}, {}, 1, {false, true, true, true, false}},
      {"read grant refuses writes", {elem(obj(1), kDeepRead)}, {}, 2, {false, false, false, false, false}},
      {"self covers the collection itself",
       {elem(obj(2), 1, 0, 0, ZrAcl::kSelf)},
       {},
       1,
       {false, true, false, false, false}},
      {"grant on another vector",
       {elem(obj(1), kDeepRead, 0, 0, L"photos")},
       {},
       1,
       {false, false, false, false, false}},
      {"public ACL grants too", {}, {elem(obj(2), 3)}, 2, {false, false, false, true, false}},
      {"empty ACLs grant nothing", {}, {}, 1, {false, false, false, false, false}},
  };
  const ZrRecord* records[] = {&top, &sub, &file, &deepFile, &leftFile};
  for (const Case& c : cases) {
    // Both ACLs are written for each case, empty ones included; otherwise the grants of the case
    // before would still be stored.
    storeAcl(std::to_wstring(kUser), c.requesterElems);
    storeAcl(ZrAcl::kPublicPrincipal, c.publicElems);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(c.granted[i], check(token(kUser), *records[i], c.requested)) << c.name << " record " << i;
    }
  }

  // With ACLs loaded beforehand (reading only): the same answers, no reads.
  const std::unique_ptr<ZrAcl> requesterAcl = makeAcl(std::to_wstring(kUser), {elem(obj(1), 1)});
  const std::unique_ptr<ZrAcl> publicAcl = makeAcl(ZrAcl::kPublicPrincipal, {elem(obj(2), 1)});
  m_reads = 0;
  auto l = lookup();
  const bool expected[] = {false, true, true, true, false};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(expected[i],
              m_access.checkAccessWithAcls(requesterAcl.get(), token(kUser), *records[i], publicAcl.get(), *l))
        << "record " << i;
  }
  // The same lookup has just helped to grant deepFile; without any ACL that must not count, and
  // null ACLs are accepted as granting nothing.
  EXPECT_FALSE(m_access.checkAccessWithAcls(nullptr, token(kUser), deepFile, nullptr, *l));
  EXPECT_EQ(0, m_reads);
}

TEST_F(ZrLocalVolumeAccessTest, AnonymousCallerReadsTheAnonAcl) {
  const ZrRecord file = store(obj(2), false, {{obj(1)}});
  store(obj(1), true, {});
  storeAcl(ZrAcl::kAnonPrincipal, {elem(obj(1), 1)});
  EXPECT_TRUE(check(token(-1), file, ZrLocalVolumeAccess::kRead));
  std::unique_ptr<ZrAcl> acl;
  // User id -1 has no ACL path of its own number; it is mapped to the anonymous principal, as the
  // path of the loaded ACL shows.
  ASSERT_TRUE(m_access.loadRequesterAcl(kBucket, -1, acl));
  EXPECT_EQ(ZrAcl::getAclDsId(kBucket, ZrAcl::kAnonPrincipal).getPath(), acl->getDsId().getPath());
}

TEST_F(ZrLocalVolumeAccessTest, MembershipCycleStopsAtTheDepthLimit) {
  // a and b are members of each other; the file sits in a and in c.
  store(obj(1), true, {{obj(2)}});
  store(obj(2), true, {{obj(1)}});
  store(obj(3), true, {});
  const ZrRecord inCycle = store(obj(4), false, {{obj(1)}});
  const ZrRecord alsoInC = store(obj(5), false, {{obj(1)}, {obj(3), 40}});
  // The grant is on c alone, so nothing inside the cycle of a and b can answer and the walk has to
  // run to its limit.
  const std::unique_ptr<ZrAcl> acl = makeAcl(std::to_wstring(kUser), {elem(obj(3), 1, 30)});

  // The step lines counted below are debug output, so the capture needs this low level and has to
  // exist before the first walk.
  zrtest::LogCapture capture(zrGetLogger(L"datastore.local_volume"), ZR_LOG_DEBUG2);
  // The prefix names the walk that logged the line, so the three walks can be counted separately
  // in one capture.
  auto depthErrors = [&](const wchar_t* prefix) {
    const auto& lines = capture.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::wstring& line) {
      return line.find(std::wstring(prefix) + L": maximum recursion depth reached") != std::wstring::npos;
    });
  };
  auto l = lookup();
  EXPECT_FALSE(m_access.checkAclPermissions(acl.get(), inCycle, ZrLocalVolumeAccess::kRead, *l));
  EXPECT_EQ(1, depthErrors(L"checkAclPermissions"));
  // The chain is followed 100 levels deep, then given up.
  const auto& lines = capture.lines();
  // Counted before the next check, whose own walk through the cycle would add more of these lines.
  EXPECT_EQ(100, std::count_if(lines.begin(), lines.end(), [](const std::wstring& line) {
              return line.find(L"checkAclPermissions: path = ") != std::wstring::npos;
            }));
  // The cycle ends its own chain; the other membership still grants.
  EXPECT_TRUE(m_access.checkAclPermissions(acl.get(), alsoInC, ZrLocalVolumeAccess::kRead, *lookup()));
  EXPECT_EQ(0, m_access.getQueryAccessChid(acl.get(), inCycle, 1000, *lookup()));
  EXPECT_EQ(1, depthErrors(L"getQueryAccessChid"));
  // The grant on c dates from 30 and the file joined c at 40; access needs both, so it began at
  // 40. The cycle adds nothing to the result.
  EXPECT_EQ(40, m_access.getQueryAccessChid(acl.get(), alsoInC, 1000, *lookup()));
  EXPECT_EQ(0, m_access.getRevokedChid(acl.get(), inCycle, 1000, *lookup()));
  EXPECT_EQ(1, depthErrors(L"getRevokedChid"));
}

TEST_F(ZrLocalVolumeAccessTest, MemoTablesWalkEachParentOncePerLookup) {
  // Twenty files in c, c in b, b in a; the grant is deep on a.
  store(obj(1), true, {});
  store(obj(2), true, {{obj(1), 5}});
  store(obj(3), true, {{obj(2), 6}});
  std::vector<ZrRecord> files;
  // Ids 10 to 29, clear of the three folders.
  for (int i = 0; i < 20; ++i) files.push_back(store(obj(10 + i), false, {{obj(3), 7}}));
  const std::unique_ptr<ZrAcl> acl = makeAcl(std::to_wstring(kUser), {elem(obj(1), kDeepRead, 4)});

  zrtest::LogCapture capture(zrGetLogger(L"datastore.local_volume"), ZR_LOG_DEBUG2);
  auto recursions = [&](const wchar_t* prefix) {
    const auto& lines = capture.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::wstring& line) {
      return line.find(prefix) != std::wstring::npos && line.find(L"recursing into parent") != std::wstring::npos;
    });
  };
  // One lookup for all files and both questions is the point of the test: without remembered
  // results twenty files would log 40 and 60 recursions in place of 2 and 3.
  auto l = lookup();
  for (const ZrRecord& f : files) {
    EXPECT_TRUE(m_access.checkAclPermissions(acl.get(), f, ZrLocalVolumeAccess::kRead, *l));
    // The largest id on the chain counts: grant 4, b joined a at 5, c joined b at 6, the file
    // joined c at 7.
    EXPECT_EQ(7, m_access.getQueryAccessChid(acl.get(), f, 1000, *l));
  }
  // Read: c and b walked (the grant on a answers without walking a); the
  // access walk also looks above a.
  EXPECT_EQ(2, recursions(L"checkAclPermissions"));
  EXPECT_EQ(3, recursions(L"getQueryAccessChid"));

  // A write check on the same lookup is not answered by the read results:
  // it walks c, b and a.
  capture.clear();
  // Had the remembered read result been used, this would be granted. The refusal needs the walk to
  // go past a as well, since the read grant there does not settle a write.
  EXPECT_FALSE(m_access.checkAclPermissions(acl.get(), files[0], ZrLocalVolumeAccess::kWrite, *l));
  EXPECT_EQ(3, recursions(L"checkAclPermissions"));

  // A fresh lookup starts with empty tables.
  capture.clear();
  EXPECT_TRUE(m_access.checkAclPermissions(acl.get(), files[0], ZrLocalVolumeAccess::kRead, *lookup()));
  EXPECT_EQ(2, recursions(L"checkAclPermissions"));
}

TEST_F(ZrLocalVolumeAccessTest, AccessChangeIdWalk) {
  store(obj(1), true, {});
  const ZrRecord sub = store(obj(2), true, {{obj(1), 40}});
  const ZrRecord file = store(obj(3), false, {{obj(1), 60}});
  const ZrRecord deepFile = store(obj(4), false, {{obj(2), 70}});
  const ZrRecord leftFile = store(obj(5), false, {{obj(1), 20, true, 120}});
  // The element on obj(2) is kSelf, so it covers sub but not deepFile inside it; deepFile depends
  // on the deep grant on obj(1).
  const std::unique_ptr<ZrAcl> acl =
      makeAcl(std::to_wstring(kUser), {elem(obj(1), kDeepRead, 50), elem(obj(2), 1, 80, 0, ZrAcl::kSelf)});
  const std::unique_ptr<ZrAcl> writeOnly = makeAcl(std::to_wstring(kUser), {elem(obj(1), 2 | 8, 50)});
  const std::unique_ptr<ZrAcl> empty = makeAcl(std::to_wstring(kUser), {});

  struct Case {
    const char* name;
    const ZrAcl* acl;
    const ZrRecord* record;
    int64_t lowest;
    int64_t expected;
  };
  // The walk stops once a value reaches the lowest id. For file the grant is 50 and the membership
  // 60: a lowest id of 0 is met by 50 at once, 55 makes the walk go on to 60, and 1000 is met by
  // neither, so the larger, 60, comes back. For deepFile the parent gives 50, which satisfies 45;
  // with 1000 the file's own 70 wins.
  const Case cases[] = {
      {"grant reaches the lowest id at once", acl.get(), &file, 0, 50},
      {"membership added later than the grant", acl.get(), &file, 55, 60},
      {"largest value below the lowest id", acl.get(), &file, 1000, 60},
      {"nested: added to the sub-folder last", acl.get(), &deepFile, 1000, 70},
      {"nested: the parent's value reaches the lowest id", acl.get(), &deepFile, 45, 50},
      {"self element of a collection", acl.get(), &sub, 0, 80},
      {"self element, larger than its members' walk", acl.get(), &sub, 90, 80},
      {"removed membership gives no access", acl.get(), &leftFile, 0, 0},
      {"write grant gives no read access", writeOnly.get(), &file, 0, 0},
      {"ACL without elements", empty.get(), &file, 0, 0},
      {"no ACL", nullptr, &file, 0, 0},
  };
  for (const Case& c : cases) {
    // A new lookup per case, as the same record and ACL are asked about with different lowest ids.
    EXPECT_EQ(c.expected, m_access.getQueryAccessChid(c.acl, *c.record, c.lowest, *lookup())) << c.name;
  }
}

TEST_F(ZrLocalVolumeAccessTest, RevokedChangeIdAfterOrBeforeTheLowestId) {
  store(obj(1), true, {});
  const ZrRecord file = store(obj(3), false, {{obj(1), 60}});
  const ZrRecord leftFile = store(obj(5), false, {{obj(1), 20, true, 120}});
  // Read on the folder was granted once and withdrawn at 110.
  const std::unique_ptr<ZrAcl> revoked = makeAcl(std::to_wstring(kUser), {elem(obj(1), 0, 110, kDeepRead)});
  // Its history holds no read right, so there was no read access to lose and the answer is 0
  // whatever the ids are.
  const std::unique_ptr<ZrAcl> neverGranted = makeAcl(std::to_wstring(kUser), {elem(obj(1), 2, 110, 2)});

  // Here 110, the withdrawal, already reaches 100 and the later removal is not considered. With
  // 115 it falls short and the removal at 120 is returned. In the third call the file is still a
  // member, so 110 is the largest value there is, although it lies below the lowest id.
  EXPECT_EQ(110, m_access.getRevokedChid(revoked.get(), leftFile, 100, *lookup()));
  EXPECT_EQ(120, m_access.getRevokedChid(revoked.get(), leftFile, 115, *lookup()));
  EXPECT_EQ(110, m_access.getRevokedChid(revoked.get(), file, 115, *lookup()));
  EXPECT_EQ(0, m_access.getRevokedChid(neverGranted.get(), leftFile, 0, *lookup()));

  struct Case {
    const char* name;
    ZrAuthToken token;
    const ZrAcl* requesterAcl;
    const ZrAcl* publicAcl;
    int64_t lowest;
    bool revoked;
    int64_t chid;
  };
  // The lowest id is inclusive: 110 counts as revoked for a lowest id of 110. With 130 both 110
  // and 120 are too old.
  const Case cases[] = {
      {"removed after the lowest id", token(kUser), revoked.get(), nullptr, 115, true, 120},
      {"withdrawn at the lowest id", token(kUser), revoked.get(), nullptr, 110, true, 110},
      {"removed before the lowest id", token(kUser), revoked.get(), nullptr, 130, false, -1},
      {"through the public ACL", token(kUser), nullptr, revoked.get(), 115, true, 120},
      {"no ACLs", token(kUser), nullptr, nullptr, 0, false, -1},
      {"owner loses nothing", token(kBucket), revoked.get(), revoked.get(), 0, false, -1},
      {"superuser loses nothing", token(99, true), revoked.get(), revoked.get(), 0, false, -1},
  };
  for (const Case& c : cases) {
    // The start value -1 shows that the output is left alone when nothing was revoked.
    int64_t chid = -1;
    EXPECT_EQ(c.revoked,
              m_access.getQueryRevokedChid(c.requesterAcl, c.publicAcl, c.token, leftFile, c.lowest, *lookup(), chid))
        << c.name;
    EXPECT_EQ(c.chid, chid) << c.name;
  }
}

TEST_F(ZrLocalVolumeAccessTest, HasAccessUsesAFreshLookupOfTheCache) {
  const ZrRecord file = store(obj(2), false, {{obj(1)}});
  store(obj(1), true, {});
  storeAcl(std::to_wstring(kUser), {elem(obj(1), 1)});
  ZrMembershipCache cache;
  cache.configure(0, 1, &m_db, 100);
  EXPECT_TRUE(m_access.hasAccess(token(kUser), file, ZrLocalVolumeAccess::kRead, cache));
  EXPECT_FALSE(m_access.hasAccess(token(kUser), file, ZrLocalVolumeAccess::kWrite, cache));
  // User 8 has no ACL and no public ACL is stored, so the grant to user 7 must not carry over
  // through the shared cache.
  EXPECT_FALSE(m_access.hasAccess(token(kUser + 1), file, ZrLocalVolumeAccess::kRead, cache));
  // Counts ACL objects still alive, so hasAccess must have freed those it loaded. A ZrAcl held by
  // this test at this point would break the count.
  EXPECT_EQ(0, ZrAcl::liveCount());
}

// The load result is not looked at; the caller's comparison of sizes is what notices missing
// elements.
ZrAcl::Elements elementsOf(const ZrRecord& record) {
  ZrAcl::Elements elements;
  zrLoadObjectMap(record, "elems", elements);
  return elements;
}

// The printed form serves to compare whole records, including fields the test does not name.
std::wstring text(const ZrRecord& record) {
  std::wostringstream os;
  record.print(os);
  return os.str();
}

TEST_F(ZrLocalVolumeAccessTest, StampAclUpdates) {
  const int64_t kChid = 200;
  // The change id set on the record is the value that stamped elements receive.
  auto aclRecord = [&](const std::vector<ZrAcl::AclElem>& elements, int64_t changeId) {
    std::unique_ptr<ZrAcl> acl = makeAcl(std::to_wstring(kUser), elements);
    acl->setChangeId(changeId);
    return acl->getRecord();
  };
  const ZrRecord previous = aclRecord({elem(obj(1), 1, 10), elem(obj(2), 1, 10), elem(obj(4), 1, 10)}, 100);

  struct Case {
    const char* name;
    std::vector<ZrAcl::AclElem> elements;
    const ZrRecord* previous;
    // update_chid expected per element, in the order given.
    std::vector<int64_t> stamped;
    // Whether the record is left exactly as it was.
    bool untouched;
  };
  // In the first case obj(1) keeps the incoming 11, not the 10 of the previous version, because
  // its mask is the same. The size check below also proves that obj(4), present just in the
  // previous version, is not brought back.
  const Case cases[] = {
      {"same mask keeps, changed and new are stamped",
       {elem(obj(1), 1, 11), elem(obj(2), 3, 10, 3), elem(obj(3), 1, 0)},
       &previous,
       {11, kChid, kChid},
       false},
      {"no previous version: everything stamped",
       {elem(obj(1), 1, 10), elem(obj(2), 0, 10, 1)},
       nullptr,
       {kChid, kChid},
       false},
      {"nothing changed", {elem(obj(1), 1, 10), elem(obj(2), 1, 10)}, &previous, {10, 10}, true},
  };
  for (const Case& c : cases) {
    ZrRecord record = aclRecord(c.elements, kChid);
    const std::wstring before = text(record);
    ZrLocalVolumeAccess::stampAclUpdates(record, c.previous);
    const auto stored = elementsOf(record);
    ASSERT_EQ(c.elements.size(), stored.size()) << c.name;
    for (size_t i = 0; i < c.elements.size(); ++i) {
      // Found by key, since the map need not keep the order in which the case lists its elements.
      const ZrAcl::AclElem& e = stored.at(c.elements[i].getKey());
      EXPECT_EQ(c.stamped[i], e.getUpdateChid()) << c.name << " element " << i;
      EXPECT_EQ(c.elements[i].getMask(), e.getMask()) << c.name;
      EXPECT_EQ(c.elements[i].getMaskHistory(), e.getMaskHistory()) << c.name;
    }
    if (c.untouched) {
      EXPECT_EQ(before, text(record)) << c.name;
    }
  }

  // Elements that do not load are left as they are, not replaced by an empty map.
  ZrRecord broken = aclRecord({}, kChid);
  ZrRecordAccess::setString(broken, "elems", L"garbage", 0);
  const std::wstring before = text(broken);
  // Makes sure the printed text shows the broken field; otherwise the comparison below could pass
  // without proving anything.
  ASSERT_NE(std::wstring::npos, before.find(L"garbage"));
  ZrLocalVolumeAccess::stampAclUpdates(broken, nullptr);
  EXPECT_EQ(before, text(broken));
}

}  // namespace
}  // namespace zrlocalvolumeaccess_test
