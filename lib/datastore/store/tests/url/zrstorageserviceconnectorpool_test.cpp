#include "url/zrstorageserviceconnectorpool.h"
#include "test_support/zrthreadedsuite.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/zrmutex.h"
#include "storage/zrstorageexception.h"
#include "test_support/zrtesthttpserver.h"
#include "text/zrunicode.h"
#include "url/zrstorageserviceconnector.h"
#include "url/zrurldevice.h"

namespace zrstorageserviceconnectorpool_test {
namespace {

using zrtest::HttpConnection;
using zrtest::HttpRequest;
using zrtest::ResourceStore;
using zrtest::TestHttpServer;

// Records the easy handles made and released, and can refuse to make one.
struct HandleLedger {
  static inline ZrMutex lock;
  static inline std::vector<void*> created;
  static inline std::vector<void*> destroyed;
  static inline int failAtCall = -1;  // 0-based call of create that yields no handle
  static inline int calls = 0;

  static void reset(int failAt = -1) {
    ZrMutexLock guard(lock);
    created.clear();
    destroyed.clear();
    failAtCall = failAt;
    calls = 0;
  }
  static void* create() {
    ZrMutexLock guard(lock);
    if (calls++ == failAtCall) return nullptr;
    void* handle = curl_easy_init();
    created.push_back(handle);
    return handle;
  }
  static void destroy(void* handle) {
    {
      ZrMutexLock guard(lock);
      destroyed.push_back(handle);
    }
    curl_easy_cleanup(static_cast<CURL*>(handle));
  }
  static constexpr ZrStorageServiceConnector::HandleFunctions kFunctions{create, destroy};
};

class ConnectorPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test server is on this machine: never through a proxy.
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);
    HandleLedger::reset();
  }
};

std::vector<uint32_t> indicesOf(ZrStorageServiceConnectorPool& pool, int calls) {
  std::vector<uint32_t> out;
  for (int i = 0; i < calls; ++i) {
    ZrStorageServiceConnector* got = &pool.getConnector();
    uint32_t index = 0;
    while (index < pool.count() && &pool.connector(index) != got) ++index;
    out.push_back(index);
  }
  return out;
}

// These servers speak plain http.
void allowPlainHttp(ZrStorageServiceConnectorPool& pool) {
  for (uint32_t i = 0; i < pool.count(); ++i) pool.connector(i).setPlainHttp(ZrPlainHttp::kAllowed);
}

ZR_THREADED_SUITE(ConnectorPoolTest);

TEST_F(ConnectorPoolTest, HandsOutConnectorsInStrictTurn) {
  ZrStorageServiceConnectorPool pool(5);
  ASSERT_EQ(pool.count(), 5u);
  EXPECT_EQ(indicesOf(pool, 11), (std::vector<uint32_t>{0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0}));
  EXPECT_THROW(pool.connector(5), ZrStorageException);

  // A count of 0 still gives one connector to hand out.
  ZrStorageServiceConnectorPool tiny(0);
  ASSERT_EQ(tiny.count(), 1u);
  EXPECT_EQ(indicesOf(tiny, 3), (std::vector<uint32_t>{0, 0, 0}));
}

TEST_F(ConnectorPoolTest, ConcurrentCallersShareOneTurn) {
  constexpr uint32_t kCount = 5;
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 2000;
  ZrStorageServiceConnectorPool pool(kCount);
  std::vector<std::map<ZrStorageServiceConnector*, int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) ++seen[t][&pool.getConnector()];
    });
  }
  for (auto& thread : threads) thread.join();
  // A strict turn over all callers hands every connector out equally often.
  std::map<ZrStorageServiceConnector*, int> total;
  for (const auto& counts : seen) {
    for (const auto& [connector, n] : counts) total[connector] += n;
  }
  ASSERT_EQ(total.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) EXPECT_EQ(total[&pool.connector(i)], kThreads * kCallsEach / int{kCount});
}

