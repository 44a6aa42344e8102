#include "dsobject/zrrefvector.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"
#include "zrtestresultset.h"

namespace zrrefvector_test {
namespace {

const ZrDsId kOwner(L"/zr/1/owner");

class RefVectorTest : public ::testing::Test {
 protected:
  RefVectorTest() : owner(set.put(kOwner.getPath())), vector(owner, L"files") {}

  static std::wstring memberId(int i) {
    wchar_t text[32];
    std::swprintf(text, 32, L"/zr/1/m%03d", i);
    return text;
  }
  // A member already in the vector at the rank (delivered with its membership).
  ZrDatastoreObject* putMember(int i, uint32_t rank) {
    auto object = std::make_shared<ZrDatastoreObject>();
    object->setDsId(ZrDsId(memberId(i)));
    object->addMembership(L"files", kOwner, rank, false);
    return set.impl->takeObject(object, false);
  }
  // The members' (rank, DsId) in vector order, checked against their memberships.
  std::vector<std::pair<uint32_t, std::wstring>> contents() {
    std::vector<std::pair<uint32_t, std::wstring>> out;
    for (auto it = vector.begin(); it != vector.end(); ++it) {
      ZrDatastoreObject* member = *it;
      const ZrRefVectorMembership* m = member->findMembership(kOwner, L"files", false);
      EXPECT_NE(m, nullptr);
      if (m == nullptr) continue;
      EXPECT_EQ(m->getRank(), it.rank());
      out.emplace_back(m->getRank(), member->getDsId().getPath());
    }
    return out;
  }

  zrtest::TestResultSet set;
  ZrDatastoreObject* owner;
  ZrRefVector vector;
};

TEST_F(RefVectorTest, PushBackSpacesMembersAndStoresThem) {
  vector.open();
  for (int i = 0; i < 3; ++i) vector.pushBack(set.put(memberId(i)));
  const auto members = contents();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0], std::make_pair(1024u, memberId(0)));
  EXPECT_EQ(members[1], std::make_pair(2048u, memberId(1)));
  EXPECT_EQ(members[2], std::make_pair(3072u, memberId(2)));

  // Each push stored the member's record with its new membership.
  ASSERT_EQ(set.impl->stored.size(), 3u);
  ZrMembershipMap stored;
  ASSERT_EQ(ZrDatastoreObject::readMemberships(set.impl->stored[2], stored), 0);
  EXPECT_EQ(stored.at(L"files$/zr/1/owner").getRank(), 3072u);
  EXPECT_EQ(ZrDatastoreObject::readDsId(set.impl->stored[2]), ZrDsId(memberId(2)));
  EXPECT_TRUE(set.impl->applied.empty());
}

// Inserting before the first member halves the gap until it is used up; then
// the stretch that touches the fewest members is renumbered.
TEST_F(RefVectorTest, InsertHalvesGapsThenRenumbersTheCheapestStretch) {
  putMember(0, 1024);
  vector.open();
  std::vector<uint32_t> firstRanks;
  for (int i = 1; i <= 10; ++i) {
    vector.insert(vector.begin(), ZrDsId(set.put(memberId(i))->getDsId()), true);
    firstRanks.push_back(vector.begin().rank());
  }
  EXPECT_EQ(firstRanks, (std::vector<uint32_t>{512, 256, 128, 64, 32, 16, 8, 4, 2, 1}));

  set.impl->stored.clear();
  vector.insert(vector.begin(), ZrDsId(set.put(memberId(11))->getDsId()), false);
  std::vector<uint32_t> ranks;
  for (const auto& [rank, dsId] : contents()) ranks.push_back(rank);
  EXPECT_EQ(ranks, (std::vector<uint32_t>{51, 103, 205, 307, 409, 511, 613, 715, 817, 919, 1021, 1024}));
  EXPECT_EQ(contents().front().second, memberId(11));
  // Ten renumbered members and the new one were applied, not stored.
  EXPECT_TRUE(set.impl->stored.empty());
  EXPECT_EQ(set.impl->applied.size(), 11u);
}

