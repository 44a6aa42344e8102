// The limits the wire protocol is measured against, over loopback 127.0.0.1:
//   - a plain TCP socket pair;
//   - a bare OpenSSL pair (SSL_read/SSL_write on the same kind of pair), in
//     TLS 1.3 with the cipher two OpenSSL 3 peers negotiate by default
//     (TLS_AES_256_GCM_SHA384, which is what the protocol's ACE_SSL contexts
//     get) and with TLS_AES_128_GCM_SHA256.
// Each moves the same bytes two ways:
//   - Messages: a request of kMessageBytes answered by a reply of the same
//     size, one at a time; items per second are round trips per second.
//   - Stream: ZR_BENCH_STREAM_BYTES (default 256 MiB) one way, then a
//     one-byte acknowledgement, so the time covers delivery; bytes per
//     second is the streaming rate. Each write and read moves at most one
//     chunk: 32 KiB, the chunk of a connection's byte buffer (what the
//     protocol moves per call), or 1 MiB (what the socket can do at best).
// Connections (and TLS handshakes) are made before the timed loop; the
// server side runs on a thread of its own, so real time is measured.
// WaitedMessages (TCP, and TLS in the default suite) is the Messages
// exchange with the thread wake-ups of a protocol round trip: the client's
// replies are read by a thread of its own (waiting in poll(), as a reactor
// thread does) and handed to the benchmark's thread, which waits for each
// on a condition variable. It is the floor of any design in which the reply
// is handled on a reactor thread while the caller waits.
//
// The protocol's own rows move the same workloads through ZrPlainConnection
// and ZrTlsConnection, each side with a reactor thread of its own (client and
// server are separate processes in use), over an ACE acceptor and connector:
//   - Messages: a request on a ZrMessageChannel, answered by the server's
//     request handler with a reply of the same size; the benchmark's thread
//     waits until the client's response handler (on the client's reactor
//     thread) has the reply. Both carry the smallest body (an empty message's
//     record): 99 bytes on the wire each way, header included, against the
//     baseline's 100.
//   - Stream: a request answered by a file reply: the server's connection
//     streams streamBytes() of a stored file (served from memory through an
//     installed ZrStoredFileReader) behind it, in the connection's 32 KiB
//     pieces; the client's file handler copies each piece out and the
//     round ends when the last byte is in.
// TLS runs on the protocol's process-wide ACE_SSL context, set up by
// ZrSocketSupport::configureTlsContext with the identity below as both CA
// and server certificate.
//
// The memory rows (at the end) measure what TLS connections hold, against
// bare OpenSSL pairs, and whether opening and closing them leaves anything
// behind.
//
// At exit a summary prints the protocol's rate over its baseline for the
// pairs that ran: Messages TCP and TLS, Stream TCP and TLS (baselines: 32 KiB
// chunks, the default TLS_AES_256_GCM_SHA384), and the memory rows' figures;
// for the message rows also over the three-wake floor (WaitedMessages), and
// that floor over the baseline.
// Every row also reports the process's CPU time (and the part of it outside
// the kernel) and context switches per iteration: round trips over loopback
// are bound by thread wake-ups, whose cost swings with the machine's load far
// more than these counts do. A message round trip of the protocol wakes
// three threads (the server's reactor, the client's reactor, the waiting
// benchmark thread) where the baseline wakes two.
// Run with --benchmark_repetitions for medians.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ace/Acceptor.h>
#include <ace/Connector.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Connector.h>
#include <ace/SSL/SSL_Context.h>
#include <ace/SSL/SSL_SOCK_Acceptor.h>
#include <ace/SSL/SSL_SOCK_Connector.h>
#include <ace/TP_Reactor.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "buf/zrbuf.h"
#include "handshake/zrprotoauthbackend.h"
#include "message/zremptymessage.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "message/zrmessageobjecttypes.h"
#include "net/zrserveraddress.h"
#include "object/zrframeworkobjecttypes.h"
#include "platform/zrmutex.h"
#include "protocol/zrconnection.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrconnectiont.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrmessagehandler.h"
#include "protocol/zrprotochannel.h"
#include "protocol/zrprotocolobjecttypes.h"
#include "protocol/zrsocketconnectionhost.h"
#include "protocol/zrstoragetxn.h"
#include "protocol/zrstoredfilereader.h"
#include "test_support/zrbaretls.h"
#include "test_support/zrfixedlogins.h"
#include "test_support/zrmanagersetup.h"
#include "test_support/zrreactorthread.h"
#include "test_support/zrtestauthbackend.h"
#include "text/zrunicode.h"
#include "transport/zrsocketsupport.h"
#include "zrbenchmemory.h"

namespace protocol_bench {
namespace {

constexpr size_t kMessageBytes = 100;
constexpr int64_t kDefaultStreamBytes = 256LL << 20;
constexpr int64_t kConnectionChunkBytes = 32 * 1024;
constexpr int64_t kLargeChunkBytes = 1024 * 1024;
constexpr char kAck = 'A';

// TLS 1.3 suites benchmarked; the first is the default negotiation.
constexpr const char* kCipherSuites[] = {"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256"};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "protocol_bench: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

int64_t streamBytes() {
  const char* text = std::getenv("ZR_BENCH_STREAM_BYTES");
  const long long n = text ? std::atoll(text) : 0;
  return n > 0 ? n : kDefaultStreamBytes;
}

// ---------------------------------------------------------------- summary

// The rows the summary compares, each measured through the protocol and
// against its baseline.
enum class Row { kMessagesTcp, kMessagesTls, kStreamTcp, kStreamTls };
constexpr int kRowCount = 4;
struct RowInfo {
  const char* name;
  const char* unit;
  double unitsPerItem;  // rates are recorded in items (round trips, bytes) per second
  double goal;
};
constexpr double kMiB = 1024.0 * 1024.0;
constexpr RowInfo kRows[kRowCount] = {
    {"Messages TCP", "round trips/s", 1, 0.6},
    {"Messages TLS", "round trips/s", 1, 0.6},
    {"Stream TCP", "MiB/s", 1 / kMiB, 0.67},
    {"Stream TLS", "MiB/s", 1 / kMiB, 0.67},
};

// Rates seen by the timed loops, printed as ratios when the process ends.
// A benchmark runs with growing iteration counts until it has run long
// enough; the runs with the most iterations are the reported ones (one per
// repetition), and their median rate is taken.
class Summary {
 public:
  static Summary& get() {
    static Summary summary;
    return summary;
  }
  ~Summary() { print(); }
  Summary(const Summary&) = delete;
  Summary& operator=(const Summary&) = delete;

  void record(Row row, bool protocol, int64_t iterations, double seconds, double unitsPerIteration) {
    add(index(row, protocol ? Source::kProtocol : Source::kBaseline), iterations, seconds, unitsPerIteration);
  }
  // The three-wake floor of a message row (see runWaitedMessages).
  void recordFloor(Row row, int64_t iterations, double seconds) {
    add(index(row, Source::kFloor), iterations, seconds, 1);
  }

