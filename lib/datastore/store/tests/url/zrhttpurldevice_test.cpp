#include "url/zrhttpurldevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "buf/zrbuf.h"
#include "log/zrlog.h"
#include "storage/zrstorageexception.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrstorageservicestandin.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrtesthttpserver.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "url/zrcurllifecycle.h"
#include "url/zrstorageserviceconnector.h"
#include "url/zrstorageserviceconnectorpool.h"
#include "url/zrurlcopylistener.h"
#include "url/zrurlhandle.h"
#include "util/zrclock.h"

namespace zrhttpurldevice_test {
namespace {

using zrtest::HttpConnection;
using zrtest::HttpRequest;
using zrtest::ResourceStore;
using zrtest::TempDir;
using zrtest::TestHttpServer;

std::string pattern(size_t n) {
  std::string text;
  text.reserve(n);
  for (size_t i = 0; i < n; ++i) text += static_cast<char>('A' + (i * 7 + i / 26) % 26);
  return text;
}

std::string drain(ZrBuf& buffer) {
  ZrBufPosition pos(buffer);
  std::string out(buffer.dataSize(), '\0');
  ZrBuf::readSome(pos, out.data(), out.size());
  return out;
}

// Writes 64 KiB pieces (up to 64 MiB) until one is refused, by its answer
// or by a throw; whether one was.
bool writeUntilRefused(ZrURLHandle& handle) {
  ZrBuf buffer(1 << 16, false);
  ZrBufPosition in(buffer);
  ZrBufPosition out(buffer);
  const std::string piece(1 << 16, 'x');
  for (int i = 0; i < 1024; ++i) {
    ZrBuf::writeBytes(in, piece.data(), piece.size());
    try {
      if (!handle.write(out, static_cast<int64_t>(piece.size()))) return true;
    } catch (const ZrStorageException&) {
      return true;
    }
  }
  return false;
}

class HttpDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test server is on this machine: never through a proxy.
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);
    ZrCURLLifecycle::instance()->setReadTimeout(ZrCURLLifecycle::kDefaultReadTimeout);
    ZrCURLLifecycle::instance()->setWriteTimeout(ZrCURLLifecycle::kDefaultWriteTimeout);
    ZrCURLLifecycle::instance()->setLowSpeedLimit(ZrCURLLifecycle::kDefaultLowSpeedLimit);
    ZrCURLLifecycle::instance()->setLowSpeedTime(ZrCURLLifecycle::kDefaultLowSpeedTime);
    // The plain test server speaks http only.
    ZrCURLLifecycle::instance()->setPlainHttp(ZrPlainHttp::kAllowed);
    ZrCURLLifecycle::instance()->setCaFile("");
  }
  void TearDown() override {
    SetUp();
    ZrCURLLifecycle::instance()->setPlainHttp(ZrPlainHttp::kRefused);
  }

  // Reads the whole resource through a handle; -1 from a failed read.
  static int64_t readAll(ZrURLHandle& handle, std::string& out) {
    ZrBuf buffer(1 << 16, true);
    ZrBufPosition in(buffer);
    int64_t total = 0;
    for (;;) {
      const int64_t n = handle.read(in, 1 << 16);
      if (n < 0) return -1;
      if (n == 0) break;
      total += n;
    }
    out = drain(buffer);
    return total;
  }

  // Uploads the text through a handle in pieces of the given size.
  static void upload(ZrURLHandle& handle, const std::string& text, size_t piece) {
    ZrBuf buffer(4096, false);
    ZrBufPosition in(buffer);
    ZrBufPosition out(buffer);
    for (size_t at = 0; at < text.size(); at += piece) {
      const size_t n = std::min(piece, text.size() - at);
      ZrBuf::writeBytes(in, text.data() + at, n);
      ASSERT_TRUE(handle.write(out, static_cast<int64_t>(n)));
    }
  }
};

TEST_F(HttpDeviceTest, DownloadsWholeOrFromAnOffset) {
  ResourceStore store;
  const std::string content = pattern(100000);
  store.put("/files/a", content);
  TestHttpServer server(store.handler());

  ZrURLHandle whole(ZrURL(server.wurl("/files/a")), 0, -1, false);
  EXPECT_EQ(whole.getLength(), 100000);
  std::string got;
  EXPECT_EQ(readAll(whole, got), 100000);
  EXPECT_EQ(got, content);
  whole.close(false);

  ZrURLHandle tail(ZrURL(server.wurl("/files/a")), 1000, -1, false);
  EXPECT_EQ(readAll(tail, got), 99000);
  EXPECT_EQ(got, content.substr(1000));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_FALSE(requests[0].hasHeader("range"));
  EXPECT_EQ(requests[1].header("range"), "bytes=1000-");
}

