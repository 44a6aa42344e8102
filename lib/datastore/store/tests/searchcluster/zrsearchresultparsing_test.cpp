// The search cluster's answers as results: errors, the response frame, the
// reading of file and folder hits and of user hits, and answers that are
// damaged or hostile.

#include <gtest/gtest.h>
#include <picojson.h>

#include <map>
#include <memory>
#include <string>

#include "login/zrauthtoken.h"
#include "record/zrrecord.h"
#include "search/zrsearchresult.h"
#include "searchcluster/zrsearchclusterreply.h"
#include "searchcluster/zrsearchelasticsearchresulthandler.h"
#include "searchcluster/zrsearchelasticsearchresultparser.h"
#include "searchcluster/zrsearchelasticsearchuserresulthandler.h"
#include "searchdata/zrsearchuserresult.h"
#include "user/zruser.h"
#include "volume/zrvolume.h"
#include "zrdatastoreobjecttypes.h"

namespace zrsearchresultparsing_test {
namespace {

using Parser = ZrSearchElasticSearchResultParser;

class ZrSearchResultParsingTest : public ::testing::Test {
 protected:
  void SetUp() override { zrRegisterDatastoreObjectTypes(); }
};

// Runs one reply through the file handler, which fills the result passed to it. The request id 3
// is given to both the result and the reply. A status of 0 has the body parsed as an answer, while
// the HTTP codes used below give an error.
ZrSearchResult fileResult(int32_t status, const std::string& body, int32_t offset = 0) {
  ZrSearchResult result(3);
  ZrSearchElasticSearchResultHandler::handle(ZrSearchClusterReply{status, body, 3, offset}, result);
  return result;
}

// The hits are spliced in as raw JSON text, so a test can pass malformed ones. The total is
// independent of how many hits are given: hitsBody(5, "") yields an empty page that claims 5
// matches.
std::string hitsBody(int total, const std::string& hits) {
  return R"({"took":2,"hits":{"total":)" + std::to_string(total) + R"(,"hits":[)" + hits + "]}}";
}

// "More" is true when offset plus documents taken is below the total. With a total of 12 and two
// hits, offset 10 gives 12 and no more, while offset 9 gives 11 and one more. An empty page at
// offset 0 with a total of 5 still has more, and a missing total gives none.
TEST_F(ZrSearchResultParsingTest, AnswersBecomeResultsOrErrors) {
  const std::string twoHits = R"({"_id":"12-a","_score":1.5},{"_id":"12-b"})";
  const struct {
    const char* name;
    int32_t status;
    std::string body;
    int32_t offset;
    // For a failed status the text is built from the code, followed by the body's "error" member
    // if there is one, or else by the raw body in brackets. An empty string means no error.
    std::wstring err;
    // Documents read before an error stay in the result. In the highlight case "1-a" is kept,
    // "1-b" stops the reading and "1-c" is not reached; more is false although 1 is below the
    // total of 3.
    size_t docs;
    bool more;
  } cases[] = {
      {"failed, no body", 404, "", 0, L"HTTP error code:404", 0, false},
      {"failed with the cluster's error", 404, R"({"error":"no index"})", 0,
       L"HTTP error code:404 Error in response: no index", 0, false},
      {"failed with a body that is not JSON", 500, "oops", 0, L"HTTP error code:500 body:[oops]", 0, false},
      {"failed with JSON but no error", 503, R"({"x":1})", 0, L"HTTP error code:503 body:[{\"x\":1}]", 0, false},
      {"empty answer", 0, "", 0, L"empty search result", 0, false},
      {"nothing on this page, more beyond", 0, R"({"hits":{"total":5,"hits":[]}})", 0, L"", 0, true},
      {"nothing at all", 0, R"({"hits":{"total":0,"hits":[]}})", 0, L"", 0, false},
      {"two hits ending the matches", 0, hitsBody(12, twoHits), 10, L"", 2, false},
      {"two hits with one more beyond", 0, hitsBody(12, twoHits), 9, L"", 2, true},
      {"no total", 0, R"({"hits":{"hits":[]}})", 0, L"", 0, false},
      {"trailing line feed", 0, "{\"hits\":{\"hits\":[]}}\n", 0, L"extra chars found:\n [{\"hits\":{\"hits\":[]}}\n]",
       0, false},
      {"the cluster's error", 0, R"({"error":"boom","hits":{}})", 0, L"boom", 0, false},
      {"no hits member", 0, R"({"took":1})", 0, L"{\"took\":1}", 0, false},
      {"hits without hits", 0, R"({"hits":{"total":1}})", 0, L"result element has not 'hits' section. {\"total\":1}", 0,
       false},
      {"hits that are no array", 0, R"({"hits":{"hits":{}}})", 0, L"result element 'hits' is not an array. {}", 0,
       false},
      {"a highlight that is no array", 0,
       hitsBody(3, R"({"_id":"1-a"},{"_id":"1-b","highlight":{"file":"x"}},{"_id":"1-c"})"), 0,
       L"result element 'highlight.file' is not an array. {\"file\":\"x\"}", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ZrSearchResult result = fileResult(c.status, c.body, c.offset);
    EXPECT_EQ(result.getErr(), c.err);
    EXPECT_EQ(result.getDocs().size(), c.docs);
    EXPECT_EQ(result.getMore(), c.more);
    EXPECT_EQ(result.getId(), 3);
  }
}

TEST_F(ZrSearchResultParsingTest, HitsBecomeDocuments) {
  // The numbers are chosen to show the conversions. The size 1234.9 and the width 640.7 lose their
  // fractions, tdig exceeds 32 bits and must survive whole, and capt is a number where the result
  // holds text. "unknown" is a property that must not be passed on.
  const std::string body = hitsBody(2, R"(
    {"_id":"12-abc","_score":2.25,
     "fields":{"file":"Report.pdf","objtyp":"ZrFileGroup.ZrDatastoreObject","size":1234.9,"tmod":1700000000000,
               "parent":"/zr/12/folder","snip":"... report ...",
               "props":{"imgw":640.7,"capt":12,"tdig":5000000000,"title":"T","unknown":1}},
     "highlight":{"snip":["<em>report</em>","x"],"file":[]}},
    {"_id":"abc","_score":9},
    {"_id":"12-def"})");
  const ZrSearchResult result = fileResult(0, body);
  // A hit with an unusable id is dropped without an error, and the hit after it is still read.
  EXPECT_EQ(result.getErr(), L"");
  ASSERT_EQ(result.getDocs().size(), 2u);  // "abc" breaks the id convention
  const ZrSearchResult::Document& doc = result.getDocs()[0];
  // The id's part before the dash becomes the bucket and the part after it the last path element,
  // so "12-abc" turns into /zr/12/abc.
  EXPECT_EQ(doc.getDsId().getPath(), L"/zr/12/abc");
  // Scores are held as text, so they are compared as strings. A hit without a score gets "0", as
  // the bare document below shows.
  EXPECT_EQ(doc.getScore(), "2.25");
  EXPECT_EQ(doc.getFile(), L"Report.pdf");
  // The name is the part of the type path before the first dot.
  EXPECT_EQ(doc.getObjectType().getName(), L"ZrFileGroup");
  EXPECT_EQ(doc.getSize(), 1234);
  EXPECT_EQ(doc.getMtime(), 1700000000000);
  EXPECT_EQ(doc.getParent().getPath(), L"/zr/12/folder");
  EXPECT_EQ(doc.getSnippet(), L"... report ...");
  // Property names carry the "props." prefix. The numeric capt is written with six decimals, while
  // imgw and tdig are written as integers.
  const ZrSearchResult::Document::Properties expected = {
      {L"props.capt", L"12.000000"}, {L"props.imgw", L"640"}, {L"props.tdig", L"5000000000"}, {L"props.title", L"T"}};
  EXPECT_EQ(doc.getProperties(), expected);
  ASSERT_EQ(doc.getHighlights().size(), 1u);  // an empty array stores nothing
  EXPECT_EQ(doc.getHighlights().at(L"snip"), (std::vector<std::wstring>{L"<em>report</em>", L"x"}));
  const ZrSearchResult::Document& bare = result.getDocs()[1];
  EXPECT_EQ(bare.getScore(), "0");
  EXPECT_EQ(bare.getFile(), L"");
}

// Three outcomes are kept apart. A broken frame or a wrongly typed hit or "fields" gives an error,
// an unusable id only loses its hit, and a member of the wrong type inside "fields" falls back to
// its default while the document is kept.
TEST_F(ZrSearchResultParsingTest, DamagedAndHostileAnswersAreRefusedOrSkipped) {
  // The brackets balance, so depth is the only thing wrong with this text.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const struct {
    const char* name;
    // In the case that is not UTF-8 the literal is split before the "b", because a hex escape
    // takes in every hex digit that follows it and would otherwise swallow that letter.
    std::string body;
    // Kept apart from the document count because both can hold at once: with a string as second
    // hit, the answer has an error and still one document.
    bool refused;  // the result carries an error
    size_t docs;   // the documents taken
  } cases[] = {
      {"nesting beyond the parser's limit", R"({"hits":{"hits":)" + deep + "}}", true, 0},
      {"a number beyond the double range", R"({"hits":{"total":1e999,"hits":[]}})", true, 0},
      {"a total that is no number", R"({"hits":{"total":"9","hits":[]}})", true, 0},
      {"a hit that is no object", hitsBody(2, R"({"_id":"1-a"},"1-b")"), true, 1},
      {"fields that are no object", hitsBody(1, R"({"_id":"1-a","fields":[1]})"), true, 0},
      {"an id that is no string", hitsBody(1, R"({"_id":12})"), false, 0},
      {"an id climbing out of its bucket", hitsBody(1, R"({"_id":"1-../../x"})"), false, 0},
      {"an id whose bucket is no number", hitsBody(1, R"({"_id":"x1-abc"})"), false, 0},
      {"an id without a unique part", hitsBody(1, R"({"_id":"1-"})"), false, 0},
      {"members of the wrong types", hitsBody(1, R"({"_id":"1-a","_score":"x","fields":{"file":5,"size":"big",
          "tmod":null,"parent":[],"props":"p"},"highlight":{"file":[1,"ok"]}})"),
       false, 1},
      {"huge and negative numbers", hitsBody(1, R"({"_id":"1-a","_score":1e300,"fields":{"size":1e300,
          "tmod":-1e300,"props":{"imgw":1e20}}})"),
       false, 1},
      {"text that is not UTF-8",
       hitsBody(1,
                "{\"_id\":\"1-a\",\"fields\":{\"file\":\"a\xff\xfe"
                "b\"}}"),
       false, 1},
      {"an escaped character above U+FFFF", hitsBody(1, R"({"_id":"1-a","fields":{"file":"\ud83d\ude00"}})"), false, 1},
      {"a lone escaped surrogate", hitsBody(1, R"({"_id":"1-a","fields":{"file":"\udc80"}})"), true, 0},
  };
  size_t refused = 0;
  size_t taken = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ZrSearchResult result = fileResult(0, c.body);
    EXPECT_EQ(!result.getErr().empty(), c.refused) << zr::toNarrow(result.getErr());
    EXPECT_EQ(result.getDocs().size(), c.docs);
    // An error must switch off paging even where the numbers alone would ask for another page, as
    // with the hit that is no object: 0 plus 1 document is below its total of 2.
    if (!result.getErr().empty()) {
      EXPECT_FALSE(result.getMore());
    }
    refused += !result.getErr().empty();
    taken += result.getDocs().size();
  }
  // Six cases are refused and five documents taken. One of the five belongs to a refused answer,
  // so the two sums do not add up to the number of cases.
  EXPECT_EQ(refused, 6u);
  EXPECT_EQ(taken, 5u);

  // What the taken ones hold.
  const ZrSearchResult wrongTypes = fileResult(0, cases[9].body);
  const ZrSearchResult::Document& w = wrongTypes.getDocs()[0];
  EXPECT_EQ(w.getScore(), "0");
  EXPECT_EQ(w.getFile(), L"");
  EXPECT_EQ(w.getSize(), 0);
  EXPECT_TRUE(w.getParent().getPath().empty());
  EXPECT_TRUE(w.getProperties().empty());
  // The array was [1,"ok"]: the number is passed over and the string kept.
  EXPECT_EQ(w.getHighlights().at(L"file"), std::vector<std::wstring>{L"ok"});
  const ZrSearchResult hugeResult = fileResult(0, cases[10].body);
  const ZrSearchResult::Document& huge = hugeResult.getDocs()[0];
  // 1e300 fits a double but no integer, so it is clamped to the nearest limit of the target type.
  // The width, a 32-bit property, stops at 2147483647. 1e999 in the table exceeds even the double
  // and fails while parsing.
  EXPECT_EQ(huge.getSize(), INT64_MAX);
  EXPECT_EQ(huge.getMtime(), INT64_MIN);
  EXPECT_EQ(huge.getProperties().at(L"props.imgw"), L"2147483647");
  // Each of the two bad bytes becomes one replacement character, and the letters around them
  // survive.
  EXPECT_EQ(fileResult(0, cases[11].body).getDocs()[0].getFile(), L"a\uFFFD\uFFFDb");
  // The escaped pair is joined into a single character. The lone half in the table's last case has
  // the whole answer refused.
  EXPECT_EQ(fileResult(0, cases[12].body).getDocs()[0].getFile(), L"\U0001F600");
}