 private:
  struct Run {
    int64_t iterations;
    double rate;
  };
  enum class Source { kBaseline, kProtocol, kFloor };
  static constexpr int kSources = 3;
  Summary() = default;
  static int index(Row row, Source source) { return static_cast<int>(row) * kSources + static_cast<int>(source); }

  void add(int at, int64_t iterations, double seconds, double unitsPerIteration) {
    if (iterations <= 0 || seconds <= 0) return;
    ZrMutexLock lock(m_mutex);
    m_runs[at].push_back({iterations, unitsPerIteration * static_cast<double>(iterations) / seconds});
  }

  double rate(int at) const {
    const std::vector<Run>& runs = m_runs[at];
    if (runs.empty()) return 0;
    int64_t most = 0;
    for (const Run& run : runs) most = std::max(most, run.iterations);
    std::vector<double> rates;
    for (const Run& run : runs) {
      if (run.iterations == most) rates.push_back(run.rate);
    }
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
  }

  void print() const {
    bool header = false;
    for (int i = 0; i < kRowCount; ++i) {
      const double protocol = rate(index(static_cast<Row>(i), Source::kProtocol));
      const double baseline = rate(index(static_cast<Row>(i), Source::kBaseline));
      const double floor = rate(index(static_cast<Row>(i), Source::kFloor));
      if (protocol <= 0 || baseline <= 0) continue;
      if (!header) {
        std::printf("\nProtocol / baseline (goal: messages >= 0.60, streams >= 0.67)\n");
        header = true;
      }
      const RowInfo& info = kRows[i];
      std::printf("  %-13s %5.2f  %s  (protocol %.0f, baseline %.0f %s)\n", info.name, protocol / baseline,
                  protocol / baseline >= info.goal ? "ok   " : "SHORT", protocol * info.unitsPerItem,
                  baseline * info.unitsPerItem, info.unit);
      if (floor > 0) {
        std::printf("  %-13s %5.2f  of the three-wake floor, which runs at %.2f of the baseline (%.0f %s)\n", "",
                    protocol / floor, floor / baseline, floor * info.unitsPerItem, info.unit);
      }
    }
    std::fflush(stdout);
  }

  mutable ZrMutex m_mutex;
  std::vector<Run> m_runs[kRowCount * kSources];
};

// Times the benchmark's loop for the summary: real time from the first
// iteration to the end of the last. Also counts the process's CPU time and
// context switches (all threads) over the loop, which a busy machine
// disturbs far less than real time.
class LoopTimer {
 public:
  LoopTimer() : m_start(std::chrono::steady_clock::now()), m_usage(usage()) {}
  double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count(); }
  // Sets "cpu_us/iter" (of which "user_us/iter" outside the kernel) and
  // "switches/iter".
  void setCounters(benchmark::State& state) const {
    if (state.iterations() == 0) return;
    const rusage now = usage();
    const double userUs = micros(now.ru_utime) - micros(m_usage.ru_utime);
    const double cpuUs = userUs + micros(now.ru_stime) - micros(m_usage.ru_stime);
    const double switches = static_cast<double>(now.ru_nvcsw + now.ru_nivcsw - m_usage.ru_nvcsw - m_usage.ru_nivcsw);
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["cpu_us/iter"] = cpuUs / iterations;
    state.counters["user_us/iter"] = userUs / iterations;
    state.counters["switches/iter"] = switches / iterations;
  }

 private:
  static rusage usage() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u;
  }
  static double micros(const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  }

  std::chrono::steady_clock::time_point m_start;
  rusage m_usage;
};

// Bound on every wait of the protocol and floor rows; reached only on a
// fault.
constexpr auto kProtocolWait = std::chrono::seconds(60);

// Counts events and lets one thread wait for the next.
class Signal {
 public:
  void post() {
    {
      ZrMutexLock lock(m_mutex);
      ++m_count;
    }
    m_changed.notify_all();
  }
  uint64_t count() {
    ZrMutexLock lock(m_mutex);
    return m_count;
  }
  // Waits until the count passes seen; false after kProtocolWait.
  bool waitPast(uint64_t seen) {
    ZrMutexLock lock(m_mutex);
    return m_changed.wait_for(lock.unique(), kProtocolWait, [&] { return m_count > seen; });
  }

 private:
  ZrMutex m_mutex;
  std::condition_variable m_changed;
  uint64_t m_count = 0;
};

// ---------------------------------------------------------------- sockets

using zrtest::loopbackTcpPair;

// The byte moves of one end: plain socket calls or SSL_read/SSL_write.
// Each returns false at end of stream or on error.
struct PlainEnd {
  int fd;
  int handle() const { return fd; }
  bool readExactly(void* buf, size_t n) const {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      const ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  bool writeAll(const void* buf, size_t n) const {
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
      const ssize_t put = ::write(fd, p, n);
      if (put <= 0) return false;
      p += put;
      n -= static_cast<size_t>(put);
    }
    return true;
  }
  bool readSome(void* buf, size_t n, size_t* got) const {
    const ssize_t r = ::read(fd, buf, n);
    if (r <= 0) return false;
    *got = static_cast<size_t>(r);
    return true;
  }
};

struct TlsEnd {
  SSL* ssl;
  int handle() const { return SSL_get_fd(ssl); }
  bool readExactly(void* buf, size_t n) const { return zrtest::tlsReadExactly(ssl, buf, n); }
  bool writeAll(const void* buf, size_t n) const { return zrtest::tlsWriteAll(ssl, buf, n); }
  bool readSome(void* buf, size_t n, size_t* got) const { return SSL_read_ex(ssl, buf, n, got) == 1; }
};

// The server side of the two shapes, until the client closes.
template <typename End>
void serveMessages(const End& end) {
  char buf[kMessageBytes];
  while (end.readExactly(buf, sizeof(buf))) {
    if (!end.writeAll(buf, sizeof(buf))) return;
  }
}

// serveMessages, then the end of the server's sending, which a reader
// waiting for the socket sees.
template <typename End>
void serveMessagesThenClose(const End& end) {
  serveMessages(end);
  ::shutdown(end.handle(), SHUT_WR);
}

template <typename End>
void serveStream(const End& end, int64_t bytes, size_t chunkBytes) {
  std::vector<char> buf(chunkBytes);
  for (;;) {
    for (int64_t left = bytes; left > 0;) {
      size_t got = 0;
      const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      if (!end.readSome(buf.data(), want, &got)) return;
      left -= static_cast<int64_t>(got);
    }
    if (!end.writeAll(&kAck, 1)) return;
  }
}

