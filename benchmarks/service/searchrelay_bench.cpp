// A word search over the indexed file records of a bucket through the real
// nimbulark-service, client to service to its search cluster stand-in and
// back, against the same full-text query run directly on the same index, in
// one run.
//
// BM_RelayWordSearch: the service started on 127.0.0.1 with its data in a
// folder of this benchmark; its test user's client (a remote volume of 16
// relay channels, the service tests' RemoteClient) saves kFiles file
// records (ZR_BENCH_SEARCH_FILES of them when set: 100000 for the full
// figure), one name in kHitEvery holding the word, with kSaverThreads
// threads of blocking saves; the stand-in's index follows the volume on its
// own, and the row waits until it holds them all. Then each iteration, side
// by side:
// - direct: the stand-in's FTS5 query for the word with the bucket filter,
//   the first page of kPage hits and the total, on a read-only connection
//   of its own to the service's index file (zrdirectwordsearch.h);
// - relay: a blocking file-name search (ZrSearchFileNameQuery) of a page of
//   kPage hits on the client's remote volume: the relay's "SearchQuery",
//   the service volume's run against the stand-in over HTTP, its reading
//   and access check of each hit's record, and the "SearchResult" answer
//   back to the listener.
// Counters: direct_us and relay_us (mean per search) and ratio (direct /
// relay; goal at least 0.3).
//
//   ZR_BENCH_SEARCH_FILES=100000 zr_service_bench --benchmark_filter=RelayWordSearch

#include <benchmark/benchmark.h>

#ifdef ZR_BENCH_WITH_SERVICE
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "login/zrauthtoken.h"
#include "record/zrrecord.h"
#include "remotevolume/zrremotevolume.h"
#include "search/zrsearchresult.h"
#include "searchclause/zrsearchfilenamequery.h"
#include "searchcluster/zrsearchcluster.h"
#include "searchrequest/zrsearchquery.h"
#include "searchrequest/zrsearchresultlistener.h"
#include "searchrequest/zrsearchsession.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "volume/zrvolume.h"
#include "zrdirectwordsearch.h"
#include "zrremoteclient.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"
#endif

namespace searchrelay_bench {
namespace {

#ifdef ZR_BENCH_WITH_SERVICE
using Clock = std::chrono::steady_clock;

constexpr int kDefaultFiles = 10'000;
constexpr char kFilesVariable[] = "ZR_BENCH_SEARCH_FILES";
constexpr int kHitEvery = 100;
constexpr int kPage = 100;
constexpr int kSaverThreads = 8;
constexpr int kVocabulary = 500;
constexpr char kWord[] = "quarterly";
constexpr wchar_t kVersionKey[] = L"!7_1";
constexpr int64_t kFirstModified = 1'700'000'000;
constexpr uint32_t kLcgMultiplier = 1'664'525;
constexpr uint32_t kLcgIncrement = 1'013'904'223;
// Saving and indexing 100,000 records takes a few minutes on a loaded
// machine.
constexpr auto kIndexedBound = std::chrono::minutes(20);

[[noreturn]] void searchRelayDie(const std::string& what) {
  std::fprintf(stderr, "searchrelay_bench: %s\n", what.c_str());
  std::exit(1);
}

int filesToIndex() {
  const char* text = std::getenv(kFilesVariable);
  if (text == nullptr || *text == '\0') return kDefaultFiles;
  const int files = std::atoi(text);
  if (files < kHitEvery) searchRelayDie(std::string(kFilesVariable) + " below " + std::to_string(kHitEvery));
  return files;
}

// The name of file n: three words of a small vocabulary (the same for a
// given n in every run), the word in one of kHitEvery.
std::wstring fileName(int n) {
  uint32_t seed = static_cast<uint32_t>(n) * kLcgMultiplier + kLcgIncrement;
  const auto word = [&] {
    seed = seed * kLcgMultiplier + kLcgIncrement;
    return L"w" + std::to_wstring((seed >> 8) % kVocabulary) + L"x";
  };
  std::wstring name = word() + L" " + word();
  name += n % kHitEvery == 0 ? L" Quarterly " : L" ";
  return name + word() + L".txt";
}

ZrRecord fileRecord(int32_t bucket, int n) {
  ZrFileGroup group;
  group.setDsId(zrtest::recordPath(bucket, L"file" + std::to_wstring(n)));
  group.setName(fileName(n));
  ZrFileInfo version;
  version.setTotalSize(n);
  version.setLastModified(kFirstModified + n);
  group.addGlobalFile(version, kVersionKey);
  group.setLastKey(kVersionKey);
  group.setLastModified(kFirstModified + n);
  return group.getRecord();
}

// The client's requests go to its remote volume as the client's own.
class RelaySearchSession : public ZrSearchSession {
 public:
  RelaySearchSession(ZrRemoteVolume& volume, int32_t user) : m_volume(volume) { m_token.setUserId(user); }
  const ZrAuthToken& getToken() const override { return m_token; }
  int32_t getBucketId() override { return -1; }
  ZrTaskManager* getCallbackTaskManager() const override { return nullptr; }
  int32_t executeFileFolderSearch(ZrSearchQuery& request) override { return m_volume.executeFileFolderSearch(request); }
  int32_t executeUserSearch(ZrSearchUserQuery& request) override { return m_volume.executeUserSearch(request); }