TEST_F(ZrSearchResultParsingTest, FrameHelpers) {
  picojson::value value;
  EXPECT_EQ(Parser::parseSearchJson(R"({"a":1})", value), "");
  // Whatever follows the value is appended to the message, here the single space. The line feed
  // case in the table above shows the same text with the body added in brackets.
  EXPECT_EQ(Parser::parseSearchJson(R"({"a":1} )", value), "extra chars found: ");
  // Only the presence of an error is checked for truncated JSON, not its wording.
  EXPECT_NE(Parser::parseSearchJson(R"({"a":)", value), "");
  // An empty path marks a refused id. The bucket must be present and the unique part must not be
  // empty; a second dash, a capital letter, dots or slashes in it are refused, while an underscore
  // is allowed.
  const std::pair<const char*, const wchar_t*> ids[] = {
      {"12-abc", L"/zr/12/abc"},
      {"12-a_b", L"/zr/12/a_b"},
      {"12-a-b", L""},
      {"12-A", L""},
      {"abc", L""},
      {"-abc", L""},
      {"12-", L""},
      {"1-a/../b", L""},
  };
  for (const auto& [id, dsid] : ids) EXPECT_EQ(Parser::docIdToDsId(id).getPath(), dsid) << id;
  // 3e9 is above 2147483647 and is clamped, and -3.9 is cut towards zero, not rounded to -4. The
  // limits have to be tested before the cast, because converting an out-of-range double to an
  // integer is undefined in C++.
  EXPECT_EQ(Parser::toInt32(3e9), INT32_MAX);
  EXPECT_EQ(Parser::toInt32(-3.9), -3);
  EXPECT_EQ(Parser::toInt64(9.3e18), INT64_MAX);
}

