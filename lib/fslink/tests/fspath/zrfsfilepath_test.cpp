#include "fspath/zrfsfilepath.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fspath/zrfscasepolicy.h"
#include "fspath/zrfslocalexclusionset.h"
#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"

namespace zrfsfilepath_test {
namespace {

// Volumes 0 to 6 are FAT volumes (names match without regard to case);
// volume 7's policy is never recorded, so it is case-sensitive.
constexpr int32_t kLastFatVolume = 6;
constexpr int32_t kLinuxVolume = 7;

class ZrFsFilePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZrFsCasePolicy::resetForTesting();
    for (int32_t alias = 0; alias <= kLastFatVolume; ++alias) ZrFsCasePolicy::record(alias, true);
  }
  void TearDown() override { ZrFsCasePolicy::resetForTesting(); }
};
using ZrFsLocalExclusionSetTest = ZrFsFilePathTest;

// The key is the alias and the upper-cased relative path joined by '/'; it
// names the same path again, and a backslash stays part of a name.
TEST_F(ZrFsFilePathTest, KeyForms) {
  struct Case {
    int32_t alias;
    const wchar_t* relative;
    const wchar_t* key;
    const wchar_t* display;
  };
  const Case cases[] = {
      {3, L"Docs/a.txt", L"3/DOCS/A.TXT", L"3/Docs/a.txt"},
      {3, L"", L"3", L"3"},
      {3, L"/Docs//x/./y/", L"3/DOCS/X/Y", L"3/Docs/x/y"},
      {3, L"A\\b", L"3/A\\B", L"3/A\\b"},
      {3, L"A/../B", L"3/B", L"3/B"},
      // Simple case mapping keeps every character: no "SS", no "FI".
      {0, L"stra\u00dfe/\ufb01le/\u00e9t\u00e9", L"0/STRA\u00dfE/\ufb01LE/\u00c9T\u00c9",
       L"0/stra\u00dfe/\ufb01le/\u00e9t\u00e9"},
      {-1, L"ignored", L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const ZrFsFilePath path(c.alias, c.relative);
    EXPECT_EQ(path.getMungedKey().getPath(), c.key);
    EXPECT_EQ(path.getMungedKey().getSeparator(), L'/');
    EXPECT_EQ(path.getDisplayText(), c.display);
    const ZrFsFilePath fromKey(path.getMungedKey());
    EXPECT_EQ(fromKey, path);
    EXPECT_EQ(fromKey.getMungedKey(), path.getMungedKey());
    EXPECT_EQ(fromKey.getAlias(), path.getAlias());
    EXPECT_TRUE(fromKey.isValid());
  }
}

// A key read back from a record gives the path it was made from, whether
// its text is normal (taken as it is) or not (normalised as a relative path
// given to the constructor is).
TEST_F(ZrFsFilePathTest, KeysReadBackAsTheirPath) {
  struct Case {
    const wchar_t* key;
    std::vector<const wchar_t*> appended;  // components added without normalising
    const wchar_t* display;                // empty: names no volume
    const wchar_t* munged;
    bool canonicalKnown;
  };
  const Case cases[] = {
      {L"3/DOCS/A.TXT", {}, L"3/DOCS/A.TXT", L"3/DOCS/A.TXT", false},
      {L"3/Docs/a.txt", {}, L"3/DOCS/A.TXT", L"3/DOCS/A.TXT", false},
      {L"7/Docs/a.txt", {}, L"7/Docs/a.txt", L"7/Docs/a.txt", true},
      {L"3", {}, L"3", L"3", true},
      {L"3/A", {L".."}, L"3", L"3", true},
      {L"3/A", {L".", L"b"}, L"3/A/B", L"3/A/B", false},
      {L"7/x", {L""}, L"7/x", L"7/x", true},
      {L"3", {L"/b"}, L"3/B", L"3/B", false},
      {L"7", {L"a\\B"}, L"7/a\\B", L"7/a\\B", true},
      {L"3", {L".."}, L"", L"", true},
  };
  for (const Case& c : cases) {
    ZrPath key(c.key);
    for (const wchar_t* component : c.appended) key.appendComponent(component);
    SCOPED_TRACE(key.getPath());
    const ZrFsFilePath path(key);
    if (*c.display == L'\0') {
      EXPECT_TRUE(path.isEmpty());
      EXPECT_FALSE(path.isValid());
      continue;
    }
    EXPECT_TRUE(path.isValid());
    EXPECT_EQ(path.getDisplayText(), c.display);
    EXPECT_EQ(path.getMungedText(), c.munged);
    EXPECT_EQ(path.hasCanonicalPath(), c.canonicalKnown);
    EXPECT_EQ(ZrFsFilePath(path.getMungedKey()), path);
  }
}

TEST_F(ZrFsFilePathTest, EqualityAndOrder) {
  // One name holding a backslash is not the folder A's child B.
  EXPECT_NE(ZrFsFilePath(1, L"A\\B"), ZrFsFilePath(1, L"A/B"));
  EXPECT_EQ(ZrFsFilePath(1, L"docs/A"), ZrFsFilePath(1, L"DOCS/a"));
  EXPECT_NE(ZrFsFilePath(1, L"a"), ZrFsFilePath(2, L"a"));
  EXPECT_EQ(ZrFsFilePath(), ZrFsFilePath(-1, L""));

  // Alias first, then the munged text in UTF-16 code-unit order: U+1F600
  // (surrogates D83D DE00) sorts before U+FF5A.
  const std::vector<ZrFsFilePath> sorted = {ZrFsFilePath(1, L"a/c"), ZrFsFilePath(1, L"B"),
                                            ZrFsFilePath(1, L"\U0001F600"), ZrFsFilePath(1, L"\uff5a"),
                                            ZrFsFilePath(2, L"A")};
  std::set<ZrFsFilePath> set(sorted.rbegin(), sorted.rend());
  set.insert(ZrFsFilePath(1, L"b"));  // equal to "B": not added
  ASSERT_EQ(set.size(), sorted.size());
  EXPECT_EQ(std::vector<ZrFsFilePath>(set.begin(), set.end()), sorted);
}

TEST_F(ZrFsFilePathTest, PathsAndKeysThatNameNoVolume) {
  for (const wchar_t* relative : {L"..", L"../x", L"A/../../x"}) {
    SCOPED_TRACE(relative);
    const ZrFsFilePath path(3, relative);
    EXPECT_TRUE(path.isEmpty());
    EXPECT_FALSE(path.isValid());
    EXPECT_TRUE(path.getMungedKey().isEmpty());
  }
  EXPECT_FALSE(ZrFsFilePath(3, L"A").append(L"../..").isValid());
  for (const wchar_t* key : {L"x/A", L"-1/A", L"99999999999/A", L"/3/A"}) {
    SCOPED_TRACE(key);
    const ZrFsFilePath path{ZrPath(key)};
    EXPECT_TRUE(path.isEmpty());
    EXPECT_FALSE(path.isValid());
  }
  const ZrFsFilePath none{ZrPath(L"")};
  EXPECT_TRUE(none.isEmpty());
  EXPECT_TRUE(none.isValid());
}

TEST_F(ZrFsFilePathTest, ParentNameAndAppend) {
  ZrFsFilePath path(4, L"Docs");
  path.append(L"Sub/File.txt");
  EXPECT_EQ(path.getDisplayText(), L"4/Docs/Sub/File.txt");
  EXPECT_EQ(path.getFileName(), L"File.txt");
  EXPECT_EQ(path.getParent().getDisplayText(), L"4/Docs/Sub");
  EXPECT_EQ(path.getParent().getParent().getParent().getDisplayText(), L"4");
  EXPECT_TRUE(path.getParent().getParent().getParent().getParent().isEmpty());
  EXPECT_EQ(ZrFsFilePath(4, L"A\\B").getFileName(), L"A\\B");
  EXPECT_TRUE(ZrFsFilePath().append(L"x").isEmpty());
  EXPECT_EQ(ZrFsFilePath(ZrFsFilePath(4, L""), L"Top").getDisplayText(), L"4/Top");
}

TEST_F(ZrFsFilePathTest, PrefixIsWholeComponents) {
  struct Case {
    ZrFsFilePath prefix;
    ZrFsFilePath path;
    bool expected;
  };
  const Case cases[] = {
      {ZrFsFilePath(1, L"A/B"), ZrFsFilePath(1, L"a/b/c"), true},
      {ZrFsFilePath(1, L"A/B"), ZrFsFilePath(1, L"A/B"), true},
      {ZrFsFilePath(1, L"A/B"), ZrFsFilePath(1, L"A/BC"), false},
      {ZrFsFilePath(1, L"A/B"), ZrFsFilePath(1, L"A"), false},
      {ZrFsFilePath(1, L"A"), ZrFsFilePath(1, L"A\\B"), false},
      {ZrFsFilePath(1, L"A/B"), ZrFsFilePath(2, L"A/B/C"), false},
      {ZrFsFilePath(1, L""), ZrFsFilePath(1, L"X/Y"), true},
      {ZrFsFilePath(), ZrFsFilePath(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix.getDisplayText() + L" / " + c.path.getDisplayText());
    EXPECT_EQ(c.prefix.isPathPrefixOf(c.path), c.expected);
  }
}

TEST_F(ZrFsFilePathTest, RebaseKeepsTheRestAndRefusesAForeignPrefix) {
  ZrFsFilePath path(1, L"Old/Sub/File.TXT");
  ASSERT_TRUE(path.rebasePath(ZrFsFilePath(1, L"OLD"), ZrFsFilePath(2, L"New/Place")));
  EXPECT_EQ(path.getDisplayText(), L"2/New/Place/Sub/File.TXT");
  ASSERT_TRUE(path.rebasePath(path, ZrFsFilePath(2, L"Same")));
  EXPECT_EQ(path.getDisplayText(), L"2/Same");

  zrtest::LogCapture capture(zrGetLogger(L"fs.file_path"), ZR_LOG_ERROR);
  ZrFsFilePath other(1, L"OldStuff/x");
  EXPECT_FALSE(other.rebasePath(ZrFsFilePath(1, L"Old"), ZrFsFilePath(1, L"New")));
  EXPECT_EQ(other.getDisplayText(), L"1/OldStuff/x");
  const std::vector<std::wstring> lines = capture.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(L"For file path 1/OldStuff/x, canonical path does not contain prefix 1/Old"),
            std::wstring::npos)
      << lines[0];
}

// isWithin stops at folder boundaries, startsWith does not; both need the
// same volume.
TEST_F(ZrFsFilePathTest, WithinStartsWithSameParentAndRelativePath) {
  struct Case {
    ZrFsFilePath path;
    ZrFsFilePath other;
    bool within;
    bool startsWith;
    bool sameParent;
    const wchar_t* relative;  // other.getRelativePath(path)
  };
  const Case cases[] = {
      {ZrFsFilePath(1, L"Work/Notes"), ZrFsFilePath(1, L"WORK"), true, true, false, L"NOTES"},
      {ZrFsFilePath(1, L"Work/Notes2"), ZrFsFilePath(1, L"Work/Notes"), false, true, true, L"2"},
      {ZrFsFilePath(1, L"Work"), ZrFsFilePath(1, L"work"), true, true, true, L""},
      {ZrFsFilePath(1, L"Work"), ZrFsFilePath(1, L""), true, true, true, L"WORK"},
      {ZrFsFilePath(1, L"A"), ZrFsFilePath(1, L"B"), false, false, true, L""},
      {ZrFsFilePath(1, L"A/x"), ZrFsFilePath(1, L"B/x"), false, false, false, L""},
      {ZrFsFilePath(1, L"Work/Notes"), ZrFsFilePath(2, L"Work"), false, false, false, L""},
      {ZrFsFilePath(kLinuxVolume, L"Work/a"), ZrFsFilePath(kLinuxVolume, L"WORK"), false, false, false, L"a"},
      {ZrFsFilePath(kLinuxVolume, L"Work/a"), ZrFsFilePath(kLinuxVolume, L"Work/A"), false, false, true, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.getDisplayText() + L" vs " + c.other.getDisplayText());
    EXPECT_EQ(c.path.isWithin(c.other), c.within);
    EXPECT_EQ(c.path.startsWith(c.other), c.startsWith);
    EXPECT_EQ(c.path.hasSameParent(c.other), c.sameParent);
    EXPECT_EQ(c.other.getRelativePath(c.path), c.relative);
  }
}

TEST_F(ZrFsFilePathTest, ReplacePrefixMovesDescendantsAndKeepsTheirCase) {
  ZrFsFilePath path(1, L"Old/Sub/File.TXT");
  ASSERT_TRUE(path.replacePrefix(ZrFsFilePath(1, L"OLD"), ZrFsFilePath(2, L"New/Place")));
  EXPECT_EQ(path.getDisplayText(), L"2/New/Place/Sub/File.TXT");
  ASSERT_TRUE(path.replacePrefix(ZrFsFilePath(2, L"NEW/PLACE"), ZrFsFilePath(2, L"")));
  EXPECT_EQ(path.getDisplayText(), L"2/Sub/File.TXT");
  // A new prefix known only by its munged form: the case on disk is lost.
  ASSERT_TRUE(path.replacePrefix(ZrFsFilePath(2, L"Sub"), ZrFsFilePath{ZrPath(L"2/THERE")}));
  EXPECT_FALSE(path.hasCanonicalPath());
  EXPECT_EQ(path.getMungedText(), L"2/THERE/FILE.TXT");

  zrtest::LogCapture capture(zrGetLogger(L"fs.file_path"), ZR_LOG_ERROR);
  ZrFsFilePath other(1, L"Elsewhere/x");
  EXPECT_FALSE(other.replacePrefix(ZrFsFilePath(1, L"Old"), ZrFsFilePath(1, L"New")));
  EXPECT_EQ(other.getDisplayText(), L"1/Elsewhere/x");
  ZrFsFilePath().append(L"name");
  const std::vector<std::wstring> lines = capture.messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find(L"munged path does not contain prefix 1/Old"), std::wstring::npos) << lines[1];
  EXPECT_NE(lines[2].find(L"Try to append 'name' to an empty file path"), std::wstring::npos) << lines[2];
}

