#include "mask/zrfsexclusiontrie.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audit/zrauditdump.h"
#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsfakediskprobe.h"
#include "fsevent/zrfsevent.h"
#include "fspath/zrfscasepolicy.h"
#include "fspath/zrfslocalexclusionset.h"
#include "log/zrlog.h"
#include "mask/zrfsscanhook.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"

ZR_THREADED_SUITE(ZrFsExclusionTrieTest);

namespace zrfsexclusiontrie_test {
namespace {

// Records each call as "cancel WORK/TMP", "filter WORK/TMP", "moved WORK/TMP
// WORK/TMP2" (keys relative to the volume) or "event add <full path>".
class RecordingHook : public ZrFsScanHook {
 public:
  explicit RecordingHook(std::vector<std::wstring>& calls) : m_calls(calls) {}
  void cancelScan(const ZrFsFilePath& path) override { m_calls.push_back(L"cancel " + path.getRelativePath()); }
  void addTempFilter(const ZrFsFilePath& path) override { m_calls.push_back(L"filter " + path.getRelativePath()); }
  void handleFsEvent(const ZrFsEvent& event) override {
    m_calls.push_back(L"event " + ZrFsEvent::flagsText(event.flags) + L" " + event.dst);
  }
  void exclusionMoved(const ZrFsFilePath& from, const ZrFsFilePath& to) override {
    m_calls.push_back(L"moved " + from.getRelativePath() + L" " + to.getRelativePath());
  }

 private:
  std::vector<std::wstring>& m_calls;
};

class ZrFsExclusionTrieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZrFsCasePolicy::resetForTesting();
    const std::string root = m_dir.path("vol");
    ::mkdir(root.c_str(), 0700);
    m_root = zr::fromSystemPath(root);
    m_disks.onMount(m_root, L"VOL");
    m_trie.setScanHook(std::make_unique<RecordingHook>(m_calls), ZrFsFilePath(m_root, &m_disks), &m_disks);
  }
  void TearDown() override { ZrFsCasePolicy::resetForTesting(); }

  // Root WORK excluding TMP and A/B, with the root WORK/TMP/KEEP nested in
  // the excluded TMP, and the root OTHER/ROOT.
  void addRoots() {
    m_trie.addSyncedFolder(L"WORK", {L"TMP", L"/A/B"});
    m_trie.addSyncedFolder(L"WORK/TMP/KEEP", {});
    m_trie.addSyncedFolder(L"OTHER/ROOT", {});
    m_calls.clear();
  }
  std::vector<std::wstring> takeCalls() { return std::exchange(m_calls, {}); }

  zrtest::TempDir m_dir;
  zrtest::FakeDiskProbe m_probe;
  ZrFsDiskManager m_disks{m_probe};
  std::wstring m_root;
  std::vector<std::wstring> m_calls;
  ZrFsExclusionTrie m_trie;
};

// The deepest root or excluded folder at or above a key decides, on whole
// components; a key under no root is excluded.
TEST_F(ZrFsExclusionTrieTest, TheDeepestEntryDecides) {
  addRoots();
  const struct {
    const wchar_t* key;
    bool excluded;
  } cases[] = {
      {L"WORK", false},
      {L"WORK/", false},
      {L"WORK/notes.txt", false},
      {L"WORK/TMP", true},
      {L"WORK/TMP/A", true},
      {L"WORK/TMPX", false},
      {L"WORK/A", false},
      {L"WORK/A/B/c", true},
      {L"WORK/A/B2", false},
      {L"WORK/TMP/KEEP", false},
      {L"WORK/TMP/KEEP/x", false},
      {L"WORK/TMP/KEEPER", true},
      {L"OTHER", true},
      {L"OTHER/ROOT/f", false},
      {L"OUTSIDE", true},
      {L"", true},
      // Keys are munged by the volume's policy: on a case-sensitive volume
      // another spelling is another folder.
      {L"work/notes.txt", true},
      {L"WORK/tmp/A", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m_trie.isExcluded(c.key), c.excluded) << zr::wstringToUtf8String(c.key);
  }
}