// The client side, timed.
// With a row, the rate also goes to the summary.
template <typename End>
void runMessages(benchmark::State& state, const End& end, std::optional<Row> row = std::nullopt) {
  char request[kMessageBytes];
  char reply[kMessageBytes];
  for (size_t i = 0; i < sizeof(request); ++i) request[i] = static_cast<char>(i);
  const LoopTimer timer;
  for (auto _ : state) {
    if (!end.writeAll(request, sizeof(request)) || !end.readExactly(reply, sizeof(reply))) {
      state.SkipWithError("connection lost");
      return;
    }
  }
  if (row) Summary::get().record(*row, false, state.iterations(), timer.seconds(), 1);
  timer.setCounters(state);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * kMessageBytes));
}

// The same exchange with the thread wake-ups of a protocol round trip and
// none of its work: each reply is read by a thread of its own, which waits
// for the socket in poll() as a reactor thread does and hands the reply to
// the benchmark's thread, waiting for it on a Signal as the protocol rows
// do. Three wake-ups per round trip (server, reader, waiter) against the
// baseline's two: the floor of a design whose replies are handled on a
// reactor thread while the caller waits. A lock keeps the reader's reads
// and the benchmark thread's writes apart, as a TLS connection's stream
// lock does. closeClient (under that lock) ends the client's sending; the
// server then ends its own (serveMessagesThenClose), which ends the reader.
template <typename End, typename CloseClient>
void runWaitedMessages(benchmark::State& state, const End& end, Row row, CloseClient&& closeClient) {
  char request[kMessageBytes];
  for (size_t i = 0; i < sizeof(request); ++i) request[i] = static_cast<char>(i);
  // One exchange first, on this thread: whatever the handshake left to read
  // (TLS 1.3 session tickets) must not block the reader while it holds the
  // lock.
  char first[kMessageBytes];
  if (!end.writeAll(request, sizeof(request)) || !end.readExactly(first, sizeof(first))) {
    state.SkipWithError("connection lost");
    closeClient();
    return;
  }
  Signal replied;
  ZrMutex streamLock;
  std::atomic<bool> lost{false};
  std::thread reader([&] {
    char reply[kMessageBytes];
    pollfd socket{end.handle(), POLLIN, 0};
    for (;;) {
      if (::poll(&socket, 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      ZrMutexLock lock(streamLock);
      if (!end.readExactly(reply, sizeof(reply))) break;
      replied.post();
    }
    lost = true;
    replied.post();
  });
  const LoopTimer timer;
  for (auto _ : state) {
    const uint64_t seen = replied.count();
    bool sent = false;
    {
      ZrMutexLock lock(streamLock);
      sent = end.writeAll(request, sizeof(request));
    }
    if (!sent || !replied.waitPast(seen) || lost) {
      state.SkipWithError("connection lost");
      break;
    }
  }
  if (!lost) Summary::get().recordFloor(row, state.iterations(), timer.seconds());
  timer.setCounters(state);
  {
    ZrMutexLock lock(streamLock);
    closeClient();
  }
  reader.join();
  state.SetItemsProcessed(state.iterations());
}

template <typename End>
void runStream(benchmark::State& state, const End& end, int64_t bytes, size_t chunkBytes,
               std::optional<Row> row = std::nullopt) {
  std::vector<char> chunk(chunkBytes);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : chunk) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  const LoopTimer timer;
  for (auto _ : state) {
    for (int64_t left = bytes; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
      if (!end.writeAll(chunk.data(), n)) {
        state.SkipWithError("connection lost");
        return;
      }
      left -= static_cast<int64_t>(n);
    }
    char ack = 0;
    if (!end.readExactly(&ack, 1) || ack != kAck) {
      state.SkipWithError("no acknowledgement");
      return;
    }
  }
  if (row) Summary::get().record(*row, false, state.iterations(), timer.seconds(), static_cast<double>(bytes));
  timer.setCounters(state);
  state.SetBytesProcessed(state.iterations() * bytes);
}

// ------------------------------------------------------------- plain TCP

void BM_PlainTcp_Messages(benchmark::State& state) {
  const auto [client, server] = loopbackTcpPair();
  std::thread peer([fd = server] { serveMessages(PlainEnd{fd}); });
  runMessages(state, PlainEnd{client}, Row::kMessagesTcp);
  ::shutdown(client, SHUT_WR);
  peer.join();
  ::close(client);
  ::close(server);
}

void BM_PlainTcp_WaitedMessages(benchmark::State& state) {
  const auto [client, server] = loopbackTcpPair();
  std::thread peer([fd = server] { serveMessagesThenClose(PlainEnd{fd}); });
  runWaitedMessages(state, PlainEnd{client}, Row::kMessagesTcp, [fd = client] { ::shutdown(fd, SHUT_WR); });
  peer.join();
  ::close(client);
  ::close(server);
}

void BM_PlainTcp_Stream(benchmark::State& state) {
  const int64_t bytes = streamBytes();
  const auto chunkBytes = static_cast<size_t>(state.range(0));
  const auto [client, server] = loopbackTcpPair();
  std::thread peer([fd = server, bytes, chunkBytes] { serveStream(PlainEnd{fd}, bytes, chunkBytes); });
  runStream(state, PlainEnd{client}, bytes, chunkBytes,
            chunkBytes == kConnectionChunkBytes ? std::optional<Row>(Row::kStreamTcp) : std::nullopt);
  ::shutdown(client, SHUT_WR);
  peer.join();
  ::close(client);
  ::close(server);
}

// ---------------------------------------------------------- bare OpenSSL

// One TLS connection over a TCP pair, handshake done, in one suite, with its
// ends as the exchanges drive them.
class TlsPair : public zrtest::BareTlsPair {
 public:
  explicit TlsPair(const char* suite) : zrtest::BareTlsPair(suite) {}
  TlsEnd clientEnd() const { return TlsEnd{client()}; }
  TlsEnd serverEnd() const { return TlsEnd{server()}; }
};

void BM_OpenSsl_Messages(benchmark::State& state) {
  const TlsPair pair(kCipherSuites[state.range(0)]);
  state.SetLabel(pair.label());
  std::thread peer([end = pair.serverEnd()] { serveMessages(end); });
  runMessages(state, pair.clientEnd(), state.range(0) == 0 ? std::optional<Row>(Row::kMessagesTls) : std::nullopt);
  pair.closeClient();
  peer.join();
}

void BM_OpenSsl_WaitedMessages(benchmark::State& state) {
  const TlsPair pair(kCipherSuites[0]);
  state.SetLabel(pair.label());
  std::thread peer([end = pair.serverEnd()] { serveMessagesThenClose(end); });
  runWaitedMessages(state, pair.clientEnd(), Row::kMessagesTls, [&pair] { pair.closeClient(); });
  peer.join();
}

void BM_OpenSsl_Stream(benchmark::State& state) {
  const int64_t bytes = streamBytes();
  const auto chunkBytes = static_cast<size_t>(state.range(1));
  const TlsPair pair(kCipherSuites[state.range(0)]);
  state.SetLabel(pair.label());
  std::thread peer([end = pair.serverEnd(), bytes, chunkBytes] { serveStream(end, bytes, chunkBytes); });
  const bool summarised = state.range(0) == 0 && chunkBytes == kConnectionChunkBytes;
  runStream(state, pair.clientEnd(), bytes, chunkBytes,
            summarised ? std::optional<Row>(Row::kStreamTls) : std::nullopt);
  pair.closeClient();
  peer.join();
}

BENCHMARK(BM_PlainTcp_Messages)->UseRealTime();
BENCHMARK(BM_PlainTcp_WaitedMessages)->UseRealTime();
BENCHMARK(BM_PlainTcp_Stream)
    ->Arg(kConnectionChunkBytes)
    ->Arg(kLargeChunkBytes)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSsl_Messages)->DenseRange(0, std::size(kCipherSuites) - 1)->UseRealTime();
