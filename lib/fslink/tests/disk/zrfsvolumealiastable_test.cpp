/*
 * Checks the file that keeps volume ids under numeric aliases. Saving and loading go through a
 * real file in a temporary directory, while damaged input is given to parse() as text and the
 * refusals are read back from the captured log. The rule behind most of the expected numbers is
 * that an alias once seen is not given out again, even when its line is refused.
 */
#include "disk/zrfsvolumealiastable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"

namespace zrfsvolumealiastable_test {
namespace {

using Aliases = std::map<int32_t, std::wstring>;

TEST(ZrFsVolumeAliasTableTest, SavedIdsOfAnyTextLoadBackWithTheNextAlias) {
  zrtest::TempDir dir;
  const ZrFsVolumeAliasTable table(dir.wpath("fslink.aliases"));
  ZrFsVolumeAliasTable::Contents contents;
  // No file yet: an empty table.
  ASSERT_TRUE(table.load(contents));
  EXPECT_TRUE(contents.aliases.empty());
  EXPECT_EQ(contents.nextAlias, 0);

  const Aliases aliases{{0, L"5F0E1A2B-AAAA"},
                        {2, L"ZRDISK-0123456789ABCDEF"},
                        {3, L"a tag with spaces, 100% \u00c4\u4e2d\U0001F600"},
                        {7, L"line\nbreak\ttab\r#"}};
  ASSERT_EQ(table.save(aliases, 9), 0);
  ASSERT_TRUE(table.load(contents));
  EXPECT_EQ(contents.aliases, aliases);
  EXPECT_EQ(contents.nextAlias, 9);
  EXPECT_EQ(contents.refused, 0u);
  // One entry a line; nothing but the table beside it.
  const std::string text = zrtest::readFile(dir.path("fslink.aliases"));
  EXPECT_NE(text.find("\n3 a%20tag%20with%20spaces,%20100%25%20%C3%84"), std::string::npos) << text;
  EXPECT_NE(text.find("\nnext 9\n"), std::string::npos) << text;
  EXPECT_EQ(dir.names(), std::vector<std::string>{"fslink.aliases"});

  // An alias past the next one given moves it on; an empty id cannot be
  // kept, its alias stays taken.
  ASSERT_EQ(table.save({{0, L"A"}, {4, L""}, {5, L"B"}}, 2), 0);
  ASSERT_TRUE(table.load(contents));
  EXPECT_EQ(contents.aliases, (Aliases{{0, L"A"}, {5, L"B"}}));
  // The caller passed 2, but alias 5 is in use, so the next one is 5 + 1 = 6.
  EXPECT_EQ(contents.nextAlias, 6);
}

TEST(ZrFsVolumeAliasTableTest, DamagedOrAmbiguousLinesAreRefusedAndTheirAliasesStayTaken) {
  zrtest::LogCapture capture(zrGetLogger(L"fs.disk_manager"), ZR_LOG_INFO);
  // The next alias is the larger of the next line and the highest alias seen plus one. In "a
  // damaged id" only alias 1 is kept, yet the refused line for 8 makes it 9. Numbers that are
  // malformed or out of range do not count towards it. When an alias or id is repeated, all its
  // lines are refused, since none can be preferred; two next lines count as two refusals, but the
  // larger value still holds.
  const struct {
    const char* name;
    std::string text;
    Aliases taken;
    size_t refused;
    int32_t next;
  } cases[] = {
      {"plain", "# comment\n\n0 A\n1 B\nnext 2\n", {{0, L"A"}, {1, L"B"}}, 0, 2},
      {"no next line, no final line end", "0 A\n4 B", {{0, L"A"}, {4, L"B"}}, 0, 5},
      {"a next line below an entry", "next 1\n3 A\n", {{3, L"A"}}, 0, 4},
      {"a next line past the entries", "0 A\nnext 12\n", {{0, L"A"}}, 0, 12},
      {"no separator", "0 A\ngarbage\n", {{0, L"A"}}, 1, 1},
      {"not a number", "x A\n-1 B\n+2 C\n0 D\n", {{0, L"D"}}, 3, 1},
      // A damaged table asks for no more aliases than an engine can meet.
      {"an alias out of range", "1048576 A\n99999999999 B\n1048575 C\n", {{1048575, L"C"}}, 2, 1048576},
      {"a next alias out of range", "next 1048577\n0 A\n", {{0, L"A"}}, 1, 1},
      {"a damaged id", "3 A%G1\n4 A%4\n5 A\tB\n6 A\r\n7 \n8 %FF\n1 ok\n", {{1, L"ok"}}, 6, 9},
      {"an alias named twice", "4 A\n4 B\n1 C\n", {{1, L"C"}}, 2, 5},
      {"the same line twice", "2 A\n2 A\n", {}, 2, 3},
      {"an id named twice", "1 A\n2 A\n0 B\n", {{0, L"B"}}, 2, 3},
      {"two next lines", "next 3\nnext 8\n0 A\n", {{0, L"A"}}, 2, 8},
      {"a damaged next line", "next x\n0 A\n", {{0, L"A"}}, 1, 1},
  };
  const ZrFsVolumeAliasTable table(L"/data/fslink.aliases");
  for (const auto& c : cases) {
    // Lines logged for an earlier case must not satisfy or spoil the checks of this one.
    capture.clear();
    const ZrFsVolumeAliasTable::Contents contents = table.parse(c.text);
    EXPECT_EQ(contents.aliases, c.taken) << c.name;
    EXPECT_EQ(contents.refused, c.refused) << c.name;
    EXPECT_EQ(contents.nextAlias, c.next) << c.name;
    // Each refusal is said, with the file.
    if (c.refused != 0) {
      EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L"Volume alias table /data/fslink.aliases: ")) << c.name;
    } else {
      EXPECT_EQ(zrtest::countLinesContaining(capture.lines(), L"refused"), 0u) << c.name;
    }
  }
  capture.clear();
  table.parse("0 A\n0 B\n");
  // One message for each of the two lines: the first is refused as well, though it was valid until
  // the second appeared.
  EXPECT_EQ(zrtest::countLinesContaining(capture.lines(), L"refused (the alias is named more than once)"), 2u);
}

TEST(ZrFsVolumeAliasTableTest, AFailedWriteIsReportedAndLeavesTheOldTable) {
  zrtest::TempDir dir;
  const ZrFsVolumeAliasTable missingFolder(dir.wpath("gone/fslink.aliases"));
  // The parent folder is not created on the way; save() returns nonzero on failure.
  EXPECT_NE(missingFolder.save({{0, L"A"}}, 1), 0);

  // A folder in the table's place: it is not read, and not replaced.
  ASSERT_EQ(::mkdir(dir.path("fslink.aliases").c_str(), 0700), 0);
  const ZrFsVolumeAliasTable blocked(dir.wpath("fslink.aliases"));
  ZrFsVolumeAliasTable::Contents contents;
  // Unlike a missing file, which loads as an empty table, something unreadable in its place is a
  // failure, so a caller can tell the two apart.
  EXPECT_FALSE(blocked.load(contents));
  EXPECT_NE(blocked.save({{0, L"A"}}, 1), 0);
  // The failed save must also leave no temporary file beside the folder.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"fslink.aliases"});
}

}  // namespace
}  // namespace zrfsvolumealiastable_test
