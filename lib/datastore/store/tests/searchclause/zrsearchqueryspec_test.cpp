// Search specifications: what their constructors and adders refuse, the
// index type rule of the combinators, validity and the record forms.

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "search/zrsearchfield.h"
#include "search/zrsearchfields.h"
#include "search/zrsearchjson.h"
#include "search/zrsearchqueryexception.h"
#include "searchclause/zrsearchboolquery.h"
#include "searchclause/zrsearchfieldexistencequery.h"
#include "searchclause/zrsearchfieldtextquery.h"
#include "searchclause/zrsearchfilenamequery.h"
#include "searchclause/zrsearchnumericquery.h"
#include "searchclause/zrsearchnumericrangequery.h"
#include "searchclause/zrsearchphrasequery.h"
#include "searchclause/zrsearchqueryfilterizer.h"
#include "searchclause/zrsearchquerylistfilter.h"
#include "searchclause/zrsearchquerystringquery.h"
#include "searchclause/zrsearchtextquery.h"
#include "searchclause/zrsearchuserlocalequery.h"
#include "searchclause/zrsearchuserqueries.h"
#include "zrdatastoreobjecttypes.h"

namespace zrsearchqueryspec_test {
namespace {

using Id = ZrSearchFieldId;
using Range = ZrSearchInt64Range;

const ZrSearchField& field(Id id) { return zrSearchField(id); }

// The refusal's text, or "" when the call was accepted.
std::wstring refusalOf(const std::function<void()>& call) {
  // Only ZrSearchQueryException counts as a refusal. Any other exception passes through and fails
  // the test, and a refusal without text could not be told from acceptance.
  try {
    call();
  } catch (const ZrSearchQueryException& e) {
    return e.message();
  }
  return L"";
}

class ZrSearchQuerySpecTest : public ::testing::Test {
 protected:
  // gtest calls this before each test of the fixture, so the registration has to bear being
  // repeated within one process. The record test needs it because it creates an object from
  // nothing but a saved record.
  void SetUp() override { zrRegisterDatastoreObjectTypes(); }
};

// Each case builds a temporary and drops it, so the constructor alone is judged and isValid()
// plays no part. Limits are tried from both sides where possible: 2147483648 is one more than a
// signed 32-bit integer holds, so "bid" refuses it while the size and date fields take it. A space
// is a legal term or prefix, but text, phrase and query string refuse input made of spaces alone.
TEST_F(ZrSearchQuerySpecTest, ConstructorsRefuseWhatTheyCannotSend) {
  const ZrSearchField& ext = field(Id::kExt);
  const ZrSearchField& bid = field(Id::kBid);
  const ZrSearchField& text = field(Id::kText);
  // The query string cases turn on where a character stands. "foo*" passes because the wildcard
  // ends the word, while "foo ?bar" fails on its second word although the string itself starts
  // with a letter. With quotes, one backslash before the quote escapes it and the text is
  // accepted; two backslashes before it are refused with a message of their own, even though a
  // closing quote follows.
  const struct {
    const char* name;
    // The lambdas capture the field references above by reference, which holds because they run
    // inside this same test body.
    std::function<void()> call;
    // The whole message is compared, and an empty string means that the constructor must accept
    // the arguments.
    std::wstring refusal;
  } cases[] = {
      {"term on an integer field", [&] { ZrSearchTermQuery(bid, L"a"); },
       L"ZrSearchTermQuery:bid is not applicable for ZrSearchTermQuery"},
      {"term with a space", [&] { ZrSearchTermQuery(ext, L"a b"); }, L""},
      {"term of one space", [&] { ZrSearchTermQuery(ext, L" "); }, L""},
      {"term with a tab", [&] { ZrSearchTermQuery(ext, L"a\tb"); },
       L"ZrSearchTermQuery: empty term or contains invalid character"},
      {"empty term", [&] { ZrSearchTermQuery(ext, L""); },
       L"ZrSearchTermQuery: empty term or contains invalid character"},
      {"text of spaces", [&] { ZrSearchTextQuery(ext, L"   ", 0); },
       L"ZrSearchTextQuery: empty search text or contains invalid character"},
      {"text on the score", [&] { ZrSearchTextQuery(field(Id::kScore), L"a", 0); },
       L"ZrSearchTextQuery:_score is not applicable for ZrSearchTextQuery"},
      {"phrase of spaces", [&] { ZrSearchPhraseQuery(L"  "); },
       L"ZrSearchPhraseQuery: empty search phrase or contains invalid character"},
      {"prefix of one space", [&] { ZrSearchPrefixQuery(L" "); }, L""},
      {"prefix with a line feed", [&] { ZrSearchPrefixQuery(L"a\n"); },
       L"ZrSearchPrefixQuery: empty search prefix or contains invalid character"},
      {"numeric on a text field", [&] { ZrSearchNumericQuery(ext, 1); },
       L"ZrSearchNumericQuery:ext is not applicable for ZrSearchNumericQuery"},
      {"numeric too wide for 32 bits", [&] { ZrSearchNumericQuery(bid, 2147483648LL); },
       L"bid is 32 bits, so can't query 2147483648 with ZrSearchNumericQuery"},
      {"numeric wide on 64 bits", [&] { ZrSearchNumericQuery(field(Id::kSize), 2147483648LL); }, L""},
      {"numeric wide on a date", [&] { ZrSearchNumericQuery(field(Id::kTmod), 2147483648LL); }, L""},
      {"range on a text field", [&] { ZrSearchNumericRangeQuery(ext, Range()); },
       L"ZrSearchNumericRangeQuery:ext is not applicable for ZrSearchNumericRangeQuery"},
      {"existence without a field", [&] { ZrSearchFieldExistenceQuery(ZrSearchField(), 0); },
       L"ZrSearchFieldExistenceQuery: invalid field"},
      {"substring on a numeric field", [&] { ZrSearchSubstringQuery(bid, L"a"); },
       L"ZrSearchSubstringQuery(bid): given field is not a text field."},
      {"query string on a number", [&] { ZrSearchQueryStringQuery(bid, L"a", 1.0f); },
       L"ZrSearchQueryStringQuery:bid is not applicable for ZrSearchQueryStringQuery"},
      {"query string with a trailing wildcard", [&] { ZrSearchQueryStringQuery(text, L"foo*", 1.0f); }, L""},
      {"query string led by a wildcard", [&] { ZrSearchQueryStringQuery(text, L"*foo", 1.0f); },
       L"ZrSearchQueryStringQuery:*foo : not allowed to contain a wildcard char at the head of a word"},
      {"query string with a word led by a wildcard", [&] { ZrSearchQueryStringQuery(text, L"foo ?bar", 1.0f); },
       L"ZrSearchQueryStringQuery:foo ?bar : not allowed to contain a wildcard char at the head of a word"},
      {"leading wildcards allowed", [&] { ZrSearchQueryStringQuery(text, L"*foo", 1.0f, true); }, L""},
      {"a quoted phrase", [&] { ZrSearchQueryStringQuery(text, L"\"a b\"", 1.0f); }, L""},
      {"an unclosed quote first", [&] { ZrSearchQueryStringQuery(text, L"\"a b", 1.0f); },
       L"ZrSearchQueryStringQuery: unclosed double-quote: \"a b"},
      {"an unclosed quote last", [&] { ZrSearchQueryStringQuery(text, L"a b\"", 1.0f); },
       L"ZrSearchQueryStringQuery: unclosed double-quote: a b\""},
      {"an escaped quote", [&] { ZrSearchQueryStringQuery(text, L"a \\\"b", 1.0f); }, L""},
      {"a doubly escaped quote", [&] { ZrSearchQueryStringQuery(text, L"a \\\\\"b\"", 1.0f); },
       L"ZrSearchQueryStringQuery: doubly escaped double-quote: a \\\\\"b\""},
      {"query string of spaces", [&] { ZrSearchQueryStringQuery(text, L"  ", 1.0f); },
       L"ZrSearchQueryStringQuery: empty query string or contains invalid character"},
  };
  // The totals check the table itself as well as the constructors. A new case that is to be
  // accepted also changes the count expected at the end.
  size_t refused = 0;
  size_t meantRefused = 0;
  for (const auto& c : cases) {
    const std::wstring refusal = refusalOf(c.call);
    EXPECT_EQ(refusal, c.refusal) << c.name;
    // The comparison yields a bool, which adds 1 for a refusal and 0 for an acceptance.
    refused += !refusal.empty();
    meantRefused += !c.refusal.empty();
  }
  EXPECT_EQ(refused, meantRefused);
  // With 28 cases, 19 of them refused, 9 remain.
  EXPECT_EQ(std::size(cases) - refused, 9u);  // the accepted ones
}

TEST_F(ZrSearchQuerySpecTest, QueryStringFieldsAndLanguage) {
  ZrSearchQueryStringQuery sensitive(field(Id::kText), L"x", 1.0f);
  // The accepted numbers end at 27: 28 is refused below, and so is 0. The second accepted call
  // replaces the first, so 7 is what getLanguage() returns.
  EXPECT_EQ(refusalOf([&] { sensitive.setLanguage(27); }), L"");
  EXPECT_EQ(refusalOf([&] { sensitive.setLanguage(7); }), L"");
  EXPECT_EQ(sensitive.getLanguage(), 7);
  EXPECT_EQ(refusalOf([&] { sensitive.setLanguage(28); }), L"ZrSearchQueryStringQuery: incorrect language");
  EXPECT_EQ(refusalOf([&] { sensitive.setLanguage(0); }), L"ZrSearchQueryStringQuery: incorrect language");
  sensitive.addField(field(Id::kPropsTitle), 2.0f);
  // Adding a field again replaces its boost instead of adding an entry. The constructor's field
  // and props.title make two, and the boost, kept as text, is the later "3".
  sensitive.addField(field(Id::kPropsTitle), 3.0f);
  EXPECT_EQ(sensitive.getFields().size(), 2u);
  EXPECT_EQ(sensitive.getFields().at(L"props.title"), "3");
  // A further field has to agree with those already held, first in language sensitivity and then,
  // in the next check, in index type. Only part of each message is searched for, so the wording
  // around it may change without breaking the test.
  const std::wstring mixed = refusalOf([&] { sensitive.addField(field(Id::kExt), 1.0f); });
  EXPECT_NE(mixed.find(L"does not match with original field's language sensitivity. props.title"), std::wstring::npos)
      << mixed;
  const std::wstring otherIndex = refusalOf([&] { sensitive.addField(field(Id::kFnam), 1.0f); });
  EXPECT_NE(otherIndex.find(L"does not match with previous index type name f"), std::wstring::npos) << otherIndex;

  // On a language insensitive field 7 is refused, though the sensitive field above took it, while
  // 27 is accepted on both kinds.
  ZrSearchQueryStringQuery insensitive(field(Id::kExt), L"x", 1.0f);
  EXPECT_EQ(refusalOf([&] { insensitive.setLanguage(27); }), L"");  // the current code
  EXPECT_EQ(refusalOf([&] { insensitive.setLanguage(7); }),
            L"ZrSearchQueryStringQuery: language insensitive field cannot specify language. ext");
}

TEST_F(ZrSearchQuerySpecTest, CombinatorsKeepToOneIndex) {
  const ZrSearchQueryFilterizer fileSpec(ZrSearchTermQuery(field(Id::kExt), L"a"));
  const ZrSearchQueryFilterizer userSpec(ZrSearchUserLocaleQuery(L"en", 1.0f));
  // This field is built by hand with an empty index type name, to show how a specification that
  // names no index is treated.
  const ZrSearchQueryFilterizer noIndex(ZrSearchTermQuery(ZrSearchField(L"", L"x", 4, false, 0), L"a"));

  // The first specification fixes the index type to "f". After that a different name is refused,
  // and so is a missing one.
  ZrSearchQueryOrFilter any;
  any.addSpec(fileSpec);
  EXPECT_EQ(any.getIndexTypeName(), L"f");
  EXPECT_EQ(refusalOf([&] { any.addSpec(userSpec); }), L"ZrSearchOrFilter: index type name mismatch. current=f new=u");
  EXPECT_EQ(refusalOf([&] { any.addSpec(noIndex); }), L"ZrSearchOrFilter: index type name mismatch. current=f new=");
  // The two refused calls left nothing behind, so the check comes before the specification is
  // stored or the addition is undone.
  EXPECT_EQ(any.getSpecs().size(), 1u);

  // Order matters for a specification without an index. Added first, it leaves the combinator
  // open, and the next one may still set "u"; added after a named one, as above, it is refused.
  ZrSearchQueryAndFilter open;
  open.addSpec(noIndex);
  EXPECT_EQ(open.getIndexTypeName(), L"");
  open.addSpec(userSpec);
  EXPECT_EQ(open.getIndexTypeName(), L"u");

  ZrSearchBoolQuery both;
  // The bool query applies the rule to its "should" clauses too: the user query sets "u", so the
  // file term with "f" cannot follow.
  both.addShould(ZrSearchUserLocaleQuery(L"en", 1.0f));
  EXPECT_EQ(refusalOf([&] { both.addShould(ZrSearchTermQuery(field(Id::kExt), L"a")); }),
            L"ZrSearchBoolQuery: index type name mismateh. current=u 'should'=f");
}

TEST_F(ZrSearchQuerySpecTest, ValidityAndRanges) {
  // Being constructed and being valid are separate things. The constructor takes the empty range
  // on a numeric field without throwing, and only isValid() reports that it is unusable.
  EXPECT_FALSE(ZrSearchNumericRangeQuery(field(Id::kSize), Range()).isValid());
  EXPECT_TRUE(ZrSearchNumericRangeQuery(field(Id::kSize), Range(0, 5, 4, 0)).isValid());
  // A default user locale query already knows its index type although it is not valid. An empty
  // filterizer has neither validity nor an index type, so callers cannot infer one from the other.
  EXPECT_FALSE(ZrSearchUserLocaleQuery().isValid());
  EXPECT_EQ(ZrSearchUserLocaleQuery().getIndexTypeName(), L"u");
  EXPECT_FALSE(ZrSearchQueryFilterizer().isValid());
  EXPECT_EQ(ZrSearchQueryFilterizer().getIndexTypeName(), L"");
  EXPECT_FALSE(ZrSearchTextQuery().isValid());    // op 2 until set
  EXPECT_FALSE(ZrSearchPhraseQuery().isValid());  // language 0

  // Pairwise, crosswise, and the one-sided rules.
  EXPECT_EQ(Range(0, 5, 2, 9), Range(2, 9, 0, 5));
  // One differing value, 9 against 8, is enough to make two-sided ranges unequal.
  EXPECT_NE(Range(0, 5, 2, 9), Range(0, 5, 2, 8));
  // Where the second op is 4 on both sides, its value does not count, so 0 and 7 compare equal.
  // The first pair must still match.
  EXPECT_EQ(Range(1, 3, 4, 0), Range(1, 3, 4, 7));
  // A second op of 4 does not match a second op of 2, even though the first halves are the same.
  EXPECT_NE(Range(1, 3, 2, 9), Range(1, 3, 4, 0));
  // Here both first ops are 4, and the ranges are equal although their second halves, 4 with 2 and
  // 0 with 9, differ. In the next check only one first op is 4, and the ranges stay unequal.
  EXPECT_EQ(Range(4, 1, 4, 2), Range(4, 8, 0, 9));
  EXPECT_NE(Range(0, 1, 4, 2), Range(4, 8, 0, 9));
}

TEST_F(ZrSearchQuerySpecTest, RecordFormsKeepClassAndDefaults) {
  // A user search specification comes back as its own class.
  ZrSearchUserEmailSubstringQuery email(L"bob");
  ZrRecord record;
  email.save(record);
  // The manager is given only the record, so the class has to come from what save() wrote. The
  // cast below borrows the pointer; "back" keeps ownership.
  std::unique_ptr<ZrObject> back = ZrObjectManager::instance().createFromRecord(record);
  auto* loaded = dynamic_cast<ZrSearchUserEmailSubstringQuery*>(back.get());
  // The fatal form stops the test here, since the lines below dereference the pointer.
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getField(), field(Id::kEmailsNgram));
  EXPECT_EQ(loaded->getWords(), std::vector<std::wstring>{L"bob"});

