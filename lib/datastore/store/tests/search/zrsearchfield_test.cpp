// Search fields and index descriptions: the constants, equality, the text
// field rule and the record forms.

#include "search/zrsearchfield.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "acl/zracltestutil.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "search/zrsearchfields.h"
#include "search/zrsearchindexinfo.h"
#include "text/zrunicode.h"
#include "zrdatastoreobjecttypes.h"

namespace zrsearchfield_test {
namespace {

// Checks the table of search fields, the two index descriptions and the record forms of
// ZrSearchField and ZrSearchIndexInfo. The first tests read the shared constants through
// zrSearchFields, zrSearchField, zrFileIndexInfo and zrUserIndexInfo; the later ones save such
// values as records, load them back and then leave out or damage single members. The object types
// are registered before each test, since a record names its class by type path and the objects are
// rebuilt from that. A change of the field table has to be made in the name lists here as well, in
// the same order.
class ZrSearchFieldTest : public ::testing::Test {
 protected:
  void SetUp() override { zrRegisterDatastoreObjectTypes(); }
};

TEST_F(ZrSearchFieldTest, FieldsComeInTheirOrderScoreFirst) {
  // The order counts, not just the set: name i is compared with table position 1 + i, because
  // position 0 holds "_score". A field put in the middle shifts the ones after it and makes them
  // fail too.
  const std::vector<std::wstring> fileFields = {
      L"bid",
      L"file",
      L"ext",
      L"tmod",
      L"size",
      L"parent",
      L"text",
      L"props.capt",
      L"props.imgh",
      L"props.imgw",
      L"props.ort",
      L"props.tdig",
      L"props.msec",
      L"props.extim",
      L"props.exbias",
      L"props.exmod",
      L"props.exprog",
      L"props.fnum",
      L"props.iso",
      L"props.metmod",
      L"props.light",
      L"props.flash",
      L"props.focal",
      L"props.sens",
      L"props.whbal",
      L"props.camak",
      L"props.camdl",
      L"props.artist",
      L"props.cpyrit",
      L"props.tcre",
      L"props.authorig",
      L"props.authlast",
      L"props.title",
      L"props.company",
      L"props.descr",
      L"props.keyw",
      L"props.subj",
      L"props.mfrom",
      L"props.mto",
      L"props.mcc",
      L"props.mbcc",
      L"objtyp",
      L"props",
      L"snip",
  };
  const std::vector<std::wstring> userFields = {
      L"emails", L"emails.ngram", L"fnam", L"fnam.ngram", L"lnam", L"lnam.ngram",
      L"nnam",   L"nnam.ngram",   L"cre",  L"loc",        L"uid",
  };
  size_t count = 0;
  const ZrSearchField* fields = zrSearchFields(count);
  // 44 file fields, 11 user fields and the score make 56 entries. This has to be an ASSERT,
  // because the loops below index the raw pointer by the sizes of these lists and would read past
  // the end of a shorter table.
  ASSERT_EQ(count, 1 + fileFields.size() + userFields.size());
  ASSERT_EQ(count, size_t(ZrSearchFieldId::kCount));

  EXPECT_EQ(fields[0].getName(), L"_score");
  // The score belongs to neither index, so its index type is empty instead of "f" or "u".
  EXPECT_EQ(fields[0].getIndexType(), L"");
  EXPECT_EQ(fields[0].getType(), ZrSearchField::kOther);
  for (size_t i = 0; i < fileFields.size(); ++i) {
    EXPECT_EQ(fields[1 + i].getName(), fileFields[i]);
    EXPECT_EQ(fields[1 + i].getIndexType(), L"f") << zr::toNarrow(fileFields[i]);
  }
  for (size_t i = 0; i < userFields.size(); ++i) {
    // The user fields follow the file fields directly: "emails" sits at 1 + 44 + 0 = 45 and "uid"
    // at 55, the last position.
    EXPECT_EQ(fields[1 + fileFields.size() + i].getName(), userFields[i]);
    EXPECT_EQ(fields[1 + fileFields.size() + i].getIndexType(), L"u") << zr::toNarrow(userFields[i]);
  }

  // Integers are 32 bits wide, "size" alone 64; no other field has a width;
  // "mis" is never set.
  for (size_t i = 0; i < count; ++i) {
    const ZrSearchField& f = fields[i];
    SCOPED_TRACE(zr::toNarrow(f.getName()));
    // Compares addresses, not values. The id cast from i must lead to this very entry, which ties
    // the numeric order of the enum to the order of the table; operator== could not prove as much,
    // since it ignores width and mt.
    EXPECT_EQ(&zrSearchField(static_cast<ZrSearchFieldId>(i)), &f);
    // Three cases in one expression: a field that is no integer expects 0, "size" expects 64,
    // another integer 32. So "tmod", a date, expects 0 and "bid" expects 32.
    const int32_t width = f.getType() != ZrSearchField::kInteger ? 0 : f.getName() == L"size" ? 64 : 32;
    EXPECT_EQ(f.getIntegerBits(), width);
    EXPECT_FALSE(f.getMis());
  }

  // Spot checks of kinds and flags that queries rely on.
  struct Spot {
    ZrSearchFieldId id;
    int32_t type;
    bool mt;
  };
  // Close relatives differ here and are easy to mix up: "emails" is exact text with mt set,
  // "emails.ngram" is substring text, and "fnam" is exact text without mt.
  const Spot spots[] = {
      {ZrSearchFieldId::kFile, ZrSearchField::kSubstringText, true},
      {ZrSearchFieldId::kExt, ZrSearchField::kExactText, false},
      {ZrSearchFieldId::kTmod, ZrSearchField::kDate, false},
      {ZrSearchFieldId::kPropsTitle, ZrSearchField::kAnalysedText, true},
      {ZrSearchFieldId::kPropsFocal, ZrSearchField::kExactText, false},
      {ZrSearchFieldId::kProps, ZrSearchField::kOther, true},
      {ZrSearchFieldId::kEmails, ZrSearchField::kExactText, true},
      {ZrSearchFieldId::kEmailsNgram, ZrSearchField::kSubstringText, true},
      {ZrSearchFieldId::kFnam, ZrSearchField::kExactText, false},
      {ZrSearchFieldId::kCre, ZrSearchField::kDate, false},
      {ZrSearchFieldId::kUid, ZrSearchField::kInteger, false},
  };
  for (const Spot& s : spots) {
    const ZrSearchField& f = zrSearchField(s.id);
    EXPECT_EQ(f.getType(), s.type) << zr::toNarrow(f.getName());
    EXPECT_EQ(f.getMt(), s.mt) << zr::toNarrow(f.getName());
  }
}

TEST_F(ZrSearchFieldTest, IndexDescriptions) {
  const ZrSearchIndexInfo& file = zrFileIndexInfo();
  EXPECT_EQ(file.getType(), L"f");
  EXPECT_TRUE(file.getRt());
  EXPECT_EQ(file.getImplicitFilter().getName(), L"bid");
  // Equality leaves the width out, so the 32 bits need the separate check that follows.
  EXPECT_EQ(file.getImplicitFilter(), zrSearchField(ZrSearchFieldId::kBid));
  EXPECT_EQ(file.getImplicitFilter().getIntegerBits(), 32);
  EXPECT_TRUE(file.isFileIndex());

  const ZrSearchIndexInfo& user = zrUserIndexInfo();
  EXPECT_EQ(user.getType(), L"u");
  EXPECT_FALSE(user.getRt());
  // The user index has no implicit filter, and that is expressed by an empty field, not by a null.
  // Callers can recognise it by comparing with zrEmptySearchField() or with a default-constructed
  // field, which are equal.
  const ZrSearchField& none = user.getImplicitFilter();
  EXPECT_EQ(none.getIndexType(), L"");
  EXPECT_EQ(none.getName(), L"");
  EXPECT_EQ(none.getType(), ZrSearchField::kOther);
  EXPECT_EQ(none.getIntegerBits(), 0);
  EXPECT_FALSE(none.getMt());
  EXPECT_EQ(none, zrEmptySearchField());
  EXPECT_EQ(none, ZrSearchField());
  EXPECT_FALSE(user.isFileIndex());

  // Recognised by type, "rt" and filter; the filter's width does not matter.
  const ZrSearchField bidOther(L"f", L"bid", ZrSearchField::kInteger, true, 64);
  EXPECT_TRUE(ZrSearchIndexInfo(bidOther, L"f", true).isFileIndex());
  // The three refusals here each spoil one condition of the accepted case: first rt, then the
  // index type, then the filter. The default-constructed description after them must not pass for
  // the file index either.
  EXPECT_FALSE(ZrSearchIndexInfo(zrSearchField(ZrSearchFieldId::kBid), L"f", false).isFileIndex());
  EXPECT_FALSE(ZrSearchIndexInfo(zrSearchField(ZrSearchFieldId::kBid), L"u", true).isFileIndex());
  EXPECT_FALSE(ZrSearchIndexInfo(zrSearchField(ZrSearchFieldId::kUid), L"f", true).isFileIndex());
  EXPECT_FALSE(ZrSearchIndexInfo().isFileIndex());
}

TEST_F(ZrSearchFieldTest, EqualityComparesIndexNameAndKindOnly) {
  // The first comparison changes mt and width together and still has to be equal; the other three
  // change one compared member each. Names are compared with their case, so "Size" is not "size".
  // Code that depends on the width must read it, as two equal fields may differ there.
  const ZrSearchField base(L"f", L"size", ZrSearchField::kInteger, false, 64);
  EXPECT_EQ(base, ZrSearchField(L"f", L"size", ZrSearchField::kInteger, true, 32));
  EXPECT_NE(base, ZrSearchField(L"u", L"size", ZrSearchField::kInteger, false, 64));
  EXPECT_NE(base, ZrSearchField(L"f", L"Size", ZrSearchField::kInteger, false, 64));
  EXPECT_NE(base, ZrSearchField(L"f", L"size", ZrSearchField::kDate, false, 64));
}

TEST_F(ZrSearchFieldTest, TextFieldsAreKindsTwoToFour) {
  // Runs past both ends of the accepted range, because the kind is a plain 32-bit integer that can
  // hold other numbers. Index, name, mt and width stay the same, so the kind alone decides the
  // result.
  for (int32_t type = -1; type <= 6; ++type) {
    const bool text = type == 2 || type == 3 || type == 4;
    EXPECT_EQ(ZrSearchField(L"f", L"x", type, false, 0).isTextField(), text) << type;
  }
  EXPECT_TRUE(zrSearchField(ZrSearchFieldId::kFile).isTextField());
  EXPECT_TRUE(zrSearchField(ZrSearchFieldId::kEmailsNgram).isTextField());
  EXPECT_FALSE(zrSearchField(ZrSearchFieldId::kSize).isTextField());
  EXPECT_FALSE(zrSearchField(ZrSearchFieldId::kTmod).isTextField());
  EXPECT_FALSE(ZrSearchField().isTextField());
}

TEST_F(ZrSearchFieldTest, FieldRecordRoundTripAndDefaults) {
  // Every member survives, for each kind of index type.
  for (const ZrSearchField& field : {zrSearchField(ZrSearchFieldId::kSize), zrSearchField(ZrSearchFieldId::kLnamNgram),
                                     zrSearchField(ZrSearchFieldId::kScore)}) {
    SCOPED_TRACE(zr::toNarrow(field.getName()));
    ZrSearchField original = field;
    ZrRecord parsed;
    std::unique_ptr<ZrObject> object = zrtest::roundTrip(original, &parsed);
    EXPECT_EQ(parsed.getObjectTypePath(), L"ZrSearchField");
    // "idxtyp" is written only when it is not "f".
    EXPECT_EQ(parsed.lookupField("idxtyp").isValid(), field.getIndexType() != L"f");
    auto* loaded = dynamic_cast<ZrSearchField*>(object.get());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getIndexType(), field.getIndexType());
    EXPECT_EQ(loaded->getName(), field.getName());
    EXPECT_EQ(loaded->getType(), field.getType());
    EXPECT_EQ(loaded->getIntegerBits(), field.getIntegerBits());
    EXPECT_EQ(loaded->getMt(), field.getMt());
    EXPECT_FALSE(loaded->getMis());
  }

