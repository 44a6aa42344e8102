// The result set over a datastore session: a live view of a standing query
// on a local volume (memory, SQLite and Berkeley DB stores) that follows
// adds, updates and removals; stale updates ignored after the module's own
// saves and removals and let through once the query catches up; a failed
// removal that blocks nothing; records that do not load dropped or reported
// as status 3, never ending the process; reference-vector member callbacks
// in order; addObject.

#include "resultset/zrsessionresultset.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrrefvector.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "platform/zrmutex.h"
#include "query/zrquery.h"
#include "query/zrtestop.h"
#include "record/zrrecord.h"
#include "response/zrdatastorecounter.h"
#include "response/zrdatastoreresponselistener.h"
#include "session/zrdatastoresession.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"

namespace zrsessionresultset_test {
namespace {

using namespace zrlocalvolumetest;

constexpr uint32_t kVolumeId = 7;
constexpr int32_t kBucket = zrtest::kRigUserId;

ZrDsId at(const std::wstring& leaf) { return ZrDsId(L"/zr/" + std::to_wstring(kBucket) + L"/" + leaf); }

// The last component of a path, which the journal shows.
std::wstring leafOf(const ZrDsId& path) {
  const std::wstring& text = path.getPath();
  return text.substr(text.rfind(L'/') + 1);
}

ZrLogger* resultSetLog() { return zrGetLogger(L"datastore.result_set"); }

const ZrObjectType& typeOf(const wchar_t* name) { return ZrObjectManager::instance().getFactory(name).getObjectType(); }

struct Membership {
  std::wstring owner;  // leaf
  std::wstring vector;
  uint32_t rank;
};

// A record with the result-set change id rsch.
ZrRecord recordOf(const std::wstring& leaf, const std::wstring& name, int64_t rsch,
                  const std::vector<Membership>& memberships = {}) {
  ZrDatastoreObject object;
  object.setDsId(at(leaf));
  object.setName(name);
  object.setRsch(rsch);
  for (const Membership& m : memberships) object.addMembership(m.vector, at(m.owner), m.rank, false);
  return object.getRecord();
}

// Journals every callback as one line.
class Journal : public ZrResultSetListener {
 public:
  void objectAdded(ZrDatastoreObject* object, bool) override { note(L"added " + object->getName()); }
  void objectUpdated(ZrDatastoreObject* object, bool) override { note(L"updated " + object->getName()); }
  void objectRemoved(ZrDatastoreObject* object, bool) override { note(L"removed " + leafOf(object->getDsId())); }
  void memberChanging(ZrDatastoreObject* owner, const std::wstring& vector, ZrDatastoreObject* member, int type,
                      const ZrRsMemberKey& newKey, const ZrRsMemberKey& oldKey, bool flag) override {
    noteMember(L"changing", owner, vector, member, type, newKey, oldKey, flag);
  }
  void memberChanged(ZrDatastoreObject* owner, const std::wstring& vector, ZrDatastoreObject* member, int type,
                     const ZrRsMemberKey& newKey, const ZrRsMemberKey& oldKey, bool flag) override {
    noteMember(L"changed", owner, vector, member, type, newKey, oldKey, flag);
  }
  void memberChangeComplete(ZrDatastoreObject* owner, const std::wstring& vector, ZrDatastoreObject* member, int type,
                            const ZrRsMemberKey& newKey, const ZrRsMemberKey& oldKey, bool flag) override {
    noteMember(L"complete", owner, vector, member, type, newKey, oldKey, flag);
  }
  void updatesComplete() override { note(L"updatesComplete"); }

  std::vector<std::wstring> take() {
    ZrMutexLock lock(m_mutex);
    std::vector<std::wstring> lines;
    lines.swap(m_lines);
    return lines;
  }
  bool awaitLine(const std::wstring& line) {
    return zrtest::waitUntil([&] {
      ZrMutexLock lock(m_mutex);
      for (const std::wstring& l : m_lines) {
        if (l == line) return true;
      }
      return false;
    });
  }