BENCHMARK(BM_OpenSsl_WaitedMessages)->UseRealTime();
BENCHMARK(BM_OpenSsl_Stream)
    ->ArgsProduct({benchmark::CreateDenseRange(0, std::size(kCipherSuites) - 1, 1),
                   {kConnectionChunkBytes, kLargeChunkBytes}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ------------------------------------------------------ the wire protocol

constexpr int32_t kBenchChannelId = 5;
constexpr wchar_t kEchoType[] = L"bench.echo";
constexpr wchar_t kFetchType[] = L"bench.fetch";
constexpr wchar_t kStreamKey[] = L"bench/stream";
// The stored file repeats a pattern of this many bytes.
constexpr size_t kPatternBytes = 1024 * 1024;
constexpr int kConnectLimitSeconds = 10;

void registerTypes() {
  static const bool registered = [] {
    zrRegisterFrameworkObjectTypes();
    zrRegisterMessageObjectTypes();
    return true;
  }();
  (void)registered;
}

// Bytes an echo request (and its reply) takes on the wire: the header and
// the smallest body, the record of an empty message. With the type
// "bench.echo" that is 99, against the baseline's kMessageBytes.
uint64_t echoWireBytes() {
  registerTypes();
  ZrMessageChannel channel;
  channel.setChannelID(kBenchChannelId);
  ZrEmptyMessage body;
  const ZrMessage request(channel, body, kEchoType, 0, 1);
  ZrBuf buf(4096, true);
  ZrBufPosition writer(buf);
  request.write(writer);
  return buf.dataSize();
}

// The stored file of the stream rows, served from memory: `size` bytes of
// a repeated pattern under kStreamKey.
class PatternStorage : public ZrStoredFileReader {
 public:
  // Nothing to store (the message rows): no pattern is made.
  explicit PatternStorage(int64_t size) : m_size(size), m_pattern(size > 0 ? kPatternBytes : 0) {
    for (size_t i = 0; i < m_pattern.size(); ++i) m_pattern[i] = static_cast<char>(i * 31 + i / 251);
  }

  int32_t createReadTxn(const std::wstring& key, int64_t offset, std::unique_ptr<ZrStorageTxn>& txn) override {
    if (key != kStreamKey || offset < 0 || offset > m_size) return 3;
    txn = std::make_unique<Txn>(*this, offset);
    return 0;
  }

 private:
  class Txn : public ZrStorageTxn {
   public:
    Txn(const PatternStorage& storage, int64_t at) : m_storage(storage), m_at(at) {}
    int64_t getSize() override { return m_storage.m_size - m_at; }
    int64_t read(ZrBufPosition& to, size_t n) override {
      const std::vector<char>& pattern = m_storage.m_pattern;
      int64_t done = 0;
      while (static_cast<size_t>(done) < n && m_at < m_storage.m_size) {
        const size_t from = static_cast<size_t>(m_at % static_cast<int64_t>(pattern.size()));
        const size_t k = static_cast<size_t>(std::min<int64_t>(
            {static_cast<int64_t>(n) - done, static_cast<int64_t>(pattern.size() - from), m_storage.m_size - m_at}));
        ZrBuf::writeBytes(to, pattern.data() + from, k);
        m_at += static_cast<int64_t>(k);
        done += static_cast<int64_t>(k);
      }
      return done;
    }

   private:
    const PatternStorage& m_storage;
    int64_t m_at;
  };

  int64_t m_size;
  std::vector<char> m_pattern;
};

// Server: answers an echo request with a reply of the same body.
class EchoHandler : public ZrRequestHandlerT<ZrMessageChannel, ZrEmptyMessage> {
 public:
  explicit EchoHandler(ZrMessageChannel* channel) : ZrRequestHandlerT(kEchoType, channel) {}
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrEmptyMessage> body,
                    ZrConnection* connection) override {
    getChannel()->sendMessage(
        std::make_unique<ZrMessage>(*getChannel(), *body, header.m_strType, ZrMessageHeader::kReply, header.m_msgID),
        connection, true);
  }
};

// Server: answers a fetch request with a file reply for the whole stored
// file, which the connection streams behind it.
class FetchHandler : public ZrRequestHandlerT<ZrMessageChannel, ZrEmptyMessage> {
 public:
  explicit FetchHandler(ZrMessageChannel* channel) : ZrRequestHandlerT(kFetchType, channel) {}
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrEmptyMessage>, ZrConnection* connection) override {
    ZrEmptyMessage body;
    getChannel()->sendMessage(
        std::make_unique<ZrMessage>(*getChannel(), body, kStreamKey, 0, ZrMessage::kUnknownCount, header.m_msgID),
        connection, true);
  }
};

// Client: the echoed reply.
class EchoReply : public ZrResponseHandlerT<ZrMessageChannel, ZrEmptyMessage> {
 public:
  EchoReply(ZrMessageChannel* channel, Signal* done) : ZrResponseHandlerT(kEchoType, channel), m_done(done) {}
  void handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrEmptyMessage>, ZrConnection*) override { m_done->post(); }

 private:
  Signal* m_done;
};

// Client: the streamed file; each piece is copied out, as a receiver hands
// it on. Posts once the last byte is in.
class StreamReceiver : public ZrFileHandler {
 public:
  StreamReceiver(Signal* done, uint64_t expected, uint64_t* received)
      : ZrFileHandler(ZrMessage::kFileReplyType), m_done(done), m_expected(expected), m_received(received) {}
  void handle(ZrMessage&, ZrConnection*) override {}
  void handleFileData(ZrMessage&, ZrConnection*, ZrBufPosition& input, uint64_t position, uint64_t count) override {
    for (uint64_t left = count; left > 0;) {
      const size_t n = ZrBuf::readSome(input, m_scratch, static_cast<size_t>(std::min<uint64_t>(left, kScratch)));
      if (n == 0) break;
      left -= n;
      *m_received += n;
    }
    if (position + count == m_expected) m_done->post();
  }

 private:
  static constexpr size_t kScratch = 64 * 1024;
  Signal* m_done;
  uint64_t m_expected;
  uint64_t* m_received;  // read by the waiting thread after the post
  char m_scratch[kScratch];
};

