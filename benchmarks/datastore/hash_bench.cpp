// The Merkle-tree hasher over a stored file of ZR_BENCH_HASH_BYTES bytes
// (default 256 MiB, read from the page cache through a storage read
// transaction), in MB/s (10^6 bytes), beside the rate of OpenSSL's own
// SHA-1 over 1024-byte blocks (`openssl speed -evp sha1 -bytes 1024`) when
// openssl is on the PATH. The tree hashes every 1024-byte block once and
// then about one 40-byte pair per block, and reads the file, so its rate is
// bounded by that figure. Goal: at least 0.45 of it ("vs_openssl"). The
// same hashed in parts on several threads (BM_HashMerkleTreeInParts) shows
// what the threads add on the cores the run is given.
//
// Pin it for steady figures: taskset -c 2,3 zr_datastore_bench
// --benchmark_filter=Hash. The file goes under ZR_BENCH_HASH_DIR (default a
// temporary folder below /tmp) and is removed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "filehash/zrfilehash.h"
#include "filehash/zrmerkletreefilehasher.h"
#include "filehash/zrmerkletreesha1hashstrategy.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "text/zrunicode.h"
#include "url/zrurl.h"

namespace hash_bench {
namespace {

constexpr int64_t kDefaultBytes = int64_t{256} << 20;
constexpr size_t kWriteBlock = size_t{1} << 20;
constexpr double kBytesPerMB = 1e6;
// openssl speed reports in thousands of bytes per second.
constexpr double kOpensslUnit = 1000;

int64_t hashBytes() {
  const char* text = std::getenv("ZR_BENCH_HASH_BYTES");
  return text ? std::strtoll(text, nullptr, 10) : kDefaultBytes;
}

const std::string& benchDir() {
  static const std::string dir = [] {
    const char* base = std::getenv("ZR_BENCH_HASH_DIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/zr-hash-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

std::string writeSource() {
  const std::string file = benchDir() + "/source.bin";
  const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::vector<unsigned char> block(kWriteBlock);
  uint32_t state = 12345;
  for (auto& b : block) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<unsigned char>(state >> 24);
  }
  for (int64_t left = hashBytes(); left > 0;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
    left -= static_cast<int64_t>(n);
  }
  ::close(fd);
  return file;
}

// OpenSSL's SHA-1 rate over 1024-byte blocks in MB/s; 0 when openssl is
// missing or its report cannot be read.
double opensslSha1Rate() {
  FILE* pipe = ::popen("openssl speed -seconds 2 -evp sha1 -bytes 1024 2>/dev/null", "r");
  if (pipe == nullptr) return 0;
  double rate = 0;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream words(line);
    std::string name;
    std::string value;
    if (words >> name >> value && (name == "sha1" || name == "SHA1") && !value.empty() && value.back() == 'k') {
      rate = std::strtod(value.c_str(), nullptr) * kOpensslUnit / kBytesPerMB;
    }
  }
  ::pclose(pipe);
  return rate;
}

// parted: the file is hashed in parts on up to
// ZrMerkleTreeFileHasher::kMaximumThreads threads, as the upload queue and
// differential sync hash a large version.
void hashMerkleTree(benchmark::State& state, bool parted) {
  const std::string source = writeSource();
  const ZrURL url(L"file://" + zr::fromNarrow(source));
  const int64_t size = hashBytes();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ZrURLStorageTxn txn(url, true, 0, -1);
    ZrMerkleTreeFileHasher::StrategyFactory strategies;
    if (parted) strategies = [] { return std::make_unique<ZrMerkleTreeSHA1HashStrategy>(); };
    ZrMerkleTreeFileHasher hasher(std::make_unique<ZrMerkleTreeSHA1HashStrategy>(), strategies);
    std::unique_ptr<ZrFileHash> hash = hasher.hash(txn);
    if (!hash || hash->getHashLength() != ZrMerkleTreeSHA1HashStrategy::kDigestLength) {
      state.SkipWithError("no hash");
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::filesystem::remove_all(benchDir());
  const double rate = static_cast<double>(state.iterations()) * static_cast<double>(size) / kBytesPerMB / seconds;
  state.counters["MB_per_s"] = rate;
  state.SetBytesProcessed(state.iterations() * size);
  const double openssl = opensslSha1Rate();
  if (openssl > 0) {
    state.counters["openssl_MB_per_s"] = openssl;
    state.counters["vs_openssl"] = rate / openssl;
  }
}

void BM_HashMerkleTree(benchmark::State& state) { hashMerkleTree(state, false); }
void BM_HashMerkleTreeInParts(benchmark::State& state) { hashMerkleTree(state, true); }

BENCHMARK(BM_HashMerkleTree)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HashMerkleTreeInParts)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace hash_bench
