#include "rootmap/zrfsrootfoldermap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audit/zrauditdump.h"
#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsfakediskprobe.h"
#include "fspath/zrfscasepolicy.h"
#include "fspath/zrfslocalexclusionset.h"
#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"

ZR_THREADED_SUITE(ZrFsRootFolderMapTest);

namespace zrfsrootfoldermap_test {
namespace {

using Lines = std::vector<std::wstring>;

constexpr int32_t kVolume = 3;
constexpr int32_t kOtherVolume = 5;
// An alias whose text begins with kVolume's.
constexpr int32_t kLongerAlias = 30;
constexpr int32_t kCaseInsensitiveVolume = 7;

ZrFsFilePath at(int32_t alias, const wchar_t* relative) { return ZrFsFilePath(alias, relative); }

std::wstring text(const ZrFsFilePath& path) { return path.getDisplayText(); }

Lines texts(const std::vector<ZrFsFilePath>& paths) {
  Lines out;
  for (const ZrFsFilePath& path : paths) out.push_back(text(path));
  return out;
}

// Records each call as "<dsid> <old> -> <new>" or "<dsid> <path>", with
// what the map answers for the root at the time of the call.
class RecordingMove : public ZrFsRootFolderMap::MoveFunctor {
 public:
  explicit RecordingMove(ZrFsRootFolderMap& map) : m_map(map) {}
  void operator()(const ZrDsId& dsId, const ZrFsFilePath& oldPath, const ZrFsFilePath& newPath) override {
    ZrDsId enclosing;
    ZrFsFilePath enclosingPath;
    const bool nested = m_map.getEnclosingRoot(newPath, enclosing, enclosingPath);
    calls.push_back(dsId.getPath() + L" " + text(oldPath) + L" -> " + text(newPath) +
                    (m_map.isRoot(newPath) ? L" root" : L" gone") + (nested ? L" in " + text(enclosingPath) : L""));
  }
  Lines calls;

 private:
  ZrFsRootFolderMap& m_map;
};

class RecordingRemove : public ZrFsRootFolderMap::RemoveFunctor {
 public:
  explicit RecordingRemove(ZrFsRootFolderMap& map) : m_map(map) {}
  void operator()(const ZrDsId& dsId, const ZrFsFilePath& path) override {
    const bool still = m_map.contains(dsId) || m_map.isWithinRoot(path);
    calls.push_back(dsId.getPath() + L" " + text(path) + (still ? L" still mapped" : L""));
  }
  Lines calls;

 private:
  ZrFsRootFolderMap& m_map;
};

class ZrFsRootFolderMapTest : public ::testing::Test {
 protected:
  void SetUp() override { ZrFsCasePolicy::resetForTesting(); }
  void TearDown() override { ZrFsCasePolicy::resetForTesting(); }

  // Roots A (3/A), B nested in it (3/A/B) and C on another volume.
  void addRoots() {
    ASSERT_TRUE(m_map.insert(m_a, at(kVolume, L"A")));
    ASSERT_TRUE(m_map.insert(m_b, at(kVolume, L"A/B")));
    ASSERT_TRUE(m_map.insert(m_c, at(kOtherVolume, L"C")));
  }
  Lines below(const ZrFsFilePath& path) {
    std::vector<ZrFsFilePath> roots;
    m_map.getDescendantRootPaths(path, roots);
    return texts(roots);
  }

