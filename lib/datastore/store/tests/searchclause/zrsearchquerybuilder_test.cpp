// The cluster clauses of every search specification, exactly as the cluster
// receives them, and what keeps a request's texts and a peer's records from
// changing the structure of the JSON.

#include <gtest/gtest.h>
#include <picojson.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "search/zrsearchfield.h"
#include "search/zrsearchfields.h"
#include "search/zrsearchjson.h"
#include "search/zrsearchqueryexception.h"
#include "searchclause/zrsearchboolfilter.h"
#include "searchclause/zrsearchboolquery.h"
#include "searchclause/zrsearchconstantscorequery.h"
#include "searchclause/zrsearchdisjunctionmaxquery.h"
#include "searchclause/zrsearchdsidquery.h"
#include "searchclause/zrsearchfieldexistencequery.h"
#include "searchclause/zrsearchfieldtextquery.h"
#include "searchclause/zrsearchfileextensionquery.h"
#include "searchclause/zrsearchfilenamequery.h"
#include "searchclause/zrsearchfilteredquery.h"
#include "searchclause/zrsearchmatchallquery.h"
#include "searchclause/zrsearchnumericfieldquery.h"
#include "searchclause/zrsearchnumericquery.h"
#include "searchclause/zrsearchnumericrangequery.h"
#include "searchclause/zrsearchphrasequery.h"
#include "searchclause/zrsearchqueryfilterizer.h"
#include "searchclause/zrsearchquerylistfilter.h"
#include "searchclause/zrsearchquerynotfilter.h"
#include "searchclause/zrsearchquerystringquery.h"
#include "searchclause/zrsearchsubstringquery.h"
#include "searchclause/zrsearchtextfieldquery.h"
#include "searchclause/zrsearchtextquery.h"
#include "searchclause/zrsearchuserlocalequery.h"
#include "searchclause/zrsearchuserqueries.h"
#include "text/zrunicode.h"
#include "zrdatastoreobjecttypes.h"