class ProtocolHost;
ProtocolHost* g_protocolHost = nullptr;

// The connection manager's part for one client and one server: the
// acceptor's identity, the creation references, the teardown thread and a
// count of live connections.
class ProtocolHost : public ZrSocketConnectionHost, public ZrConnectionTeardownQueue {
 public:
  ProtocolHost() {
    m_worker = std::thread([this] { runTeardowns(); });
    g_protocolHost = this;
    ZrSocketConnectionHost::install(this);
    ZrConnection::installTeardownQueue(this);
  }
  ~ProtocolHost() override {
    ZrConnection::installTeardownQueue(nullptr);
    ZrSocketConnectionHost::install(nullptr);
    g_protocolHost = nullptr;
    {
      ZrMutexLock lock(m_mutex);
      m_stop = true;
    }
    m_changed.notify_all();
    m_worker.join();
  }
  ProtocolHost(const ProtocolHost&) = delete;
  ProtocolHost& operator=(const ProtocolHost&) = delete;

  bool isAcceptor(const void* argument) override { return argument != nullptr && argument == m_acceptor; }
  bool addNewConnection(ZrConnection* connection) override {
    if (m_onAccepted) m_onAccepted(connection);
    update([&] { m_server = connection; });
    return true;
  }
  void reportSuccessfulConnection(ZrConnection*) override {
    update([&] { m_opened = true; });
  }
  void startProtocolChannel(ZrConnection*, bool) override {}
  void setIncompatibleVersion() override {}
  void initiateConnection(ZrConnection*) override {}
  void stopProtocolTasks(ZrConnection*) override {}
  void removeConnection(ZrConnection* connection) override { connection->removeReference(); }
  void reportCapability(const std::wstring&, int32_t) override {}
  void queueTeardown(ZrConnection* connection) override {
    update([&] { m_teardowns.push_back(connection); });
  }

  void connectionCreated() {
    update([&] { ++m_live; });
  }
  void connectionDeleted() {
    update([&] { --m_live; });
  }
  bool waitUntilOpen() {
    ZrMutexLock lock(m_mutex);
    return m_changed.wait_for(lock.unique(), kProtocolWait, [&] { return m_opened && m_server != nullptr; });
  }
  bool waitUntilAllDeleted() {
    ZrMutexLock lock(m_mutex);
    return m_changed.wait_for(lock.unique(), kProtocolWait, [&] { return m_live == 0; });
  }

  const void* m_acceptor = nullptr;
  std::function<void(ZrConnection*)> m_onAccepted;  // on the server's reactor thread

 private:
  template <typename F>
  void update(F&& change) {
    {
      ZrMutexLock lock(m_mutex);
      change();
    }
    m_changed.notify_all();
  }

  // One teardown at a time, in order, as the connection manager does.
  void runTeardowns() {
    ZrMutexLock lock(m_mutex);
    for (;;) {
      m_changed.wait(lock.unique(), [this] { return m_stop || !m_teardowns.empty(); });
      if (m_teardowns.empty()) return;
      ZrConnection* connection = m_teardowns.front();
      m_teardowns.pop_front();
      lock.unique().unlock();
      connection->tearDown();
      lock.unique().lock();
    }
  }

  ZrMutex m_mutex;
  std::condition_variable m_changed;
  std::thread m_worker;
  std::deque<ZrConnection*> m_teardowns;
  ZrConnection* m_server = nullptr;
  bool m_opened = false;
  int m_live = 0;
  bool m_stop = false;
};

// A connection the host counts, so the pair can wait until both are gone.
template <typename Stream>
class BenchConnection : public ZrConnectionT<Stream> {
 public:
  BenchConnection() {
    if (g_protocolHost != nullptr) g_protocolHost->connectionCreated();
  }
  ~BenchConnection() override {
    if (g_protocolHost != nullptr) g_protocolHost->connectionDeleted();
  }
};

// Per stream type: acceptor, connector and the TLS set-up.
template <typename Stream>
struct ProtocolStream;

template <>
struct ProtocolStream<ACE_SOCK_Stream> {
  using Acceptor = ACE_Acceptor<BenchConnection<ACE_SOCK_Stream>, ACE_SOCK_Acceptor>;
  using Connector = ACE_Connector<BenchConnection<ACE_SOCK_Stream>, ACE_SOCK_Connector>;
  static void configure() {}
};

// The identity as PEM files, the certificate also serving as the only CA,
// in a private folder that lives as long as the process: the protocol's
// process-wide TLS context (set up here or by a connection manager) loads
// them from there.
class IdentityFiles {
 public:
  static const IdentityFiles& get() {
    static const IdentityFiles files;
    return files;
  }
  ~IdentityFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }
  IdentityFiles(const IdentityFiles&) = delete;
  IdentityFiles& operator=(const IdentityFiles&) = delete;

  const std::string& cert() const { return m_cert; }
  const std::string& key() const { return m_key; }

 private:
  IdentityFiles() {
    const zrtest::BareTlsIdentity& id = zrtest::BareTlsIdentity::get();
    char folder[] = "/tmp/zr-protocol-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) die("mkdtemp");
    m_folder = folder;
    m_cert = m_folder + "/cert.pem";
    m_key = m_folder + "/key.pem";
    writePem(m_cert, [&](FILE* f) { return PEM_write_X509(f, id.cert); });
    writePem(m_key, [&](FILE* f) { return PEM_write_PrivateKey(f, id.key, nullptr, nullptr, 0, nullptr, nullptr); });
  }
  template <typename Write>
  static void writePem(const std::string& path, Write&& write) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) die("PEM file");
    const bool ok = write(f) == 1;
    if (std::fclose(f) != 0 || !ok) die("PEM write");
  }

  std::string m_folder;
  std::string m_cert;
  std::string m_key;
};

template <>
struct ProtocolStream<ACE_SSL_SOCK_Stream> {
  using Acceptor = ACE_Acceptor<BenchConnection<ACE_SSL_SOCK_Stream>, ACE_SSL_SOCK_Acceptor>;
  using Connector = ACE_Connector<BenchConnection<ACE_SSL_SOCK_Stream>, ACE_SSL_SOCK_Connector>;
  // The process-wide context trusts the identity alone and presents it.
  static void configure() {
    static const bool configured = [] {
      const IdentityFiles& files = IdentityFiles::get();
      if (!ZrSocketSupport::configureTlsContext(*ACE_SSL_Context::instance(), files.cert(), files.cert(),
                                                files.key())) {
        die("TLS context");
      }
      return true;
    }();
    (void)configured;
  }
};

// A client and a server connection of the protocol over 127.0.0.1, each on
// a reactor of its own, with the benchmark's channel open on both sides.
// Used by the benchmark's thread only.
template <typename Stream>
class ProtocolPair {
 public:
  using Conn = BenchConnection<Stream>;
  using Setup = ProtocolStream<Stream>;