  const ZrDsId m_a{L"/zr/1/9"};
  const ZrDsId m_b{L"/zr/1/1"};
  const ZrDsId m_c{L"/zr/2/5"};
  zrtest::FakeDiskProbe m_probe;
  ZrFsDiskManager m_disks{m_probe};
  ZrFsRootFolderMap m_map{&m_disks};
};

// The path questions compare whole components of the keys, volume alias
// included; the path itself is never its own enclosing root.
TEST_F(ZrFsRootFolderMapTest, PathQuestionsStopAtComponentBoundaries) {
  addRoots();
  const struct {
    ZrFsFilePath path;
    bool within;
    bool root;
    const wchar_t* enclosing;  // null: none
  } cases[] = {
      {at(kVolume, L"A/B/c.txt"), true, false, L"3/A/B"},
      {at(kVolume, L"A/B"), true, true, L"3/A"},
      {at(kVolume, L"A/B/"), true, true, L"3/A"},
      {at(kVolume, L"A"), true, true, nullptr},
      {at(kVolume, L"A/BC"), true, false, L"3/A"},
      {at(kVolume, L"AB"), false, false, nullptr},
      {at(kVolume, L"a/b"), false, false, nullptr},
      {at(kVolume, L""), false, false, nullptr},
      {at(kLongerAlias, L"A/x"), false, false, nullptr},
      {at(kOtherVolume, L"C/d/e"), true, false, L"5/C"},
      {ZrFsFilePath(), false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zr::wstringToUtf8String(text(c.path)));
    EXPECT_EQ(m_map.isWithinRoot(c.path), c.within);
    EXPECT_EQ(m_map.isRoot(c.path), c.root);
    ZrDsId dsId;
    ZrFsFilePath root;
    ASSERT_EQ(m_map.getEnclosingRoot(c.path, dsId, root), c.enclosing != nullptr);
    if (c.enclosing != nullptr) {
      EXPECT_EQ(text(root), c.enclosing);
      EXPECT_EQ(dsId, text(root) == L"3/A" ? m_a : text(root) == L"3/A/B" ? m_b : m_c);
    }
  }

  // The roots below a folder, strictly: as paths (appended) and as an
  // exclusion set relative to the folder.
  std::vector<ZrFsFilePath> roots{at(kVolume, L"kept")};
  m_map.getDescendantRootPaths(at(kVolume, L""), roots);
  EXPECT_EQ(texts(roots), (Lines{L"3/kept", L"3/A", L"3/A/B"}));
  EXPECT_EQ(below(at(kVolume, L"A")), (Lines{L"3/A/B"}));
  EXPECT_EQ(below(at(kVolume, L"A/B")), Lines{});
  EXPECT_EQ(below(ZrFsFilePath()), Lines{});
  const std::unique_ptr<ZrFsLocalExclusionSet> set = m_map.getRootsBelow(at(kVolume, L"A"));
  EXPECT_EQ(set->size(), 1u);
  EXPECT_TRUE(set->isExcluded(at(kVolume, L"A/B/x")));
  EXPECT_FALSE(set->isExcluded(at(kVolume, L"A/BC")));
  EXPECT_EQ(m_map.getRootsBelow(at(kVolume, L""))->size(), 2u);

  EXPECT_EQ(m_map.getPathSet(at(kVolume, L"")), (ZrFsRootFolderMap::DsIdSet{m_a, m_b}));
  EXPECT_EQ(m_map.getPathSet(at(kLongerAlias, L"")), ZrFsRootFolderMap::DsIdSet{});
}

// On a volume that ignores case the keys are upper-cased, and the answers
// carry the roots' paths in the case they were given.
TEST_F(ZrFsRootFolderMapTest, CaseInsensitiveVolumesMatchAnySpelling) {
  ZrFsCasePolicy::record(kCaseInsensitiveVolume, true);
  ASSERT_TRUE(m_map.insert(m_a, at(kCaseInsensitiveVolume, L"Docs")));
  EXPECT_TRUE(m_map.isRoot(at(kCaseInsensitiveVolume, L"DOCS")));
  ZrDsId dsId;
  ZrFsFilePath root;
  ASSERT_TRUE(m_map.getEnclosingRoot(at(kCaseInsensitiveVolume, L"docs/Notes"), dsId, root));
  EXPECT_EQ(text(root), L"7/Docs");
  // A rename that only changes case keeps the key and takes the new case.
  RecordingMove moved(m_map);
  ASSERT_TRUE(m_map.moveRoots(at(kCaseInsensitiveVolume, L"docs"), at(kCaseInsensitiveVolume, L"DocS"), moved));
  EXPECT_EQ(moved.calls, (Lines{L"/zr/1/9 7/Docs -> 7/DocS root"}));
  EXPECT_EQ(below(at(kCaseInsensitiveVolume, L"")), (Lines{L"7/DocS"}));
}

// Entering and taking out: an id keeps its first path, a second id at a
// root's path takes over the path's questions until it goes, and no key is
// left behind for an id that is gone.
TEST_F(ZrFsRootFolderMapTest, InsertAndRemoveKeepMapAndTrieInStep) {
  addRoots();
  zrtest::LogCapture capture(zrGetLogger(L"fs.sync.root.map"), ZR_LOG_DEBUG2);
  EXPECT_FALSE(m_map.insert(m_a, at(kVolume, L"Elsewhere")));
  EXPECT_FALSE(m_map.isRoot(at(kVolume, L"Elsewhere")));
  EXPECT_FALSE(m_map.insert(ZrDsId(L"/zr/1/77"), ZrFsFilePath()));
  EXPECT_FALSE(m_map.contains(ZrDsId(L"/zr/1/77")));
  EXPECT_FALSE(m_map.remove(ZrDsId(L"/zr/1/404")));
  EXPECT_TRUE(zrtest::anyLineContains(capture.messages(), L"can't remove /zr/1/404: not in map"));
  EXPECT_EQ(below(at(kVolume, L"")), (Lines{L"3/A", L"3/A/B"}));

  const ZrDsId twin(L"/zr/1/2");
  ASSERT_TRUE(m_map.insert(twin, at(kVolume, L"A/B")));
  ZrDsId dsId;
  ZrFsFilePath root;
  ASSERT_TRUE(m_map.getEnclosingRoot(at(kVolume, L"A/B/x"), dsId, root));
  EXPECT_EQ(dsId, twin);
  ASSERT_TRUE(m_map.remove(twin));
  ASSERT_TRUE(m_map.getEnclosingRoot(at(kVolume, L"A/B/x"), dsId, root));
  EXPECT_EQ(dsId, m_b);
  // Removing an id whose path another id holds leaves that id's key.
  ASSERT_TRUE(m_map.insert(twin, at(kVolume, L"A/B")));
  ASSERT_TRUE(m_map.remove(m_b));
  EXPECT_TRUE(m_map.isRoot(at(kVolume, L"A/B")));
  ASSERT_TRUE(m_map.remove(twin));

  ASSERT_TRUE(m_map.remove(m_a));
  EXPECT_FALSE(m_map.contains(m_a));
  EXPECT_FALSE(m_map.isWithinRoot(at(kVolume, L"A/x")));
  EXPECT_FALSE(m_map.isWithinRoot(at(kVolume, L"Elsewhere/x")));
  EXPECT_EQ(below(at(kVolume, L"")), Lines{});
  EXPECT_TRUE(m_map.contains(m_c));
}

// A moved folder takes its roots along; the caller's functor runs after the
// map has changed, in key order, and may ask the map.
TEST_F(ZrFsRootFolderMapTest, MoveRootsMovesEveryRootAtOrBelow) {
  addRoots();
  ASSERT_TRUE(m_map.insert(ZrDsId(L"/zr/1/4"), at(kVolume, L"Y/Z")));
  RecordingMove moved(m_map);
  ASSERT_TRUE(m_map.moveRoots(at(kVolume, L"A"), at(kVolume, L"Y/X"), moved));
  EXPECT_EQ(moved.calls, (Lines{L"/zr/1/9 3/A -> 3/Y/X root", L"/zr/1/1 3/A/B -> 3/Y/X/B root in 3/Y/X"}));
  ZrDsId dsId;
  ZrFsFilePath root;
  ASSERT_TRUE(m_map.getEnclosingRoot(at(kVolume, L"Y/X/B/c"), dsId, root));
  EXPECT_EQ(dsId, m_b);
  EXPECT_EQ(text(root), L"3/Y/X/B");
  EXPECT_FALSE(m_map.isWithinRoot(at(kVolume, L"A/B")));
  EXPECT_EQ(below(at(kVolume, L"")), (Lines{L"3/Y/X", L"3/Y/X/B", L"3/Y/Z"}));

  // A folder that holds no root, and moves the trie could not follow,
  // change nothing.
  zrtest::LogCapture capture(zrGetLogger(L"fs.sync.root.map"), ZR_LOG_DEBUG2);
  moved.calls.clear();
  EXPECT_FALSE(m_map.moveRoots(at(kVolume, L"Y/W"), at(kVolume, L"Q"), moved));
  EXPECT_FALSE(m_map.moveRoots(at(kVolume, L"Y"), at(kVolume, L"Y/X/Deeper"), moved));
  EXPECT_FALSE(m_map.moveRoots(ZrFsFilePath(), at(kVolume, L"Q"), moved));
  EXPECT_TRUE(moved.calls.empty());
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"no root to move from "), 3u);
  EXPECT_EQ(below(at(kVolume, L"")), (Lines{L"3/Y/X", L"3/Y/X/B", L"3/Y/Z"}));
  EXPECT_EQ(m_map.getPathSet(at(kVolume, L"")).size(), 3u);
}

