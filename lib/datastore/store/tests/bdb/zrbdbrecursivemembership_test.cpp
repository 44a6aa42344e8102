// Recursive membership queries on the Berkeley DB database: members of a
// collection at any depth, through the parent cache that saves of
// collections and removes keep current; walks end at the depth limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bdb/zrbdbdatabase.h"
#include "bdb/zrbdbexception.h"
#include "bdb/zrbdbrecursivemembershipquerytester.h"
#include "db/zrdatabasecontract.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrrefvectormembership.h"
#include "log/zrlog.h"
#include "query/zrmembershipspec.h"
#include "query/zrquery.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "zrbdbtestsupport.h"

namespace zrbdbrecursivemembership_test {
namespace {

constexpr wchar_t kCollectionType[] = L"ZrCollection.ZrDatastoreObject";
constexpr wchar_t kObjectType[] = L"ZrDatastoreObject";
constexpr int kChain = 103;

std::wstring at(const std::wstring& name) { return L"/zr/1/" + name; }
std::wstring chain(int k) { return at(L"c" + std::to_wstring(k)); }

struct Parent {
  std::wstring owner;
  bool removed = false;
};

ZrRecord makeRecord(const wchar_t* typePath, const std::wstring& path, const std::vector<Parent>& parents,
                    bool deleted = false) {
  ZrDatastoreObject object;
  object.setDsId(ZrDsId(path));
  object.setName(L"n");
  ZrRecord record;
  object.save(record);
  record.setObjectType(ZrObjectType(typePath), false);
  uint32_t rank = 0;
  for (const Parent& p : parents) {
    ZrRefVectorMembership membership(ZrDsId(p.owner), L"members", rank++);
    membership.setRemoved(p.removed);
    ZrDatastoreObject::addMembershipToRecord(record, membership);
  }
  if (deleted) ZrDatastoreObject::setDeleted(record);
  return record;
}

class ZrBdbRecursiveMembershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterDatastoreObjectTypes();
    m_db = std::make_unique<ZrBdbDatabase>(ZrPath(m_dir.wpath("env")), ZrBdbDatabase::kDefaultName, false);
    zrtest::applyBdbDefaults(*m_db);
  }

  void save(const wchar_t* typePath, const std::wstring& path, const std::vector<Parent>& parents,
            bool deleted = false) {
    ASSERT_EQ(DBS_SUCCESS, m_db->saveRecord(ZrDsId(path), makeRecord(typePath, path, parents, deleted), nullptr));
  }

  // Whether the query for descendants of ancestor returns path.
  bool descends(const std::wstring& path, const std::wstring& ancestor) {
    ZrQuery query(nullptr);
    query.setPath(ZrDsId(L"/zr/1"));
    query.addTestSpec(ZrObjectType(kObjectType), nullptr,
                      std::make_unique<ZrRecursiveChildSpec>(ZrDsId(ancestor), L"", false), "", true, ZrQuery::kNoLimit,
                      0);
    zrdbcontract::CollectingListener listener;
    EXPECT_EQ(DBS_SUCCESS, m_db->executeQuery(&query, &listener));
    return std::find(listener.paths.begin(), listener.paths.end(), path) != listener.paths.end();
  }

  zrtest::ScopedBdbMvccLeak m_leak;
  zrtest::TempDir m_dir;
  std::unique_ptr<ZrBdbDatabase> m_db;
};

TEST_F(ZrBdbRecursiveMembershipTest, EnabledOnlyBeforeOpen) {
  EXPECT_THROW(ZrBdbRecursiveMembershipQueryTester tester(*m_db), ZrBdbException);
  m_db->open();
  try {
    m_db->enableRecursiveMembershipQueries();
    ADD_FAILURE() << "enabled on an open database";
  } catch (const ZrBdbException& e) {
    EXPECT_EQ(ZrBdbDatabase::kEnableBeforeOpen, e.message());
  }
  EXPECT_FALSE(m_db->isRecursiveMembershipEnabled());
  // Without the feature a recursive test has no tester: the run fails.
  ZrQuery query(nullptr);
  query.setPath(ZrDsId(L"/zr/1"));
  query.addTestSpec(ZrObjectType(kObjectType), nullptr,
                    std::make_unique<ZrRecursiveChildSpec>(ZrDsId(at(L"x")), L"", false), "", true, ZrQuery::kNoLimit,
                    0);
  save(kObjectType, at(L"r"), {{at(L"x")}});
  zrdbcontract::CollectingListener listener;
  EXPECT_ANY_THROW((void)m_db->executeQuery(&query, &listener));
}

