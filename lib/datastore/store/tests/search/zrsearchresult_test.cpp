// Search results: the record form that carries them back to the caller,
// the score text form and the file-type categories.

#include "search/zrsearchresult.h"

#include <gtest/gtest.h>

#include <string>

#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "search/zrsearchscore.h"
#include "zrdatastoreobjecttypes.h"

namespace zrsearchresult_test {
namespace {

using Document = ZrSearchResult::Document;

// Pins how a ZrSearchResult and its documents pass through a ZrRecord, and how scores and
// file-type codes are converted. The record tests fill a result or document, save it, in some
// cases damage the record, and load it into another object to compare. Object types are registered
// before each test.
class ZrSearchResultTest : public ::testing::Test {
 protected:
  void SetUp() override { zrRegisterDatastoreObjectTypes(); }
};

Document sampleDocument(const std::wstring& file) {
  // The file name goes into the id, the file member and the highlight, so documents swapped or
  // mixed up in a list are noticed: "b" gives the id "/zr/7/b" and the file "b".
  return Document(2.25f, ZrDsId(L"/zr/7/" + file), file, 1234, 99, ZrDsId(L"/zr/7/parent"), ZrObjectType(L"A.B.C"),
                  L"snippet", {{L"file", {L"<em>" + file + L"</em>"}}}, {{L"props.capt", L"caption"}});
}

TEST_F(ZrSearchResultTest, RecordRoundTripKeepsEveryMember) {
  ZrSearchResult empty;
  ZrRecord emptyRecord;
  empty.save(emptyRecord);
  ZrRecord docs(ZrRecord::kUnbound);
  // The list is a nested record with ten-digit keys that count from zero, closed by a null field.
  // An empty list therefore still has one field.
  ASSERT_TRUE(emptyRecord.lookupField("docs").getRecord(docs));
  EXPECT_EQ(docs.usedFieldCount(), 1u);  // only the terminator
  EXPECT_EQ(docs.lookupField("0000000000").getType(), ZrValue::kNull);
  // Starts with id 5, so the 0 expected below can only come from the record.
  ZrSearchResult emptyBack(5);
  emptyBack.load(emptyRecord);
  EXPECT_FALSE(emptyBack.getMore());
  EXPECT_EQ(emptyBack.getId(), 0);
  EXPECT_TRUE(emptyBack.getDocs().empty());
  EXPECT_EQ(emptyBack.getErr(), L"");

  ZrSearchResult result(42);
  result.setMore(true);
  result.setErr(L"partial");
  result.docs().push_back(sampleDocument(L"a"));
  result.docs().push_back(sampleDocument(L"b"));
  ZrRecord record;
  result.save(record);
  ZrSearchResult back;
  back.load(record);
  EXPECT_TRUE(back.getMore());
  EXPECT_EQ(back.getId(), 42);
  EXPECT_EQ(back.getErr(), L"partial");
  ASSERT_EQ(back.getDocs().size(), 2u);
  const Document& doc = back.getDocs()[1];
  EXPECT_EQ(doc.getScore(), "2.25");
  EXPECT_EQ(doc.getDsId().getPath(), L"/zr/7/b");
  EXPECT_EQ(doc.getFile(), L"b");
  EXPECT_EQ(doc.getSize(), 1234);
  EXPECT_EQ(doc.getMtime(), 99);
  EXPECT_EQ(doc.getParent().getPath(), L"/zr/7/parent");
  // The type "A.B.C" reads back as three components, and the save further down must join them with
  // dots again.
  EXPECT_EQ(doc.getObjectType().getComponents(), (std::vector<std::wstring>{L"A", L"B", L"C"}));
  EXPECT_EQ(doc.getSnippet(), L"snippet");
  EXPECT_EQ(doc.getHighlights().at(L"file"), std::vector<std::wstring>{L"<em>b</em>"});
  EXPECT_EQ(doc.getProperties().at(L"props.capt"), L"caption");

  // Writing it again gives the same otype text.
  ZrRecord again;
  Document(doc).save(again);
  std::wstring otype;
  ZrRecordAccess::getString(again, "otype", otype);
  EXPECT_EQ(otype, L"A.B.C");
}

TEST_F(ZrSearchResultTest, DocumentListAndMapsFollowTheirRules) {
  // A list broken at element 2 keeps elements 0 and 1.
  ZrSearchResult result(1);
  for (const wchar_t* name : {L"a", L"b", L"c"}) result.docs().push_back(sampleDocument(name));
  ZrRecord record;
  result.save(record);
  ZrRecord docs(ZrRecord::kUnbound);
  ASSERT_TRUE(record.lookupField("docs").bindRecord(docs));
  // Three documents went in, but a null is also the mark for the end of the list. Loading stops at
  // this key and returns the two before it without an error.
  docs.lookupField("0000000002").setValue(ZrValue(), ZrRecordAccess::kKeepFlags);
  ZrSearchResult back;
  back.load(record);
  EXPECT_EQ(back.getDocs().size(), 2u);

  // An empty highlight map is not written into a fresh record...
  Document plain;
  // A default document holds the text "0.0", whereas floatToScoreText(0.0f) gives "0". Scores
  // should be compared as numbers, not as texts.
  EXPECT_EQ(plain.getScore(), "0.0");
  ZrRecord fresh;
  plain.save(fresh);
  EXPECT_FALSE(fresh.lookupField("hilite").isValid());
  EXPECT_TRUE(fresh.lookupField("props").isValid());
  // ...but rewritten in one that has it, the departed keys emptied.
  ZrRecord used;
  sampleDocument(L"x").save(used);
  // Saving over a used record does not remove the old key "file" but sets it to null. Loading has
  // to pass over such nulls, or keys from the earlier document would come back.
  plain.save(used);
  ZrRecord hilite(ZrRecord::kUnbound);
  ASSERT_TRUE(used.lookupField("hilite").getRecord(hilite));
  EXPECT_EQ(hilite.lookupField("file").getType(), ZrValue::kNull);
  Document reloaded;
  reloaded.load(used);
  EXPECT_TRUE(reloaded.getHighlights().empty());
  EXPECT_TRUE(reloaded.getProperties().empty());

  // A property that is not text fails the load with status 1.
  ZrRecord damaged;
  sampleDocument(L"x").save(damaged);
  ZrRecord props(ZrRecord::kUnbound);
  ASSERT_TRUE(damaged.lookupField("props").bindRecord(props));
  // Properties are read strictly and highlights leniently: one number among the properties stops
  // the load, while a number in place of the whole highlight map only leaves that map empty.
  ZrRecordAccess::setInt64(props, "props.capt", 12, 0);
  try {
    Document().load(damaged);
    ADD_FAILURE() << "loaded";
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"exchange of props failed with status 1");
  }
  // A damaged highlight map loads as empty.
  ZrRecord badHilite;
  sampleDocument(L"x").save(badHilite);
  ZrRecordAccess::setInt64(badHilite, "hilite", 3, 0);
  Document lenient;
  lenient.load(badHilite);
  EXPECT_TRUE(lenient.getHighlights().empty());
}

TEST_F(ZrSearchResultTest, ScoreTextsAndCategories) {
  // The text keeps six significant digits, so 1234567 becomes "1.23457e+06" and reads back as
  // 1234570. That is why the way back is compared with the number in the text and not with the
  // original value.
  const std::pair<float, const char*> scores[] = {
      {1.0f, "1"}, {0.5f, "0.5"}, {2.25f, "2.25"}, {1234567.0f, "1.23457e+06"}, {0.0f, "0"}};
  for (const auto& [value, text] : scores) {
    EXPECT_EQ(floatToScoreText(value), text);
    EXPECT_FLOAT_EQ(scoreTextToFloat(text), std::stof(floatToScoreText(value)));
  }
  EXPECT_EQ(scoreTextToFloat("1.0"), 1.0f);
  // Text that is no number gives 0 without an exception, so a result of 0 does not tell a zero
  // score from an unreadable one.
  EXPECT_EQ(scoreTextToFloat("junk"), 0.0f);
  EXPECT_EQ(Document(1.0f, ZrDsId(), L"", 0, 0, ZrDsId(), ZrObjectType(), L"", {}, {}).getScore(), "1");

  // The expected categories follow the top four bits: 0x3FFFFFFF has 3 there and gives 3. With 0,
  // 5 or 15 in these bits the result is 5, also for 0xF0000000, which is negative as int32_t.
  const std::pair<int32_t, int32_t> categories[] = {{0x10000001, 1},         {0x20000000, 2}, {0x3FFFFFFF, 3},
                                                    {0x40000000, 4},         {0x50000000, 5}, {0, 5},
                                                    {int32_t(0xF0000000), 5}};
  for (const auto& [code, category] : categories) EXPECT_EQ(fileTypeCategory(code), category) << std::hex << code;
}

}  // namespace
}  // namespace zrsearchresult_test