  explicit ProtocolPair(int64_t storedBytes) : m_storage(storedBytes) {
    registerTypes();
    Setup::configure();
    m_previousReader = ZrStoredFileReader::install(&m_storage);
    m_clientChannel.setChannelID(kBenchChannelId);
    m_clientChannel.setClientSide(true);
    m_serverChannel.setChannelID(kBenchChannelId);
    m_serverChannel.registerRequestHandler(&m_echo);
    m_serverChannel.registerRequestHandler(&m_fetch);
    m_host.m_acceptor = &m_acceptor;
    m_host.m_onAccepted = [this](ZrConnection* connection) {
      connection->setFileReadCheck([](const ZrMessage& reply) { return reply.getFileKey() == kStreamKey; });
      if (!connection->addChannel(&m_serverChannel)) die("server channel");
      m_serverChannel.channelOpened(connection);
    };
    if (m_acceptor.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"), m_serverReactor.get(), ACE_NONBLOCK) !=
        0) {
      die("acceptor");
    }
    ACE_INET_Addr local;
    if (m_acceptor.acceptor().get_local_addr(local) != 0) die("acceptor address");
    if (m_connector.open(m_clientReactor.get(), ACE_NONBLOCK) != 0) die("connector");
    m_client = new Conn;
    if (!m_client->addChannel(&m_clientChannel)) die("client channel");
    if (ZrConnectionT<Stream>::connect(m_connector, m_client, "127.0.0.1", local.get_port_number(),
                                       ACE_Time_Value(kConnectLimitSeconds)) != 0) {
      die("protocol connect");
    }
    if (!m_host.waitUntilOpen()) die("protocol connection did not open");
    m_clientChannel.channelOpened(m_client);
  }

  ~ProtocolPair() {
    // The client goes first; the server reads the end of the stream and
    // follows. Both must be gone before their reactors.
    m_client->close(0);
    m_connector.close();
    m_acceptor.close();
    if (!m_host.waitUntilAllDeleted()) die("protocol connections were not torn down");
    m_clientReactor.stop();
    m_serverReactor.stop();
    ZrStoredFileReader::install(m_previousReader);
  }
  ProtocolPair(const ProtocolPair&) = delete;
  ProtocolPair& operator=(const ProtocolPair&) = delete;

  // The TLS version and suite the client negotiated; empty over TCP.
  std::string label() const {
    if constexpr (std::is_same_v<Stream, ACE_SSL_SOCK_Stream>) {
      SSL* ssl = m_client->peer().ssl();
      return std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
    } else {
      return {};
    }
  }

  // One echo round trip; false when no reply came.
  bool echo() {
    ZrEmptyMessage body;
    return request(std::make_unique<ZrMessage>(m_clientChannel, body, kEchoType, 0, 0),
                   std::make_unique<EchoReply>(&m_clientChannel, &m_done));
  }

  // One fetch of the whole stored file; false when not all of it came.
  bool fetch(uint64_t bytes) {
    ZrEmptyMessage body;
    m_received = 0;
    return request(std::make_unique<ZrMessage>(m_clientChannel, body, kFetchType, 0, 0),
                   std::make_unique<StreamReceiver>(&m_done, bytes, &m_received)) &&
           m_received == bytes;
  }

 private:
  // Sends the request and waits until its handler posts. The handler of the
  // previous answer is removed first: removing it at once would wait for
  // the channel's locks, which the client's reactor thread holds until its
  // handler has returned.
  bool request(std::unique_ptr<ZrMessage> message, std::unique_ptr<ZrResponseHandler> handler) {
    if (m_answeredId != 0) m_clientChannel.removeResponseHandler(m_answeredId);
    m_answeredId = 0;
    const uint64_t seen = m_done.count();
    const int32_t id = m_clientChannel.sendRequest(std::move(message), std::move(handler), m_client, true);
    if (id == 0 || !m_done.waitPast(seen)) return false;
    m_answeredId = id;
    return true;
  }

  ProtocolHost m_host;
  PatternStorage m_storage;
  ZrStoredFileReader* m_previousReader = nullptr;
  Signal m_done;
  uint64_t m_received = 0;  // written on the client's reactor thread before a post
  int32_t m_answeredId = 0;
  // Request handlers outlive the channels they are registered with.
  EchoHandler m_echo{&m_serverChannel};
  FetchHandler m_fetch{&m_serverChannel};
  ZrMessageChannel m_clientChannel;
  ZrMessageChannel m_serverChannel;
  zrtest::ReactorThread m_serverReactor;
  zrtest::ReactorThread m_clientReactor;
  typename Setup::Acceptor m_acceptor;
  typename Setup::Connector m_connector;
  Conn* m_client = nullptr;
};

template <typename Stream>
void runProtocolMessages(benchmark::State& state, Row row) {
  const uint64_t wire = echoWireBytes();
  ProtocolPair<Stream> pair(0);
  const std::string tls = pair.label();
  state.SetLabel("wire " + std::to_string(wire) + " B each way" + (tls.empty() ? "" : ", " + tls));
  const LoopTimer timer;
  for (auto _ : state) {
    if (!pair.echo()) {
      state.SkipWithError("no echo");
      return;
    }
  }
  Summary::get().record(row, true, state.iterations(), timer.seconds(), 1);
  timer.setCounters(state);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * wire));
}

template <typename Stream>
void runProtocolStream(benchmark::State& state, Row row) {
  const int64_t bytes = streamBytes();
  ProtocolPair<Stream> pair(bytes);
  state.SetLabel(pair.label());
  const LoopTimer timer;
  for (auto _ : state) {
    if (!pair.fetch(static_cast<uint64_t>(bytes))) {
      state.SkipWithError("stream incomplete");
      return;
    }
  }
  Summary::get().record(row, true, state.iterations(), timer.seconds(), static_cast<double>(bytes));
  timer.setCounters(state);
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_Protocol_Tcp_Messages(benchmark::State& state) {
  runProtocolMessages<ACE_SOCK_Stream>(state, Row::kMessagesTcp);
}
void BM_Protocol_Tcp_Stream(benchmark::State& state) { runProtocolStream<ACE_SOCK_Stream>(state, Row::kStreamTcp); }
void BM_Protocol_Tls_Messages(benchmark::State& state) {
  runProtocolMessages<ACE_SSL_SOCK_Stream>(state, Row::kMessagesTls);
}
void BM_Protocol_Tls_Stream(benchmark::State& state) { runProtocolStream<ACE_SSL_SOCK_Stream>(state, Row::kStreamTls); }

BENCHMARK(BM_Protocol_Tcp_Messages)->UseRealTime();
BENCHMARK(BM_Protocol_Tcp_Stream)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Protocol_Tls_Messages)->UseRealTime();
BENCHMARK(BM_Protocol_Tls_Stream)->UseRealTime()->Unit(benchmark::kMillisecond);