TEST_F(ZrBdbRecursiveMembershipTest, MembersAtAnyDepthUpToTheLimit) {
  m_db->enableRecursiveMembershipQueries();
  m_db->open();
  // r is a member of c0, each c(k) of c(k+1).
  save(kObjectType, at(L"r"), {{chain(0)}});
  for (int k = 0; k < kChain; ++k) save(kCollectionType, chain(k), {{chain(k + 1)}});
  // x and y are members of each other; s of x.
  save(kCollectionType, at(L"x"), {{at(L"y")}});
  save(kCollectionType, at(L"y"), {{at(L"x")}});
  save(kObjectType, at(L"s"), {{at(L"x")}});
  // m0, m1 and m2 are each members of the other two; t of m0.
  for (int k = 0; k < 3; ++k) {
    const auto ring = [](int n) { return at(L"m" + std::to_wstring(n % 3)); };
    save(kCollectionType, ring(k), {{ring(k + 1)}, {ring(k + 2)}});
  }
  save(kObjectType, at(L"t"), {{at(L"m0")}});
  // q's only membership was removed; w's parent has none.
  save(kObjectType, at(L"q"), {{chain(0), true}});
  save(kCollectionType, at(L"lone"), {});
  save(kObjectType, at(L"w"), {{at(L"lone")}});

  zrtest::LogCapture capture(zrGetLogger(L"datastore.bdb.database"), ZR_LOG_INFO);
  struct Case {
    std::wstring path;
    std::wstring ancestor;
    bool expected;
  };
  const Case cases[] = {
      {at(L"r"), chain(0), true},     // direct member
      {at(L"r"), chain(1), true},     // through one collection
      {at(L"r"), chain(100), true},   // the deepest walk allowed
      {at(L"r"), chain(101), false},  // one step beyond the limit
      {at(L"s"), at(L"y"), true},
      {at(L"s"), at(L"nowhere"), false},  // the cycle ends at the limit, not in a hang
      {at(L"q"), chain(1), false},
      {at(L"w"), at(L"lone"), true},
      {at(L"w"), chain(1), false},
      // Every path through the ring is walked to the limit only once.
      {at(L"t"), at(L"m2"), true},
      {at(L"t"), at(L"nowhere"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, descends(c.path, c.ancestor))
        << zr::toNarrow(c.path) << " under " << zr::toNarrow(c.ancestor);
  }
  bool warned = false;
  for (const std::wstring& line : capture.lines()) {
    warned =
        warned || line.find(L"Warning: isDescendentOf: maximum recursion depth reached: 100for ") != std::wstring::npos;
  }
  EXPECT_TRUE(warned);
}

TEST_F(ZrBdbRecursiveMembershipTest, SavesAndRemovesOfCollectionsReplaceCachedParents) {
  m_db->enableRecursiveMembershipQueries();
  m_db->open();
  save(kObjectType, at(L"r"), {{chain(0)}});
  for (int k = 0; k < 4; ++k) save(kCollectionType, chain(k), {{chain(k + 1)}});
  ASSERT_TRUE(descends(at(L"r"), chain(4)));  // the walk fills the cache

  // c1 moves under "other": the cached parents of c1 change with the save.
  save(kCollectionType, chain(1), {{at(L"other")}});
  EXPECT_TRUE(descends(at(L"r"), at(L"other")));
  EXPECT_FALSE(descends(at(L"r"), chain(4)));

  // Removing c1, or saving it deleted, ends walks there.
  ASSERT_EQ(DBS_SUCCESS, m_db->remove(ZrDsId(chain(1)), nullptr));
  EXPECT_FALSE(descends(at(L"r"), at(L"other")));
  EXPECT_TRUE(descends(at(L"r"), chain(1)));  // still named by c0
  save(kCollectionType, chain(1), {{chain(2)}});
  EXPECT_TRUE(descends(at(L"r"), chain(4)));
  save(kCollectionType, chain(1), {{chain(2)}}, /*deleted=*/true);
  EXPECT_FALSE(descends(at(L"r"), chain(4)));
}

// A save or remove in a transaction that is rolled back leaves the cached
// parents as stored; one that commits is seen after the commit.
TEST_F(ZrBdbRecursiveMembershipTest, TransactionsReachCachedParentsOnlyWhenCommitted) {
  m_db->enableRecursiveMembershipQueries();
  m_db->open();
  save(kObjectType, at(L"r"), {{chain(0)}});
  for (int k = 0; k < 3; ++k) save(kCollectionType, chain(k), {{chain(k + 1)}});
  ASSERT_TRUE(descends(at(L"r"), chain(3)));  // the walk fills the cache

  const auto inTxn = [&](bool commit, const std::function<void(ZrTxn*)>& write) {
    std::unique_ptr<ZrTxn> txn = m_db->createTxn();
    ASSERT_EQ(DBS_SUCCESS, txn->start());
    write(txn.get());
    // Walks meanwhile see what is committed.
    EXPECT_TRUE(descends(at(L"r"), chain(3)));
    EXPECT_FALSE(descends(at(L"r"), at(L"other")));
    ASSERT_EQ(DBS_SUCCESS, commit ? txn->commit() : txn->abort());
  };
  const auto move = [&](ZrTxn* txn) {
    ASSERT_EQ(DBS_SUCCESS,
              m_db->saveRecord(ZrDsId(chain(1)), makeRecord(kCollectionType, chain(1), {{at(L"other")}}), txn));
  };
  const auto removal = [&](ZrTxn* txn) { ASSERT_EQ(DBS_SUCCESS, m_db->remove(ZrDsId(chain(1)), txn)); };

  inTxn(false, move);
  EXPECT_TRUE(descends(at(L"r"), chain(3)));
  EXPECT_FALSE(descends(at(L"r"), at(L"other")));
  inTxn(false, removal);
  EXPECT_TRUE(descends(at(L"r"), chain(3)));

  inTxn(true, move);
  EXPECT_FALSE(descends(at(L"r"), chain(3)));
  EXPECT_TRUE(descends(at(L"r"), at(L"other")));
  // The destructor's abort of a transaction left open counts as a rollback.
  {
    std::unique_ptr<ZrTxn> txn = m_db->createTxn();
    ASSERT_EQ(DBS_SUCCESS, txn->start());
    removal(txn.get());
  }
  EXPECT_TRUE(descends(at(L"r"), at(L"other")));
}

// Walks run beside saves and removes of the collections they walk; once the
// writers are done, the cache answers as the stored records say.
TEST_F(ZrBdbRecursiveMembershipTest, WalksBesideSavesAndRemoves) {
  m_db->enableRecursiveMembershipQueries();
  m_db->open();
  constexpr int kDepth = 8;
  constexpr int kRounds = 40;
  save(kObjectType, at(L"r"), {{chain(0)}});
  for (int k = 0; k < kDepth; ++k) save(kCollectionType, chain(k), {{chain(k + 1)}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      zrtest::ScopedBdbMvccLeak leak;  // the pause is per thread
      for (int i = 0; i < kRounds; ++i) (void)descends(at(L"r"), chain(kDepth));
    });
  }
  threads.emplace_back([&] {
    zrtest::ScopedBdbMvccLeak leak;
    for (int i = 0; i < kRounds; ++i) {
      const int k = 1 + i % (kDepth - 1);
      save(kCollectionType, chain(k), {{at(L"elsewhere")}});
      ASSERT_EQ(DBS_SUCCESS, m_db->remove(ZrDsId(chain(k)), nullptr));
      save(kCollectionType, chain(k), {{chain(k + 1)}});
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(descends(at(L"r"), chain(kDepth)));
  EXPECT_FALSE(descends(at(L"r"), at(L"elsewhere")));
}

}  // namespace
}  // namespace zrbdbrecursivemembership_test