// An excluded folder inside an earlier one is skipped; one above an earlier
// one is still taken. Each folder taken stops its scans.
TEST_F(ZrFsExclusionTrieTest, AddSkipsFoldersInsideEarlierOnes) {
  m_trie.addSyncedFolder(L"WORK", {L"TMP", L"TMP/A", L"/LOGS/"});
  EXPECT_EQ(takeCalls(), (std::vector<std::wstring>{L"cancel WORK/TMP", L"filter WORK/TMP", L"cancel WORK/LOGS",
                                                    L"filter WORK/LOGS"}));
  m_trie.addSyncedFolder(L"HOME", {L"TMP/A", L"TMP"});
  EXPECT_EQ(takeCalls(), (std::vector<std::wstring>{L"cancel HOME/TMP/A", L"filter HOME/TMP/A", L"cancel HOME/TMP",
                                                    L"filter HOME/TMP"}));
  EXPECT_TRUE(m_trie.isExcluded(L"WORK/LOGS/x"));
  EXPECT_TRUE(m_trie.isExcluded(L"HOME/TMP/A"));
}

TEST_F(ZrFsExclusionTrieTest, UpdateExcludesTheNewAndHandsTheDroppedToTheEngine) {
  addRoots();
  // KEEP is a nested root of WORK's (below TMP): never excluded by WORK's list.
  m_trie.updateExcludeList(L"WORK", {L"A/B", L"LOGS", L"/TMP/KEEP"});
  EXPECT_EQ(takeCalls(), (std::vector<std::wstring>{L"cancel WORK/LOGS", L"filter WORK/LOGS",
                                                    L"event add " + m_root + L"/WORK/TMP"}));
  EXPECT_FALSE(m_trie.isExcluded(L"WORK/TMP/KEEP/x"));
  EXPECT_FALSE(m_trie.isExcluded(L"WORK/TMP/A"));
  EXPECT_TRUE(m_trie.isExcluded(L"WORK/LOGS/x"));
  EXPECT_TRUE(m_trie.isExcluded(L"WORK/A/B"));

  // Only a root's list can be updated or removed.
  zrtest::LogCapture capture(zrGetLogger(L"fs.mask.trie"), ZR_LOG_INFO);
  m_trie.updateExcludeList(L"WORK/LOGS", {});
  m_trie.updateExcludeList(L"NOPE", {L"X"});
  m_trie.removeSyncedFolder(L"WORK/A/B");
  m_trie.removeSyncedFolder(L"WO");
  EXPECT_TRUE(takeCalls().empty());
  EXPECT_TRUE(m_trie.isExcluded(L"WORK/LOGS"));
  EXPECT_TRUE(m_trie.isExcluded(L"WORK/A/B"));
  const std::vector<std::wstring> lines = capture.messages();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], L"failed to update exclude list under \"WORK/LOGS\" excluded in trie");
  EXPECT_EQ(lines[1], L"failed to update exclude list under \"NOPE\" not found in trie (matched 0 chars)");
  EXPECT_EQ(lines[2], L"failed to remove root at \"WORK/A/B\" excluded in trie");
  EXPECT_EQ(lines[3], L"failed to remove root at \"WO\" unset in trie");
}