 protected:
  void note(const std::wstring& line) {
    ZrMutexLock lock(m_mutex);
    m_lines.push_back(line);
  }

 private:
  // "<kind> <owner>.<vector> <member> t<type> <new rank>/<old rank>[ more]"
  void noteMember(const wchar_t* kind, ZrDatastoreObject* owner, const std::wstring& vector, ZrDatastoreObject* member,
                  int type, const ZrRsMemberKey& newKey, const ZrRsMemberKey& oldKey, bool flag) {
    note(std::wstring(kind) + L" " + leafOf(owner->getDsId()) + L"." + vector + L" " + leafOf(member->getDsId()) +
         L" t" + std::to_wstring(type) + L" " + std::to_wstring(newKey.rank) + L"/" + std::to_wstring(oldKey.rank) +
         (flag ? L" more" : L""));
  }

  ZrMutex m_mutex;
  std::vector<std::wstring> m_lines;
};

// The three member callbacks of one change.
std::vector<std::wstring> memberLines(const std::wstring& rest) {
  return {L"changing " + rest, L"changed " + rest, L"complete " + rest};
}

std::vector<std::wstring> concat(std::initializer_list<std::vector<std::wstring>> parts) {
  std::vector<std::wstring> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A volume, a session bound to it and a result set with a journal.
template <class Store>
class Fixture {
 public:
  Fixture() { build({}); }
  explicit Fixture(zrtest::SeedRecords records) { build(std::move(records)); }
  ~Fixture() {
    resultSet.reset();
    session.reset();
    rig.volume.reset();
    pool.stop();
  }

  ZrSessionRsImpl& rs() { return resultSet->impl(); }
  // A standing query over the bucket's datastore objects.
  std::unique_ptr<ZrQuery> openQuery(ZrQueryListener* listener, ZrQuery::NotifyMask mask) {
    auto query = std::make_unique<ZrQuery>(session.get(), ZrDsId(L"/zr/12"), 0);
    query->addTest(typeOf(L"ZrDatastoreObject"), nullptr);
    query->open(listener, mask, false);
    EXPECT_TRUE(query->isOpen());
    return query;
  }
  // The result-set change id the volume stored for the path.
  int64_t storedRsch(const std::wstring& leaf) {
    std::unique_ptr<ZrRecord> record;
    EXPECT_EQ(session->getRecord(record, at(leaf)), ZrVolume::OK);
    return record ? ZrDatastoreObject::readRsch(*record) : -1;
  }

  Store store;
  VolumeRig rig;
  ZrThreadTaskManager pool{L"ResultSetTestPool"};
  std::unique_ptr<ZrDatastoreSession> session;
  std::unique_ptr<ZrSessionResultSet> resultSet;
  Journal journal;

 private:
  void build(zrtest::SeedRecords records) {
    prepareTypes();
    pool.start();
    openSeeded(rig, store, kVolumeId, false, std::move(records));
    session = std::make_unique<ZrDatastoreSession>(rig.volume.get(), &pool);
    session->open(superUser());
    resultSet = std::make_unique<ZrSessionResultSet>(*session);
    resultSet->addListener(&journal);
  }
};

// ---- A live view on the three stores ----

template <class Store>
class ZrSessionResultSetStoreTest : public testing::Test {};

using Stores = testing::Types<MemStore, SqliteStore, BdbStore>;
TYPED_TEST_SUITE(ZrSessionResultSetStoreTest, Stores);

ZR_THREADED_SUITE(ZrSessionResultSetStoreTest);

TYPED_TEST(ZrSessionResultSetStoreTest, FollowsAddsUpdatesAndRemovals) {
  prepareTypes();
  Fixture<TypeParam> f({{at(L"a"), recordOf(L"a", L"a1", 1)}});
  std::unique_ptr<ZrQuery> query =
      f.openQuery(f.resultSet->getQueryListener(), ZrQuery::kNotifyLive | ZrQuery::kNotifyRemovedLive);
  ASSERT_TRUE(f.journal.awaitLine(L"added a1"));

  // Another writer's save of a new object and of a change; the module's own
  // save comes back as an update of the object it holds.
  ZrRecord b = recordOf(L"b", L"b1", 0);
  ASSERT_EQ(f.session->saveRecord(b), ZrVolume::OK);
  ASSERT_TRUE(f.journal.awaitLine(L"added b1"));
  ZrRecord a = recordOf(L"a", L"a2", f.storedRsch(L"a"));
  ASSERT_EQ(f.session->saveRecord(a), ZrVolume::OK);
  ASSERT_TRUE(f.journal.awaitLine(L"updated a2"));
  ZrDatastoreObject* held = f.rs().findObject(at(L"b"));
  ASSERT_NE(held, nullptr);
  held->setName(L"b2");
  ASSERT_EQ(f.rs().saveObject(*held), ZrVolume::OK);
  ASSERT_TRUE(f.journal.awaitLine(L"updated b2"));
  EXPECT_EQ(held->getRsch(), f.storedRsch(L"b"));

  ASSERT_EQ(f.session->removeRecord(at(L"a")), ZrVolume::OK);
  ASSERT_TRUE(f.journal.awaitLine(L"removed a"));
  EXPECT_EQ(f.rs().findObject(at(L"a")), nullptr);

  // What the result set holds: b, in path order, copies linked to it.
  std::vector<std::wstring> names;
  ZrRsIterator it = f.rs().begin();
  for (ZrDatastoreObject* object = nullptr; it.next(object);) names.push_back(object->getName());
  EXPECT_EQ(names, std::vector<std::wstring>{L"b2"});
  std::unique_ptr<ZrDatastoreObject> copy = f.rs().getObject(at(L"b"));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), held);
  EXPECT_EQ(copy->getResultSet(), f.resultSet.get());
  EXPECT_EQ(f.rs().getObject(at(L"a")), nullptr);
  query->close();
  EXPECT_EQ(f.journal.take(), (std::vector<std::wstring>{L"added a1", L"updatesComplete", L"added b1", L"updated a2",
                                                         L"updated b2", L"removed a"}));
}

// ---- Stale updates ----

class ZrSessionResultSetTest : public testing::Test {
 protected:
  Fixture<MemStore> f;
  ZrSessionRsImpl& rs = f.rs();
};

ZR_THREADED_SUITE(ZrSessionResultSetTest);

TEST_F(ZrSessionResultSetTest, OwnSavesSuppressStaleUpdatesUntilTheQueryCatchesUp) {
  ZrRecord first = recordOf(L"s", L"first", 0);
  ASSERT_EQ(f.session->saveRecord(first), ZrVolume::OK);
  rs.handleUpdate(std::make_unique<ZrRecord>(first), false);
  ZrDatastoreObject* held = rs.findObject(at(L"s"));
  ASSERT_NE(held, nullptr);
  held->setName(L"mine");
  ASSERT_EQ(rs.saveObject(*held), ZrVolume::OK);
  const int64_t saved = held->getRsch();
  ASSERT_EQ(saved, f.storedRsch(L"s"));

  zrtest::LogCapture log(resultSetLog(), ZR_LOG_DEBUG2);
  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"s", L"stale", saved - 1)), false);
  EXPECT_EQ(held->getName(), L"mine");
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"suppressing update of"));
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"waiting for " + std::to_wstring(saved)));
  // The query catches up: applied, and the wait ends.
  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"s", L"caught up", saved)), false);
  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"s", L"older again", saved - 1)), false);
  EXPECT_EQ(held->getName(), L"older again");

  // An asynchronous save waits for one above the change id the record had.
  ZrRecord record = recordOf(L"s", L"async", f.storedRsch(L"s"));
  const int64_t before = ZrDatastoreObject::readRsch(record);
  rs.saveRecordAsync(record);
  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"s", L"stale again", before)), false);
  ASSERT_TRUE(zrtest::waitUntil([&] { return f.storedRsch(L"s") > before; }));
  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"s", L"async", f.storedRsch(L"s"))), false);
  EXPECT_EQ(f.journal.take(), (std::vector<std::wstring>{L"added first", L"updated caught up", L"updated older again",
                                                         L"updated async"}));
}

