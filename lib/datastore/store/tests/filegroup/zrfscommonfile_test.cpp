// The local name rule of file-system-like objects, and the common fields'
// exchange.

#include "filegroup/zrfscommonfile.h"

#include <gtest/gtest.h>

#include <string>

#include "filegroup/zrfilegroup.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "test_support/zrvolumerig.h"

namespace zrfscommonfile_test {
namespace {

class PlainCommonFile : public ZrFsCommonFile {};

TEST(ZrFsCommonFileTest, LocalNameFollowsTheDisplayNameIncrementally) {
  struct Case {
    const wchar_t* lfnBefore;
    const wchar_t* name;
    const wchar_t* lfnAfter;
    bool changed;
  };
  const Case cases[] = {
      {L"", L"a:b?c", L"a_b_c", true},           {L"a_b_c", L"a:b?c", L"a_b_c", false},  // unchanged name
      {L"a_b_c", L"x:b?c", L"x_b_c", true},                                      // same length: only position 0 redone
      {L"a_b_c", L"report.txt", L"", true},                                      // nothing to replace: emptied
      {L"", L"report.txt", L"", false},          {L"a_", L"a:b", L"a_b", true},  // another length: made anew
      {L"", L"/?<>\\:*|\"", L"_________", true},                                 // all nine
      {L"a_c", L"a?c", L"a_c", false},  // differs only where "_" already stands
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "name '" << c.name << "' lfn '" << c.lfnBefore << "'");
    ZrFileGroup group;
    group.setName(c.name);
    group.setLfn(c.lfnBefore);
    EXPECT_EQ(group.updateLocalName(), c.changed);
    EXPECT_EQ(group.getLfn(), c.lfnAfter);
    EXPECT_EQ(group.getLocalName(), *c.lfnAfter != 0 ? std::wstring(c.lfnAfter) : std::wstring(c.name));
  }
  PlainCommonFile plain;
  EXPECT_FALSE(plain.updateLocalName());
  EXPECT_EQ(plain.getLocalName(), L"");
}

TEST(ZrFsCommonFileTest, FieldsRoundTripWithLfnLocal) {
  zrtest::prepareTypes();
  ZrFileGroup group;
  group.setLfn(L"a_b");
  group.setHidden(true);
  group.setAttributeWord(0x22);
  ZrRecord record;
  group.save(record);
  EXPECT_EQ(record.lookupField("lfn").getFlags(), ZrRecordField::kLocal);
  EXPECT_EQ(record.lookupField("hidden").getFlags(), 0);
  ZrFileGroup back;
  back.load(record);
  EXPECT_EQ(back.getLfn(), L"a_b");
  EXPECT_TRUE(back.isHidden());
  EXPECT_EQ(back.getAttributeWord(), 0x22u);
}

}  // namespace
}  // namespace zrfscommonfile_test