TEST_F(HttpDeviceTest, SmallReadsAreServedFromWhatAlreadyArrived) {
  ResourceStore store;
  const std::string content = pattern(20000);
  store.put("/f", content);
  TestHttpServer server(store.handler());

  ZrHttpURLDevice device(ZrURL(server.wurl("/f")), 0, -1);
  ASSERT_TRUE(device.open(ZrURLMode::kRead));
  ZrBuf buffer(4096, true);
  ZrBufPosition in(buffer);
  EXPECT_EQ(device.read(in, 10), 10);
  int64_t total = 10;
  for (int64_t n; (n = device.read(in, 777)) > 0;) {
    EXPECT_LE(n, 777);
    total += n;
  }
  EXPECT_EQ(total, 20000);
  EXPECT_EQ(drain(buffer), content);
  EXPECT_EQ(device.read(in, 10), 0);  // the end, again
  device.close(false);
  EXPECT_EQ(server.requestCount(), 1u);
}

// Bodies that end anywhere in libcurl's 64 KiB receive buffer, read in small
// pieces (what does not fit waits in the overflow) or with readAvailable
// (which hands over everything received, the overflow first).
TEST_F(HttpDeviceTest, BodiesEndingAnywhereInTheReceiveBufferArriveWhole) {
  constexpr int64_t kReceive = 65536;
  const int64_t sizes[] = {0, 1, kReceive - 1, kReceive, kReceive + 1, 3 * kReceive + 17};
  ResourceStore store;
  for (int64_t size : sizes) store.put("/f" + std::to_string(size), pattern(static_cast<size_t>(size)));
  TestHttpServer server(store.handler());

  for (int64_t size : sizes) {
    const std::string content = pattern(static_cast<size_t>(size));
    for (bool takeAll : {false, true}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, " << (takeAll ? "readAvailable" : "read"));
      ZrHttpURLDevice device(ZrURL(server.wurl("/f" + std::to_string(size))), 0, -1);
      ASSERT_TRUE(device.open(ZrURLMode::kRead));
      ZrBuf buffer(4096, true);
      ZrBufPosition in(buffer);
      // A small first read leaves most of what arrived in the overflow.
      int64_t total = device.read(in, 10);
      EXPECT_EQ(total, std::min<int64_t>(size, 10));
      int64_t passed = 0;  // readAvailable calls that gave more than asked
      for (int64_t n; (n = takeAll ? device.readAvailable(in, 1) : device.read(in, 777)) > 0;) {
        if (!takeAll) {
          EXPECT_LE(n, 777);
        }
        if (n > 1) ++passed;
        total += n;
      }
      EXPECT_EQ(total, size);
      EXPECT_TRUE(drain(buffer) == content);
      if (takeAll && size > 10) {
        EXPECT_GT(passed, 0);
      }
      EXPECT_EQ(device.read(in, 10), 0);
      device.close(false);
    }
  }
}

TEST_F(HttpDeviceTest, UploadsWithOrWithoutAKnownSize) {
  ResourceStore store;
  TestHttpServer server(store.handler());
  const std::string content = pattern(300000);

  ZrURLHandle known(ZrURL(server.wurl("/up/known")), 0, static_cast<int64_t>(content.size()), false);
  upload(known, content, 70000);
  known.close(false);
  EXPECT_EQ(store.get("/up/known"), content);

  ZrURLHandle unknown(ZrURL(server.wurl("/up/chunked")), 0, -1, false);
  upload(unknown, content, 50000);
  unknown.close(false);
  EXPECT_EQ(store.get("/up/chunked"), content);

  ZrURLHandle resumed(ZrURL(server.wurl("/up/rest")), 1000, 5, false);
  upload(resumed, "12345", 5);
  resumed.close(false);
  EXPECT_EQ(store.get("/up/rest"), "12345");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_FALSE(r.hasHeader("expect"));
  }
  EXPECT_EQ(requests[0].header("content-length"), "300000");
  EXPECT_FALSE(requests[0].hasHeader("range"));
  EXPECT_EQ(requests[1].header("transfer-encoding"), "chunked");
  EXPECT_EQ(requests[2].header("range"), "bytes=1000-");
}