namespace zrsearchquerybuilder_test {
namespace {

using Id = ZrSearchFieldId;
using Spec = std::unique_ptr<ZrSearchQuerySpec>;
using Range = ZrSearchInt64Range;

// Renders search specifications into cluster clauses and compares the texts character by
// character. The helpers field, term and make build a specification, toQueryString and
// toFilterString render it, and the main table renders it a second time after a trip through save
// and ZrObjectManager. Later tests send awkward texts and damaged records the same way and expect
// either well-formed JSON or a refusal with its exact message. A clause is a bare member such as
// "term":{...}, without outer braces, so the tests that parse one add the braces.
const ZrSearchField& field(Id id) { return zrSearchField(id); }

// Short forms for the range cases. A bound with kNone is left out whatever its number: Range(kGte,
// 10, kNone, 0) renders only "gte":10.
constexpr int32_t kGt = ZrSearchJson::kGreaterThan;
constexpr int32_t kGte = ZrSearchJson::kGreaterThanOrEqual;
constexpr int32_t kLt = ZrSearchJson::kLessThan;
constexpr int32_t kLte = ZrSearchJson::kLessThanOrEqual;
constexpr int32_t kNone = ZrSearchJson::kNoBound;

// The usual small operand, which renders the same as query and as filter. Callers pass *term(...),
// a temporary that is gone at the end of the statement, so a specification that takes it as an
// operand has to keep a copy of its own.
Spec term(const wchar_t* text) { return std::make_unique<ZrSearchTermQuery>(field(Id::kExt), text); }

template <class T, class... A>
Spec make(A&&... args) {
  // Returns the base pointer, which gives the lambdas of the case table a common result type.
  // Cases that need setters first hold the concrete type and convert it at the end.
  return std::make_unique<T>(std::forward<A>(args)...);
}

class ZrSearchQueryBuilderTest : public ::testing::Test {
 protected:
  // Specifications are rebuilt from records by their type path, which requires the types to be
  // registered beforehand.
  void SetUp() override { zrRegisterDatastoreObjectTypes(); }
};

// One specification, its query clause and its filter clause.
struct ClauseCase {
  const char* name;
  // Called inside the loop, after the case name has been set as trace, so an exception from a
  // constructor is reported under its own case.
  std::function<Spec()> build;
  std::string query;
  // Empty where a specification has no filter form; toFilterString then returns an empty text and
  // does not throw.
  std::string filter;
};

TEST_F(ZrSearchQueryBuilderTest, EverySpecificationRendersItsClauses) {
  // Both words appear wrapped in "query", because a text clause has no filter form and can stand
  // among filters only in this wrapping.
  const std::string fileWordA = R"({"query":{"text":{"file":{"query":"a","operator":"and"}}}})";
  const std::string fileWordB = R"({"query":{"text":{"file":{"query":"b","operator":"and"}}}})";
  const ClauseCase cases[] = {
      {"match all", [] { return make<ZrSearchMatchAllQuery>(L"f"); }, R"("match_all":{})", R"("match_all":{})"},
      {"term escapes a quote and a backslash", [] { return make<ZrSearchTermQuery>(field(Id::kFile), L"a\"b\\c"); },
       R"("term":{"file":"a\"b\\c"})", R"("term":{"file":"a\"b\\c"})"},
      {"text, any word, standard analyzer on a language field",
       [] { return make<ZrSearchTextQuery>(field(Id::kText), L"big cat", ZrSearchTextQuery::kAnyWord); },
       R"("text":{"text":{"query":"big cat","operator":"or","analyzer":"standard"}})", ""},
      {"text on an exact field has no standard analyzer",
       [] { return make<ZrSearchTextQuery>(field(Id::kExt), L"jpg", ZrSearchTextQuery::kAnyWord); },
       R"("text":{"ext":{"query":"jpg","operator":"or"}})", ""},
      {"text in english on any field",
       [] {
         // Language 7 adds the english analyzer even though "ext" is an exact field. Without a
         // language, as in the case above, such a field gets no analyzer.
         auto q = std::make_unique<ZrSearchTextQuery>(field(Id::kExt), L"x", ZrSearchTextQuery::kAllWords);
         q->setLanguage(7);
         return Spec(std::move(q));
       },
       R"("text":{"ext":{"query":"x","operator":"and","analyzer":"english"}})", ""},
      {"phrase prefix", [] { return make<ZrSearchPhraseQuery>(L"jp"); },
       R"("text":{"ext":{"query":"jp","type":"phrase_prefix","slop":0}})", ""},
      {"phrase with slop on a language field",
       [] { return make<ZrSearchPhraseQuery>(field(Id::kPropsTitle), L"two words", false, 3); },
       R"("text":{"props.title":{"query":"two words","type":"phrase","slop":3,"analyzer":"standard"}})", ""},
      {"prefix", [] { return make<ZrSearchPrefixQuery>(L"re"); }, R"("prefix":{"ext":"re"})",
       R"("prefix":{"ext":"re"})"},
      {"wildcard", [] { return make<ZrSearchWildcardQuery>(field(Id::kFile), L"a*b?"); },
       R"("wildcard":{"file":"a*b?"})", ""},
      {"one number", [] { return make<ZrSearchNumericQuery>(field(Id::kBid), 5); }, R"("term":{"bid":5})",
       R"("term":{"bid":5})"},
      {"two numbers",
       [] {
         // The second 5 is dropped. With two distinct values the clause changes from "term" to
         // "text", with the numbers joined by blanks and the operator "or".
         auto q = std::make_unique<ZrSearchNumericQuery>(field(Id::kBid), 5);
         q->addValue(7);
         q->addValue(5);
         return Spec(std::move(q));
       },
       R"("text":{"bid":{"query":"5 7","operator":"or"}})", R"("text":{"bid":{"query":"5 7","operator":"or"}})"},
      {"ids of one bucket",
       [] {
         // Each path is split into bucket and name, so "/zr/42/x" gives the type "42" and the
         // value "x". The clause has room for one type only, and these ids share their bucket.
         return make<ZrSearchDsIdQuery>(L"f", std::vector<ZrDsId>{ZrDsId(L"/zr/42/x"), ZrDsId(L"/zr/42/y")});
       },
       R"("ids":{"type":"42","values":["x","y"]})", R"("ids":{"type":"42","values":["x","y"]})"},
      {"range with one bound",
       [] { return make<ZrSearchNumericRangeQuery>(field(Id::kSize), Range(kGte, 10, kNone, 0)); },
       R"("range":{"size":{"gte":10}})", R"("numeric_range":{"size":{"gte":10}})"},
      {"range with two bounds", [] { return make<ZrSearchNumericRangeQuery>(field(Id::kTmod), Range(kGt, 5, kLt, 9)); },
       R"("range":{"tmod":{"gt":5,"lt":9}})", R"("numeric_range":{"tmod":{"gt":5,"lt":9}})"},
      {"ext must be missing",
       [] { return make<ZrSearchFieldExistenceQuery>(field(Id::kExt), ZrSearchFieldExistenceQuery::kMissing); },
       R"("query_string":{"default_field":"ext","query":"_missing_:ext"})", R"("missing":{"field":"ext"})"},
      {"ext must exist",
       [] { return make<ZrSearchFieldExistenceQuery>(field(Id::kExt), ZrSearchFieldExistenceQuery::kExists); },
       R"("query_string":{"default_field":"ext","query":"_exists_:ext"})", R"("exists":{"field":"ext"})"},
      {"constant score over a filter",
       [] { return make<ZrSearchConstantScoreQuery>(1.0f, ZrSearchQueryFilterizer(*term(L"a"))); },
       R"("constant_score":{"filter":{"term":{"ext":"a"}},"boost":1})", R"("term":{"ext":"a"})"},
      {"constant score over a query that is no filter",
       [] { return make<ZrSearchConstantScoreQuery>(2.5f, ZrSearchWildcardQuery(field(Id::kExt), L"j*")); },
       R"("constant_score":{"query":{"wildcard":{"ext":"j*"}},"boost":2.5})", R"("query":{"wildcard":{"ext":"j*"}})"},
      {"query string over two fields, AND",
       [] {
         // A boost of 1 is not written, so the first field stands alone while the second gets
         // "^2.5".
         auto q = std::make_unique<ZrSearchQueryStringQuery>(field(Id::kPropsCapt), L"x", 1.0f);
         q->addField(field(Id::kPropsCompany), 2.5f);
         q->setDefaultOperator(ZrSearchQueryStringQuery::kAnd);
         return Spec(std::move(q));
       },
       R"("query_string":{"fields":["props.capt","props.company^2.5"],"query":"x","default_operator":"AND","allow_leading_wildcard":false})",
       ""},
      {"query string in a language, with slop",
       [] {
         // Slop and analyzer appear because they are set here; the case before has neither. The
         // quotes in the text are escaped for JSON only and still mark a phrase for the cluster.
         auto q = std::make_unique<ZrSearchQueryStringQuery>(field(Id::kText), L"a \"b c\"", 1.0f);
         q->setSlop(2);
         q->setLanguage(10);
         return Spec(std::move(q));
       },
       R"("query_string":{"fields":["text"],"query":"a \"b c\"","default_operator":"OR","allow_leading_wildcard":false,"phrase_slop":2,"analyzer":"german"})",
       ""},
      {"bool with should operands only",
       [] {
         // The should operands bring the minimum of 1 with them. In the filter form the term stays
         // as it is, while the text operand, which has no filter form, is wrapped in "query".
         auto q = std::make_unique<ZrSearchBoolQuery>();
         q->addShould(*term(L"a"));
         q->addShould(ZrSearchTextQuery(field(Id::kExt), L"b", ZrSearchTextQuery::kAnyWord));
         return Spec(std::move(q));
       },
       R"("bool":{"should":[{"term":{"ext":"a"}},{"text":{"ext":{"query":"b","operator":"or"}}}],"minimum_number_should_match":1})",
       R"("bool":{"should":[{"term":{"ext":"a"}},{"query":{"text":{"ext":{"query":"b","operator":"or"}}}}],"minimum_number_should_match":1})"},
      {"bool with must and not",
       [] {
         // The must operand is rendered as an object and not as a list, and without should
         // operands there is no minimum.
         auto q = std::make_unique<ZrSearchBoolQuery>();
         q->setMust(*term(L"a"));
         q->setNot(ZrSearchPrefixQuery(L"b"));
         return Spec(std::move(q));
       },
       R"("bool":{"must":{"term":{"ext":"a"}},"must_not":{"prefix":{"ext":"b"}}})",
       R"("bool":{"must":{"term":{"ext":"a"}},"must_not":{"prefix":{"ext":"b"}}})"},
      {"disjunction max",
       [] {
         // 0.5 is the tie breaker and 2 the boost. The operands keep the order in which they were
         // added.
         auto q = std::make_unique<ZrSearchDisjunctionMaxQuery>(L"f", 0.5f, 2.0f);
         q->addQuery(*term(L"a"));
         q->addQuery(ZrSearchPrefixQuery(L"b"));
         return Spec(std::move(q));
       },
       R"("dis_max":{"tie_breaker":0.5,"boost":2,"queries":[{"term":{"ext":"a"}},{"prefix":{"ext":"b"}}]})", ""},
      {"filtered",
       [] {
         // The filterizer lets a query stand where a filter is expected. A prefix query has a
         // filter form of its own, so it appears under "filter" without a "query" wrapper.
         return make<zr_search_internal::ZrSearchFilteredQuery>(*term(L"a"),
                                                                ZrSearchQueryFilterizer(ZrSearchPrefixQuery(L"b")));
       },
       R"("filtered":{"query":{"term":{"ext":"a"}},"filter":{"prefix":{"ext":"b"}}})", ""},
      {"file name, one word", [] { return make<ZrSearchFileNameQuery>(L"a"); },
       R"("constant_score":{"query":{"text":{"file":{"query":"a","operator":"and"}}},"boost":1})",
       R"("query":{"text":{"file":{"query":"a","operator":"and"}}})"},
      {"file name, two words",
       [] {
         // Adding "a" again changes nothing, so two words remain. One word is scored as a query
         // directly, as in the case above; two become filters joined by "and", since both have to
         // match.
         auto q = std::make_unique<ZrSearchFileNameQuery>(L"a");
         q->addWord(L"b");
         q->addWord(L"a");
         return Spec(std::move(q));
       },
       R"("constant_score":{"filter":{"and":[)" + fileWordA + "," + fileWordB + R"(]},"boost":1})",
       R"("and":[)" + fileWordA + "," + fileWordB + "]"},
      {"exact match, two words",
       [] {
         // Two addresses are alternatives and are joined by "or", unlike the words of a file name.
         auto q = std::make_unique<ZrSearchUserEmailExactMatchQuery>(L"x@y");
         q->addWord(L"z@y");
         return Spec(std::move(q));
       },
       R"("constant_score":{"filter":{"or":[{"query":{"text":{"emails":{"query":"x@y","operator":"or"}}}},{"query":{"text":{"emails":{"query":"z@y","operator":"or"}}}}]},"boost":1})",
       R"("or":[{"query":{"text":{"emails":{"query":"x@y","operator":"or"}}}},{"query":{"text":{"emails":{"query":"z@y","operator":"or"}}}}])"},
      {"numeric field, one closed range of one value",
       [] {
         // The bounds are given upper first, yet the range from 5 to 5 is recognised as a single
         // value and becomes a "term" instead of a range.
         return make<ZrSearchNumericFieldQuery>(field(Id::kSize), std::vector<Range>{Range(kLte, 5, kGte, 5)}, 1.0f);
       },
       R"("constant_score":{"query":{"term":{"size":5}},"boost":1})", R"("term":{"size":5})"},
      {"numeric field, two ranges",
       [] {
         // Each range is reduced by itself: 5 to 5 becomes a term, while the open range above 10
         // stays a numeric_range. Several of them are filters joined by "or", and the constant
         // score then holds "filter" instead of "query".
         return make<ZrSearchNumericFieldQuery>(
             field(Id::kSize), std::vector<Range>{Range(kGte, 5, kLte, 5), Range(kGt, 10, kNone, 0)}, 1.0f);
       },
       R"("constant_score":{"filter":{"or":[{"term":{"size":5}},{"numeric_range":{"size":{"gt":10}}}]},"boost":1})",
       R"("or":[{"term":{"size":5}},{"numeric_range":{"size":{"gt":10}}}])"},
      {"date field over two fields",
       [] {
         // Fields and ranges are combined: two fields with one range give two clauses, and a match
         // in either is enough.
         return make<ZrSearchDateFieldQuery>(std::vector<ZrSearchField>{field(Id::kTmod), field(Id::kPropsTcre)},
                                             std::vector<Range>{Range(kGte, 1, kLt, 2)}, 0.5f);
       },
       R"("constant_score":{"filter":{"or":[{"numeric_range":{"tmod":{"gte":1,"lt":2}}},{"numeric_range":{"props.tcre":{"gte":1,"lt":2}}}]},"boost":0.5})",
       R"("or":[{"numeric_range":{"tmod":{"gte":1,"lt":2}}},{"numeric_range":{"props.tcre":{"gte":1,"lt":2}}}])"},
      {"user creation date, one range",
       [] { return make<ZrSearchUserCreationDateQuery>(std::vector<Range>{Range(kGte, 100, kNone, 0)}, 1.0f); },
       R"("constant_score":{"query":{"range":{"cre":{"gte":100}}},"boost":1})",
       R"("numeric_range":{"cre":{"gte":100}})"},
      {"no extension: ext missing",
       [] { return make<ZrSearchFileExtensionQuery>(std::vector<std::wstring>{L""}, 1.0f); },
       R"("constant_score":{"query":{"query_string":{"default_field":"ext","query":"_missing_:ext"}},"boost":1})",
       R"("missing":{"field":"ext"})"},
      {"extension jpg", [] { return make<ZrSearchFileExtensionQuery>(std::vector<std::wstring>{L"jpg"}, 1.0f); },
       R"("constant_score":{"query":{"text":{"ext":{"query":"jpg","operator":"or"}}},"boost":1})",
       R"("query":{"text":{"ext":{"query":"jpg","operator":"or"}}})"},
      {"extension prefix jp/",
       [] {
         // A slash at the end marks a prefix and is cut off, so "jp/" looks for extensions that
         // begin with jp. A blank becomes a term of its own, unlike the empty text above, which
         // asks for files without an extension.
         return make<ZrSearchFileExtensionQuery>(std::vector<std::wstring>{L"jp/", L" "}, 1.0f);
       },
       R"("constant_score":{"filter":{"or":[{"query":{"text":{"ext":{"query":"jp","type":"phrase_prefix","slop":0}}}},{"term":{"ext":" "}}]},"boost":1})",
       R"("or":[{"query":{"text":{"ext":{"query":"jp","type":"phrase_prefix","slop":0}}}},{"term":{"ext":" "}}])"},
      {"text field: file name pieces and both query strings",
       [] {
         // One request text goes three ways. "file" gets the pieces report, draft and a, but
         // neither old nor b. "text" and "ext" receive the whole text in separate query strings,
         // because language 7 gives the first an analyzer and the second none.
         return make<ZrSearchTextFieldQuery>(
             std::vector<ZrSearchField>{field(Id::kFile), field(Id::kText), field(Id::kExt)},
             std::vector<std::wstring>{L"report +draft -old a*b"}, 7, 1.0f);
       },
       R"("bool":{"should":[{"constant_score":{"filter":{"and":[{"query":{"text":{"file":{"query":"report","operator":"and"}}}},{"query":{"text":{"file":{"query":"draft","operator":"and"}}}},{"query":{"text":{"file":{"query":"a","operator":"and"}}}}]},"boost":1}},{"query_string":{"fields":["text"],"query":"report +draft -old a*b","default_operator":"OR","allow_leading_wildcard":false,"analyzer":"english"}},{"query_string":{"fields":["ext"],"query":"report +draft -old a*b","default_operator":"OR","allow_leading_wildcard":false}}],"minimum_number_should_match":1})",
       ""},
      {"user locale", [] { return make<ZrSearchUserLocaleQuery>(L"en_US", 1.0f); },
       R"("constant_score":{"query":{"term":{"loc":"en_US"}},"boost":1})", R"("term":{"loc":"en_US"})"},
  };
  for (const ClauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Spec spec = c.build();
    EXPECT_EQ(spec->toQueryString(), c.query);
    EXPECT_EQ(spec->toFilterString(), c.filter);
    // What a peer sends: the record form renders the same.
    ZrRecord record;
    // A member that save or load forgets does no harm to the original object but changes the text
    // of the loaded one. A new specification class must therefore be registered and must store
    // whatever affects its clauses.
    spec->save(record);
    std::unique_ptr<ZrObject> back = ZrObjectManager::instance().createFromRecord(record);
    auto* loaded = dynamic_cast<ZrSearchQuerySpec*>(back.get());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->toQueryString(), c.query);
    EXPECT_EQ(loaded->toFilterString(), c.filter);
  }
}