  // The substring query's field defaults to "file": not written when it is
  // "file", loaded as "file" when missing.
  ZrSearchFileNameQuery name(L"x");
  ZrRecord nameRecord;
  name.save(nameRecord);
  EXPECT_FALSE(nameRecord.lookupField("field").isValid());
  // The word length is left out in the same way. On loading, its absence gives the 260 checked
  // further down.
  EXPECT_FALSE(nameRecord.lookupField("wordlen").isValid());
  ZrSearchUserLastNameSubstringQuery fromBare;
  {
    // A saved file name query serves as a record without "field". Its type path is changed to the
    // class that loads it, so a last name query ends up on the file field with index type "f". The
    // record is gone before the checks, which therefore see only what load() took over.
    ZrRecord words;
    ZrSearchFileNameQuery(L"smith").save(words);
    words.setObjectTypePath(L"ZrSearchUserLastNameSubstringQuery", false);
    fromBare.load(words);
  }
  EXPECT_EQ(fromBare.getField(), field(Id::kFile));
  EXPECT_EQ(fromBare.getIndexTypeName(), L"f");
  EXPECT_EQ(fromBare.getWordLength(), 260u);

  // A bool query's empty "must" loads as none; one holding a filter fails.
  ZrSearchBoolQuery bq;
  bq.addShould(ZrSearchTermQuery(field(Id::kExt), L"a"));
  ZrRecord bqRecord;
  bq.save(bqRecord);
  ZrSearchBoolQuery bqBack;
  bqBack.load(bqRecord);
  EXPECT_TRUE(bqBack.isValid());
  ZrSearchQueryFilterizer filter(ZrSearchTermQuery(field(Id::kExt), L"a"));
  // This puts a filterizer under "must" in the record that has just loaded well, so the wrong
  // class of that member is the only difference between the two loads.
  ZrRecordAccess::setObject(bqRecord, "must", &filter, ZrRecordAccess::kKeepFlags);
  // refusalOf does not fit here because it handles ZrSearchQueryException, and this failure is a
  // ZrRecordException. ADD_FAILURE marks the test as failed if load() returns normally.
  try {
    ZrSearchBoolQuery().load(bqRecord);
    ADD_FAILURE() << "loaded";
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"exchange of must failed with status 1");
  }

  // Records are not validated: a loaded text query with op 2 is just not valid.
  ZrSearchTextQuery textQuery(field(Id::kExt), L"a", 0);
  ZrRecord textRecord;
  textQuery.save(textRecord);
  // The op is changed in the saved record, so load() meets the value 2 while the other members are
  // as save() wrote them. It must not throw.
  ZrRecordAccess::setSignedInt32(textRecord, "op", 2, 0);
  ZrSearchTextQuery textBack;
  textBack.load(textRecord);
  EXPECT_FALSE(textBack.isValid());
}

}  // namespace
}  // namespace zrsearchqueryspec_test
