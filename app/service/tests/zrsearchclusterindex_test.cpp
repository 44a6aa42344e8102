// The search cluster stand-in's index against a small fixture of files,
// folders and users: a table of requests of every clause kind the query
// builder writes, each with the hits it must give (in order) and the total;
// requests it does not cover, or that are malformed, answered with an error
// that names the problem; request text that looks like SQL or full-text
// syntax taken as plain text; paging, sorting, the answer's fields; puts
// that replace and removals that drop documents; and puts of a document the
// index holds as it is, which write nothing, told apart from every change.

#include <picojson.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "searchcluster/zrsearchclusterdocument.h"
#include "searchcluster/zrsearchclusterindex.h"
#include "test_support/zrtempdir.h"

namespace zrsearchclusterindex_test {
namespace {

// Runs search request bodies against an index filled with a few known documents and compares the
// hit ids, their order, the total, the status and the error text. Two builders make file and user
// documents, and the fixture puts seven of them into a new index in a temporary folder before each
// test. Its search helper parses the JSON answer into a flat result that the checks read. A test
// may therefore change the index freely, but expected ids and totals across the tests depend on
// the fixture's documents. The last test also watches the size of the database's log file to tell
// a put that wrote from one that did not.
ZrSearchClusterDocument file(const std::string& id, int64_t bid, const std::wstring& name, const std::wstring& ext,
                             int64_t size, int64_t tmod) {
  ZrSearchClusterDocument document;
  document.indexType = "f";
  document.id = id;
  document.numbers["bid"] = bid;
  document.numbers["tmod"] = tmod;
  // A negative size leaves the field out instead of storing the number. The folder 10001-e is
  // built with -1, and the sorting, must_not and range cases count on it having no size at all.
  if (size >= 0) document.numbers["size"] = size;
  document.texts["file"] = {name};
  // An empty extension is left out too, not stored as an empty text. That is why 10001-e and
  // 10002-d are the two hits for a missing ext.
  if (!ext.empty()) document.texts["ext"] = {ext};
  document.texts["objtyp"] = {L"ZrFileGroup.ZrDatastoreObject"};
  return document;
}

// Each address is a value of its own in emails, so an exact search can match the second address of
// 1-u1 as a whole.
ZrSearchClusterDocument user(const std::string& id, int64_t uid, std::vector<std::wstring> emails,
                             const std::wstring& first, const std::wstring& last, const std::wstring& locale,
                             int64_t created) {
  ZrSearchClusterDocument document;
  document.indexType = "u";
  document.id = id;
  document.numbers["uid"] = uid;
  document.numbers["cre"] = created;
  document.texts["emails"] = std::move(emails);
  document.texts["fnam"] = {first};
  document.texts["lnam"] = {last};
  document.texts["loc"] = {locale};
  return document;
}

// What an answer says.
struct Result {
  int status = 0;
  // Stays -1 when the answer has no hits section, which keeps an error apart from a search that
  // found nothing and says 0.
  int64_t total = -1;
  // The ids in the order of the answer, so comparing this list also checks the ranking or sorting.
  std::vector<std::string> ids;
  std::string error;
  picojson::value json;
};

// GoogleTest makes a new fixture object for each test, so no test sees the puts and removals of
// another.
class ZrSearchClusterIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A fatal failure here keeps the test body from running on an index that is not open. The name
    // given is the one that hits carry as _index.
    ASSERT_TRUE(m_index.open(m_dir.path() + "/index.sqlite", "nimbulark", error)) << error;
    // The lines below change these documents by position, so a new one belongs at the end of the
    // list. Four of the five are in bucket 10001 and one is in 10002, which the totals of the bid
    // searches rely on.
    std::vector<ZrSearchClusterDocument> documents{
        file("10001-a", 10001, L"Quarterly Report.docx", L"docx", 1200, 1000),
        file("10001-b", 10001, L"report draft.txt", L"txt", 50, 2000),
        file("10001-c", 10001, L"Holiday.JPG", L"jpg", 300000, 3000),
        file("10002-d", 10002, L"notes", L"", 10, 4000),
        file("10001-e", 10001, L"Reports", L"", -1, 500),
    };
    // Only this document and the next one get a body text, so a search on the text field can find
    // no more than 10001-c and 10002-d.
    documents[2].texts["text"] = {L"sunny beach holiday photos"};
    documents[2].texts["props.capt"] = {L"Beach at dawn"};
    documents[2].numbers["props.imgw"] = 640;
    documents[3].texts["text"] = {L"Meeting notes about the quarterly budget"};
    // Replaces the file class chain set by the builder, so that a term on the folder's chain finds
    // this document alone.
    documents[4].texts["objtyp"] = {L"ZrFolder.ZrCollection.ZrDatastoreObject"};
    documents[4].texts["parent"] = {L"/zr/10001/root"};
    documents.push_back(user("1-u1", 10001, {L"ann@example.com", L"ann.b@work.test"}, L"Ann", L"Berg", L"en_US", 100));
    documents.push_back(user("1-u2", 10002, {L"bob@example.com"}, L"Bob", L"Stone", L"de_DE", 200));
    // Files and users go in with one put. After it the index counts five documents of type f and
    // two of type u.
    ASSERT_TRUE(m_index.put(documents));
  }