// The roots at or below a deleted folder are gone from map and trie before
// the caller hears of them, in id order (UTF-16 code units: U+1F600 is
// D83D DE00, so it comes before U+FF01).
TEST_F(ZrFsRootFolderMapTest, RemoveRootsTakesOutTheSubtreeFirst) {
  addRoots();
  const ZrDsId wide(L"/zr/1/\U0001F600");
  const ZrDsId fullwidth(L"/zr/1/\uFF01");
  ASSERT_TRUE(m_map.insert(fullwidth, at(kVolume, L"A/B/C")));
  ASSERT_TRUE(m_map.insert(wide, at(kVolume, L"A/D")));
  ASSERT_TRUE(m_map.insert(ZrDsId(L"/zr/1/3"), at(kVolume, L"AB")));
  RecordingRemove removed(m_map);
  ASSERT_TRUE(m_map.removeRoots(at(kVolume, L"A"), removed));
  EXPECT_EQ(removed.calls,
            (Lines{L"/zr/1/1 3/A/B", L"/zr/1/9 3/A", L"/zr/1/\U0001F600 3/A/D", L"/zr/1/\uFF01 3/A/B/C"}));
  EXPECT_EQ(below(at(kVolume, L"")), (Lines{L"3/AB"}));
  EXPECT_TRUE(m_map.contains(m_c));

  zrtest::LogCapture capture(zrGetLogger(L"fs.sync.root.map"), ZR_LOG_DEBUG2);
  removed.calls.clear();
  EXPECT_FALSE(m_map.removeRoots(at(kVolume, L"A"), removed));
  EXPECT_FALSE(m_map.removeRoots(ZrFsFilePath(), removed));
  EXPECT_TRUE(removed.calls.empty());
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"no root to remove from "), 2u);
  EXPECT_TRUE(m_map.isRoot(at(kVolume, L"AB")));
}