// ----------------------------------------------------------------- memory
//
// Resident memory of TLS connections, against bare OpenSSL pairs made in
// the same process, both measured as the growth of the resident set after
// malloc_trim (free pages go back to the system first):
//   - Memory_TlsPairs: kMemoryPairs pairs of each kind open at once; the
//     growth per pair while they are open. A protocol pair is a client
//     connection logged in over TLS through a connection manager (hello,
//     password proof, a message channel created by the peer) and the
//     accepted connection that served it; the manager listens on 127.0.0.1
//     and makes the client's connections too, as in use a client and the
//     service each hold one end. A bare pair is a client and a server SSL
//     object (contexts shared) over a TCP pair, handshake done and one
//     kMessageBytes message moved each way.
//   - Memory_TlsOpenClose: logged-in TLS connections opened and closed one
//     after another (ZR_BENCH_CYCLES, default 10000); the growth of the
//     resident set and of the heap in use (mallinfo2) per cycle. Both should
//     stay within noise. The first few thousand cycles of a process fill
//     caches that every thread keeps (the heap's per-thread caches, the
//     task pools'), up to about 1 MB in all however many connections come
//     and go; kWarmupCycles run first and are not counted.
// The summary at exit prints the medians over the repetitions.

constexpr int kMemoryPairs = 200;
constexpr int kDefaultCycles = 10000;
constexpr int kWarmupCycles = 3000;
// Bound on the steps of an in-process handshake or exchange; reached only
// on a fault.
constexpr int kMaxIoSteps = 1000000;
constexpr wchar_t kMemoryAgent[] = L"desktop";
constexpr wchar_t kMemoryDomain[] = L"nimbulark.com";
constexpr wchar_t kMemoryUser[] = L"bench@example.com";
constexpr wchar_t kMemoryPassword[] = L"correct horse";
constexpr int32_t kMemoryUserId = 41;

int cycleCount() {
  const char* text = std::getenv("ZR_BENCH_CYCLES");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : kDefaultCycles;
}

using MemorySample = ZrBenchMemory;

MemorySample sampleMemory() {
  MemorySample sample;
  if (!zrBenchSampleMemory(sample)) die("/proc/self/statm");
  return sample;
}

// Medians of the memory rows' repetitions, printed at exit.
class MemorySummary {
 public:
  static MemorySummary& get() {
    static MemorySummary summary;
    return summary;
  }
  ~MemorySummary() {
    if (!m_protocolPair.empty() && !m_barePair.empty()) {
      const double protocol = median(m_protocolPair);
      const double bare = median(m_barePair);
      std::printf(
          "\nMemory per TLS pair (goal: protocol <= 1.50 x bare)\n  %5.2f  %s  (protocol %.1f kB, bare %.1f kB)\n",
          protocol / bare, protocol <= kMemoryGoal * bare ? "ok   " : "SHORT", protocol / 1024, bare / 1024);
    }
    if (!m_residentPerCycle.empty()) {
      std::printf("Open and close, per cycle (goal: no growth)\n  resident %+.0f B, heap %+.0f B\n",
                  median(m_residentPerCycle), median(m_heapPerCycle));
    }
    std::fflush(stdout);
  }
  MemorySummary(const MemorySummary&) = delete;
  MemorySummary& operator=(const MemorySummary&) = delete;

  void recordPairs(double protocol, double bare) {
    ZrMutexLock lock(m_mutex);
    m_protocolPair.push_back(protocol);
    m_barePair.push_back(bare);
  }
  void recordCycles(double resident, double heap) {
    ZrMutexLock lock(m_mutex);
    m_residentPerCycle.push_back(resident);
    m_heapPerCycle.push_back(heap);
  }

 private:
  static constexpr double kMemoryGoal = 1.5;
  MemorySummary() = default;
  static double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }

  ZrMutex m_mutex;
  std::vector<double> m_protocolPair;
  std::vector<double> m_barePair;
  std::vector<double> m_residentPerCycle;
  std::vector<double> m_heapPerCycle;
};

// Bare OpenSSL pairs, driven on the calling thread over non-blocking
// sockets.
class BareTlsPairs {
 public:
  BareTlsPairs() {
    const zrtest::BareTlsIdentity& id = zrtest::BareTlsIdentity::get();
    m_serverCtx = SSL_CTX_new(TLS_server_method());
    m_clientCtx = SSL_CTX_new(TLS_client_method());
    if (m_serverCtx == nullptr || m_clientCtx == nullptr) die("SSL_CTX_new");
    if (SSL_CTX_use_certificate(m_serverCtx, id.cert) != 1 || SSL_CTX_use_PrivateKey(m_serverCtx, id.key) != 1) {
      die("server identity");
    }
    if (X509_STORE_add_cert(SSL_CTX_get_cert_store(m_clientCtx), id.cert) != 1) die("client trust");
    SSL_CTX_set_verify(m_clientCtx, SSL_VERIFY_PEER, nullptr);
  }
  ~BareTlsPairs() {
    closeAll();
    SSL_CTX_free(m_clientCtx);
    SSL_CTX_free(m_serverCtx);
  }
  BareTlsPairs(const BareTlsPairs&) = delete;
  BareTlsPairs& operator=(const BareTlsPairs&) = delete;

  void open(int count) {
    for (int i = 0; i < count; ++i) openOne();
  }
  void closeAll() {
    for (Pair& pair : m_pairs) {
      SSL_free(pair.client);
      SSL_free(pair.server);
      ::close(pair.clientFd);
      ::close(pair.serverFd);
    }
    m_pairs.clear();
  }

 private:
  struct Pair {
    int clientFd;
    int serverFd;
    SSL* client;
    SSL* server;
  };

  void openOne() {
    Pair pair{};
    std::tie(pair.clientFd, pair.serverFd) = loopbackTcpPair();
    for (const int fd : {pair.clientFd, pair.serverFd}) {
      if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) die("O_NONBLOCK");
    }
    pair.client = SSL_new(m_clientCtx);
    pair.server = SSL_new(m_serverCtx);
    if (pair.client == nullptr || pair.server == nullptr) die("SSL_new");
    SSL_set_fd(pair.client, pair.clientFd);
    SSL_set_fd(pair.server, pair.serverFd);
    SSL_set_connect_state(pair.client);
    SSL_set_accept_state(pair.server);
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(pair.client), "127.0.0.1") != 1) die("host check");
    m_pairs.push_back(pair);
    bool clientDone = false;
    bool serverDone = false;
    for (int step = 0; !(clientDone && serverDone); ++step) {
      if (step == kMaxIoSteps) die("bare handshake");
      if (!clientDone) clientDone = stepDone(pair.client, SSL_do_handshake(pair.client));
      if (!serverDone) serverDone = stepDone(pair.server, SSL_do_handshake(pair.server));
    }
    char message[kMessageBytes] = {};
    move(pair.client, pair.server, message);
    move(pair.server, pair.client, message);
  }

  // Whether a non-blocking step finished; one that must wait is retried.
  static bool stepDone(SSL* ssl, int result) {
    if (result == 1) return true;
    const int error = SSL_get_error(ssl, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) die("bare TLS step");
    return false;
  }

  static void move(SSL* from, SSL* to, char (&message)[kMessageBytes]) {
    size_t put = 0;
    if (SSL_write_ex(from, message, sizeof message, &put) != 1 || put != sizeof message) die("bare write");
    size_t total = 0;
    for (int step = 0; total < sizeof message; ++step) {
      if (step == kMaxIoSteps) die("bare read");
      size_t got = 0;
      if (SSL_read_ex(to, message + total, sizeof message - total, &got) == 1) {
        total += got;
      } else {
        stepDone(to, -1);
      }
    }
  }

  SSL_CTX* m_serverCtx = nullptr;
  SSL_CTX* m_clientCtx = nullptr;
  std::vector<Pair> m_pairs;
};

