// The path trie (ZrTrie) against a std::map walk over the ancestors of a
// path, in one run.
//
// Both sides hold the same set of folder keys (upper-case names joined by
// '/', as the engine keys them) with a small state each, and answer the same
// queries: the deepest, or the first, key that is the query or one of its
// ancestors on a folder boundary, with its state and its length. The map
// side is a std::map<std::wstring, int32_t, std::less<>> looked up with a
// string_view of each ancestor prefix of the query (at each '/', then the
// whole query), so it builds no text either; the trie walks the query once
// (closestValue). The sides' answers are checked against each other.
//
// Rows (the figure is look-ups per second of wall time; the map row of each
// pair runs first and the trie's prints its share of it):
// - map_deepest_1k / trie_deepest_1k: kQueries look-ups in a set of
//   kSmallSet keys (a volume's roots and excluded folders). Goal 1.
// - map_deepest_50k / trie_deepest_50k: the same in a set of kLargeSet keys
//   (a long scan queue). Goal 1.
// - map_first_1k / trie_first_1k, map_first_50k / trie_first_50k: the first
//   key on the path instead (the local exclusion set, the scan queue's
//   coalescing). Goal 1.
//
//   taskset -c 4,5 zr_fslink_bench --benchmark_filter=Trie --benchmark_repetitions=3

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "trie/zrtrie.h"
#include "zrbenchclock.h"
#include "zrbenchpaths.h"
#include "zrbenchrate.h"
#include "zrbenchsummary.h"