  // Takes successful and refused requests alike: an answer with an error fills the error text, one
  // with hits fills the total and ids. The whole parsed JSON is kept as well, for tests that look
  // at single fields of a hit.
  Result search(const std::string& type, const std::string& body) {
    const ZrSearchClusterIndex::Answer answer = m_index.search(type, body);
    Result result;
    result.status = answer.status;
    const std::string error = picojson::parse(result.json, answer.body);
    EXPECT_TRUE(error.empty()) << error << " in " << answer.body;
    // The lookups below need a JSON object at the top. For anything else the result goes back with
    // its total still -1 and no ids.
    if (!result.json.is<picojson::object>()) return result;
    const picojson::object& top = result.json.get<picojson::object>();
    if (const auto e = top.find("error"); e != top.end()) result.error = e->second.to_str();
    if (const auto hits = top.find("hits"); hits != top.end()) {
      const picojson::object& section = hits->second.get<picojson::object>();
      // The at calls throw when a member is missing, so an incomplete hits section fails the test
      // and is not read as an empty one. The total is read as a double and cast back to a whole
      // number.
      result.total = static_cast<int64_t>(section.at("total").get<double>());
      for (const picojson::value& hit : section.at("hits").get<picojson::array>()) {
        result.ids.push_back(hit.get("_id").to_str());
      }
    }
    return result;
  }

  // Declared before the index because members are destroyed in reverse order: the index goes
  // first, while the folder with its database still exists.
  zrtest::TempDir m_dir;
  ZrSearchClusterIndex m_index;
};

struct Case {
  const char* name;
  const char* type;
  const char* body;
  // Gives the expected hits in order and, by its length, the expected total.
  std::vector<std::string> ids;
};

