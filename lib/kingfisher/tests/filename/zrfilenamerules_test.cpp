// Which names are never synced, and how names are repaired for the cloud
// store.

#include "filename/zrfilenamerules.h"

#include <gtest/gtest.h>

#include <string>

namespace zrfilenamerules_test {
namespace {

struct MaskCase {
  const wchar_t* path;
  int reason;
};

TEST(ZrFileNameRulesTest, MaskedOutReasons) {
  const MaskCase cases[] = {
      {L"Report.PST", zr::kMaskedOutExtension},
      {L"a.pst", zr::kMaskedOutExtension},
      {L".pst", zr::kNotMaskedOut},
      {L"/home/u/link.LNK", zr::kMaskedOutExtension},
      {L"mail.olk14msg", zr::kMaskedOutExtension},
      {L"THUMBS.DB", zr::kMaskedOutName},
      {L"/x/desktop.INI", zr::kMaskedOutName},
      {L"/x/.DS_Store", zr::kMaskedOutName},
      {L"~$budget.docx", zr::kMaskedOutName},
      {L"PPT1234.TMP", zr::kMaskedOutName},
      {L"~wrd0003.tmp", zr::kMaskedOutName},
      {L"Book1.xls~RF2a.tmp", zr::kMaskedOutName},
      {L"draft.asd", zr::kMaskedOutName},
      {L"~$", zr::kNotMaskedOut},
      {L"Book1.doc~RF2a.tmp", zr::kNotMaskedOut},
      {L"/x/", zr::kMaskedOutNoFileName},
      {L"", zr::kMaskedOutNoFileName},
      // A backslash is part of the name on Linux: the name is the whole text.
      {L"C:\\x\\desktop.ini", zr::kNotMaskedOut},
      {L"/dir.pst/readme", zr::kNotMaskedOut},
      {L"/x/report.txt", zr::kNotMaskedOut},
  };
  for (const auto& c : cases) EXPECT_EQ(zr::isFileNameMaskedOut(c.path), c.reason) << c.path;
}

struct RepairCase {
  std::wstring name;
  std::wstring parent;
  uint32_t checks;
  uint32_t result;
  std::wstring out;
};

TEST(ZrFileNameRulesTest, RepairTable) {
  const uint32_t all = 0x3F;
  const std::wstring parent240(240, L'p');
  const RepairCase cases[] = {
      {L"  report.txt.  ", L"", zr::kRepairTrim, zr::kRepairTrim, L"report.txt"},
      {L"a\tb", L"", zr::kRepairTrim, zr::kRepairTrim, L"a b"},
      {L" \t ", L"", all, zr::kRepairTrim, L""},
      {L"...", L"", zr::kRepairTrim, zr::kRepairTrim, L""},
      {L"", L"", 0, zr::kRepairTrim, L""},
      {L"a:b", L"", zr::kRepairForbiddenChars, zr::kRepairForbiddenChars, L""},
      {L"a:b", L"", zr::kRepairTrim, 0, L"a:b"},
      {L"a\\b", L"", zr::kRepairForbiddenChars, zr::kRepairForbiddenChars, L""},
      {L"a\tb", L"", zr::kRepairForbiddenChars, zr::kRepairForbiddenChars, L""},
      {L"AUX.log", L"", zr::kRepairReservedNames, zr::kRepairReservedNames, L""},
      {L"Con", L"", zr::kRepairReservedNames, zr::kRepairReservedNames, L""},
      {L"AUXILIARY", L"", zr::kRepairReservedNames, 0, L"AUXILIARY"},
      {L"console", L"", zr::kRepairReservedNames, 0, L"console"},
      {L"abcdefghijklmno.docx", parent240, zr::kRepairPathLimit, zr::kRepairPathLimit, L"abcde.docx"},
      {L"abcdefghijkl", parent240, zr::kRepairPathLimit, zr::kRepairPathLimit, L"abcdefghij"},
      {L"a.b", std::wstring(250, L'p'), zr::kRepairPathLimit, zr::kRepairPathLimit, L""},
      {L"Thumbs.db", L"", zr::kRepairMaskedName, zr::kRepairMaskedName, L""},
      {L"box.pst", L"", zr::kRepairMaskedExtension, zr::kRepairMaskedExtension, L""},
      {L"Thumbs.db", L"", zr::kRepairTrim, 0, L"Thumbs.db"},
      {L" ok.txt", L"", all, zr::kRepairTrim, L"ok.txt"},
      // Names no disk holds as a file of their own.
      {L"..", L"", zr::kRepairForbiddenChars, zr::kRepairForbiddenChars, L""},
      {L".", L"", zr::kRepairForbiddenChars, zr::kRepairForbiddenChars, L""},
      {std::wstring(L"a\0b", 3), L"", all, zr::kRepairForbiddenChars, L""},
      {L"..foo", L"", all, 0, L"..foo"},
      {L".hidden", std::wstring(248, L'p'), all, zr::kRepairPathLimit, L".h"},
      // A cut that leaves only dots would name the parent folder.
      {L"..foo", std::wstring(248, L'p'), all, zr::kRepairPathLimit, L""},
      {L".hidden", std::wstring(249, L'p'), all, zr::kRepairPathLimit, L""},
  };
  for (const auto& c : cases) {
    uint32_t result = 0xFF;
    std::wstring out = L"stale";
    zr::repairFilename(c.name, c.parent, c.checks, result, out);
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
}

// The limit counts UTF-16 units and a character above U+FFFF takes two; it
// is never split.
TEST(ZrFileNameRulesTest, PathLimitNeverSplitsACharacter) {
  const std::wstring parent(246, L'p');  // leaves 4 units
  const std::wstring name = std::wstring(L"a") + wchar_t(0x1F600) + wchar_t(0x1F600);
  uint32_t result = 0;
  std::wstring out;
  zr::repairFilename(name, parent, zr::kRepairPathLimit, result, out);
  EXPECT_EQ(result, zr::kRepairPathLimit);
  EXPECT_EQ(out, std::wstring(L"a") + wchar_t(0x1F600));
}

TEST(ZrFileNameRulesTest, InvalidCharsText) { EXPECT_EQ(zr::invalidFileNameCharsText(), L"/ \\ ? * : | \" < >"); }

}  // namespace
}  // namespace zrfilenamerules_test