// A client channel that tells the benchmark when the peer has created it.
class OpenedChannel : public ZrMessageChannel {
 public:
  void channelOpened(ZrConnection* connection) override {
    ZrMessageChannel::channelOpened(connection);
    m_opened.post();
  }
  // The peer creates a plain message channel.
  std::wstring getTypeName() const override { return L"ZrMessageChannel"; }
  bool waitOpened() { return m_opened.waitPast(0); }

 private:
  Signal m_opened;
};

// A connection manager on a reactor thread of its own, listening for TLS
// on 127.0.0.1 with the benchmark's identity, that also makes the client
// connections to itself, each unshared and logged in as the one user.
class LoginService {
 public:
  LoginService() {
    registerTypes();
    static const bool protocolTypes = [] {
      zrRegisterProtocolObjectTypes();
      return true;
    }();
    (void)protocolTypes;
    m_previousBackend = ZrProtoAuthBackend::install(&m_backend);
    zrtest::startProtocolAsAgent(kMemoryAgent);
    ZrConnectionManager::Options options;
    options.reactor = m_reactor.get();
    options.registerForConfiguration = false;
    m_manager = std::make_unique<ZrConnectionManager>(options);
    const IdentityFiles& files = IdentityFiles::get();
    m_manager->loadTrustedCertificates(zr::fromNarrow(files.cert()));
    m_manager->loadCertificate(zr::fromNarrow(files.cert()), zr::fromNarrow(files.key()));
    // The manager listens for TLS only beside plain TCP.
    zrtest::listenOnLoopback(*m_manager);
    ACE_INET_Addr bound;
    if (!m_manager->getListenAddress(true, bound)) die("listen");
    m_port = bound.get_port_number();
  }
  ~LoginService() {
    m_manager->stop();
    waitIdle();
    m_manager.reset();
    m_reactor.stop();
    ZrProtoAuthBackend::install(m_previousBackend);
  }
  LoginService(const LoginService&) = delete;
  LoginService& operator=(const LoginService&) = delete;

  // A new logged-in connection for the channel; returns once it is open.
  void login(OpenedChannel& channel) {
    channel.setClientSide(true);
    m_manager->attachChannel(ZrServerAddress(L"127.0.0.1", m_port, true), &channel, false, 0, &m_logins);
    ZrConnectionRef connection = channel.getConnection();
    if (!connection) die("no connection");
    connection->getProtoChannel()->connectChannel(&channel);
    if (!channel.waitOpened()) die("channel not opened");
  }
  // Closes the channel's connection (the peer follows).
  static void logout(OpenedChannel& channel) {
    if (ZrConnectionRef connection = channel.getConnection()) connection->closeWithoutRetry();
  }
  // Waits until both ends of every closed connection are gone.
  void waitIdle() {
    const auto deadline = std::chrono::steady_clock::now() + kProtocolWait;
    while (m_manager->sharedCount() != 0 || m_manager->unsharedCount() != 0) {
      if (std::chrono::steady_clock::now() >= deadline) die("connections not closed");
      std::this_thread::yield();
    }
  }

 private:
  zrtest::TestAuthBackend m_backend{kMemoryUser, kMemoryUserId, kMemoryPassword};
  ZrProtoAuthBackend* m_previousBackend = nullptr;
  // Hands out the benchmark user's login every time.
  zrtest::FixedLogins m_logins{kMemoryDomain, kMemoryUser, kMemoryPassword, [] { die("login refused"); }};
  zrtest::ReactorThread m_reactor;
  std::unique_ptr<ZrConnectionManager> m_manager;
  u_short m_port = 0;
};

void BM_Memory_TlsPairs(benchmark::State& state) {
  LoginService service;
  BareTlsPairs bare;
  // One of each first: what is made once (contexts, pools, tables) is not
  // counted.
  {
    OpenedChannel channel;
    service.login(channel);
    LoginService::logout(channel);
    service.waitIdle();
    bare.open(1);
    bare.closeAll();
  }
  double protocolPerPair = 0;
  double barePerPair = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<OpenedChannel>> channels;
    MemorySample before = sampleMemory();
    for (int i = 0; i < kMemoryPairs; ++i) {
      channels.push_back(std::make_unique<OpenedChannel>());
      service.login(*channels.back());
    }
    MemorySample after = sampleMemory();
    protocolPerPair = static_cast<double>(after.resident - before.resident) / kMemoryPairs;
    for (auto& channel : channels) LoginService::logout(*channel);
    service.waitIdle();
    channels.clear();

    before = sampleMemory();
    bare.open(kMemoryPairs);
    after = sampleMemory();
    barePerPair = static_cast<double>(after.resident - before.resident) / kMemoryPairs;
    bare.closeAll();
  }
  MemorySummary::get().recordPairs(protocolPerPair, barePerPair);
  state.counters["protocol_B/pair"] = protocolPerPair;
  state.counters["bare_B/pair"] = barePerPair;
  state.counters["ratio"] = barePerPair > 0 ? protocolPerPair / barePerPair : 0;
}

void BM_Memory_TlsOpenClose(benchmark::State& state) {
  LoginService service;
  const int cycles = cycleCount();
  const auto cycle = [&] {
    OpenedChannel channel;
    service.login(channel);
    LoginService::logout(channel);
    service.waitIdle();
  };
  for (int i = 0; i < kWarmupCycles; ++i) cycle();
  double residentPerCycle = 0;
  double heapPerCycle = 0;
  for (auto _ : state) {
    const MemorySample before = sampleMemory();
    for (int i = 0; i < cycles; ++i) cycle();
    const MemorySample after = sampleMemory();
    residentPerCycle = static_cast<double>(after.resident - before.resident) / cycles;
    heapPerCycle = static_cast<double>(after.heap - before.heap) / cycles;
  }
  MemorySummary::get().recordCycles(residentPerCycle, heapPerCycle);
  state.counters["cycles"] = cycles;
  state.counters["resident_B/cycle"] = residentPerCycle;
  state.counters["heap_B/cycle"] = heapPerCycle;
}

BENCHMARK(BM_Memory_TlsPairs)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory_TlsOpenClose)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace protocol_bench