namespace trie_bench {
namespace {

constexpr int kSmallSet = 1'000;
constexpr int kLargeSet = 50'000;
constexpr int kQueries = 200'000;
constexpr int kMaxSetDepth = 5;
constexpr int kMaxExtraDepth = 3;
constexpr int kNamesPerLevel = 12;
constexpr int32_t kNoState = -1;
constexpr int32_t kStates = 2;
constexpr uint32_t kSeed = 42;
constexpr char kLookupsPerSecond[] = "lookups/s";

ZrBenchSummary& summary() {
  static ZrBenchSummary s_summary("Path trie against a std::map walk over a path's ancestors");
  return s_summary;
}

using zrbench::recordRate;
using zrbench::secondsSince;
using zrbench::WallClock;

// Upper-case names, as the engine keys folders.
std::wstring randomName(std::mt19937& random) {
  return zrbench::randomName(random, kNamesPerLevel, zrbench::NameCase::kUpper);
}

std::wstring randomPath(std::mt19937& random, int depth) {
  return zrbench::randomPath(random, depth, kNamesPerLevel, zrbench::NameCase::kUpper);
}

struct Fixture {
  std::map<std::wstring, int32_t, std::less<>> keys;
  std::vector<std::wstring> queries;
};

// count folder keys of depth 1 to kMaxSetDepth, each with its state; half
// the queries lie below a key (a stored key and up to kMaxExtraDepth more
// names), half are paths of random names (they part from the keys at some
// depth or share nothing).
Fixture makeFixture(int count) {
  std::mt19937 random(kSeed);
  std::uniform_int_distribution<int> depth(1, kMaxSetDepth);
  std::uniform_int_distribution<int> extra(0, kMaxExtraDepth);
  std::uniform_int_distribution<int32_t> state(0, kStates - 1);
  Fixture fixture;
  std::vector<const std::wstring*> stored;
  while (static_cast<int>(fixture.keys.size()) < count) {
    const auto [it, added] = fixture.keys.emplace(randomPath(random, depth(random)), state(random));
    if (added) stored.push_back(&it->first);
  }
  std::uniform_int_distribution<size_t> pickKey(0, stored.size() - 1);
  fixture.queries.reserve(kQueries);
  for (int n = 0; n < kQueries; ++n) {
    if (n % 2 == 0) {
      std::wstring query = *stored[pickKey(random)];
      for (int more = extra(random); more > 0; --more) query += L'/' + randomName(random);
      fixture.queries.push_back(std::move(query));
    } else {
      fixture.queries.push_back(randomPath(random, depth(random) + extra(random)));
    }
  }
  return fixture;
}

const Fixture& fixture(int count) {
  static const Fixture s_small = makeFixture(kSmallSet);
  static const Fixture s_large = makeFixture(kLargeSet);
  return count == kSmallSet ? s_small : s_large;
}

// The map walk: every ancestor prefix of the query on a folder boundary,
// then the query itself.
uint64_t mapLookup(const std::map<std::wstring, int32_t, std::less<>>& keys, const std::wstring& query,
                   ZrTrieClosest flavour) {
  int32_t value = kNoState;
  size_t length = 0;
  for (size_t separator = query.find(L'/');; separator = query.find(L'/', separator + 1)) {
    const size_t end = separator == std::wstring::npos ? query.size() : separator;
    const auto it = keys.find(std::wstring_view(query.data(), end));
    if (it != keys.end()) {
      value = it->second;
      length = end;
      if (flavour == ZrTrieClosest::kFirst) break;
    }
    if (separator == std::wstring::npos) break;
  }
  return static_cast<uint64_t>(value + 1) * 1'000'003 + length;
}

uint64_t trieLookup(const ZrTrie<int32_t>& trie, const std::wstring& query, ZrTrieClosest flavour) {
  const ZrTrie<int32_t>::Closest closest = trie.closestValue(query, flavour);
  return static_cast<uint64_t>(closest.value + 1) * 1'000'003 + closest.length;
}

// The sum of the map side's answers, for the trie side to match.
uint64_t expectedChecksum(int count, ZrTrieClosest flavour) {
  const Fixture& f = fixture(count);
  uint64_t sum = 0;
  for (const std::wstring& query : f.queries) sum += mapLookup(f.keys, query, flavour);
  return sum;
}

// Args: set size, flavour (0 deepest, 1 first), map side (1) or trie (0).
void BM_TrieLookups(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const ZrTrieClosest flavour = state.range(1) == 0 ? ZrTrieClosest::kDeepest : ZrTrieClosest::kFirst;
  const bool map = state.range(2) != 0;
  const Fixture& f = fixture(count);
  const std::string size = count == kSmallSet ? "1k" : "50k";
  const std::string kind = flavour == ZrTrieClosest::kDeepest ? "deepest_" : "first_";
  const std::string mapRow = "map_" + kind + size;
  const std::string trieRow = "trie_" + kind + size;
  ZrTrie<int32_t> trie(kNoState);
  if (!map) {
    for (const auto& [key, value] : f.keys) trie.insert(key, value);
  }
  const uint64_t expected = expectedChecksum(count, flavour);
  for (auto _ : state) {
    uint64_t sum = 0;
    const WallClock::time_point start = WallClock::now();
    if (map) {
      for (const std::wstring& query : f.queries) sum += mapLookup(f.keys, query, flavour);
    } else {
      for (const std::wstring& query : f.queries) sum += trieLookup(trie, query, flavour);
    }
    const double seconds = secondsSince(start);
    benchmark::DoNotOptimize(sum);
    if (sum != expected) return state.SkipWithError("the trie's answers differ from the map's");
    recordRate(state, summary(), map ? mapRow : trieRow, map ? "" : mapRow, kLookupsPerSecond, kQueries, seconds);
  }
}
BENCHMARK(BM_TrieLookups)
    ->ArgNames({"keys", "first", "map"})
    ->Args({kSmallSet, 0, 1})
    ->Args({kSmallSet, 0, 0})
    ->Args({kLargeSet, 0, 1})
    ->Args({kLargeSet, 0, 0})
    ->Args({kSmallSet, 1, 1})
    ->Args({kSmallSet, 1, 0})
    ->Args({kLargeSet, 1, 1})
    ->Args({kLargeSet, 1, 0})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trie_bench