// A folder excluded inside one excluded later goes with the list like any
// other: once the list no longer names it, it syncs again.
TEST_F(ZrFsExclusionTrieTest, AFolderExcludedInsideAnotherFollowsTheList) {
  m_trie.addSyncedFolder(L"WORK", {L"TMP/A", L"TMP"});
  m_trie.addSyncedFolder(L"WORK/TMP/KEEP", {L"X"});
  takeCalls();
  // Dropped while TMP stays excluded: nothing reaches the engine.
  m_trie.updateExcludeList(L"WORK", {L"TMP"});
  EXPECT_TRUE(takeCalls().empty());
  m_trie.updateExcludeList(L"WORK", {L"TMP", L"TMP/A"});
  EXPECT_EQ(takeCalls(), (std::vector<std::wstring>{L"cancel WORK/TMP/A", L"filter WORK/TMP/A"}));
  // Both dropped: the add of TMP covers A.
  m_trie.updateExcludeList(L"WORK", {});
  EXPECT_EQ(takeCalls(), std::vector<std::wstring>{L"event add " + m_root + L"/WORK/TMP"});
  EXPECT_FALSE(m_trie.isExcluded(L"WORK/TMP/A/x"));
  EXPECT_TRUE(m_trie.isExcluded(L"WORK/TMP/KEEP/X/y"));  // the nested root's own

  // A root removed takes them all: added again, it syncs everything.
  m_trie.updateExcludeList(L"WORK", {L"TMP/A", L"TMP"});
  m_trie.removeSyncedFolder(L"WORK");
  m_trie.addSyncedFolder(L"WORK", {});
  EXPECT_FALSE(m_trie.isExcluded(L"WORK/TMP/A/x"));
  EXPECT_TRUE(m_trie.isExcluded(L"WORK/TMP/KEEP/X/y"));
}

TEST_F(ZrFsExclusionTrieTest, RemovingARootDropsItsExclusionsAndKeepsNestedRoots) {
  addRoots();
  m_trie.addSyncedFolder(L"WORK/SUB", {L"X"});
  takeCalls();
  // A root nested in a root leaves without stopping scans: its parent covers it.
  m_trie.removeSyncedFolder(L"WORK/SUB");
  EXPECT_TRUE(takeCalls().empty());
  EXPECT_FALSE(m_trie.isExcluded(L"WORK/SUB/X"));

  m_trie.removeSyncedFolder(L"WORK");
  EXPECT_EQ(takeCalls(), (std::vector<std::wstring>{L"cancel WORK", L"filter WORK"}));
  EXPECT_TRUE(m_trie.isExcluded(L"WORK/notes.txt"));
  EXPECT_FALSE(m_trie.isExcluded(L"WORK/TMP/KEEP/x"));
  m_trie.addSyncedFolder(L"WORK", {});
  EXPECT_FALSE(m_trie.isExcluded(L"WORK/TMP/A"));  // TMP's exclusion went with its root
}