TEST_F(ZrSearchQueryBuilderTest, FilterSpecificationsRenderTheirClauses) {
  ZrSearchQueryOrFilter any;
  any.addSpec(ZrSearchQueryFilterizer(*term(L"a")));
  any.addSpec(ZrSearchQueryFilterizer(ZrSearchPrefixQuery(L"b")));
  ZrSearchQueryAndFilter all;
  // One operand is enough to be valid, and it is still rendered as a list.
  all.addSpec(ZrSearchQueryFilterizer(*term(L"a")));
  // Must and should together: the minimum of 1 is written here too, so a matching must operand
  // does not make the should operands optional.
  ZrSearchBoolFilter both;
  both.setMust(ZrSearchQueryFilterizer(*term(L"a")));
  both.addShould(ZrSearchQueryFilterizer(ZrSearchPrefixQuery(L"b")));
  const std::pair<const ZrSearchQueryFilterSpec*, std::string> cases[] = {
      {&any, R"("or":[{"term":{"ext":"a"}},{"prefix":{"ext":"b"}}])"},
      {&all, R"("and":[{"term":{"ext":"a"}}])"},
      {&both,
       R"("bool":{"must":{"term":{"ext":"a"}},"should":[{"prefix":{"ext":"b"}}],"minimum_number_should_match":1})"},
  };
  for (const auto& [spec, text] : cases) EXPECT_EQ(spec->toFilterString(), text);
  // "not" wraps the operand's own filter clause in braces, which is why the expected text is built
  // from that of the "or" case.
  EXPECT_EQ(ZrSearchQueryNotFilter(any).toFilterString(), "\"not\":{" + cases[0].second + "}");
  // A filterizer of a query without a filter form wraps its query clause.
  EXPECT_EQ(ZrSearchQueryFilterizer(ZrSearchWildcardQuery(field(Id::kExt), L"j*")).toFilterString(),
            R"("query":{"wildcard":{"ext":"j*"}})");
}