// Answers that must never count as the resource's bytes.
struct HostileCase {
  const char* name;
  int64_t offset;
  std::function<void(HttpRequest&, HttpConnection&)> answer;
};

TEST_F(HttpDeviceTest, FailingOrHostileDownloadsAreErrors) {
  const std::string content = pattern(5000);
  const std::vector<HostileCase> cases = {
      {"404", 0, [](HttpRequest&, HttpConnection& c) { c.respond(404, "missing"); }},
      {"500", 0, [](HttpRequest&, HttpConnection& c) { c.respond(500, "broken"); }},
      {"redirect with a body", 0,
       [](HttpRequest&, HttpConnection& c) {
         c.respond(302, "<a href=x>moved</a>", {{"Location", "/x"}});
       }},
      {"short body", 0,
       [&](HttpRequest&, HttpConnection& c) {
         c.sendRaw("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n" + content.substr(0, 2500));
       }},
      {"range ignored", 100, [&](HttpRequest&, HttpConnection& c) { c.respond(200, content); }},
      {"wrong range", 100,
       [&](HttpRequest&, HttpConnection& c) {
         c.respond(206, content.substr(50), {{"Content-Range", "bytes 50-4999/5000"}});
       }},
      {"range without Content-Range", 100,
       [&](HttpRequest&, HttpConnection& c) { c.respond(206, content.substr(100)); }},
  };
  for (const auto& hostile : cases) {
    SCOPED_TRACE(hostile.name);
    TestHttpServer server(hostile.answer);
    {
      ZrURLHandle quiet(ZrURL(server.wurl("/f")), hostile.offset, -1, true);
      std::string got;
      EXPECT_EQ(readAll(quiet, got), -1);
      ZrBuf buffer(64, false);
      ZrBufPosition in(buffer);
      EXPECT_EQ(quiet.read(in, 10), -1);  // stays failed
    }
    ZrURLHandle loud(ZrURL(server.wurl("/f")), hostile.offset, -1, false);
    try {
      std::string got;
      readAll(loud, got);
      ADD_FAILURE() << "read succeeded";
    } catch (const ZrStorageException& e) {
      EXPECT_EQ(e.getStatus(), 2);
      EXPECT_EQ(e.message(), L"Read error " + server.wurl("/f"));
    }
  }
}

// A 206 answer counts only when it covers exactly what was asked: from the
// offset to the last byte of the file, with all of those bytes and no more.
TEST_F(HttpDeviceTest, APartialAnswerMustCoverTheRestOfTheFile) {
  const std::string content = pattern(5000);
  struct RangeCase {
    const char* name;
    int64_t offset;
    std::string headers;  // after the status line, before "Connection: close"
    std::string body;
    bool taken;
  };
  const auto withLength = [](const std::string& range, size_t length) {
    return (range.empty() ? std::string() : "Content-Range: " + range + "\r\n") +
           "Content-Length: " + std::to_string(length) + "\r\n";
  };
  const auto chunked = [](const std::string& bytes) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return std::string(size) + bytes + "\r\n0\r\n\r\n";
  };
  const std::string rest = content.substr(100);
  const std::vector<RangeCase> cases = {
      {"the first bytes for the whole file", 0, withLength("bytes 0-9/5000", 10), content.substr(0, 10), false},
      {"a slice after the offset", 100, withLength("bytes 100-199/5000", 100), content.substr(100, 100), false},
      {"an end before the total", 0, withLength("bytes 0-4999/9000", 5000), content, false},
      {"an end past the total", 100, withLength("bytes 100-4999/4000", 4900), rest, false},
      {"an unknown total", 0, withLength("bytes 0-4999/*", 5000), content, false},
      {"no total", 0, withLength("bytes 0-4999", 5000), content, false},
      {"an unsatisfied range", 0, withLength("bytes */5000", 5000), content, false},
      {"another unit", 0, withLength("items 0-4999/5000", 5000), content, false},
      {"a signed start", 0, withLength("bytes +0-4999/5000", 5000), content, false},
      {"a trailing word", 0, withLength("bytes 0-4999/5000 more", 5000), content, false},
      {"no Content-Range", 0, withLength("", 5000), content, false},
      {"fewer bytes than the range, no length", 100, "Content-Range: bytes 100-4999/5000\r\n",
       content.substr(100, 2000), false},
      {"fewer bytes than the range, chunked", 100,
       "Content-Range: bytes 100-4999/5000\r\nTransfer-Encoding: chunked\r\n", chunked(content.substr(100, 2000)),
       false},
      {"more bytes than the range", 100, withLength("bytes 100-4999/5000", 5000), rest + content.substr(0, 100), false},
      {"the whole file", 0, withLength("bytes 0-4999/5000", 5000), content, true},
      {"the rest, no length", 100, "Content-Range: bytes 100-4999/5000\r\n", rest, true},
      {"the rest, chunked", 100, "Content-Range: bytes 100-4999/5000\r\nTransfer-Encoding: chunked\r\n", chunked(rest),
       true},
  };
  size_t refused = 0;
  size_t taken = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](HttpRequest&, HttpConnection& connection) {
      connection.sendRaw("HTTP/1.1 206 Partial Content\r\n" + c.headers + "Connection: close\r\n\r\n" + c.body);
    });
    ZrURLHandle handle(ZrURL(server.wurl("/f")), c.offset, -1, true);
    std::string got;
    const int64_t n = readAll(handle, got);
    if (n < 0) {
      ++refused;
      EXPECT_FALSE(c.taken);
    } else {
      ++taken;
      EXPECT_TRUE(c.taken);
      EXPECT_TRUE(got == content.substr(static_cast<size_t>(c.offset))) << "other bytes than the file's";
    }
  }
  EXPECT_EQ(refused, 14u);
  EXPECT_EQ(taken, 3u);
}