  // Only "name" and "type": a file-index field with the defaults.
  ZrRecord minimal;
  minimal.setObjectTypePath(L"ZrSearchField", false);
  ZrRecordAccess::setString(minimal, "name", L"ext", ZrRecordAccess::kKeepFlags);
  ZrRecordAccess::setSignedInt32(minimal, "type", ZrSearchField::kExactText, ZrRecordAccess::kKeepFlags);
  // Starts with values other than the expected ones, so a member that load leaves untouched shows
  // up: "u" must become "f", the width 64 must become 0 and mt must become false, though the
  // record mentions none of them.
  ZrSearchField loaded(L"u", L"old", ZrSearchField::kDate, true, 64);
  loaded.load(minimal);
  EXPECT_EQ(loaded.getIndexType(), L"f");
  EXPECT_EQ(loaded.getName(), L"ext");
  EXPECT_EQ(loaded.getType(), ZrSearchField::kExactText);
  EXPECT_EQ(loaded.getIntegerBits(), 0);
  EXPECT_FALSE(loaded.getMt());
  EXPECT_FALSE(loaded.getMis());

  // "name" and "type" are required.
  for (const char* missing : {"name", "type"}) {
    ZrRecord record;
    record.setObjectTypePath(L"ZrSearchField", false);
    // Leaves out one member per pass, and the message has to name that one: without "type" it
    // reads "exchange of type failed with status 2".
    if (std::string(missing) != "name") ZrRecordAccess::setString(record, "name", L"x", ZrRecordAccess::kKeepFlags);
    if (std::string(missing) != "type") ZrRecordAccess::setSignedInt32(record, "type", 4, ZrRecordAccess::kKeepFlags);
    try {
      ZrSearchField().load(record);
      // A load that does not throw skips the catch block and its check, so it has to be reported
      // here.
      ADD_FAILURE() << "loaded without " << missing;
    } catch (const ZrRecordException& e) {
      EXPECT_EQ(e.message(), L"exchange of " + zr::fromNarrow(missing) + L" failed with status 2");
    }
  }
}

TEST_F(ZrSearchFieldTest, IndexInfoRecordNestsItsFilter) {
  ZrSearchIndexInfo file = zrFileIndexInfo();
  ZrRecord parsed;
  std::unique_ptr<ZrObject> object = zrtest::roundTrip(file, &parsed);
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrSearchIndexInfo");
  auto* loaded = dynamic_cast<ZrSearchIndexInfo*>(object.get());
  ASSERT_NE(loaded, nullptr);
  // This holds only if the type, rt and the nested filter have all survived. The width plays no
  // part in it and is read separately.
  EXPECT_TRUE(loaded->isFileIndex());
  EXPECT_EQ(loaded->getImplicitFilter().getIntegerBits(), 32);

  ZrSearchIndexInfo user = zrUserIndexInfo();
  object = zrtest::roundTrip(user, &parsed);
  loaded = dynamic_cast<ZrSearchIndexInfo*>(object.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getType(), L"u");
  EXPECT_FALSE(loaded->getRt());
  EXPECT_EQ(loaded->getImplicitFilter(), ZrSearchField());
  EXPECT_EQ(loaded->getImplicitFilter().getIndexType(), L"");  // written, so not taken as "f"

  // "type", "rt" and "impFilt" are required; a filter that is not a record
  // is refused with status 1. Only a complete record loads.
  enum Filter { kNoFilter, kFilterRecord, kFilterText };
  // The members type and rt say whether the record gets that member at all, not which value it
  // has.
  struct Case {
    bool type;
    bool rt;
    Filter filter;
    const wchar_t* error;  // null: loads
  };
  const Case cases[] = {
      {true, true, kFilterRecord, nullptr},
      {false, true, kFilterRecord, L"exchange of type failed with status 2"},
      {true, false, kFilterRecord, L"exchange of rt failed with status 2"},
      {true, true, kNoFilter, L"exchange of impFilt failed with status 2"},
      {true, true, kFilterText, L"exchange of impFilt failed with status 1"},
  };
  int loadedCount = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error ? zr::toNarrow(c.error) : "complete");
    ZrRecord record;
    record.setObjectTypePath(L"ZrSearchIndexInfo", false);
    if (c.type) ZrRecordAccess::setString(record, "type", L"f", ZrRecordAccess::kKeepFlags);
    if (c.rt) ZrRecordAccess::setBool(record, "rt", true, ZrRecordAccess::kKeepFlags);
    ZrSearchField bid = zrSearchField(ZrSearchFieldId::kBid);
    if (c.filter == kFilterRecord) ZrRecordAccess::setObject(record, "impFilt", &bid, ZrRecordAccess::kKeepFlags);
    // Puts text where a nested record belongs. The member is then present but of the wrong form,
    // which gives status 1, while a member that is left out gives status 2.
    if (c.filter == kFilterText) ZrRecordAccess::setString(record, "impFilt", L"bid", ZrRecordAccess::kKeepFlags);
    ZrSearchIndexInfo target;
    try {
      target.load(record);
      // Reached only when load did not throw, so for a case with an expected error this reports
      // the refusal that did not come.
      EXPECT_EQ(c.error, nullptr) << "loaded";
      EXPECT_TRUE(target.isFileIndex());
      ++loadedCount;
    } catch (const ZrRecordException& e) {
      ASSERT_NE(c.error, nullptr) << zr::toNarrow(e.message());
      EXPECT_EQ(e.message(), c.error);
    }
  }
  // Of the five cases one is complete. The count proves that this one really loaded and that no
  // damaged one did.
  EXPECT_EQ(loadedCount, 1);
}

}  // namespace
}  // namespace zrsearchfield_test