// What comes out of a rendered clause that the cluster parses: the clause
// in braces is one JSON object whose value at the path is the text.
std::string parsedTermOf(const std::string& clause) {
  // picojson::parse returns an empty text on success. An error is passed back as a text of its
  // own, so the comparison in the test fails and prints the reason.
  picojson::value value;
  const std::string error = picojson::parse(value, "{" + clause + "}");
  if (!error.empty()) return "<not JSON: " + error + ">";
  const picojson::value& inner = value.get("term").get("file");
  return inner.is<std::string>() ? inner.get<std::string>() : "<no term>";
}

TEST_F(ZrSearchQueryBuilderTest, RequestTextsReachTheClusterOnlyAsJsonStrings) {
  // Each text goes through a term, a query string and an id; the clause must
  // stay one JSON object holding exactly the text.
  struct Hostile {
    std::wstring text;
    std::string expected;  // the standard UTF-8 the cluster reads
  };
  // The first text would close the term and add a match_all if its quotes went out bare. The lone
  // surrogate half has no UTF-8 form and is expected as U+FFFD, bytes EF BF BD. The literals with
  // control characters are split because a hex escape takes in every hex digit that follows: the d
  // after \x01 would become part of the number.
  const Hostile cases[] = {
      {L"\"}},{\"match_all\":{}", "\"}},{\"match_all\":{}"},
      {L"a\\\"b", "a\\\"b"},                          // backslash, quote: both literal
      {L"x\\\\\"}},{\"a\":1", "x\\\\\"}},{\"a\":1"},  // the escaped-pair trick
      {L"end\\", "end\\"},
      {std::wstring(L"c\x01"
                    L"d\x1f"
                    L"e\x7f"),
       "c\x01"
       "d\x1f"
       "e\x7f"},
      {L"smile \U0001F600", "smile \xF0\x9F\x98\x80"},
      {std::wstring(L"lone ") + wchar_t(0xDC80), "lone \xEF\xBF\xBD"},
      {L"/slash", "/slash"},
  };
  size_t taken = 0;
  for (const Hostile& c : cases) {
    SCOPED_TRACE(zr::toNarrow(c.text));
    // The term constructor refuses tab, CR and LF only; these are all taken.
    const ZrSearchTermQuery query(field(Id::kFile), c.text);
    const std::string clause = query.toQueryString();
    // The parsed value is compared as a whole, so a text that is cut short or escaped twice fails
    // just as one that breaks out of its string.
    EXPECT_EQ(parsedTermOf(clause), c.expected) << clause;
    ++taken;

    // For the pattern and the ids the test asks only whether the clause parses; their values are
    // not compared.
    const ZrSearchWildcardQuery pattern(field(Id::kFile), c.text);
    picojson::value value;
    EXPECT_EQ(picojson::parse(value, "{" + pattern.toQueryString() + "}"), "");
    // The text under test is the second id. The first has to be a valid DsId, so a plain one
    // stands there and an error can only come from the escaping.
    ZrSearchDsIdQuery ids(L"f", {ZrDsId(L"/zr/5/a"), ZrDsId(L"/zr/5/" + c.text)});
    EXPECT_EQ(picojson::parse(value, "{" + ids.toQueryString() + "}"), "");
  }
  EXPECT_EQ(taken, std::size(cases));

  // A query string keeps its own syntax: an escaped quote stays escaped, an
  // unescaped pair of quotes stays a phrase.
  const ZrSearchQueryStringQuery phrase(field(Id::kText), L"say \\\"hi\\\" \"a b\"", 1.0f);
  picojson::value value;
  ASSERT_EQ(picojson::parse(value, "{" + phrase.toQueryString() + "}"), "");
  EXPECT_EQ(value.get("query_string").get("query").get<std::string>(), "say \\\"hi\\\" \"a b\"");
}