TEST_F(ZrFsLocalExclusionSetTest, ExcludesEntriesAndWhatLiesBelowThem) {
  ZrFsLocalExclusionSet set(ZrFsFilePath(5, L"Sync"));
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(set.insert(L"Sub/Deep"));
  EXPECT_TRUE(set.insert(L"other"));
  EXPECT_FALSE(set.insert(L""));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.getPrefixLength(), 4u);

  struct Case {
    ZrFsFilePath path;
    bool excluded;
  };
  const Case cases[] = {
      {ZrFsFilePath(5, L"Sync/Sub/Deep"), true},
      {ZrFsFilePath(5, L"sync/sub/deep/x/y"), true},
      {ZrFsFilePath(5, L"Sync/OTHER/file"), true},
      {ZrFsFilePath(5, L"Sync/Sub"), false},
      {ZrFsFilePath(5, L"Sync/Sub/DeepNeighbour"), false},
      {ZrFsFilePath(5, L"Sync/Others"), false},
      {ZrFsFilePath(5, L"Sync"), false},
      {ZrFsFilePath(5, L"Other"), false},
      {ZrFsFilePath(6, L"Sync/Other"), false},
  };
  zrtest::LogCapture capture(zrGetLogger(L"fs.mask.set"), ZR_LOG_DEBUG2);
  size_t excluded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.getDisplayText());
    EXPECT_EQ(set.isExcluded(c.path), c.excluded);
    excluded += c.excluded ? 1 : 0;
  }
  const std::vector<std::wstring> lines = capture.messages();
  ASSERT_EQ(lines.size(), excluded);
  EXPECT_NE(lines[0].find(L"skipped excluded path \"5/Sync/Sub/Deep\""), std::wstring::npos) << lines[0];

  // Under a volume root every entry is relative to the root.
  ZrFsLocalExclusionSet rootSet(ZrFsFilePath(5, L""));
  rootSet.insert(L"A");
  EXPECT_TRUE(rootSet.isExcluded(ZrFsFilePath(5, L"a/b")));
  EXPECT_FALSE(rootSet.isExcluded(ZrFsFilePath(5, L"AB")));

  // On a case-sensitive volume an entry excludes only its own spelling.
  ZrFsLocalExclusionSet linuxSet(ZrFsFilePath(kLinuxVolume, L"Sync"));
  linuxSet.insert(L"Tmp");
  EXPECT_TRUE(linuxSet.isExcluded(ZrFsFilePath(kLinuxVolume, L"Sync/Tmp/x")));
  EXPECT_FALSE(linuxSet.isExcluded(ZrFsFilePath(kLinuxVolume, L"Sync/TMP/x")));
}

}  // namespace
}  // namespace zrfsfilepath_test