// A removal blocks the path's updates until the query reports it; a
// failed one blocks nothing.
TEST_F(ZrSessionResultSetTest, RemovalWaitsForItsNotificationAndAFailedOneForNothing) {
  ZrRecord stored = recordOf(L"r", L"r", 0);
  ASSERT_EQ(f.session->saveRecord(stored), ZrVolume::OK);
  rs.handleUpdate(std::make_unique<ZrRecord>(stored), false);
  ASSERT_EQ(rs.removeObject(at(L"r")), ZrVolume::OK);
  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"r", L"late", 1000)), false);
  rs.handleRemove(stored, false);
  EXPECT_EQ(rs.findObject(at(L"r")), nullptr);
  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"r", L"back", 1001)), false);

  // Not stored: the removal fails, and the next update still arrives.
  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"u", L"u", 5)), false);
  EXPECT_NE(rs.removeObject(at(L"u")), ZrVolume::OK);
  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"u", L"u2", 6)), false);

  // A removal of a path the result set does not hold only logs.
  zrtest::LogCapture log(resultSetLog(), ZR_LOG_DEBUG2);
  rs.handleRemove(recordOf(L"none", L"none", 1), false);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"updateStateForRemovedObj called for object not in map"));
  EXPECT_EQ(f.journal.take(),
            (std::vector<std::wstring>{L"added r", L"removed r", L"added back", L"added u", L"updated u2"}));
}