TEST_F(ZrSearchQueryBuilderTest, RecordsFromAPeerCannotChangeTheStructure) {
  // A field whose name is not in the field table, a score and a boost that
  // are not numbers: each loaded record is refused when rendered.
  struct Damage {
    const char* name;
    std::function<Spec()> build;
    std::wstring message;
  };
  // Saves a valid specification, changes its record and builds an object from the result, so the
  // bad value enters through load and not through a constructor. A record that yields no query
  // specification gives null, which the ASSERT in the loop catches.
  const auto loaded = [](ZrSearchQuerySpec& spec, const std::function<void(ZrRecord&)>& damage) {
    ZrRecord record;
    spec.save(record);
    damage(record);
    std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(record);
    return Spec(dynamic_cast<ZrSearchQuerySpec*>(object.release()));
  };
  const Damage cases[] = {
      {"term on a field outside the table",
       [&] {
         ZrSearchTermQuery q(field(Id::kExt), L"a");
         return loaded(q, [](ZrRecord& r) {
           // Index and kind are those of "ext", but the name holds a quote and a member of its
           // own. Written into the clause as a key it would add that member to the object.
           ZrSearchField bad(L"f", L"ext\":1,\"x", ZrSearchField::kExactText, false, 0);
           ZrRecordField f = r.getField("field");
           ZrRecordAccess::saveObject(f, bad, ZrRecordAccess::kKeepFlags);
         });
       },
       L"Search field not in the field table: ext\":1,\"x"},
      {"query string over a field outside the table",
       [&] {
         ZrSearchQueryStringQuery q(field(Id::kExt), L"a", 1.0f);
         return loaded(q, [](ZrRecord& r) {
           ZrRecord fields;
           // The record maps field names to boost texts, so the key can be damaged as well as the
           // value. Here the boost "1" is a proper number and the name is not in the table.
           fields.getField("ext\"]").setUtf8(std::string("1"));
           r.getField("fields").setRecord(fields, ZrRecordAccess::kKeepFlags);
         });
       },
       L"Search field not in the field table: ext\"]"},
      {"constant score whose score is no number",
       [&] {
         ZrSearchConstantScoreQuery q(1.0f, ZrSearchPrefixQuery(L"a"));
         // The score is stored as text, so a record can carry something else than a number. This
         // one would close the object and open another member if it were copied into the clause.
         return loaded(q, [](ZrRecord& r) { ZrRecordAccess::setUtf8(r, "score", "1},\"x\":{", 0); });
       },
       L"ZrSearchConstantScoreQuery: score is not a number: 1},\"x\":{"},
      {"query string boost that is no number",
       [&] {
         ZrSearchQueryStringQuery q(field(Id::kExt), L"a", 1.0f);
         return loaded(q, [](ZrRecord& r) {
           ZrRecord fields;
           fields.getField("ext").setUtf8(std::string("2\",\"x"));
           r.getField("fields").setRecord(fields, ZrRecordAccess::kKeepFlags);
         });
       },
       L"ZrSearchQueryStringQuery: boost is not a number: 2\",\"x"},
      {"dis_max tie breaker that is no number",
       [&] {
         ZrSearchDisjunctionMaxQuery q(L"f", 0.5f, 1.0f);
         q.addQuery(*term(L"a"));
         // A float conversion in the C library accepts "nan", but JSON has no such number. The
         // text itself must be checked; a successful conversion is not enough.
         return loaded(q, [](ZrRecord& r) { ZrRecordAccess::setUtf8(r, "tb", "nan", 0); });
       },
       L"ZrSearchDisjunctionMaxQuery: tie breaker is not a number: nan"},
  };
  size_t refused = 0;
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    const Spec spec = c.build();
    ASSERT_NE(spec, nullptr);
    try {
      (void)spec->toQueryString();
      ADD_FAILURE() << "rendered";
    } catch (const ZrSearchQueryException& e) {
      EXPECT_EQ(e.message(), c.message);
      ++refused;
    }
  }
  EXPECT_EQ(refused, std::size(cases));
}