// Hits that rank alike are expected in id order, not in the order they were put: a search for
// everything gives 10001-e before 10002-d, although the fixture puts 10002-d first.
TEST_F(ZrSearchClusterIndexTest, EachClauseKindFindsItsDocuments) {
  // Some cases traced: "PORT" is found without regard to case inside "Quarterly Report.docx",
  // "report draft.txt" and "Reports", so it gives a, b and e. The ids clause joins its type and
  // values, so "10001" with "a", "c" and "x" asks for 10001-a, 10001-c and 10001-x, and the last,
  // which does not exist, is simply no hit. The range from 100 to below 300000 takes size 1200 but
  // leaves out 10001-c, whose size is exactly 300000.
  const std::vector<Case> cases = {
      {"match all", "f", R"({"query":{"match_all":{}}})", {"10001-a", "10001-b", "10001-c", "10001-e", "10002-d"}},
      {"no query", "f", R"({})", {"10001-a", "10001-b", "10001-c", "10001-e", "10002-d"}},
      {"file name substring, as the builder writes it",
       "f",
       R"({"query":{"constant_score":{"query":{"text":{"file":{"query":"PORT","operator":"and"}}},"boost":1}}})",
       {"10001-a", "10001-b", "10001-e"}},
      {"substring shorter than a trigram",
       "f",
       R"({"query":{"text":{"file":{"query":"li","operator":"and"}}}})",
       {"10001-c"}},
      {"several file name words in an and-filter",
       "f",
       R"({"query":{"constant_score":{"filter":{"and":[{"query":{"text":{"file":{"query":"rep","operator":"and"}}}},{"query":{"text":{"file":{"query":"draft","operator":"and"}}}}]},"boost":1}}})",
       {"10001-b"}},
      {"exact text, any of the words",
       "f",
       R"({"query":{"constant_score":{"filter":{"or":[{"query":{"text":{"ext":{"query":"JPG","operator":"or"}}}},{"query":{"text":{"ext":{"query":"txt","operator":"or"}}}}]},"boost":1}}})",
       {"10001-b", "10001-c"}},
      {"term on an exact field", "f", R"({"query":{"term":{"ext":"docx"}}})", {"10001-a"}},
      {"language text, all words, with an analyzer",
       "f",
       R"({"query":{"text":{"text":{"query":"Quarterly budget","operator":"and","analyzer":"english"}}}})",
       {"10002-d"}},
      {"phrase in order",
       "f",
       R"({"query":{"text":{"text":{"query":"quarterly budget","type":"phrase","slop":0}}}})",
       {"10002-d"}},
      {"phrase out of order",
       "f",
       R"({"query":{"text":{"text":{"query":"budget quarterly","type":"phrase","slop":0}}}})",
       {}},
      {"phrase prefix on the extension",
       "f",
       R"({"query":{"text":{"ext":{"query":"jp","type":"phrase_prefix","slop":0,"analyzer":"standard"}}}})",
       {"10001-c"}},
      {"prefix", "f", R"({"query":{"prefix":{"ext":"do"}}})", {"10001-a"}},
      {"wildcard on a substring field", "f", R"({"query":{"wildcard":{"file":"*day.jp?"}}})", {"10001-c"}},
      {"wildcard on words", "f", R"({"query":{"wildcard":{"text":"bud*t"}}})", {"10002-d"}},
      {"numeric term", "f", R"({"query":{"term":{"size":50}}})", {"10001-b"}},
      {"numeric values, any",
       "f",
       R"({"query":{"text":{"size":{"query":"50 10","operator":"or"}}}})",
       {"10001-b", "10002-d"}},
      {"ids in a bucket", "f", R"({"query":{"ids":{"type":"10001","values":["a","c","x"]}}})", {"10001-a", "10001-c"}},
      {"range, both bounds", "f", R"({"query":{"range":{"size":{"gte":100,"lt":300000}}}})", {"10001-a"}},
      {"numeric range filter",
       "f",
       R"({"query":{"constant_score":{"filter":{"numeric_range":{"size":{"gt":1000}}},"boost":1}}})",
       {"10001-a", "10001-c"}},
      {"query string, either word",
       "f",
       R"({"query":{"query_string":{"fields":["text","props.capt^2"],"query":"beach OR budget","default_operator":"AND","allow_leading_wildcard":false}}})",
       {"10001-c", "10002-d"}},
      {"query string, default and",
       "f",
       R"({"query":{"query_string":{"fields":["text"],"query":"sunny photos","default_operator":"AND","allow_leading_wildcard":false}}})",
       {"10001-c"}},
      {"query string, a prohibited word",
       "f",
       R"({"query":{"query_string":{"fields":["text"],"query":"quarterly -sunny","default_operator":"OR","allow_leading_wildcard":false}}})",
       {"10002-d"}},
      {"query string, a field and a phrase",
       "f",
       R"({"query":{"query_string":{"fields":["text"],"query":"ext:jpg OR \"the quarterly budget\"","default_operator":"OR","allow_leading_wildcard":false}}})",
       {"10001-c", "10002-d"}},
      {"query string, field missing",
       "f",
       R"({"query":{"query_string":{"default_field":"ext","query":"_missing_:ext"}}})",
       {"10001-e", "10002-d"}},
      {"missing filter", "f", R"({"filter":{"missing":{"field":"ext"}}})", {"10001-e", "10002-d"}},
      {"exists filter", "f", R"({"filter":{"exists":{"field":"props.capt"}}})", {"10001-c"}},
      {"bool: must, must not, should",
       "f",
       R"({"query":{"bool":{"must":{"term":{"bid":10001}},"must_not":{"term":{"ext":"txt"}},"should":[{"term":{"ext":"docx"}},{"term":{"ext":"jpg"}}],"minimum_number_should_match":1}}})",
       {"10001-a", "10001-c"}},
      {"bool: must not leaves documents without the field",
       "f",
       R"({"query":{"bool":{"must":{"term":{"bid":10001}},"must_not":{"term":{"size":50}}}}})",
       {"10001-a", "10001-c", "10001-e"}},
      {"dis_max",
       "f",
       R"({"query":{"dis_max":{"tie_breaker":0.5,"boost":1,"queries":[{"term":{"ext":"docx"}},{"term":{"ext":"jpg"}}]}}})",
       {"10001-a", "10001-c"}},
      {"filtered",
       "f",
       R"({"query":{"filtered":{"query":{"match_all":{}},"filter":{"term":{"bid":10002}}}}})",
       {"10002-d"}},
      {"not filter",
       "f",
       R"({"query":{"constant_score":{"filter":{"not":{"term":{"bid":10001}}},"boost":1}}})",
       {"10002-d"}},
      {"bool filter",
       "f",
       R"({"filter":{"bool":{"must":{"term":{"bid":10001}},"should":[{"prefix":{"ext":"t"}},{"exists":{"field":"props.imgw"}}],"minimum_number_should_match":1}}})",
       {"10001-b", "10001-c"}},
      {"top-level filter with a query",
       "f",
       R"({"query":{"text":{"file":{"query":"report","operator":"and"}}},"filter":{"term":{"objtyp":"ZrFolder.ZrCollection.ZrDatastoreObject"}}})",
       {"10001-e"}},
      {"user e-mail substring",
       "u",
       R"({"query":{"constant_score":{"query":{"text":{"emails.ngram":{"query":"work","operator":"and"}}},"boost":1}}})",
       {"1-u1"}},
      {"user e-mail exact, second address",
       "u",
       R"({"query":{"text":{"emails":{"query":"ANN.B@work.test","operator":"or"}}}})",
       {"1-u1"}},
      {"user locale term",
       "u",
       R"({"query":{"constant_score":{"query":{"term":{"loc":"de_DE"}},"boost":1}}})",
       {"1-u2"}},
      {"user creation range", "u", R"({"query":{"range":{"cre":{"gt":150}}}})", {"1-u2"}},
      // Request text that reads as SQL or full-text syntax is plain text.
      {"quotes and operators stay words",
       "f",
       R"({"query":{"text":{"text":{"query":"budget\" OR \"sunny","operator":"and"}}}})",
       {}},
      {"SQL in a term", "f", R"({"query":{"term":{"objtyp":"x' OR 1=1 --"}}})", {}},
      {"SQL in a substring", "f", R"({"query":{"text":{"file":{"query":"%') OR ('1'='1","operator":"and"}}}})", {}},
  };
  for (const Case& c : cases) {
    const Result result = search(c.type, c.body);
    // The error text is part of the message, so a clause that is refused shows its reason beside
    // the name of the case.
    EXPECT_EQ(result.status, 200) << c.name << ": " << result.error;
    EXPECT_EQ(result.ids, c.ids) << c.name;
    // Total and number of ids agree only while a case asks for no paging and its hits fit on one
    // page. A case with from or size belongs in the paging test.
    EXPECT_EQ(result.total, static_cast<int64_t>(c.ids.size())) << c.name;
  }
}