// ---- Records that do not load ----

// A counter's record without its required "val".
ZrRecord damagedCounter(const std::wstring& leaf, int64_t chid) {
  ZrRecord record = recordOf(leaf, leaf, chid);
  record.setObjectType(typeOf(L"ZrDatastoreCounter"), false);
  return record;
}

class SaveAnswers : public ZrDatastoreResponseListener {
 public:
  explicit SaveAnswers(ZrTaskManager* pool) : ZrDatastoreResponseListener(pool) {}
  void saveObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) override {
    ZrMutexLock lock(m_mutex);
    statuses.push_back(object ? -status - 1 : status);  // negative: an object came
  }
  bool awaitCount(size_t n) {
    return zrtest::waitUntil([&] {
      ZrMutexLock lock(m_mutex);
      return statuses.size() >= n;
    });
  }
  std::vector<int32_t> statuses;

 private:
  ZrMutex m_mutex;
};

ZR_THREADED_SUITE(ZrSessionResultSetDamageTest);

TEST(ZrSessionResultSetDamageTest, RecordsThatDoNotLoadNeverEndTheProcess) {
  prepareTypes();
  // Delivered by the live query on the pool thread: dropped with a log line.
  zrtest::LogCapture log(resultSetLog(), ZR_LOG_ERROR);
  ZrDatastoreCounter counter;
  counter.setDsId(at(L"ok"));
  counter.setName(L"ok");
  counter.setValue(4);
  counter.setRsch(2);
  Fixture<MemStore> f({{at(L"ctr"), damagedCounter(L"ctr", 1)}, {at(L"ok"), counter.getRecord()}});
  std::unique_ptr<ZrQuery> query = f.openQuery(f.resultSet->getQueryListener(), ZrQuery::kNotifyLive);
  ASSERT_TRUE(f.journal.awaitLine(L"updatesComplete"));
  query->close();
  EXPECT_EQ(f.journal.take(), (std::vector<std::wstring>{L"added ok", L"updatesComplete"}));
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"update of /zr/12/ctr does not load"));

  // The object held stays as it was when its update does not load.
  ZrSessionRsImpl& rs = f.rs();
  ZrRecord bad = recordOf(L"ok", L"damaged", 9);
  bad.setObjectType(typeOf(L"ZrDatastoreCounter"), false);
  rs.handleUpdate(std::make_unique<ZrRecord>(bad), false);
  EXPECT_EQ(rs.findObject(at(L"ok"))->getName(), L"ok");
  EXPECT_EQ(rs.findObject(at(L"ok"))->getRsch(), 2);
  EXPECT_TRUE(f.journal.take().empty());

  // The volume stores such a record; the save's listener hears of it as
  // status 3 with no object.
  SaveAnswers answers(&f.pool);
  ZrRecord saved = damagedCounter(L"ctr2", 0);
  EXPECT_EQ(rs.saveRecord(saved, &answers, 0), ZrVolume::OK);
  ASSERT_TRUE(answers.awaitCount(1));
  EXPECT_EQ(answers.statuses, std::vector<int32_t>{ZrVolume::ERROR});
}