TEST_F(ZrSearchQueryBuilderTest, RefusalsAndDamagedOperands) {
  // Invalid specifications are refused by class name.
  EXPECT_THROW(ZrSearchTextQuery().toQueryString(), ZrSearchQueryException);
  try {
    (void)ZrSearchQueryOrFilter().toFilterString();
    ADD_FAILURE();
  } catch (const ZrSearchQueryException& e) {
    EXPECT_EQ(e.message(), L"ZrSearchQueryOrFilter is not valid");
  }
  try {
    (void)ZrSearchStringFieldExactMatchQuery().toQueryString();
    ADD_FAILURE();
  } catch (const ZrSearchQueryException& e) {
    EXPECT_EQ(e.message(), L"ZrSearchStringFieldExactMatchQuery () is not valid");
  }
  // A query without a filter form gives no filter text, valid or not.
  EXPECT_EQ(ZrSearchTextQuery().toFilterString(), "");

  // A refusal while expanding is rethrown with the class's prefix.
  try {
    (void)ZrSearchFileExtensionQuery({L"/"}, 1.0f).toQueryString();
    ADD_FAILURE();
  } catch (const ZrSearchQueryException& e) {
    EXPECT_EQ(e.message(),
              L"ZrSearchFileExtensionQuery: error while constructing query string: "
              L"ZrSearchPrefixQuery: empty search prefix or contains invalid character");
  }
  try {
    (void)ZrSearchTextFieldQuery({field(Id::kFile)}, {L"*x"}, 27, 1.0f).toQueryString();
    ADD_FAILURE();
  } catch (const ZrSearchQueryException& e) {
    EXPECT_EQ(e.message(),
              L"ZrSearchTextFieldQuery: error while constructing file name query: "
              L"ZrSearchSubstringQuery(file): given word is empty.");
  }

  // Operand records of an unknown type: {} among queries, a refusal among filters.
  ZrRecord unknown;
  unknown.setObjectTypePath(L"ZrNoSuchSpec", false);
  ZrSearchDisjunctionMaxQuery dismax(L"f", 0.0f, 1.0f);
  dismax.addQuery(*term(L"a"));
  ZrRecord saved;
  dismax.save(saved);
  ZrRecord list;
  // The list is made by hand in the usual form: the unknown record at 0, a term at 1 and a null at
  // 2 that ends it. It is used twice, first among queries and then among filters.
  list.getField("0000000000").setRecord(unknown, ZrRecordAccess::kKeepFlags);
  {
    ZrRecord termRecord;
    term(L"a")->save(termRecord);
    list.getField("0000000001").setRecord(termRecord, ZrRecordAccess::kKeepFlags);
  }
  list.getField("0000000002").setValue(ZrValue(), ZrRecordAccess::kKeepFlags);
  saved.getField("queries").setRecord(list, ZrRecordAccess::kKeepFlags);
  ZrSearchDisjunctionMaxQuery damaged;
  damaged.load(saved);
  // The unknown operand keeps its place as {}, and the term behind it is still rendered, so one
  // bad record does not end the list.
  EXPECT_EQ(damaged.toQueryString(), R"("dis_max":{"tie_breaker":0,"boost":1,"queries":[{},{"term":{"ext":"a"}}]})");

  ZrSearchQueryOrFilter any;
  any.addSpec(ZrSearchQueryFilterizer(*term(L"a")));
  ZrRecord anyRecord;
  any.save(anyRecord);
  anyRecord.getField("specs").setRecord(list, ZrRecordAccess::kKeepFlags);
  ZrSearchQueryOrFilter damagedFilter;
  // This load stands outside the try block, so it has to accept the damaged list. The refusal
  // belongs to toFilterString, and callers must expect the exception there.
  damagedFilter.load(anyRecord);
  try {
    (void)damagedFilter.toFilterString();
    ADD_FAILURE();
  } catch (const ZrSearchQueryException& e) {
    EXPECT_EQ(e.message(), L"Failed to create object from search query filter spec record.");
  }

  // The first id of an id query must be a valid DsId.
  EXPECT_THROW(ZrSearchDsIdQuery(L"f", {ZrDsId(L"nobucket")}).toQueryString(), ZrDsIdException);
}

