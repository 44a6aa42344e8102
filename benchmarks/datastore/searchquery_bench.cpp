// The search-cluster query builder's JSON for a boolean query of twenty
// clauses (terms, texts, ranges and prefixes, their words holding quotes and
// non-ASCII letters) against JSON of the same query written by hand: string
// appends with the same escaping. Three builder forms: rendering a query
// built in memory, building and rendering it, and rendering it from its
// record as a peer sends it. Each reports queries per second and, when the
// process ends, its ratio to the hand-written rate; the goal is at least 0.5
// for rendering.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "object/zrobjectmanager.h"
#include "record/zrrecord.h"
#include "search/zrsearchfields.h"
#include "searchclause/zrsearchboolquery.h"
#include "searchclause/zrsearchfieldtextquery.h"
#include "searchclause/zrsearchnumericrangequery.h"
#include "searchclause/zrsearchtextquery.h"
#include "text/zrunicode.h"
#include "zrbenchclock.h"
#include "zrbenchsummary.h"
#include "zrdatastoreobjecttypes.h"

namespace searchquery_bench {
namespace {

using zrbench::secondsSince;
using zrbench::WallClock;

constexpr int kClauses = 20;
constexpr int kKinds = 4;
constexpr char kQueriesPerSecond[] = "queries/s";
constexpr char kHandRow[] = "hand-written JSON";

ZrBenchSummary& summary() {
  static ZrBenchSummary s_summary("Search query builder: a 20-clause boolean query against hand-written JSON");
  return s_summary;
}

// The words of the clauses, made once: both forms start from the same texts.
const std::wstring& clauseWord(int i) {
  static const std::vector<std::wstring> s_words = [] {
    std::vector<std::wstring> words;
    for (int n = 0; n < kClauses; ++n) words.push_back(L"w\u00f6rd \"" + std::to_wstring(n) + L"\" caf\u00e9");
    return words;
  }();
  return s_words[static_cast<size_t>(i)];
}

std::unique_ptr<ZrSearchBoolQuery> buildQuery() {
  auto query = std::make_unique<ZrSearchBoolQuery>();
  for (int i = 0; i < kClauses; ++i) {
    switch (i % kKinds) {
      case 0:
        query->addShould(ZrSearchTermQuery(zrSearchField(ZrSearchFieldId::kExt), clauseWord(i)));
        break;
      case 1:
        query->addShould(
            ZrSearchTextQuery(zrSearchField(ZrSearchFieldId::kText), clauseWord(i), ZrSearchTextQuery::kAnyWord));
        break;
      case 2:
        query->addShould(ZrSearchNumericRangeQuery(zrSearchField(ZrSearchFieldId::kSize),
                                                   ZrSearchInt64Range(1, 1000 * i, 3, 4000 * i)));
        break;
      default:
        query->addShould(ZrSearchPrefixQuery(clauseWord(i)));
        break;
    }
  }
  return query;
}

// A JSON string by hand: UTF-8, then quotes, backslashes and control
// characters escaped.
void handString(std::string& out, const std::wstring& text) {
  thread_local std::string utf8;
  utf8.clear();
  zr::appendStandardUtf8(text, utf8);
  out += '"';
  for (char c : utf8) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04x", c);
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string handWrittenJson() {
  std::string out = "\"bool\":{\"should\":[";
  for (int i = 0; i < kClauses; ++i) {
    if (i != 0) out += ',';
    switch (i % kKinds) {
      case 0:
        out += "{\"term\":{\"ext\":";
        handString(out, clauseWord(i));
        out += "}}";
        break;
      case 1:
        out += "{\"text\":{\"text\":{\"query\":";
        handString(out, clauseWord(i));
        out += ",\"operator\":\"or\",\"analyzer\":\"standard\"}}}";
        break;
      case 2:
        out += "{\"range\":{\"size\":{\"gte\":" + std::to_string(1000 * i) + ",\"lte\":" + std::to_string(4000 * i) +
               "}}}";
        break;
      default:
        out += "{\"prefix\":{\"ext\":";
        handString(out, clauseWord(i));
        out += "}}";
        break;
    }
  }
  out += "],\"minimum_number_should_match\":1}";
  return out;
}

// Runs render() per iteration and reports its rate against the hand-written one.
template <class Render>
void runAndReport(benchmark::State& state, const char* row, Render&& render) {
  zrRegisterDatastoreObjectTypes();
  if (render() != handWrittenJson()) {
    state.SkipWithError("the builder's JSON differs from the hand-written JSON");
    return;
  }
  size_t bytes = 0;
  const WallClock::time_point start = WallClock::now();
  for (auto _ : state) {
    std::string json = render();
    bytes += json.size();
    benchmark::DoNotOptimize(json);
  }
  const double rate = static_cast<double>(state.iterations()) / secondsSince(start);
  summary().record(row, kQueriesPerSecond, rate, std::string(row) == kHandRow ? "" : kHandRow, 0);
  state.counters[kQueriesPerSecond] = rate;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_SearchJsonByHand(benchmark::State& state) {
  runAndReport(state, kHandRow, [] { return handWrittenJson(); });
}
BENCHMARK(BM_SearchJsonByHand);

void BM_SearchBuilderRender(benchmark::State& state) {
  zrRegisterDatastoreObjectTypes();
  const std::unique_ptr<ZrSearchBoolQuery> query = buildQuery();
  runAndReport(state, "builder: render", [&query] { return query->toQueryString(); });
}
BENCHMARK(BM_SearchBuilderRender);

void BM_SearchBuilderBuildAndRender(benchmark::State& state) {
  runAndReport(state, "builder: build and render", [] { return buildQuery()->toQueryString(); });
}
BENCHMARK(BM_SearchBuilderBuildAndRender);

void BM_SearchBuilderFromRecord(benchmark::State& state) {
  zrRegisterDatastoreObjectTypes();
  ZrRecord record;
  buildQuery()->save(record);
  record.pack();
  runAndReport(state, "builder: load the record and render", [&record] {
    std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(record);
    return static_cast<ZrSearchBoolQuery&>(*object).toQueryString();
  });
}
BENCHMARK(BM_SearchBuilderFromRecord);

}  // namespace
}  // namespace searchquery_bench