// ---- Reference vectors ----

TEST_F(ZrSessionResultSetTest, MemberCallbacksFollowMembershipsInOrder) {
  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"g", L"g", 1)), false);
  ZrDatastoreObject* group = rs.findObject(at(L"g"));
  ZrRefVector contacts(group, L"contacts");
  contacts.open();
  f.journal.take();

  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"m1", L"m1", 1, {{L"g", L"contacts", 10}})), false);
  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"m2", L"m2", 1, {{L"g", L"contacts", 20}})), false);
  // A rank change, then a member leaving with its removal.
  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"m1", L"m1", 2, {{L"g", L"contacts", 30}})), false);
  rs.handleRemove(recordOf(L"m2", L"m2", 3), false);
  // A vector that is not open reports nothing but keeps its members.
  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"m3", L"m3", 1, {{L"g", L"other", 5}})), false);
  EXPECT_EQ(f.journal.take(), concat({{L"added m1"},
                                      memberLines(L"g.contacts m1 t1 10/10"),
                                      {L"added m2"},
                                      memberLines(L"g.contacts m2 t1 20/20"),
                                      {L"updated m1"},
                                      memberLines(L"g.contacts m1 t3 30/10"),
                                      memberLines(L"g.contacts m2 t2 20/20"),
                                      {L"removed m2", L"added m3"}}));
  ZrRefVector other(group, L"other");
  EXPECT_EQ(other.size(), 1u);
  EXPECT_TRUE(f.journal.take().empty());
  other.open();
  EXPECT_EQ(f.journal.take(), memberLines(L"g.other m3 t1 5/5"));
  std::vector<ZrDatastoreObject*> members;
  for (auto it = contacts.begin(); it != contacts.end(); ++it) members.push_back(*it);
  EXPECT_EQ(members, std::vector<ZrDatastoreObject*>{rs.findObject(at(L"m1"))});
}

// A vector's own edits move members before the query reports them: a member
// that leaves the result set meanwhile leaves every vector that holds it,
// under the rank the vector gave it as under the one last notified.
TEST_F(ZrSessionResultSetTest, AMemberThatLeavesBeforeItsVectorEditIsNotifiedLeavesTheVector) {
  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"g", L"g", 1)), false);
  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"m1", L"m1", 1)), false);
  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"m2", L"m2", 1, {{L"g", L"contacts", 10}})), false);
  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"m3", L"m3", 1, {{L"g", L"contacts", 11}})), false);
  ZrRefVector contacts(rs.findObject(at(L"g")), L"contacts");
  contacts.open();
  // m1 joins between m2 and m3, which has no free rank: m3 is moved too.
  auto third = contacts.begin();
  ++third;
  contacts.insert(third, at(L"m1"), /*save=*/true);
  ASSERT_EQ(contacts.size(), 3u);
  f.journal.take();

  // Removed before the query reports the edit (m3 is known at rank 11).
  for (const wchar_t* leaf : {L"m1", L"m3"}) rs.handleRemove(recordOf(leaf, leaf, 2), false);
  EXPECT_EQ(rs.findObject(at(L"m1")), nullptr);
  EXPECT_EQ(rs.findObject(at(L"m3")), nullptr);
  std::vector<ZrDatastoreObject*> members;
  for (auto it = contacts.begin(); it != contacts.end(); ++it) members.push_back(*it);
  EXPECT_EQ(members, std::vector<ZrDatastoreObject*>{rs.findObject(at(L"m2"))});
  EXPECT_EQ(contacts.size(), 1u);
}