TEST_F(ZrSearchQueryBuilderTest, PieceHelpers) {
  // The query-string escape of free text (not the JSON escape).
  const std::pair<std::wstring, std::wstring> escapes[] = {
      {L"a\"b", L"a\\\"b"}, {L"\"a", L"\\\"a"},     {L"a\\\"b", L"a\\\"b"},
      {L"a\\b", L"a\\\\b"}, {L"end\\", L"end\\\\"}, {L"a\\\\b", L"a\\\\b"},
  };
  // A backslash goes before a bare quote or bare backslash, while pairs that are already escaped
  // stay as they are, so escaped text is not escaped again. A single backslash at the end is
  // doubled, because it would otherwise act on whatever is put after it.
  for (const auto& [in, out] : escapes) EXPECT_EQ(ZrSearchJson::escapeSearchText(in), out) << zr::toNarrow(in);

  // Code 27 has no analyzer by itself and gives "standard" only with the flag set. Codes outside 1
  // to 27 give nothing even with the flag, so 0 and 28 must not be treated like 27.
  EXPECT_EQ(ZrSearchJson::analyzerClause(27, false), "");
  EXPECT_EQ(ZrSearchJson::analyzerClause(27, true), R"(,"analyzer":"standard")");
  EXPECT_EQ(ZrSearchJson::analyzerClause(16, false), R"(,"analyzer":"cjk")");
  EXPECT_EQ(ZrSearchJson::analyzerClause(0, true), "");
  EXPECT_EQ(ZrSearchJson::analyzerClause(28, true), "");
  // An unknown operator number gives a fixed text and not a null pointer.
  EXPECT_STREQ(ZrSearchJson::rangeOperatorName(9), "unknown range operator");

  for (const char* number : {"1", "-0.5", "2.25", "1e+10", "0", "3E-2"})
    EXPECT_TRUE(ZrSearchJson::isJsonNumber(number)) << number;
  // The rule is JSON's number grammar, not that of the C library: "01", ".5", "1.", "inf" and
  // "0x1" would convert to a float and are still refused. The blank after the 1 shows that the
  // whole text has to match.
  for (const char* text : {"", "-", "01", ".5", "1.", "1e", "inf", "nan", "1 ", "0x1"}) {
    EXPECT_FALSE(ZrSearchJson::isJsonNumber(text)) << text;
  }

  // A plus sign is taken off its word, and a word with a minus sign is left out completely.
  EXPECT_EQ(ZrSearchTextFieldQuery::fileNamePieces({L"report +draft -old a*b"}),
            (std::vector<std::wstring>{L"report", L"draft", L"a"}));
  EXPECT_EQ(ZrSearchTextFieldQuery::fileNamePieces({L"*x??yz ab*cd"}),
            (std::vector<std::wstring>{L"", L"x", L"", L"yz", L"ab", L"cd"}));
}

}  // namespace
}  // namespace zrsearchquerybuilder_test
