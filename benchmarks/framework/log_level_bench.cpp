// A log statement below its logger's level must cost no more than the level
// test. Compare it with an empty loop body in the same run.

#include <benchmark/benchmark.h>

#include "log/zrlog.h"

namespace log_level_bench {
namespace {

void BM_EmptyLoopBody(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(i);
    ++i;
  }
}
BENCHMARK(BM_EmptyLoopBody);

void BM_DisabledLogStatement(benchmark::State& state) {
  ZrLogger* logger = zrGetLogger(L"bench.disabled.deep.logger");
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(i);
    ZR_LOG(logger, ZR_LOG_DEBUG3, L"value " << i << L" never composed");
    ++i;
  }
}
BENCHMARK(BM_DisabledLogStatement);

void BM_FormatLine(benchmark::State& state) {
  ZrLogger* logger = zrGetLogger(L"bench.format");
  std::wstring line;
  for (auto _ : state) {
    logger->formatLine(ZR_LOG_ERROR, L"a message of ordinary length with a number 12345", line);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_FormatLine);

}  // namespace
}  // namespace log_level_bench