TEST_F(ConnectorPoolTest, ConfiguredCountIsClampedToItsBounds) {
  const std::vector<std::pair<int32_t, uint32_t>> cases = {
      {0, 5}, {3, 5}, {5, 5}, {6, 6}, {999, 999}, {1000, 1000}, {5000, 1000}, {-1, 1000}, {INT32_MIN, 1000}};
  for (const auto& [configured, expected] : cases) {
    EXPECT_EQ(ZrStorageServiceConnectorPool::clampConfiguredCount(configured), expected) << configured;
  }
  EXPECT_EQ(ZrStorageServiceConnectorPool::clampConfiguredCount(ZrStorageServiceConnectorPool::kDefaultConfiguredCount),
            5u);
}

TEST_F(ConnectorPoolTest, DestroyingCleansEveryHandleOnceHighestFirst) {
  ZrStorageServiceConnector::ScopedHandleFunctions hooks(HandleLedger::kFunctions);
  { ZrStorageServiceConnectorPool pool(5); }
  ASSERT_EQ(HandleLedger::created.size(), 5u);
  const std::vector<void*> expected(HandleLedger::created.rbegin(), HandleLedger::created.rend());
  EXPECT_EQ(HandleLedger::destroyed, expected);
}

TEST_F(ConnectorPoolTest, AConnectorThatCannotBeBuiltUndoesTheOthers) {
  ZrStorageServiceConnector::ScopedHandleFunctions hooks(HandleLedger::kFunctions);
  HandleLedger::reset(2);
  try {
    ZrStorageServiceConnectorPool pool(5);
    ADD_FAILURE() << "the pool was built";
  } catch (const ZrStorageException& e) {
    EXPECT_EQ(e.getStatus(), ZrStorageException::kInvalid);
    EXPECT_EQ(e.message(), L"Unable to initialize CURL session");
  }
  EXPECT_EQ(HandleLedger::calls, 3);  // nothing built after the failure
  ASSERT_EQ(HandleLedger::created.size(), 2u);
  EXPECT_EQ(HandleLedger::destroyed, (std::vector<void*>{HandleLedger::created[1], HandleLedger::created[0]}));
}

TEST_F(ConnectorPoolTest, TheProcessPoolHas25ConnectorsWithoutUserAgent) {
  ZrStorageServiceConnectorPool& pool = ZrStorageServiceConnectorPool::processPool();
  EXPECT_EQ(&pool, &ZrStorageServiceConnectorPool::processPool());
  ASSERT_EQ(pool.count(), 25u);
  for (uint32_t i = 0; i < pool.count(); ++i) EXPECT_EQ(pool.connector(i).getUserAgent(), "") << i;
}

TEST_F(ConnectorPoolTest, RequestsReuseTheConnectorsHandles) {
  ResourceStore store;
  store.put("/stored", "abc", 1234);
  store.put("/plain", "abcdef");
  TestHttpServer server(store.handler());
  ZrStorageServiceConnector::ScopedHandleFunctions hooks(HandleLedger::kFunctions);
  ZrStorageServiceConnectorPool pool(2);
  allowPlainHttp(pool);
  pool.connector(0).setUserAgent("agent/1\r\nX-Injected: yes");
  pool.connector(1).setUserAgent("agent/2");

  for (int round = 0; round < 3; ++round) {
    ZrURLStat info;
    info = pool.getConnector().getFileInfo(ZrURL(server.wurl("/stored")));
    EXPECT_EQ(info.size, 1234);
    EXPECT_TRUE(info.exists && info.confirmed);
    info = pool.getConnector().getFileInfo(ZrURL(server.wurl("/plain")));
    EXPECT_EQ(info.size, -1);
    EXPECT_TRUE(info.exists);
    EXPECT_FALSE(pool.getConnector().checkExists(ZrURL(server.wurl("/missing"))));
  }
  EXPECT_EQ(HandleLedger::created.size(), 2u);  // no handle made per request
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 9u);
  std::map<std::string, int> agents;
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "HEAD");
    EXPECT_FALSE(r.hasHeader("x-injected"));
    ++agents[r.header("user-agent")];
  }
  // Turns 0, 1, 0 | 1, 0, 1 | 0, 1, 0; the line breaks never reach the wire.
  EXPECT_EQ(agents, (std::map<std::string, int>{{"agent/1X-Injected: yes", 5}, {"agent/2", 4}}));
}