// Consecutive ranks make the cost walk pick a stretch whose span is narrower
// than its members: the stretch is widened instead of giving equal ranks.
TEST_F(RefVectorTest, RenumberingNeverGivesEqualRanks) {
  for (int i = 0; i < 50; ++i) putMember(i, static_cast<uint32_t>(i + 1));
  putMember(50, 1000000);
  vector.open();
  vector.insert(vector.begin(), ZrDsId(set.put(memberId(99))->getDsId()), true);

  const auto members = contents();
  ASSERT_EQ(members.size(), 52u);
  EXPECT_EQ(members[0].second, memberId(99));
  for (size_t i = 1; i < members.size(); ++i) {
    EXPECT_LT(members[i - 1].first, members[i].first) << i;
    EXPECT_EQ(members[i].second, memberId(static_cast<int>(i - 1))) << i;
  }
  EXPECT_EQ(members.back().first, 1000000u);

  // The whole rank space: no wrap past the top rank.
  ZrRefVector other(owner, L"tail");
  other.open();
  auto last = std::make_shared<ZrDatastoreObject>();
  last->setDsId(ZrDsId(L"/zr/1/last"));
  last->addMembership(L"tail", kOwner, 0xFFFFFFFEu, false);
  set.impl->takeObject(last, false);
  other.pushBack(set.put(L"/zr/1/next"));
  auto it = other.begin();
  const uint32_t first = it.rank();
  ++it;
  EXPECT_LT(first, it.rank());
  EXPECT_EQ((*it)->getDsId(), ZrDsId(L"/zr/1/next"));
}

TEST_F(RefVectorTest, IteratorsMoveByKeyAndResolveToEndWhenTheMemberLeaves) {
  putMember(0, 10);
  putMember(1, 20);
  putMember(2, 30);
  vector.open();
  auto it = vector.end();
  --it;
  EXPECT_EQ((*it)->getDsId(), ZrDsId(memberId(2)));
  auto first = vector.begin();
  --first;
  EXPECT_EQ((*first)->getDsId(), ZrDsId(memberId(0)));
  auto end = vector.end();
  ++end;
  EXPECT_TRUE(end == vector.end());
  auto post = first++;
  EXPECT_EQ(ZrRefVector::iterator::compare(post, first), -1);
  EXPECT_EQ(ZrRefVector::iterator::compare(first, post), 1);
  EXPECT_EQ(ZrRefVector::iterator::compare(vector.end(), first), 1);

  auto middle = vector.find(set.impl->lookupObject(ZrDsId(memberId(1))));
  ASSERT_TRUE(middle != vector.end());
  vector.erase(middle, true);
  EXPECT_EQ(vector.size(), 2u);
  EXPECT_TRUE(middle == vector.end());
  EXPECT_EQ(*middle, nullptr);
  EXPECT_TRUE(set.impl->lookupObject(ZrDsId(memberId(1)))->getMemberships().begin()->second.isRemoved());
  EXPECT_TRUE(vector.find(set.impl->lookupObject(ZrDsId(memberId(1)))) == vector.end());

  ZrRefVector other(owner, L"other");
  EXPECT_EQ(ZrRefVector::iterator::compare(vector.end(), other.end()), -1);
}

TEST_F(RefVectorTest, InsertingAMemberAgainMovesIt) {
  putMember(0, 1024);
  putMember(1, 2048);
  vector.open();
  vector.insert(vector.begin(), ZrDsId(memberId(1)), true);
  const auto members = contents();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].second, memberId(1));
  EXPECT_EQ(members[1].second, memberId(0));
}