// The audit lists map and trie, then each root's folder tree; a root whose
// folder cannot be found is logged.
TEST_F(ZrFsRootFolderMapTest, DumpListsTheRootsAndTheirFolders) {
  zrtest::TempDir dir;
  const std::string volume = dir.path("vol");
  ASSERT_EQ(::mkdir(volume.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((volume + "/Docs").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((volume + "/Docs/inner").c_str(), 0700), 0);
  m_disks.onMount(zr::fromSystemPath(volume), L"VOL");
  const ZrFsFilePath docs(zr::fromSystemPath(volume) + L"/Docs", &m_disks);
  ASSERT_FALSE(docs.isEmpty());
  ASSERT_TRUE(m_map.insert(m_a, docs));
  ASSERT_TRUE(m_map.insert(m_c, at(kOtherVolume, L"Gone")));

  zrtest::LogCapture capture(zrGetLogger(L"fs.sync.root.map"), ZR_LOG_INFO);
  const std::string file = dir.path("audit.xml");
  {
    ZrAuditDump dump;
    ASSERT_TRUE(dump.open(zr::fromSystemPath(file)));
    m_map.dump(dump);
  }
  const std::string audit = zrtest::readFile(file);
  const std::string key = zr::wstringToUtf8String(text(docs));
  EXPECT_NE(audit.find("<roots_map>"), std::string::npos) << audit;
  EXPECT_NE(audit.find("<root dsid=\"/zr/1/9\" path=\"" + key + "\" />"), std::string::npos) << audit;
  EXPECT_NE(audit.find("<root path=\"5/Gone\" dsid=\"/zr/2/5\" />"), std::string::npos) << audit;
  EXPECT_NE(audit.find(volume + "/Docs/inner"), std::string::npos) << audit;
  EXPECT_EQ(capture.messages(), (Lines{L"unable to dump path \"5/Gone\". canonical path not found."}));
}

// Threads entering, asking, moving and taking out roots of their own at
// once; each ends with what it left.
TEST_F(ZrFsRootFolderMapTest, ConcurrentCallersSeeConsistentAnswers) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &wrong] {
      const std::wstring folder = L"T" + std::to_wstring(t);
      for (int round = 0; round < kRounds; ++round) {
        const ZrDsId id(L"/zr/1/" + std::to_wstring(t) + L"_" + std::to_wstring(round));
        const ZrFsFilePath path = at(kVolume, (folder + L"/R" + std::to_wstring(round)).c_str());
        if (!m_map.insert(id, path)) ++wrong[t];
        ZrDsId found;
        ZrFsFilePath root;
        if (!m_map.getEnclosingRoot(ZrFsFilePath(path, L"file"), found, root) || found != id) ++wrong[t];
        if (round % 2 == 1 && !m_map.remove(id)) ++wrong[t];
      }
      RecordingMove moved(m_map);
      if (!m_map.moveRoots(at(kVolume, folder.c_str()), at(kVolume, (L"M/" + folder).c_str()), moved)) ++wrong[t];
      if (moved.calls.size() != kRounds / 2) ++wrong[t];
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  EXPECT_EQ(m_map.getPathSet(at(kVolume, L"")).size(), static_cast<size_t>(kThreads * kRounds / 2));
  std::vector<ZrFsFilePath> moved;
  m_map.getDescendantRootPaths(at(kVolume, L"M"), moved);
  EXPECT_EQ(moved.size(), static_cast<size_t>(kThreads * kRounds / 2));
}

}  // namespace
}  // namespace zrfsrootfoldermap_test