// Each entry must be refused as a whole, with no hits, so that an unsupported option cannot pass
// unnoticed as a search that ignores it. Bad requests expect 400, while an unknown document type
// expects 404.
TEST_F(ZrSearchClusterIndexTest, UncoveredOrMalformedRequestsAreErrorsThatSayWhy) {
  struct Refusal {
    const char* type;
    const char* body;
    int status;
    // A fragment of the message, mostly the clause, field or option at fault, so the rest of the
    // wording can change without breaking the test.
    const char* says;
  };
  // One hundred arrays inside each other are well-formed JSON, so the answer must name the depth
  // and not say that the text is not JSON. The string has to outlive the table below, which keeps
  // only a pointer to its characters.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const Refusal refusals[] = {
      {"f", R"({"query":{"fuzzy":{"file":"report"}}})", 400, "[fuzzy]"},
      {"f", R"({"query":{"term":{"nosuch":"x"}}})", 400, "no field [nosuch]"},
      {"f", R"({"query":{"query_string":{"fields":["text"],"query":"budget~2"}}})", 400, "fuzzy"},
      {"f", R"({"query":{"query_string":{"fields":["text"],"query":"size:[1 TO 5]"}}})", 400, "range"},
      {"f", R"({"query":{"query_string":{"fields":["text"],"query":"*dget","allow_leading_wildcard":false}}})", 400,
       "first character"},
      {"f", R"({"query":{"range":{"file":{"gte":1}}}})", 400, "numeric fields only"},
      {"f", R"({"query":{"term":{"size":"big"}}})", 400, "not a number"},
      {"f", R"({"query":{"text":{"file":{"query":"x","fuzziness":2}}}})", 400, "[fuzziness]"},
      {"f", R"({"query":{"prefix":{"ext":""}}})", 400, "empty prefix"},
      {"f", R"({"query":{"dis_max":{"queries":[{}]}}})", 400, "exactly one member"},
      {"f", R"({"facets":{}})", 400, "[facets]"},
      {"f", R"({"sort":[{"text":"asc"}]})", 400, "cannot be sorted"},
      {"f", R"({"query":)", 400, "not JSON"},
      {"f", R"({"size":-1})", 400, "size"},
      {"f", deep.c_str(), 400, "nested too deep"},
      {"x", R"({})", 404, "type[x] missing"},
  };
  for (const Refusal& r : refusals) {
    const Result result = search(r.type, r.body);
    EXPECT_EQ(result.status, r.status) << r.body;
    EXPECT_NE(result.error.find(r.says), std::string::npos) << r.body << " said: " << result.error;
    EXPECT_TRUE(result.ids.empty()) << r.body;
  }
}