// User records by DsId; an id listed in denied answers ACCESS_DENIED.
struct UserDirectory {
  std::map<std::wstring, ZrRecord> records;
  std::wstring denied;
  // Counts every call of the reader, including those that are denied or find nothing.
  int reads = 0;

  void add(const wchar_t* dsid, int32_t userId) {
    ZrUser user;
    user.setUserId(userId);
    ZrRecord record;
    user.save(record);
    // Adding the same DsId again replaces the earlier record.
    records[dsid] = record;
  }
  ZrSearchElasticSearchUserResultHandler::RecordReader reader() {
    // The lambda captures this object by pointer, so the directory must outlive every reader taken
    // from it.
    return [this](const ZrDsId& dsid, std::unique_ptr<ZrRecord>& out) {
      ++reads;
      // Denial is tested before the lookup, so a denied user may also have a record, as u6 does
      // below.
      if (dsid.getPath() == denied) return ZrVolume::ACCESS_DENIED;
      auto it = records.find(dsid.getPath());
      if (it == records.end()) return ZrVolume::NOT_FOUND;
      // The caller gets its own copy, and the directory's record stays unchanged. On the two
      // failures "out" is left as it was.
      out = std::make_unique<ZrRecord>(it->second);
      return ZrVolume::OK;
    };
  }
};