TEST_F(HttpDeviceTest, LogLinesLeaveOutCredentialsAndTheQuery) {
  TestHttpServer server([](HttpRequest&, HttpConnection& c) { c.respond(500, "broken"); });
  const std::string port = std::to_string(server.port());
  const std::wstring url = zr::fromNarrow("http://user:secret@127.0.0.1:" + port + "/path?token=abc");
  zrtest::LogCapture capture(zrGetLogger(L"datastore"), ZR_LOG_DEBUG2);
  {
    ZrURLHandle quiet{ZrURL(url), 0, -1, true};
    std::string got;
    EXPECT_EQ(readAll(quiet, got), -1);
  }
  ZrURLHandle loud{ZrURL(url), 0, -1, false};
  try {
    std::string got;
    readAll(loud, got);
    ADD_FAILURE() << "read succeeded";
  } catch (const ZrStorageException& e) {
    EXPECT_EQ(e.message(), zr::fromNarrow("Read error http://127.0.0.1:" + port + "/path"));
  }

  ASSERT_FALSE(capture.lines().empty());
  const std::wstring where = zr::fromNarrow("127.0.0.1:" + port + "/path");
  size_t naming = 0;
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find(L"secret"), std::wstring::npos) << zr::toNarrow(line);
    EXPECT_EQ(line.find(L"user:"), std::wstring::npos) << zr::toNarrow(line);
    EXPECT_EQ(line.find(L"token=abc"), std::wstring::npos) << zr::toNarrow(line);
    if (line.find(where) != std::wstring::npos) ++naming;
  }
  EXPECT_GT(naming, 0u);
  // The request itself still carries the query.
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests()[0].target, "/path?token=abc");
}