// Covers what the table of clauses leaves out: the from and size window, sort order, ranking by
// score, and the choice of fields in a hit.
TEST_F(ZrSearchClusterIndexTest, PagesSortAndCarryTheStoredFields) {
  // Sorted by size, missing last: c a b d e.
  Result page = search("f", R"({"sort":[{"size":{"order":"desc"}}],"from":1,"size":2})");
  // With sizes 300000, 1200, 50, 10 and none, skipping one hit and taking two leaves 1200 and 50.
  // The total counts every match, not just the page.
  EXPECT_EQ(page.ids, (std::vector<std::string>{"10001-a", "10001-b"}));
  EXPECT_EQ(page.total, 5);
  // The short form of the sort gives the same order as the object form above. Skipping four leaves
  // only the folder without a size, and asking for ten when one is left is no error.
  page = search("f", R"({"sort":[{"size":"desc"}],"from":4,"size":10})");
  EXPECT_EQ(page.ids, std::vector<std::string>{"10001-e"});
  // Past the end: no hits, the total still told.
  page = search("f", R"({"query":{"term":{"bid":10001}},"from":10})");
  EXPECT_TRUE(page.ids.empty());
  EXPECT_EQ(page.total, 4);

  // Better matches first: two should clauses beat one.
  page = search(
      "f",
      R"({"query":{"bool":{"should":[{"term":{"ext":"jpg"}},{"prefix":{"file":"holi"}},{"term":{"ext":"txt"}}],"minimum_number_should_match":1}}})");
  // 10001-c matches by its extension and by the name prefix "holi", while 10001-b matches by "txt"
  // alone. In plain id order b would come first, so this result can only come from the score.
  EXPECT_EQ(page.ids, (std::vector<std::string>{"10001-c", "10001-b"}));

  // Without a type the ids clause takes the full id. Naming "props" asks for everything below it,
  // so props.capt and props.imgw come back together as one nested object.
  const Result hit = search("f", R"({"query":{"ids":{"values":["10001-c"]}},"fields":["file","size","props"]})");
  // Must be fatal, because the next line takes element 0, which an empty array does not have.
  ASSERT_EQ(hit.ids.size(), 1u);
  const picojson::value& only = hit.json.get("hits").get("hits").get<picojson::array>()[0];
  EXPECT_EQ(only.get("_type").to_str(), "f");
  EXPECT_EQ(only.get("_index").to_str(), "nimbulark");
  const picojson::value& fields = only.get("fields");
  EXPECT_EQ(fields.get("file").to_str(), "Holiday.JPG");
  EXPECT_EQ(fields.get("size").get<double>(), 300000);
  EXPECT_EQ(fields.get("props").get("capt").to_str(), "Beach at dawn");
  EXPECT_EQ(fields.get("props").get("imgw").get<double>(), 640);
  // The document has an extension, but the request did not name that field, so the hit must leave
  // it out.
  EXPECT_FALSE(fields.contains("ext"));
  EXPECT_FALSE(only.contains("_source"));
}