 private:
  ZrRemoteVolume& m_volume;
  ZrAuthToken m_token;
};

class PageCollector : public ZrSearchResultListener {
 public:
  using ZrSearchResultListener::ZrSearchResultListener;
  void handleSearchResult(std::unique_ptr<ZrSearchResult> result) override { last = std::move(result); }
  std::unique_ptr<ZrSearchResult> last;
};

// The service, its client and the indexed records, made once.
struct SearchRelayRig {
  zrtest::TempDir home;
  zrtest::ServiceProcess service;
  std::unique_ptr<zrtest::RemoteClient> client;
  int32_t user = -1;
  int files = filesToIndex();

  SearchRelayRig() {
    zrtest::prepareServiceClients();
    if (!service.start({"--port", "0"}, {{"XDG_DATA_HOME", home.path()}}) || !service.waitReady()) {
      searchRelayDie("the service did not start: " + service.stderrText());
    }
    const std::string password = zrtest::printedPassword(service.stdoutText());
    client = std::make_unique<zrtest::RemoteClient>(service, zr::fromNarrow(zrtest::kServiceTestUser), password);
    if (!zrtest::waitUntil([&] { return client->allOpen(); })) searchRelayDie("the client's channels did not open");
    user = client->userId();
    save();
  }
  ~SearchRelayRig() {
    client.reset();
    service.stop();
  }

  std::string indexPath() const { return service.dataFolder() + "/" + ZrSearchCluster::kIndexFileName; }

  // Each thread saves every kSaverThreads-th record with a session key of
  // its own (so on a relay channel of its own); then waits for the index.
  void save() {
    std::atomic<int> failed{0};
    std::vector<std::thread> savers;
    for (int t = 0; t < kSaverThreads; ++t) {
      savers.emplace_back([this, t, &failed] {
        ZrAuthToken token;
        token.setUserId(user);
        token.setSessionKey(static_cast<uint32_t>(t));
        for (int n = t; n < files; n += kSaverThreads) {
          ZrRecord record = fileRecord(user, n);
          if (client->remote().saveRecord(token, record, 0) != ZrVolume::OK) ++failed;
        }
      });
    }
    for (std::thread& saver : savers) saver.join();
    if (failed != 0) searchRelayDie(std::to_string(failed.load()) + " saves failed");
    ZrDirectWordSearch index(indexPath());
    if (!index.ok()) searchRelayDie("the index did not open");
    if (!zrtest::waitUntil([&] { return index.countDocuments(user) >= files; }, kIndexedBound)) {
      searchRelayDie("the index did not take every record");
    }
  }
};

// Made on first use and ended when the program exits, so that the service
// does not outlive it.
SearchRelayRig& searchRelayRig() {
  static SearchRelayRig* s_rig = nullptr;
  if (s_rig == nullptr) {
    s_rig = new SearchRelayRig();
    std::atexit([] {
      delete s_rig;
      s_rig = nullptr;
    });
  }
  return *s_rig;
}

void BM_RelayWordSearch(benchmark::State& state) {
  SearchRelayRig& rig = searchRelayRig();
  ZrDirectWordSearch direct(rig.indexPath());
  if (!direct.ok()) state.SkipWithError("the index did not open");
  RelaySearchSession session(rig.client->remote(), rig.user);
  auto listener = std::make_shared<PageCollector>(&session);
  ZrSearchQuery request(&session, listener);
  request.setQuery(ZrSearchFileNameQuery(zr::fromNarrow(kWord)));
  request.setPageSize(kPage);

  const int64_t hits = rig.files / kHitEvery;
  const int64_t page = std::min<int64_t>(kPage, hits);
  Clock::duration directTime{};
  Clock::duration relayTime{};
  bool same = true;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    int64_t total = 0;
    const int64_t rows = direct.run(kWord, rig.user, kPage, total);
    const Clock::time_point middle = Clock::now();
    const bool answered = request.search();
    const Clock::time_point end = Clock::now();
    directTime += middle - start;
    relayTime += end - middle;
    same = same && rows == page && total == hits && answered && listener->last && listener->last->getErr().empty() &&
           static_cast<int64_t>(listener->last->getDocs().size()) == page && listener->last->getMore() == (page < hits);
  }
  if (!same) state.SkipWithError("the searches did not find the same hits");
  const auto micros = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["files"] = rig.files;
  state.counters["direct_us"] = micros(directTime);
  state.counters["relay_us"] = micros(relayTime);
  state.counters["ratio"] = micros(directTime) / micros(relayTime);
}
BENCHMARK(BM_RelayWordSearch)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
}  // namespace searchrelay_bench