TEST_F(HttpDeviceTest, UnconfirmedUploadsFailAtClose) {
  struct Case {
    int status;
    std::string body;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {409, "HASH MISMATCH", 10}, {409, "HASH MISMATCH!", 9}, {409, "", 9}, {500, "", 1}, {302, "", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ResourceStore store;
    store.putStatus = c.status;
    store.putBody = c.body;
    TestHttpServer server(store.handler());
    ZrURLHandle handle(ZrURL(server.wurl("/f")), 0, 10, false);
    upload(handle, "0123456789", 4);
    try {
      handle.close(false);
      ADD_FAILURE() << "close succeeded";
    } catch (const ZrStorageException& e) {
      EXPECT_EQ(e.getStatus(), c.expected);
    }
    EXPECT_FALSE(handle.isOpen());
  }
}

TEST_F(HttpDeviceTest, AnUploadOfTheWrongLengthIsIncomplete) {
  ResourceStore store;
  TestHttpServer server(store.handler());

  ZrURLHandle shortUpload(ZrURL(server.wurl("/short")), 0, 10, false);
  upload(shortUpload, "01234", 5);
  const auto start = std::chrono::steady_clock::now();
  try {
    shortUpload.close(false);
    ADD_FAILURE() << "close succeeded";
  } catch (const ZrStorageException& e) {
    EXPECT_EQ(e.getStatus(), 8);
    EXPECT_EQ(e.message(), L"Incomplete upload");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  ZrURLHandle longUpload(ZrURL(server.wurl("/long")), 0, 4, true);
  ZrBuf buffer(64, false);
  ZrBufPosition in(buffer);
  ZrBuf::writeBytes(in, "0123456789", 10);
  ZrBufPosition out(buffer);
  EXPECT_FALSE(longUpload.write(out, 10));
  EXPECT_FALSE(longUpload.close(false));
  EXPECT_FALSE(store.has("/short"));
  EXPECT_FALSE(store.has("/long"));
}

TEST_F(HttpDeviceTest, AConflictWhileWritingFailsTheWriteAndTheClose) {
  TestHttpServer server([](HttpRequest&, HttpConnection& c) { c.respond(409, "busy"); });
  ZrURLHandle handle(ZrURL(server.wurl("/f")), 0, 64 << 20, true);
  EXPECT_TRUE(writeUntilRefused(handle));

  ZrURLHandle loud(ZrURL(server.wurl("/f")), 0, 64 << 20, false);
  ZrBuf buffer(1 << 16, false);
  ZrBufPosition in(buffer);
  ZrBufPosition out(buffer);
  const std::string piece(1 << 16, 'x');
  try {
    for (int i = 0; i < 1024; ++i) {
      ZrBuf::writeBytes(in, piece.data(), piece.size());
      loud.write(out, static_cast<int64_t>(piece.size()));
    }
    ADD_FAILURE() << "every write succeeded";
  } catch (const ZrStorageException& e) {
    EXPECT_EQ(e.getStatus(), 2);
  }
  try {
    loud.close(false);
    ADD_FAILURE() << "close succeeded";
  } catch (const ZrStorageException& e) {
    EXPECT_EQ(e.getStatus(), 8);
  }
}

TEST_F(HttpDeviceTest, AnUploadAnsweredBeforeItsLastByteIsIncomplete) {
  // The server takes the request without reading its body.
  TestHttpServer server([](HttpRequest&, HttpConnection& c) { c.respond(201, ""); });
  ZrURLHandle handle(ZrURL(server.wurl("/f")), 0, 64 << 20, false);
  EXPECT_TRUE(writeUntilRefused(handle));
  try {
    handle.close(false);
    ADD_FAILURE() << "close succeeded";
  } catch (const ZrStorageException& e) {
    EXPECT_EQ(e.getStatus(), 8);
    EXPECT_EQ(e.message(), L"Incomplete upload");
  }
}

TEST_F(HttpDeviceTest, SizeComesFromTheStorageServiceHead) {
  ResourceStore store;
  store.put("/stored", "abc", 1234);
  store.put("/plain", "abcdef");
  TestHttpServer server(store.handler());

  ZrURLHandle stored(ZrURL(server.wurl("/stored")), 0, -1, false);
  ZrURLStat info;
  stored.getSizeInfo(info);
  EXPECT_EQ(info.size, 1234);
  EXPECT_TRUE(info.exists && info.confirmed);
  int64_t size = 0;
  int64_t modified = 1;
  EXPECT_TRUE(stored.stat(size, modified));
  EXPECT_EQ(size, 1234);
  EXPECT_EQ(modified, 0);

  ZrURLHandle plain(ZrURL(server.wurl("/plain")), 0, -1, false);
  EXPECT_EQ(plain.getSize(), -1);  // no stored size given
  EXPECT_FALSE(plain.stat(size, modified));

  ZrURLHandle missing(ZrURL(server.wurl("/missing")), 0, -1, false);
  missing.getSizeInfo(info);
  EXPECT_EQ(info.size, -1);
  EXPECT_FALSE(info.exists || info.confirmed);

  for (const auto& r : server.requests()) EXPECT_EQ(r.method, "HEAD");
}

TEST_F(HttpDeviceTest, LengthWithoutContentLengthIsUnknownAndKeepsTheBody) {
  const std::string content = pattern(3000);
  TestHttpServer server(
      [&](HttpRequest&, HttpConnection& c) { c.sendRaw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + content); });
  ZrURLHandle handle(ZrURL(server.wurl("/f")), 0, -1, false);
  EXPECT_EQ(handle.getLength(), -1);
  std::string got;
  EXPECT_EQ(readAll(handle, got), 3000);
  EXPECT_EQ(got, content);
}

// Runs work on another thread while moving the clock on by step whenever
// the device waits for it, and returns the time the clock moved meanwhile.
// The clock stays put until ready() holds, so a wait that only the server's
// side can end (the request reaching it) is not timed out before that side
// has had its turn.
template <typename Work>
std::chrono::milliseconds runOnManualClock(
    ZrManualClock& clock, Work work, const std::function<bool()>& ready = [] { return true; }) {
  constexpr auto kStep = std::chrono::milliseconds(500);
  constexpr auto kPoll = std::chrono::milliseconds(50);
  const auto start = clock.now();
  auto done = std::async(std::launch::async, std::move(work));
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (!ready()) {
      done.wait_for(kPoll);
      continue;
    }
    if (clock.awaitWaiters(1, kPoll)) clock.advance(kStep);
  }
  done.get();
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
}

