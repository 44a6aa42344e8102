// A URL copy (ZrURLHandle::copy) of an http download from a server on
// 127.0.0.1 into a device that drops the bytes, against `curl -o /dev/null`
// downloading the same URL from the same server in the same run.
//
// Besides real time, client_cpu_ms gives the processor time of the
// downloading side per copy: the benchmark thread for our copy (the server
// runs on threads of its own), the curl process for curl.
//
// The server generates a body of ZR_BENCH_URL_BYTES bytes (default 64 MiB)
// for every GET, reading nothing from disk. Real time is measured: curl runs
// in another process. Run with --benchmark_repetitions for medians.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "buf/zrbuf.h"
#include "test_support/zrtesthttpserver.h"
#include "text/zrunicode.h"
#include "url/zrurl.h"
#include "url/zrurldevice.h"
#include "url/zrurlhandle.h"

extern char** environ;

namespace url_copy_bench {
namespace {

constexpr int64_t kDefaultBodyBytes = 64LL << 20;
constexpr size_t kSendBlock = 1 << 20;

double threadCpuMillis() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double rusageMillis(const struct rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

int64_t bodyBytes() {
  const char* text = std::getenv("ZR_BENCH_URL_BYTES");
  const long long n = text ? std::atoll(text) : 0;
  return n > 0 ? n : kDefaultBodyBytes;
}

// Answers every GET with a generated body of the benchmark's size.
void serveGenerated(zrtest::HttpRequest& request, zrtest::HttpConnection& connection) {
  if (request.method != "GET") {
    connection.respond(405, "");
    return;
  }
  const int64_t size = bodyBytes();
  std::string block(kSendBlock, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('A' + (i * 7 + i / 26) % 26);
  if (!connection.sendRaw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                          "\r\nConnection: close\r\n\r\n")) {
    return;
  }
  for (int64_t sent = 0; sent < size;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(size - sent, static_cast<int64_t>(block.size())));
    if (!connection.sendRaw(std::string_view(block.data(), n))) return;
    sent += static_cast<int64_t>(n);
  }
}

zrtest::TestHttpServer& server() {
  static zrtest::TestHttpServer instance(serveGenerated);
  return instance;
}

// Drops what is written to it, as /dev/null does for curl.
class DiscardingDevice : public ZrURLDevice {
 public:
  explicit DiscardingDevice(const ZrURL& url) : ZrURLDevice(url) {}
  bool open(ZrURLMode) override { return true; }
  void close(bool) override {}
  int64_t read(ZrBufPosition&, int64_t) override { return -1; }
  int64_t write(ZrBufPosition& from, int64_t count) override {
    const size_t span = from.readableSpan(static_cast<size_t>(count));
    from.consume(span);
    m_written += static_cast<int64_t>(span);
    return static_cast<int64_t>(span);
  }
  int64_t getSize() override { return m_written; }
  void getSizeInfo(ZrURLStat& info) override { info.size = m_written; }
  int64_t getLength() override { return m_written; }
  int64_t getModificationTime() override { return 0; }
  bool stat(int64_t& size, int64_t& modificationTime) override {
    size = m_written;
    modificationTime = 0;
    return true;
  }
  int64_t written() const { return m_written; }

 private:
  int64_t m_written = 0;
};

void BM_UrlCopyHttp_ZrURLHandle(benchmark::State& state) {
  ::setenv("no_proxy", "*", 1);
  const ZrURL url(zr::fromNarrow(server().url("/body")));
  const int64_t size = bodyBytes();
  const double cpuBefore = threadCpuMillis();
  for (auto _ : state) {
    ZrURLHandle source(url, 0, -1, true);
    auto device = std::make_unique<DiscardingDevice>(ZrURL(L"file:///dev/null"));
    DiscardingDevice* sink = device.get();
    ZrURLHandle destination(ZrURL(L"file:///dev/null"), std::move(device), true);
    if (!ZrURLHandle::copy(source, destination, nullptr) || sink->written() != size) {
      state.SkipWithError("copy failed");
    }
  }
  state.counters["client_cpu_ms"] =
      benchmark::Counter((threadCpuMillis() - cpuBefore) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_UrlCopyHttp_Curl(benchmark::State& state) {
  const std::string url = server().url("/body");
  const int64_t size = bodyBytes();
  std::vector<std::string> args = {"curl", "--silent", "--fail", "--noproxy", "*", "-o", "/dev/null", url};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  double cpu = 0;
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    struct rusage usage {};
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0 ||
        ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
    }
    cpu += rusageMillis(usage);
  }
  state.counters["client_cpu_ms"] = benchmark::Counter(cpu / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * size);
}

BENCHMARK(BM_UrlCopyHttp_ZrURLHandle)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UrlCopyHttp_Curl)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace url_copy_bench