TEST_F(ZrFsExclusionTrieTest, EventsPassWhenInsideARootAndMovesAcrossTheBoundaryLoseASide) {
  const struct {
    ZrFsEvent event;
    bool passes;
    uint8_t kind = 0;  // of what passes
    const wchar_t* src = L"";
    const wchar_t* dst = L"";
  } cases[] = {
      {{ZrFsEvent::kAdd, L"", L"WORK/f"}, true, ZrFsEvent::kAdd, L"", L"WORK/f"},
      {{ZrFsEvent::kEdit | ZrFsEvent::kData, L"", L"WORK/TMP/f"}, false},
      {{ZrFsEvent::kAdd, L"", L"OUTSIDE/f"}, false},
      {{ZrFsEvent::kDelete, L"WORK/f", L""}, true, ZrFsEvent::kDelete, L"WORK/f", L""},
      {{ZrFsEvent::kDelete, L"WORK/TMP/f", L""}, false},
      {{ZrFsEvent::kMove, L"WORK/a", L"WORK/b"}, true, ZrFsEvent::kMove, L"WORK/a", L"WORK/b"},
      {{ZrFsEvent::kMove, L"WORK/TMP/A", L"WORK/B"}, true, ZrFsEvent::kAdd, L"", L"WORK/B"},
      {{ZrFsEvent::kMove, L"WORK/B", L"WORK/TMP/B"}, true, ZrFsEvent::kDelete, L"WORK/B", L""},
      {{ZrFsEvent::kMove, L"WORK/TMP/x", L"OUTSIDE/x"}, false},
      // A folder holding an excluded folder (A/B) is moved as any other.
      {{ZrFsEvent::kMove, L"WORK/A", L"WORK/C"}, true, ZrFsEvent::kMove, L"WORK/A", L"WORK/C"},
      {{ZrFsEvent::kMove, L"WORK/A", L"OUTSIDE/A"}, true, ZrFsEvent::kDelete, L"WORK/A", L""},
      {{ZrFsEvent::kMove, L"WORK/A", L"WORK/TMP/A"}, true, ZrFsEvent::kDelete, L"WORK/A", L""},
      // Renamed, an excluded folder stays excluded: nothing to sync.
      {{ZrFsEvent::kMove, L"WORK/TMP", L"WORK/TMP2"}, false},
      // One holding a root takes it along: the move goes on.
      {{ZrFsEvent::kMove, L"WORK/R", L"OUTSIDE/R"}, true, ZrFsEvent::kMove, L"WORK/R", L"OUTSIDE/R"},
  };
  for (const auto& c : cases) {
    ZrFsExclusionTrie trie;
    trie.addSyncedFolder(L"WORK", {L"TMP", L"A/B"});
    trie.addSyncedFolder(L"WORK/R/ROOT", {});
    ZrFsEvent event(c.event.flags, c.event.src, c.event.dst);
    SCOPED_TRACE(zr::wstringToUtf8String(ZrFsEvent::flagsText(event.flags) + L" " + event.src + L" " + event.dst));
    ASSERT_EQ(trie.filterEvent(event), c.passes);
    if (!c.passes) continue;
    EXPECT_EQ(event.kind(), c.kind);
    if (event.hasSource()) {
      EXPECT_EQ(event.src, c.src);
    }
    if (event.hasDestination()) {
      EXPECT_EQ(event.dst, c.dst);
    }
  }
}