// A server that never answers, for as long as a test could take.
constexpr int kSilenceMs = 60000;

// The time-outs run on the project's clock: a manual one makes the device
// give up without the real wait. The server stays silent far longer than
// the test may take, so only the clock can end the wait. Activity while
// connecting restarts the time-out once, hence up to twice the time-out.
TEST_F(HttpDeviceTest, ASilentServerTimesOutOnTheClock) {
  ZrManualClock clock;
  const ZrClock::ScopedOverride useClock(clock);
  const auto realStart = std::chrono::steady_clock::now();
  {
    TestHttpServer server([](HttpRequest&, HttpConnection& c) { c.waitForStop(kSilenceMs); });
    ZrURLHandle handle(ZrURL(server.wurl("/f")), 0, -1, true);
    int64_t got = 0;
    const auto waited = runOnManualClock(clock, [&] {
      ZrBuf buffer(64, false);
      ZrBufPosition in(buffer);
      got = handle.read(in, 10);
    });
    EXPECT_EQ(got, -1);
    const auto timeout = std::chrono::seconds(ZrCURLLifecycle::kDefaultReadTimeout);
    EXPECT_GE(waited, timeout);
    EXPECT_LE(waited, 2 * timeout + std::chrono::seconds(1));
  }
  {
    // An upload's close waits for the server's answer.
    TestHttpServer server([](HttpRequest& r, HttpConnection& c) {
      c.readBody(r);
      c.waitForStop(kSilenceMs);
    });
    ZrURLHandle handle(ZrURL(server.wurl("/f")), 0, 10, false);
    upload(handle, "0123456789", 10);
    int32_t status = 0;
    const auto waited = runOnManualClock(
        clock,
        [&] {
          try {
            handle.close(false);
          } catch (const ZrStorageException& e) {
            status = e.getStatus();
          }
        },
        [&] { return server.requestCount() == 1; });
    EXPECT_EQ(status, 1);
    const auto timeout = std::chrono::seconds(ZrHttpURLDevice::kCloseTimeout);
    EXPECT_GE(waited, timeout);
    EXPECT_LE(waited, 2 * timeout + std::chrono::seconds(1));
    EXPECT_EQ(server.requestCount(), 1u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::milliseconds(kSilenceMs / 2));
}

TEST_F(HttpDeviceTest, ATrickleBelowTheMinimumSpeedFails) {
  // libcurl measures the speed on its own real clock, so this test takes
  // the one-second window in real time.
  // 1000 bytes a second over one second; the server sends 500.
  ZrCURLLifecycle::instance()->setLowSpeedLimit(1000);
  ZrCURLLifecycle::instance()->setLowSpeedTime(1);
  constexpr size_t kPiece = 50;
  constexpr int kPieceIntervalMs = 100;
  const std::string content = pattern(4000);  // 8 s at that pace
  TestHttpServer slow([&](HttpRequest&, HttpConnection& c) {
    if (!c.sendRaw("HTTP/1.1 200 OK\r\nContent-Length: 4000\r\nConnection: close\r\n\r\n")) return;
    for (size_t at = 0; at < content.size(); at += kPiece) {
      if (!c.sendRaw(content.substr(at, kPiece))) return;
      c.waitForStop(kPieceIntervalMs);
    }
  });
  ZrURLHandle handle(ZrURL(slow.wurl("/f")), 0, -1, true);
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  EXPECT_EQ(readAll(handle, got), -1);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(5));

  // A transfer above the limit is not disturbed by it.
  ResourceStore store;
  const std::string large = pattern(200000);
  store.put("/f", large);
  TestHttpServer fast(store.handler());
  ZrURLHandle whole(ZrURL(fast.wurl("/f")), 0, -1, true);
  EXPECT_EQ(readAll(whole, got), 200000);
  EXPECT_EQ(got, large);
}