TEST_F(RefVectorTest, MisuseThrowsOrLogsAndChangesNothing) {
  ZrDatastoreObject loose;
  loose.setDsId(ZrDsId(L"/zr/1/loose"));
  ZrRefVector unbound(&loose, L"files");
  EXPECT_FALSE(unbound.isOpen());
  try {
    unbound.size();
    FAIL();
  } catch (const ZrRefVectorException& e) {
    EXPECT_EQ(e.message(), L"ref vector is not bound to a result set");
  }

  ZrDatastoreObject nameless;
  nameless.setResultSet(set.rs.get());
  ZrRefVector noPath(&nameless, L"files");
  try {
    noPath.open();
    FAIL();
  } catch (const ZrRefVectorException& e) {
    EXPECT_EQ(e.message(), L"ref vector owner path is invalid");
  }

  EXPECT_FALSE(vector.isOpen());
  try {
    vector.insert(vector.end(), ZrDsId(memberId(0)), true);
    FAIL();
  } catch (const ZrRefVectorException& e) {
    EXPECT_EQ(e.message(), L"ref vector is not opened");
  }
  ZrRefVector::iterator invalid;
  try {
    ++invalid;
    FAIL();
  } catch (const ZrRefVectorException& e) {
    EXPECT_EQ(e.message(), L"The iterator is invalid");
  }

  vector.open();
  EXPECT_TRUE(vector.isOpen());
  zrtest::LogCapture capture(zrGetLogger(L"datastore.ref_vector"), ZR_LOG_ERROR);
  vector.erase(vector.end(), true);
  vector.insert(vector.end(), ZrDsId(L"/zr/1/absent"), true);
  EXPECT_TRUE(vector.find(&loose) == vector.end());
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_NE(messages[0].find(L"attempt to erase end"), std::wstring::npos);
  EXPECT_NE(messages[1].find(L"insert called with object that is not in the result set"), std::wstring::npos);
  EXPECT_NE(messages[2].find(L"find called with object that is not in the result set"), std::wstring::npos);
  EXPECT_EQ(messages[0].find(L"zrrefvector.cpp:"), 0u);
  EXPECT_EQ(vector.size(), 0u);
  EXPECT_TRUE(set.impl->stored.empty());
}

struct Recorder : ZrResultSetListener {
  void memberChanging(ZrDatastoreObject*, const std::wstring& name, ZrDatastoreObject* member, int type,
                      const ZrRsMemberKey& key, const ZrRsMemberKey&, bool flag) override {
    calls.push_back(L"5 " + name + L" " + member->getDsId().getPath() + L" " + std::to_wstring(type) + L" " +
                    std::to_wstring(key.rank) + (flag ? L" more" : L""));
    if (throws) throw ZrException(L"ZrException", L"boom");
  }
  void memberChanged(ZrDatastoreObject*, const std::wstring&, ZrDatastoreObject* member, int, const ZrRsMemberKey&,
                     const ZrRsMemberKey&, bool) override {
    calls.push_back(L"6 " + member->getDsId().getPath());
  }
  void memberChangeComplete(ZrDatastoreObject*, const std::wstring&, ZrDatastoreObject* member, int,
                            const ZrRsMemberKey&, const ZrRsMemberKey&, bool) override {
    calls.push_back(L"7 " + member->getDsId().getPath());
  }
  std::vector<std::wstring> calls;
  bool throws = false;
};

TEST_F(RefVectorTest, OpenAnnouncesMembersOnceAndSurvivesAThrowingListener) {
  putMember(0, 10);
  putMember(1, 20);
  Recorder throwing, recorder;
  throwing.throws = true;
  set.rs->addListener(&throwing);
  set.rs->addListener(&recorder);
  zrtest::LogCapture capture(zrGetLogger(L"datastore.result_set"), ZR_LOG_CRITICAL);
  vector.open();
  EXPECT_EQ(recorder.calls,
            (std::vector<std::wstring>{L"5 files /zr/1/m000 1 10 more", L"5 files /zr/1/m001 1 20", L"6 /zr/1/m000",
                                       L"6 /zr/1/m001", L"7 /zr/1/m000", L"7 /zr/1/m001"}));
  ASSERT_EQ(capture.messages().size(), 2u);
  EXPECT_NE(capture.messages()[0].find(L"Unhandled Exception thrown by callback: ZrException: boom"),
            std::wstring::npos);

  // A second handle on the same index shares the announced flag.
  recorder.calls.clear();
  ZrRefVector again(owner, L"files");
  EXPECT_TRUE(again.isOpen());
  again.open();
  EXPECT_TRUE(recorder.calls.empty());
  set.rs->removeListener(&throwing);
  set.rs->removeListener(&recorder);
}

}  // namespace
}  // namespace zrrefvector_test