// A document is known by its type and id: a put under a held id takes the place of the old
// document, search words included, and a removal names both.
TEST_F(ZrSearchClusterIndexTest, APutReplacesAndARemovalDrops) {
  // Renamed: found by the new name only.
  ASSERT_TRUE(m_index.put(file("10001-b", 10001, L"minutes.txt", L"txt", 50, 2500)));
  const char* byDraft = R"({"query":{"text":{"file":{"query":"draft","operator":"and"}}}})";
  const char* byMinutes = R"({"query":{"text":{"file":{"query":"minutes","operator":"and"}}}})";
  EXPECT_TRUE(search("f", byDraft).ids.empty());
  EXPECT_EQ(search("f", byMinutes).ids, std::vector<std::string>{"10001-b"});
  // Still five and not six, since the put used an id the index already held.
  EXPECT_EQ(m_index.count("f"), 5);

  ASSERT_TRUE(m_index.remove("f", "10001-b"));
  EXPECT_TRUE(search("f", byMinutes).ids.empty());
  EXPECT_EQ(m_index.count("f"), 4);
  // Removing what is not there is no failure.
  EXPECT_TRUE(m_index.remove("f", "10001-b"));
  // The removals named type f, so both users must still be there.
  EXPECT_EQ(m_index.count("u"), 2);
}