// An owner's removal replays the members of its open vectors as leaving and
// its return as joining, each member once even when a listener opens a
// vector from objectAdded.
TEST_F(ZrSessionResultSetTest, OwnerRemovalAndReturnReplayTheMembers) {
  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"m1", L"m1", 1, {{L"g", L"v", 1}})), false);
  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"m2", L"m2", 1, {{L"g", L"v", 2}})), false);
  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"m3", L"m3", 1, {{L"g", L"w", 7}})), false);
  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"g", L"g", 1)), false);
  auto vector = std::make_unique<ZrRefVector>(rs.findObject(at(L"g")), L"v");
  vector->open();
  EXPECT_EQ(f.journal.take(), concat({{L"added m1", L"added m2", L"added m3", L"added g"},
                                      {L"changing g.v m1 t1 1/1 more", L"changing g.v m2 t1 2/2"},
                                      {L"changed g.v m1 t1 1/1 more", L"changed g.v m2 t1 2/2"},
                                      {L"complete g.v m1 t1 1/1 more", L"complete g.v m2 t1 2/2"}}));
  vector.reset();  // before its owner goes

  rs.handleRemove(recordOf(L"g", L"g", 2), false);
  EXPECT_EQ(f.journal.take(), concat({{L"changing g.v m1 t2 1/1 more", L"changing g.v m2 t2 2/2"},
                                      {L"changed g.v m1 t2 1/1 more", L"changed g.v m2 t2 2/2"},
                                      {L"complete g.v m1 t2 1/1 more", L"complete g.v m2 t2 2/2"},
                                      {L"removed g"}}));

  // The owner returns; a listener opens its vector "w" from objectAdded.
  class Opener : public ZrResultSetListener {
   public:
    void objectAdded(ZrDatastoreObject* object, bool) override {
      opened = std::make_unique<ZrRefVector>(object, L"w");
      opened->open();
    }
    std::unique_ptr<ZrRefVector> opened;
  } opener;
  f.resultSet->removeListener(&f.journal);
  f.resultSet->addListener(&opener);
  f.resultSet->addListener(&f.journal);
  rs.handleUpdate(std::make_unique<ZrRecord>(recordOf(L"g", L"g", 3)), false);
  EXPECT_EQ(f.journal.take(),
            concat({{L"added g"},
                    {L"changing g.v m1 t1 1/1 more", L"changing g.v m2 t1 2/2", L"changing g.w m3 t1 7/7"},
                    {L"changed g.v m1 t1 1/1 more", L"changed g.v m2 t1 2/2", L"changed g.w m3 t1 7/7"},
                    {L"complete g.v m1 t1 1/1 more", L"complete g.v m2 t1 2/2", L"complete g.w m3 t1 7/7"}}));
  f.resultSet->removeListener(&opener);
}

// ---- addObject ----

TEST_F(ZrSessionResultSetTest, AddObjectTakesNewAndNewerObjectsOnly) {
  auto make = [](const std::wstring& name, int64_t rsch) {
    auto object = std::make_unique<ZrDatastoreObject>();
    object->setDsId(at(L"x"));
    object->setName(name);
    object->setRsch(rsch);
    return object;
  };
  ZrDatastoreObject* stored = rs.addObject(make(L"x5", 5));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->getResultSet(), f.resultSet.get());
  EXPECT_EQ(rs.addObject(make(L"x4", 4)), stored);
  EXPECT_EQ(rs.addObject(make(L"x6", 6)), stored);
  EXPECT_EQ(stored->getName(), L"x6");
  EXPECT_EQ(f.journal.take(), (std::vector<std::wstring>{L"added x5", L"updated x6"}));
}

}  // namespace
}  // namespace zrsessionresultset_test
