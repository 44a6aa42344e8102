// The root folder map (ZrFsRootFolderMap) against a std::map walk over the
// ancestors of a path, in one run.
//
// Both sides hold the same roots (a datastore id and a path each, several
// volumes, some roots nested in others) behind a plain lock, and answer the
// engine's two path questions for the same ZrFsFilePath queries: whether the
// path lies at or below a root (isWithinRoot), and the nearest root strictly
// above it with its id and path copied out (getEnclosingRoot). The map side
// keys a std::map<std::wstring, entry, std::less<>> by the same key text (the
// alias, '/', the munged path), builds that text once per query as ours
// does, and looks up a string_view of each ancestor prefix of it (at each
// '/'); ours walks the key once down its trie. The sides' answers are
// checked against each other.
//
// Rows (the figure is look-ups per second of wall time; the map row of each
// pair runs first and ours prints its share of it):
// - map_within_100 / rootmap_within_100: kQueries isWithinRoot questions
//   against kFewRoots roots (a computer's synced folders). Goal 1.
// - map_enclosing_100 / rootmap_enclosing_100: getEnclosingRoot. Goal 1.
// - the same pairs with kManyRoots roots (_2k). Goal 1.
//
//   taskset -c 2,3 zr_fslink_bench --benchmark_filter=RootMap --benchmark_repetitions=3

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "fspath/zrfsfilepath.h"
#include "platform/zrmutex.h"
#include "rootmap/zrfsrootfoldermap.h"
#include "zrbenchclock.h"
#include "zrbenchpaths.h"
#include "zrbenchrate.h"
#include "zrbenchsummary.h"

namespace rootmap_bench {
namespace {

constexpr int kFewRoots = 100;
constexpr int kManyRoots = 2'000;
constexpr int kQueries = 200'000;
constexpr int kVolumes = 3;
constexpr int kMaxRootDepth = 4;
constexpr int kMaxExtraDepth = 5;
constexpr int kNamesPerLevel = 8;
constexpr uint32_t kSeed = 42;
constexpr char kLookupsPerSecond[] = "lookups/s";

ZrBenchSummary& summary() {
  static ZrBenchSummary s_summary("Root folder map against a std::map walk over a path's ancestors");
  return s_summary;
}

using zrbench::recordRate;
using zrbench::secondsSince;
using zrbench::WallClock;

std::wstring randomPath(std::mt19937& random, int depth) {
  return zrbench::randomPath(random, depth, kNamesPerLevel, zrbench::NameCase::kAsTyped);
}

struct Fixture {
  std::vector<std::pair<ZrDsId, ZrFsFilePath>> roots;
  std::vector<ZrFsFilePath> queries;
};

// count roots of depth 1 to kMaxRootDepth on kVolumes volumes; half the
// queries lie below a root (up to kMaxExtraDepth more names: the files and
// folders of a synced tree), half are paths of random names.
Fixture makeFixture(int count) {
  std::mt19937 random(kSeed);
  std::uniform_int_distribution<int> volume(0, kVolumes - 1);
  std::uniform_int_distribution<int> depth(1, kMaxRootDepth);
  std::uniform_int_distribution<int> extra(1, kMaxExtraDepth);
  Fixture fixture;
  std::map<ZrFsFilePath, bool> taken;
  while (static_cast<int>(fixture.roots.size()) < count) {
    ZrFsFilePath path(volume(random), randomPath(random, depth(random)));
    if (!taken.emplace(path, true).second) continue;
    fixture.roots.emplace_back(ZrDsId(L"/zr/1/" + std::to_wstring(fixture.roots.size() + 1)), std::move(path));
  }
  std::uniform_int_distribution<size_t> pickRoot(0, fixture.roots.size() - 1);
  fixture.queries.reserve(kQueries);
  for (int n = 0; n < kQueries; ++n) {
    if (n % 2 == 0) {
      fixture.queries.emplace_back(fixture.roots[pickRoot(random)].second, randomPath(random, extra(random)));
    } else {
      fixture.queries.emplace_back(volume(random), randomPath(random, depth(random) + extra(random)));
    }
  }
  return fixture;
}

const Fixture& fixture(int count) {
  static const Fixture s_few = makeFixture(kFewRoots);
  static const Fixture s_many = makeFixture(kManyRoots);
  return count == kFewRoots ? s_few : s_many;
}

// The same key text the root folder map builds.
std::wstring keyOf(const ZrFsFilePath& path) {
  std::wstring key = std::to_wstring(path.getAlias());
  const std::wstring& munged = path.getMungedRelativePath();
  if (!munged.empty()) key.append(1, ZrFsFilePath::kSeparator).append(munged);
  return key;
}

// A root map as a std::map of key texts, asked by walking a path's
// ancestors.
class MapRootFolderMap {
 public:
  explicit MapRootFolderMap(const Fixture& f) {
    for (const auto& [dsId, path] : f.roots) m_roots.emplace(keyOf(path), std::make_pair(dsId, path));
  }