TEST_F(ZrSearchResultParsingTest, UserHitsAreReadFromTheVolume) {
  UserDirectory users;
  users.add(L"/zr/1/u5", 5);
  users.add(L"/zr/1/u6", 6);
  users.add(L"/zr/1/u7", 7);
  users.denied = L"/zr/1/u6";
  // Of the four hits u5 and u7 are kept, u6 is denied and "nodash" has no usable id. Neither loss
  // stops the reading or sets an error.
  const std::string body = hitsBody(4, R"({"_id":"1-u5","_score":3,"fields":{"emails":"a@b","uid":5}},
                                          {"_id":"1-u6","_score":2},
                                          {"_id":"nodash"},
                                          {"_id":"1-u7"})");
  ZrSearchUserResult result(8);
  ZrSearchElasticSearchUserResultHandler::handle(ZrSearchClusterReply{0, body, 8, 0}, users.reader(), result);
  EXPECT_EQ(result.getErr(), L"");
  ASSERT_EQ(result.getUsers().size(), 2u);
  EXPECT_EQ(result.getUsers()[0].getScore(), "3");
  EXPECT_EQ(result.getUsers()[0].getUser()->getUserId(), 5);
  EXPECT_EQ(result.getUsers()[1].getUser()->getUserId(), 7);  // kept without "fields"
  EXPECT_EQ(users.reads, 3);                                  // no read for the id without "-"
  EXPECT_TRUE(result.getMore());                              // 2 kept + 0 < 4

  ZrSearchUserResult lastPage;
  // Offset 3 with no users is not below the total of 3, so this page is the last.
  ZrSearchElasticSearchUserResultHandler::handle(ZrSearchClusterReply{0, R"({"hits":{"total":3,"hits":[]}})", 0, 3},
                                                 users.reader(), lastPage);
  EXPECT_FALSE(lastPage.getMore());
  EXPECT_EQ(lastPage.getErr(), L"");

  ZrSearchUserResult failed;
  ZrSearchElasticSearchUserResultHandler::handle(ZrSearchClusterReply{502, "", 0, 0}, users.reader(), failed);
  EXPECT_EQ(failed.getErr(), L"HTTP error code:502");
  ZrSearchUserResult badFields;
  // "fields" may be missing, but if present it must be an object. u5 is kept, the string at u7
  // ends the reading with an error, and more is false although 1 is below the total of 2.
  ZrSearchElasticSearchUserResultHandler::handle(
      ZrSearchClusterReply{0, hitsBody(2, R"({"_id":"1-u5"},{"_id":"1-u7","fields":"x"})"), 0, 0}, users.reader(),
      badFields);
  EXPECT_EQ(badFields.getErr(), L"result element 'hits.hits' is not a map. \"x\"");
  EXPECT_EQ(badFields.getUsers().size(), 1u);
  EXPECT_FALSE(badFields.getMore());
}

}  // namespace
}  // namespace zrsearchresultparsing_test