// Works in two halves: first, putting an equal document must leave the log file's size alone; then
// each small change must become visible to a search, so that the check for equal documents never
// swallows a real change.
TEST_F(ZrSearchClusterIndexTest, ThePutOfADocumentHeldAsItIsWritesNothingAndEveryChangeIsWritten) {
  // In write-ahead mode SQLite adds changed pages to this file before they reach the database, so
  // its size serves as the sign of a write.
  const std::string log = m_dir.path() + "/index.sqlite-wal";
  auto logSize = [&] {
    // Zeroed so that a failed stat gives size 0 beside the reported failure, not an undefined
    // value.
    struct stat info {};
    EXPECT_EQ(::stat(log.c_str(), &info), 0);
    return static_cast<int64_t>(info.st_size);
  };
  // Must equal the fixture's 10001-b in every field. If one of them differs, the first put below
  // is a real change and the log grows.
  const ZrSearchClusterDocument original = file("10001-b", 10001, L"report draft.txt", L"txt", 50, 2000);
  const int64_t before = logSize();
  ASSERT_TRUE(m_index.put(original));
  // The same document twice in one put must not count as a change either.
  ASSERT_TRUE(m_index.put(std::vector<ZrSearchClusterDocument>{original, original}));
  EXPECT_EQ(logSize(), before);
  EXPECT_EQ(m_index.count("f"), 5);

  // Each change, however small or however like the original its text, is
  // written: the search that finds only the changed document finds it.
  struct Change {
    const char* name;
    std::function<void(ZrSearchClusterDocument&)> change;
    // A search that must miss the original and find the changed document. For size 51, the range
    // from 51 to 51 passes over the original's 50.
    const char* finds;
  };
  const std::vector<Change> changes{
      {"a number", [](ZrSearchClusterDocument& d) { d.numbers["size"] = 51; },
       R"({"query":{"range":{"size":{"gte":51,"lte":51}}}})"},
      {"a number gone", [](ZrSearchClusterDocument& d) { d.numbers.erase("size"); },
       R"({"query":{"text":{"file":{"query":"draft","operator":"and"}}},)"
       R"("filter":{"not":{"exists":{"field":"size"}}}})"},
      {"a text", [](ZrSearchClusterDocument& d) { d.texts["file"] = {L"report drafts.txt"}; },
       R"({"query":{"text":{"file":{"query":"drafts","operator":"and"}}}})"},
      {"one value split in two",
       [](ZrSearchClusterDocument& d) {
         // Joined together, "t" and "xt" read "txt", the same as the original's single value. A
         // comparison that ignored where one value ends and the next begins would take the two
         // documents for equal and skip the write.
         d.texts["ext"] = {L"t", L"xt"};
       },
       R"({"query":{"term":{"ext":"xt"}}})"},
      {"a text under another field", [](ZrSearchClusterDocument& d) { d.texts["text"] = {L"txt"}; },
       R"({"query":{"text":{"text":{"query":"txt","operator":"and"}}}})"},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // Puts the original back before each change, so that changes do not add up. Without it the
    // shortened or altered fields of one round would still be there in the next.
    ASSERT_TRUE(m_index.put(original));
    // Shows that the search does not match yet; otherwise the hit after the change would prove
    // nothing.
    EXPECT_TRUE(search("f", change.finds).ids.empty()) << "the original already matches";
    ZrSearchClusterDocument changed = original;
    change.change(changed);
    ASSERT_TRUE(m_index.put(changed));
    EXPECT_EQ(search("f", change.finds).ids, std::vector<std::string>{"10001-b"});
  }

  // Of two documents of one id in one put, the later holds, also when it is
  // the one the index held before.
  ZrSearchClusterDocument renamed = original;
  renamed.texts["file"] = {L"minutes.txt"};
  // The order in the list decides: the original comes last, so its name must win. "minutes" then
  // finds nothing, "draft" finds 10001-b, and the count stays at five because both share one id.
  ASSERT_TRUE(m_index.put(std::vector<ZrSearchClusterDocument>{renamed, original}));
  EXPECT_TRUE(search("f", R"({"query":{"text":{"file":{"query":"minutes","operator":"and"}}}})").ids.empty());
  EXPECT_EQ(search("f", R"({"query":{"text":{"file":{"query":"draft","operator":"and"}}}})").ids,
            std::vector<std::string>{"10001-b"});
  EXPECT_EQ(m_index.count("f"), 5);
}

}  // namespace
}  // namespace zrsearchclusterindex_test