TEST_F(HttpDeviceTest, OnlyHttpReachesTheNetwork) {
  TempDir dir;
  zrtest::writeFile(dir.path("secret"), "secret");
  // A device handed another scheme directly still refuses it.
  ZrHttpURLDevice device{ZrURL(L"file://" + dir.wpath("secret")), 0, -1};
  ASSERT_TRUE(device.open(ZrURLMode::kRead));
  ZrBuf buffer(64, false);
  ZrBufPosition in(buffer);
  EXPECT_EQ(device.read(in, 64), -1);
  EXPECT_EQ(buffer.dataSize(), 0u);
}

TEST_F(HttpDeviceTest, TheTagIsSentAsOneUserAgentLine) {
  ResourceStore store;
  store.put("/f", "x");
  TestHttpServer server(store.handler());
  ZrURLHandle handle(ZrURL(server.wurl("/f")), 0, -1, false);
  handle.setDeviceTag("agent/1\r\nX-Injected: yes");
  std::string got;
  EXPECT_EQ(readAll(handle, got), 1);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("user-agent"), "agent/1X-Injected: yes");
  EXPECT_FALSE(requests[0].hasHeader("x-injected"));
}

class Progress : public ZrURLCopyListener {
 public:
  uint32_t getChunkSize() override { return 65536; }
  uint32_t getProgressInterval() override { return 2; }
  void progress(int64_t copied, int64_t) override { reports.push_back(copied); }
  std::vector<int64_t> reports;
};

class RecordingProgress : public ZrURLCopyListener {
 public:
  RecordingProgress(uint32_t chunk, uint32_t interval) : m_chunk(chunk), m_interval(interval) {}
  uint32_t getChunkSize() override { return m_chunk; }
  uint32_t getProgressInterval() override { return m_interval; }
  void progress(int64_t copied, int64_t) override { reports.push_back(copied); }
  std::vector<int64_t> reports;

 private:
  uint32_t m_chunk;
  uint32_t m_interval;
};

// A download hands a copy more than a chunk at once; the copy still writes
// every byte once, in order, and reports whole chunks as they complete.
TEST_F(HttpDeviceTest, ACopyFromAServerReportsWholeChunksWhateverArrivesAtOnce) {
  struct Case {
    int64_t size;
    uint32_t chunk;
    uint32_t interval;
  } cases[] = {{0, 4096, 1},      {4095, 4096, 1},    {4096, 4096, 1},          {200003, 4096, 1},
               {200003, 4096, 7}, {300000, 65536, 2}, {1048576 + 5, 1048576, 1}};
  ResourceStore store;
  TestHttpServer server(store.handler());
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes in chunks of " << c.chunk << ", every " << c.interval);
    const std::string content = pattern(static_cast<size_t>(c.size));
    store.put("/src", content, c.size);
    ZrURLHandle download(ZrURL(server.wurl("/src")), 0, -1, false);
    ZrURLHandle file(ZrURL(L"file://" + dir.wpath("copy.bin")), 0, -1, false);
    RecordingProgress progress(c.chunk, c.interval);
    EXPECT_TRUE(ZrURLHandle::copy(download, file, &progress));
    EXPECT_TRUE(zrtest::readFile(dir.path("copy.bin")) == content);

    std::vector<int64_t> expected;
    const int64_t whole = c.size / c.chunk;
    for (int64_t k = 1; k <= whole; ++k) {
      if (k % c.interval == 0) expected.push_back(k * c.chunk);
    }
    if (c.size % c.chunk != 0 && (whole + 1) % c.interval == 0) expected.push_back(c.size);
    EXPECT_EQ(progress.reports, expected);
  }
}

TEST_F(HttpDeviceTest, CopiesBetweenFilesAndServersThroughOneHandleType) {
  ResourceStore store;
  const std::string content = pattern(300000);
  store.put("/src", content, static_cast<int64_t>(content.size()));
  TestHttpServer server(store.handler());
  TempDir dir;

  ZrURLHandle download(ZrURL(server.wurl("/src")), 0, -1, false);
  ZrURLHandle file(ZrURL(L"file://" + dir.wpath("copy.bin")), 0, -1, false);
  Progress progress;
  EXPECT_TRUE(ZrURLHandle::copy(download, file, &progress));
  EXPECT_EQ(zrtest::readFile(dir.path("copy.bin")), content);
  EXPECT_EQ(progress.reports, (std::vector<int64_t>{131072, 262144}));

  ZrURLHandle local(ZrURL(L"file://" + dir.wpath("copy.bin")), 0, -1, false);
  ZrURLHandle uploadHandle(ZrURL(server.wurl("/dst")), 0, static_cast<int64_t>(content.size()), false);
  EXPECT_TRUE(ZrURLHandle::copy(local, uploadHandle, nullptr));
  EXPECT_EQ(store.get("/dst"), content);

  // A failing source leaves no upload behind.
  ZrURLHandle broken(ZrURL(server.wurl("/missing")), 0, -1, true);
  ZrURLHandle target(ZrURL(server.wurl("/never")), 0, -1, true);
  EXPECT_FALSE(ZrURLHandle::copy(broken, target, nullptr));
  EXPECT_FALSE(store.has("/never"));
}

