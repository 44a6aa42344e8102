// The search cluster stand-in of nimbulark-service: a word search over
// kFiles indexed file records (one name in kHitEvery holds the word)
// through its HTTP endpoint, against the same full-text query run directly
// on the same index, in one run.
//
// Rows:
// - word_search_100k: each iteration runs the search both ways and reads
//   the first page (kPage hits with their stored fields) and the total.
//   "direct" is the FTS5 MATCH on the file name joined with the documents
//   for the page, the bucket test and the count, on a connection of its
//   own (zrdirectwordsearch.h); "endpoint" is the builder's file-name query with the bucket filter
//   POSTed to the endpoint on a kept-open connection, its JSON answer read
//   whole. Counters: direct_us and endpoint_us (mean per search) and ratio
//   (direct / endpoint; the goal for the whole path through the relay is at
//   least 0.3).
//
//   zr_service_bench --benchmark_filter=WordSearch --benchmark_min_time=2

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "searchcluster/zrsearchclusterdocument.h"
#include "searchcluster/zrsearchclusterendpoint.h"
#include "searchcluster/zrsearchclusterindex.h"
#include "searchcluster/zrsearchclusterschema.h"
#include "test_support/zrtempdir.h"
#include "zrdirectwordsearch.h"

namespace searchcluster_bench {
namespace {

constexpr int kFiles = 100'000;
constexpr int kHitEvery = 100;
constexpr int kPage = 100;
constexpr int kBatch = 5'000;
constexpr int kVocabulary = 500;
constexpr char kAccessKey[] = "bench-key";
constexpr int64_t kBucket = 10001;
constexpr char kWord[] = "quarterly";
constexpr uint32_t kLcgMultiplier = 1'664'525;
constexpr uint32_t kLcgIncrement = 1'013'904'223;

using Clock = std::chrono::steady_clock;

// The index, its file and its endpoint, made once.
struct Rig {
  zrtest::TempDir dir;
  std::string path = dir.path() + "/index.sqlite";
  ZrSearchClusterIndex index;
  std::unique_ptr<ZrSearchClusterEndpoint> endpoint;

  Rig() {
    std::string error;
    if (!index.open(path, "nimbulark", error)) std::fprintf(stderr, "%s\n", error.c_str());
    uint32_t seed = 1;
    auto word = [&] {
      seed = seed * kLcgMultiplier + kLcgIncrement;
      return L"w" + std::to_wstring((seed >> 8) % kVocabulary) + L"x";
    };
    std::vector<ZrSearchClusterDocument> batch;
    for (int i = 0; i < kFiles; ++i) {
      ZrSearchClusterDocument document;
      document.indexType = "f";
      document.id = std::to_string(kBucket) + "-" + std::to_string(i);
      std::wstring name = word() + L" " + word() + (i % kHitEvery == 0 ? L" Quarterly " : L" ") + word() + L".txt";
      document.texts["file"] = {name};
      document.texts["ext"] = {L"txt"};
      document.texts["objtyp"] = {L"ZrFileGroup.ZrDatastoreObject"};
      document.texts["parent"] = {L"/zr/10001/root"};
      document.numbers["bid"] = kBucket;
      document.numbers["size"] = i;
      document.numbers["tmod"] = 1'700'000'000'000 + i;
      batch.push_back(std::move(document));
      if (batch.size() == kBatch) {
        index.put(batch);
        batch.clear();
      }
    }
    if (!batch.empty()) index.put(batch);
    endpoint = std::make_unique<ZrSearchClusterEndpoint>(index);
    endpoint->setAccessKey(kAccessKey);
    if (!endpoint->listen(0, error)) std::fprintf(stderr, "%s\n", error.c_str());
    endpoint->serve();
  }
};

Rig& rig() {
  static Rig* const s_rig = new Rig();
  return *s_rig;
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_WordSearch100k(benchmark::State& state) {
  Rig& r = rig();
  ZrDirectWordSearch direct(r.path);
  if (!direct.ok()) state.SkipWithError("the index did not open");

  CURL* curl = curl_easy_init();
  const std::string url = r.endpoint->url() + "/nimbulark/f/_search";
  const std::string body = std::string(R"({"query":{"constant_score":{"query":{"text":{"file":{"query":")") + kWord +
                           R"(","operator":"and"}}},"boost":1}},"filter":{"term":{"bid":)" + std::to_string(kBucket) +
                           R"(}},"from":0,"size":)" + std::to_string(kPage) +
                           R"(,"fields":["file","objtyp","size","tmod","parent"]})";
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, (std::string("Authorization: Bearer ") + kAccessKey).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);

  Clock::duration directTime{};
  Clock::duration endpointTime{};
  int64_t directRows = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    int64_t total = 0;
    const int64_t rows = direct.run(kWord, kBucket, kPage, total);
    const Clock::time_point middle = Clock::now();
    answer.clear();
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("the endpoint did not answer");
    const Clock::time_point end = Clock::now();
    directTime += middle - start;
    endpointTime += end - middle;
    directRows = rows;
  }
  if (answer.find("\"total\":" + std::to_string(kFiles / kHitEvery)) == std::string::npos || directRows != kPage) {
    state.SkipWithError("the searches did not find the same hits");
  }
  const auto micros = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["direct_us"] = micros(directTime);
  state.counters["endpoint_us"] = micros(endpointTime);
  state.counters["ratio"] = micros(directTime) / micros(endpointTime);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
}
BENCHMARK(BM_WordSearch100k)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace searchcluster_bench