  bool isWithinRoot(const ZrFsFilePath& path) const {
    const std::wstring key = keyOf(path);
    ZrMutexLock lock(m_lock);
    for (size_t separator = key.find(L'/');; separator = key.find(L'/', separator + 1)) {
      const size_t end = separator == std::wstring::npos ? key.size() : separator;
      if (m_roots.find(std::wstring_view(key.data(), end)) != m_roots.end()) return true;
      if (separator == std::wstring::npos) return false;
    }
  }

  bool getEnclosingRoot(const ZrFsFilePath& path, ZrDsId& dsId, ZrFsFilePath& rootPath) const {
    const std::wstring key = keyOf(path);
    const size_t last = key.rfind(L'/');
    if (last == std::wstring::npos) return false;
    const std::wstring_view parent(key.data(), last);
    ZrMutexLock lock(m_lock);
    const std::pair<ZrDsId, ZrFsFilePath>* deepest = nullptr;
    for (size_t separator = parent.find(L'/');; separator = parent.find(L'/', separator + 1)) {
      const size_t end = separator == std::wstring_view::npos ? parent.size() : separator;
      const auto it = m_roots.find(parent.substr(0, end));
      if (it != m_roots.end()) deepest = &it->second;
      if (separator == std::wstring_view::npos) break;
    }
    if (deepest == nullptr) return false;
    dsId = deepest->first;
    rootPath = deepest->second;
    return true;
  }

 private:
  mutable ZrMutex m_lock;
  std::map<std::wstring, std::pair<ZrDsId, ZrFsFilePath>, std::less<>> m_roots ZR_GUARDED_BY(m_lock);
};

// An answer as a number the two sides must agree on.
template <class RootMap>
uint64_t ask(const RootMap& roots, const ZrFsFilePath& query, bool enclosing) {
  if (!enclosing) return roots.isWithinRoot(query) ? 1 : 0;
  ZrDsId dsId;
  ZrFsFilePath rootPath;
  if (!roots.getEnclosingRoot(query, dsId, rootPath)) return 0;
  return dsId.getPath().size() * 1'000 + rootPath.getMungedRelativePath().size();
}

// Args: roots, question (0 within, 1 enclosing), map side (1) or ours (0).
void BM_RootMapLookups(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool enclosing = state.range(1) != 0;
  const bool map = state.range(2) != 0;
  const Fixture& f = fixture(count);
  const std::string row = std::string(enclosing ? "enclosing_" : "within_") + (count == kFewRoots ? "100" : "2k");
  const std::string mapRow = "map_" + row;
  const std::string oursRow = "rootmap_" + row;
  const MapRootFolderMap mapRoots(f);
  ZrFsRootFolderMap ours;
  for (const auto& [dsId, path] : f.roots) ours.insert(dsId, path);
  uint64_t expected = 0;
  for (const ZrFsFilePath& query : f.queries) expected += ask(mapRoots, query, enclosing);
  for (auto _ : state) {
    uint64_t sum = 0;
    const WallClock::time_point start = WallClock::now();
    if (map) {
      for (const ZrFsFilePath& query : f.queries) sum += ask(mapRoots, query, enclosing);
    } else {
      for (const ZrFsFilePath& query : f.queries) sum += ask(ours, query, enclosing);
    }
    const double seconds = secondsSince(start);
    benchmark::DoNotOptimize(sum);
    if (sum != expected) return state.SkipWithError("the root map's answers differ from the map walk's");
    recordRate(state, summary(), map ? mapRow : oursRow, map ? "" : mapRow, kLookupsPerSecond, kQueries, seconds);
  }
}
BENCHMARK(BM_RootMapLookups)
    ->ArgNames({"roots", "enclosing", "map"})
    ->Args({kFewRoots, 0, 1})
    ->Args({kFewRoots, 0, 0})
    ->Args({kFewRoots, 1, 1})
    ->Args({kFewRoots, 1, 0})
    ->Args({kManyRoots, 0, 1})
    ->Args({kManyRoots, 0, 0})
    ->Args({kManyRoots, 1, 1})
    ->Args({kManyRoots, 1, 0})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rootmap_bench