TEST_F(ConnectorPoolTest, AConnectorServesAgainAfterFailedRequests) {
  uint16_t deadPort = 0;
  {
    TestHttpServer gone([](HttpRequest&, HttpConnection& c) { c.respond(200, ""); });
    deadPort = gone.port();
  }
  ZrMutex lock;
  int answer = 500;
  TestHttpServer server([&](HttpRequest&, HttpConnection& c) {
    ZrMutexLock guard(lock);
    if (answer == 200) {
      c.sendRaw("HTTP/1.1 200 OK\r\nX-Pellucrow-Stored-Size: 77\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      c.respond(answer, "");
    }
  });
  auto setAnswer = [&](int code) {
    ZrMutexLock guard(lock);
    answer = code;
  };
  ZrStorageServiceConnectorPool pool(1);
  allowPlainHttp(pool);
  ZrStorageServiceConnector& connector = pool.getConnector();
  ZrURLStat info;

  info.size = 5;
  try {
    info = connector.getFileInfo(ZrURL(zr::fromNarrow("http://127.0.0.1:" + std::to_string(deadPort) + "/f")));
    ADD_FAILURE() << "a refused connection gave an answer";
  } catch (const ZrStorageException& e) {
    EXPECT_EQ(e.getStatus(), ZrStorageException::kInvalid);
  }
  EXPECT_EQ(info.size, 5);  // left as it was

  try {
    info = connector.getFileInfo(ZrURL(server.wurl("/f")));
    ADD_FAILURE() << "a 500 answer was taken";
  } catch (const ZrStorageException& e) {
    EXPECT_EQ(e.message(), L"Unexpected response from storage service: 500");
  }

  setAnswer(200);
  info = connector.getFileInfo(ZrURL(server.wurl("/f")));
  EXPECT_EQ(info.size, 77);
  EXPECT_TRUE(info.exists && info.confirmed);

  // HEAD not allowed still means the file is there; the last size is not kept.
  setAnswer(405);
  info = connector.getFileInfo(ZrURL(server.wurl("/f")));
  EXPECT_EQ(info.size, -1);
  EXPECT_TRUE(info.exists);
  EXPECT_FALSE(info.confirmed);
  EXPECT_EQ(&pool.getConnector(), &connector);
  EXPECT_EQ(server.requestCount(), 3u);
}

TEST_F(ConnectorPoolTest, BorrowersShareConnectorsOneRequestAtATime) {
  constexpr uint32_t kConnectors = 2;
  constexpr int kThreads = 6;
  constexpr int kRequestsEach = 5;
  ZrMutex lock;
  std::condition_variable changed;
  int inFlight = 0;
  int maxInFlight = 0;
  bool parallelSeen = false;
  TestHttpServer server([&](HttpRequest&, HttpConnection& c) {
    {
      ZrMutexLock guard(lock);
      maxInFlight = std::max(maxInFlight, ++inFlight);
      if (inFlight >= static_cast<int>(kConnectors)) parallelSeen = true;
      changed.notify_all();
      // Hold the first requests until both connectors are busy at once.
      changed.wait_for(guard.unique(), std::chrono::seconds(10), [&] { return parallelSeen; });
      // Counted out before the answer leaves: once the borrower has it, its
      // connector may send the next request, which another server thread
      // may take before this one runs again.
      --inFlight;
    }
    c.sendRaw("HTTP/1.1 200 OK\r\nX-Pellucrow-Stored-Size: 9\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  ZrStorageServiceConnectorPool pool(kConnectors);
  allowPlainHttp(pool);
  ZrMutex resultsLock;
  int succeeded = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRequestsEach; ++i) {
        ZrURLStat info;
        try {
          info = pool.getConnector().getFileInfo(ZrURL(server.wurl("/f")));
        } catch (const ZrStorageException&) {
          continue;
        }
        if (info.size == 9 && info.confirmed) {
          ZrMutexLock guard(resultsLock);
          ++succeeded;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(succeeded, kThreads * kRequestsEach);
  EXPECT_EQ(server.requestCount(), static_cast<size_t>(kThreads * kRequestsEach));
  EXPECT_TRUE(parallelSeen);
  EXPECT_EQ(maxInFlight, static_cast<int>(kConnectors));  // never more requests than connectors
}

}  // namespace
}  // namespace zrstorageserviceconnectorpool_test