// Moves and deletes of roots and excluded folders reshape the trie as the
// events pass, and stop the scans of the places roots left or an excluded
// folder reached.
TEST_F(ZrFsExclusionTrieTest, MovesAndDeletesOfRootsAndExcludedFoldersUpdateTheTrie) {
  struct Expect {
    const wchar_t* key;
    bool excluded;
  };
  const struct {
    const char* name;
    ZrFsEvent event;
    std::vector<std::wstring> calls;
    std::vector<Expect> after;
  } cases[] = {
      {"a renamed excluded folder stays excluded under both names",
       {ZrFsEvent::kMove, L"WORK/TMP", L"WORK/TMP2"},
       {L"cancel WORK/TMP2", L"moved WORK/TMP WORK/TMP2"},
       {{L"WORK/TMP2/x", true}, {L"WORK/TMP/x", true}, {L"WORK/TMP2/KEEP/x", false}, {L"WORK/TMP/KEEP/x", true}}},
      {"a moved root takes its exclusions along",
       {ZrFsEvent::kMove, L"WORK", L"WORK2"},
       {L"cancel WORK"},
       {{L"WORK2/f", false}, {L"WORK2/TMP/x", true}, {L"WORK2/TMP/KEEP/x", false}, {L"WORK/f", true}}},
      {"a folder moved in its root takes its exclusions along and leaves them",
       {ZrFsEvent::kMove, L"WORK/A", L"WORK/C"},
       {L"moved WORK/A/B WORK/C/B"},
       {{L"WORK/C/B/x", true}, {L"WORK/A/B/x", true}, {L"WORK/C/x", false}}},
      {"a moved folder holding a root takes it along",
       {ZrFsEvent::kMove, L"OTHER", L"MOVED"},
       {L"cancel OTHER"},
       {{L"MOVED/ROOT/f", false}, {L"OTHER/ROOT/f", true}}},
      {"a deleted root goes",
       {ZrFsEvent::kDelete, L"OTHER/ROOT", L""},
       {L"cancel OTHER/ROOT"},
       {{L"OTHER/ROOT/f", true}}},
      {"a deleted folder holding a root takes it out",
       {ZrFsEvent::kDelete, L"OTHER", L""},
       {L"cancel OTHER"},
       {{L"OTHER/ROOT/f", true}}},
      {"a deleted excluded folder stays excluded and loses the root inside it",
       {ZrFsEvent::kDelete, L"WORK/TMP", L""},
       {},
       {{L"WORK/TMP/x", true}, {L"WORK/TMP/KEEP/x", true}, {L"WORK/f", false}}},
      {"a deleted folder in a root keeps its excluded folders",
       {ZrFsEvent::kDelete, L"WORK/A", L""},
       {},
       {{L"WORK/A/B/x", true}, {L"WORK/A/x", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZrFsExclusionTrie trie;
    std::vector<std::wstring> calls;
    trie.setScanHook(std::make_unique<RecordingHook>(calls), ZrFsFilePath(m_root, &m_disks), &m_disks);
    trie.addSyncedFolder(L"WORK", {L"TMP", L"A/B"});
    trie.addSyncedFolder(L"WORK/TMP/KEEP", {});
    trie.addSyncedFolder(L"OTHER/ROOT", {});
    calls.clear();
    ZrFsEvent event = c.event;
    const uint8_t flags = event.flags;
    ASSERT_TRUE(trie.filterEvent(event));
    EXPECT_EQ(event.flags, flags);  // passed unchanged
    EXPECT_EQ(calls, c.calls);
    for (const Expect& e : c.after) EXPECT_EQ(trie.isExcluded(e.key), e.excluded) << zr::wstringToUtf8String(e.key);
  }
}

TEST_F(ZrFsExclusionTrieTest, ExcludePathLocalSetsAndDump) {
  addRoots();
  m_trie.addSyncedFolder(L"WORK/SUB", {L"X"});
  takeCalls();

  zrtest::LogCapture capture(zrGetLogger(L"fs.mask.trie"), ZR_LOG_INFO);
  m_trie.excludePath(L"WORK/NEW");
  m_trie.excludePath(L"WORK/TMP");
  m_trie.excludePath(L"WORK/SUB/");
  EXPECT_EQ(takeCalls(), (std::vector<std::wstring>{L"cancel WORK/NEW", L"filter WORK/NEW"}));
  EXPECT_EQ(capture.messages(),
            (std::vector<std::wstring>{L"excluding \"WORK/NEW\"", L"ignoring excluded \"WORK/TMP\" already excluded",
                                       L"ignoring excluded \"WORK/SUB\" already included"}));

  // The folders excluded just below WORK; the nested root SUB's own are not.
  const std::unique_ptr<ZrFsLocalExclusionSet> set =
      m_trie.getLocalExclusionSet(L"WORK", ZrFsFilePath(m_root + L"/WORK", &m_disks));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->size(), 3u);  // A/B, NEW, TMP
  EXPECT_TRUE(set->isExcluded(ZrFsFilePath(m_root + L"/WORK/A/B/f", &m_disks)));
  EXPECT_TRUE(set->isExcluded(ZrFsFilePath(m_root + L"/WORK/TMP", &m_disks)));
  EXPECT_FALSE(set->isExcluded(ZrFsFilePath(m_root + L"/WORK/SUB/X/f", &m_disks)));
  EXPECT_FALSE(set->isExcluded(ZrFsFilePath(m_root + L"/WORK/A/B2", &m_disks)));

  const std::string file = m_dir.path("audit.xml");
  {
    ZrAuditDump dump;
    ASSERT_TRUE(dump.open(zr::fromSystemPath(file)));
    m_trie.dump(dump);
  }
  const std::string text = zrtest::readFile(file);
  for (const char* entry :
       {"<dir path=\"OTHER/ROOT\" state=\"included\" />", "<dir path=\"WORK/TMP\" state=\"excluded\" />",
        "<dir path=\"WORK/TMP/KEEP\" state=\"included\" />"}) {
    EXPECT_NE(text.find(entry), std::string::npos) << text;
  }
  EXPECT_LT(text.find("WORK/A/B"), text.find("WORK/TMP/KEEP")) << text;
}

TEST_F(ZrFsExclusionTrieTest, StateNames) {
  zrtest::LogCapture capture(zrGetLogger(L"fs.mask.trie"), ZR_LOG_ERROR);
  EXPECT_EQ(ZrFsExclusionTrie::getStateName(-1), L"unset");
  EXPECT_EQ(ZrFsExclusionTrie::getStateName(0), L"excluded");
  EXPECT_EQ(ZrFsExclusionTrie::getStateName(1), L"included");
  EXPECT_EQ(ZrFsExclusionTrie::getStateName(7), L"invalid");
  const std::vector<std::wstring> lines = capture.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(L"found invalid state 7"), std::wstring::npos) << lines[0];
}

// On a FAT volume the events' names are matched without regard to case,
// also against excluded folders given in the case the user chose.
TEST_F(ZrFsExclusionTrieTest, ACaseInsensitiveVolumeMungesTheEventsPaths) {
  ZrFsExclusionTrie trie(true);
  trie.addSyncedFolder(L"WORK", {L"Tmp", L"tmp/Sub"});
  ZrFsEvent inside(ZrFsEvent::kAdd, L"", L"work/Notes.txt");
  ZrFsEvent excluded(ZrFsEvent::kAdd, L"", L"Work/tmp/x");
  EXPECT_TRUE(trie.filterEvent(inside));
  EXPECT_EQ(inside.dst, L"work/Notes.txt");  // the event keeps the names as reported
  EXPECT_FALSE(trie.filterEvent(excluded));
  // TMP/SUB lies inside TMP, whatever its spelling: skipped.
  EXPECT_EQ(trie.getLocalExclusionSet(L"WORK", ZrFsFilePath())->size(), 1u);

  // The same spelling in a new list is the folder already excluded; a
  // folder dropped from it is synced again.
  trie.updateExcludeList(L"WORK", {L"TMP", L"Logs"});
  ZrFsEvent logged(ZrFsEvent::kEdit | ZrFsEvent::kData, L"", L"WORK/logs/today.txt");
  EXPECT_FALSE(trie.filterEvent(logged));
  trie.updateExcludeList(L"WORK", {L"logs"});
  ZrFsEvent back(ZrFsEvent::kAdd, L"", L"Work/TMP/x");
  EXPECT_TRUE(trie.filterEvent(back));
}

// The root operations run on the engine's threads while the volume's reader
// filters events: each sees the trie whole.
TEST_F(ZrFsExclusionTrieTest, RootChangesAndTheFilterMayRunAtOnce) {
  constexpr int kRounds = 200;
  ZrFsExclusionTrie trie;
  trie.addSyncedFolder(L"WORK", {L"TMP"});
  std::thread changer([&] {
    for (int i = 0; i < kRounds; ++i) {
      trie.addSyncedFolder(L"OTHER", {L"X"});
      trie.updateExcludeList(L"WORK", {i % 2 == 0 ? L"TMP" : L"LOGS"});
      trie.removeSyncedFolder(L"OTHER");
    }
  });
  int passed = 0;
  for (int i = 0; i < kRounds; ++i) {
    ZrFsEvent event(ZrFsEvent::kAdd, L"", L"WORK/f");
    passed += trie.filterEvent(event) ? 1 : 0;
    trie.isExcluded(L"OTHER/X/y");
  }
  changer.join();
  EXPECT_EQ(passed, kRounds);  // WORK stays a root throughout
  EXPECT_TRUE(trie.isExcluded(L"WORK/LOGS/x"));
  EXPECT_FALSE(trie.isExcluded(L"WORK/TMP/x"));
}

}  // namespace
}  // namespace zrfsexclusiontrie_test