// The device against the storage service stand-in, over https only.
class HttpsDeviceTest : public HttpDeviceTest {
 protected:
  void SetUp() override {
    HttpDeviceTest::SetUp();
    ZrCURLLifecycle::instance()->setPlainHttp(ZrPlainHttp::kRefused);
    ZrCURLLifecycle::instance()->setCaFile(m_service.caFile());
    m_connector.setCaFile(m_service.caFile());
  }
  void TearDown() override {
    HttpDeviceTest::TearDown();
    ZrCURLLifecycle::instance()->setCaFile("");
  }

  // A new, empty file of the stand-in's "basic-file" class.
  std::wstring newFile() {
    bool created = false;
    const ZrURL url =
        m_connector.createFile(ZrURL(zr::fromNarrow(m_service.classURL("basic-file"))), nullptr, "", created);
    EXPECT_TRUE(created);
    return url.getURL();
  }

  TempDir m_dir;
  zrtest::StorageServiceStandIn m_service{m_dir.path(), {"basic-file"}};
  ZrStorageServiceConnectorPool m_pool{1};
  ZrStorageServiceConnector& m_connector = m_pool.getConnector();
};

ZR_THREADED_SUITE(HttpsDeviceTest);

TEST_F(HttpsDeviceTest, ResumesAnUploadReadsFromAnOffsetAndAsksTheSize) {
  const std::wstring file = newFile();
  const std::string content = pattern(200000);
  const int64_t firstPart = 70000;

  ZrURLHandle first(ZrURL(file), 0, firstPart, false);
  upload(first, content.substr(0, firstPart), 30000);
  first.close(false);
  ZrURLHandle rest(ZrURL(file), firstPart, static_cast<int64_t>(content.size()) - firstPart, false);
  upload(rest, content.substr(firstPart), 30000);
  rest.close(false);
  EXPECT_EQ(m_service.contents(zr::toNarrow(file)), content);

  ZrURLHandle sized(ZrURL(file), 0, -1, false);
  EXPECT_EQ(sized.getSize(), 200000);

  ZrURLHandle tail(ZrURL(file), 1000, -1, false);
  std::string got;
  EXPECT_EQ(readAll(tail, got), 199000);
  EXPECT_EQ(got, content.substr(1000));

  std::vector<std::string> sent;
  for (const auto& r : m_service.requests()) {
    if (r.method != "POST") sent.push_back(r.method + " " + r.header("range"));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"PUT ", "PUT bytes=70000-", "HEAD ", "GET bytes=1000-"}));
}

TEST_F(HttpsDeviceTest, UntrustedServersAndPlainHttpGetNoBytes) {
  TempDir otherDir;
  zrtest::StorageServiceStandIn selfSigned{otherDir.path(), {"basic-file"}, zrtest::StandInIdentity::kSelfSigned};
  ResourceStore store;
  store.put("/f", "plain bytes", 11);
  TestHttpServer plain(store.handler());

  struct Case {
    const char* what;
    std::wstring url;
    std::string caFile;
  };
  const std::vector<Case> cases = {
      {"self-signed certificate", zr::fromNarrow(selfSigned.url("/files/1")), m_service.caFile()},
      {"CA not trusted", newFile(), ""},
      {"plain http not allowed", plain.wurl("/f"), m_service.caFile()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZrCURLLifecycle::instance()->setCaFile(c.caFile);
    ZrURLHandle handle(ZrURL(c.url), 0, -1, true);
    std::string got;
    EXPECT_EQ(readAll(handle, got), -1);
    EXPECT_EQ(handle.getSize(), -1);
  }
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_TRUE(selfSigned.requests().empty());
}

}  // namespace
}  // namespace zrhttpurldevice_test
