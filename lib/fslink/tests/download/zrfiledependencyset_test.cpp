// The dependency set of one download: primary-first walking, completeness,
// and that a payload is owned by exactly one party on every path (refused
// payloads and those still held at the end are deleted, released ones are
// not).

#include "download/zrfiledependencyset.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "audit/zrauditdump.h"
#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"

namespace zrfiledependencyset_test {
namespace {

// A payload that records its own deletion.
struct Payload {
  // The list is held by reference, so it must outlive the payload: the destructor still writes to
  // it.
  Payload(std::wstring name, std::vector<std::wstring>& deleted) : name(std::move(name)), deleted(deleted) {}
  ~Payload() { deleted.push_back(name); }
  std::wstring name;
  std::vector<std::wstring>& deleted;
};
// The set's text() and dump() print payloads in this form; the angle brackets also let the dump
// test see XML escaping.
std::wostream& operator<<(std::wostream& os, const Payload& payload) { return os << L"<" << payload.name << L">"; }

using Set = ZrFileDependencySet<Payload>;

// Copies the keys in iteration order, so that a test can compare the whole walk at once.
std::vector<std::wstring> walk(const Set& set) {
  std::vector<std::wstring> keys;
  for (auto it = set.begin(); it != set.end(); ++it) keys.push_back(*it);
  return keys;
}

class ZrFileDependencySetTest : public ::testing::Test {
 protected:
  // Hands over sole ownership, so a payload the set refuses has no other owner left to delete it.
  std::unique_ptr<Payload> payload(const std::wstring& name) { return std::make_unique<Payload>(name, m_deleted); }
  // Names in order of deletion; a name listed twice would mean a double delete. As a fixture
  // member it outlives the sets and payloads local to a test.
  std::vector<std::wstring> m_deleted;
};

TEST_F(ZrFileDependencySetTest, WalksThePrimaryFirstThenTheOthersInKeyOrder) {
  Set set;
  EXPECT_EQ(set.begin(), set.end());  // no primary: nothing to walk
  // The first key added becomes the primary, although "a", added next, sorts before it.
  ASSERT_TRUE(set.add(L"b"));
  EXPECT_EQ(walk(set), std::vector<std::wstring>{L"b"});
  ASSERT_TRUE(set.add(L"a"));
  ASSERT_TRUE(set.add(L"c"));
  EXPECT_EQ(set.getPrimaryKey(), L"b");
  // The primary comes first and is not repeated at its sorted place between "a" and "c".
  EXPECT_EQ(walk(set), (std::vector<std::wstring>{L"b", L"a", L"c"}));

  // Starts after the successful adds, so the counts below cover just the calls that follow.
  zrtest::LogCapture capture(zrGetLogger(L"fs.depset"), ZR_LOG_ERROR);
  EXPECT_FALSE(set.add(L"a"));
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.find(L"b"), set.begin());
  EXPECT_EQ(*set.find(L"c"), L"c");
  EXPECT_EQ(set.find(L"x"), set.end());
  // Stepping past the end stays at the end; the primary moves on request.
  auto it = set.end();
  EXPECT_EQ(++it, set.end());
  set.setPrimary(L"c");
  EXPECT_EQ(walk(set), (std::vector<std::wstring>{L"c", L"a", L"b"}));
  // An unknown key is logged and leaves the primary at "c".
  set.setPrimary(L"zz");
  EXPECT_EQ(set.getPrimaryKey(), L"c");
  const auto messages = capture.messages();
  EXPECT_EQ(zrtest::countLinesContaining(messages, L"Add into dependency map for a failed: key already existed in map"),
            1u);
  EXPECT_EQ(zrtest::countLinesContaining(messages, L"Attempt to increment dependency set iterator past end ()"), 1u);
  EXPECT_EQ(zrtest::countLinesContaining(messages, L"Attempt to set primary key which does not exist"), 1u);
  EXPECT_EQ(Set().getPrimaryKey(), L"");
}

// Each payload is deleted exactly once: a refused one at once, one taken
// out by its taker, one left behind with the set.
TEST_F(ZrFileDependencySetTest, OwnsEveryPayloadItIsGivenUntilItIsReleased) {
  // Declared outside the inner scope so that it also records what the set's destructor logs.
  zrtest::LogCapture capture(zrGetLogger(L"fs.depset"), ZR_LOG_DEBUG1);
  // Outlives the set: p1, once released into it, is still alive when the deletions are checked
  // after the scope.
  std::unique_ptr<Payload> taken;
  {
    Set set;
    set.add(L"main");
    set.add(L"fork");
    EXPECT_FALSE(set.isComplete());
    EXPECT_FALSE(set.attach(L"stranger", payload(L"p0")));
    EXPECT_EQ(m_deleted, std::vector<std::wstring>{L"p0"});
    EXPECT_TRUE(set.attach(L"main", payload(L"p1")));
    EXPECT_FALSE(set.getCompleteFlag());
    EXPECT_FALSE(set.attach(L"main", payload(L"p2")));  // the first payload stays
    EXPECT_EQ(m_deleted, (std::vector<std::wstring>{L"p0", L"p2"}));
    EXPECT_TRUE(set.attach(L"fork", payload(L"p3")));
    EXPECT_TRUE(set.isComplete());
    EXPECT_TRUE(set.getCompleteFlag());
    // "main" was added first and so leads, though "fork" sorts before it.
    EXPECT_EQ(set.text(), L"\nFile key main\nFile payload<p1>\n\nFile key fork\nFile payload<p3>\n");

    ASSERT_TRUE(set.release(taken, L"main"));
    EXPECT_EQ(taken->name, L"p1");
    EXPECT_FALSE(set.release(taken, L"main"));  // nothing left to take
    EXPECT_FALSE(set.release(taken, L"stranger"));
    // The two refused releases left the caller's pointer as it was, still holding p1.
    EXPECT_EQ(taken->name, L"p1");
    // Completeness follows the payloads held now: "main" has none again, while the flag below
    // keeps its earlier value.
    EXPECT_FALSE(set.isComplete());
    EXPECT_TRUE(set.getCompleteFlag());  // the flag is never cleared
    EXPECT_EQ(set.text(), L"\nFile key main\nFile payload: NULL\n\nFile key fork\nFile payload<p3>\n");
  }
  // p3 goes with the set; p1 is missing because its taker still holds it.
  EXPECT_EQ(m_deleted, (std::vector<std::wstring>{L"p0", L"p2", L"p3"}));
  const auto messages = capture.messages();
  // One from attaching to "stranger", one from releasing it.
  EXPECT_EQ(zrtest::countLinesContaining(messages, L"key did not exist in map"), 2u);
  EXPECT_EQ(zrtest::countLinesContaining(messages, L"key already contained value"), 1u);
  EXPECT_EQ(zrtest::countLinesContaining(messages, L"Release from dependency map for main failed: value was null"), 1u);
  EXPECT_EQ(zrtest::countLinesContaining(messages, L"Dependency set deconstructor deleting held payload for fork"), 1u);
  // The same message without a key: a total of one shows that no deletion was logged for the
  // released "main".
  EXPECT_EQ(zrtest::countLinesContaining(messages, L"deconstructor deleting held payload"), 1u);
}

TEST_F(ZrFileDependencySetTest, DumpsEveryMemberOrSaysItIsEmpty) {
  zrtest::TempDir dir;
  const std::string file = dir.path("audit.xml");
  {
    // The inner scope ends the dump's life before the file is read back.
    ZrAuditDump dump;
    ASSERT_TRUE(dump.open(zr::fromSystemPath(file)));
    Set empty;
    empty.dump(dump);
    Set set;
    set.add(L"!1_2");
    set.add(L"@rsrc");
    // Just one of the two keys gets a payload, so a single dump shows both the filled and the NULL
    // form.
    set.attach(L"@rsrc", payload(L"fork"));
    set.dump(dump);
  }
  const std::string text = zrtest::readFile(file);
  EXPECT_NE(text.find("<Dependency set Members=\"[empty]\" />"), std::string::npos) << text;
  EXPECT_NE(text.find("<Members File key=\"!1_2\" File payload: =\"NULL\" />"), std::string::npos) << text;
  EXPECT_NE(text.find("<Members File key=\"@rsrc\" File payload=\"&lt;fork&gt;\" />"), std::string::npos) << text;
  // Compares first occurrences: the primary is written ahead of the other key. "!" also sorts
  // before "@", so key order alone would give the same result.
  EXPECT_LT(text.find("!1_2"), text.find("@rsrc"));
}

}  // namespace
}  // namespace zrfiledependencyset_test
