// The hash pipeline: the update function sees every byte fed, in order and
// in buffers of at most kBufferSize, so a Merkle root built through it is
// the inline one whatever the sizes around the buffer and ring boundaries;
// a failing update surfaces at drain and never blocks the feeder; a drain
// with nothing fed, and a pipeline destroyed with buffers still queued.

#include "filehash/zrhashpipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filehash/zrhashexception.h"
#include "filehash/zrmerkletreefilehasher.h"
#include "filehash/zrmerkletreesha1hashstrategy.h"
#include "test_support/zrthreadedsuite.h"

namespace zrhashpipeline_test {
namespace {

constexpr size_t kBuffer = ZrHashPipeline::kBufferSize;
constexpr size_t kRing = ZrHashPipeline::kBufferCount * ZrHashPipeline::kBufferSize;

std::vector<uint8_t> contents(size_t size) {
  std::vector<uint8_t> data(size);
  uint32_t state = 0x2545f491u ^ static_cast<uint32_t>(size);
  for (auto& b : data) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(state >> 24);
  }
  return data;
}

std::vector<uint8_t> rootOf(ZrMerkleTreeFileHasher& hasher) {
  const ZrHashBlock root = hasher.finish();
  return std::vector<uint8_t>(root.bytes.get(), root.bytes.get() + root.length);
}

ZR_THREADED_SUITE(ZrHashPipelineTest);

TEST(ZrHashPipelineTest, HashesWhatWasFedAsTheInlineHasherDoes) {
  struct Case {
    size_t size;
    size_t piece;  // bytes per feed
  };
  const Case cases[] = {
      {1, 1},
      {kBuffer - 1, 65537},
      {kBuffer, kBuffer},
      {kBuffer + 1, 16384},
      {kRing, 3 * kBuffer},
      {kRing + 1, 65537},
      {kRing + kBuffer + 777, kRing + kBuffer + 777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << ", pieces of " << c.piece);
    const std::vector<uint8_t> data = contents(c.size);
    ZrMerkleTreeFileHasher direct(std::make_unique<ZrMerkleTreeSHA1HashStrategy>());
    direct.update(data.data(), data.size());

    ZrMerkleTreeFileHasher piped(std::make_unique<ZrMerkleTreeSHA1HashStrategy>());
    std::vector<uint8_t> seen;
    size_t largest = 0;
    {
      ZrHashPipeline pipeline([&](const uint8_t* bytes, size_t length) {
        seen.insert(seen.end(), bytes, bytes + length);
        largest = std::max(largest, length);
        piped.update(bytes, length);
      });
      for (size_t at = 0; at < data.size(); at += c.piece) {
        pipeline.feed(data.data() + at, std::min(c.piece, data.size() - at));
      }
      ASSERT_TRUE(pipeline.drain());
      EXPECT_TRUE(pipeline.failure().empty());
    }
    EXPECT_TRUE(seen == data) << "the update saw other bytes or another order";
    EXPECT_LE(largest, kBuffer);
    EXPECT_EQ(rootOf(piped), rootOf(direct));
  }
}

TEST(ZrHashPipelineTest, AFailingUpdateSurfacesAtDrainAndNeverBlocksTheFeeder) {
  int calls = 0;
  ZrHashPipeline pipeline([&](const uint8_t*, size_t) {
    if (++calls == 2) throw ZrHashException("digest failed");
  });
  // Far more than the ring holds: a feeder waiting for a buffer the failed
  // hash will never free would hang here.
  const std::vector<uint8_t> data = contents(kBuffer);
  for (size_t i = 0; i < 3 * ZrHashPipeline::kBufferCount; ++i) pipeline.feed(data.data(), data.size());
  EXPECT_FALSE(pipeline.drain());
  EXPECT_EQ(pipeline.failure(), L"digest failed");
  EXPECT_EQ(calls, 2) << "the update ran on after it failed";
  // It stays failed.
  pipeline.feed(data.data(), 10);
  EXPECT_FALSE(pipeline.drain());
}

TEST(ZrHashPipelineTest, DrainWithNothingFedAndDestructionWithBuffersQueued) {
  int calls = 0;
  {
    ZrHashPipeline pipeline([&](const uint8_t*, size_t) { ++calls; });
    EXPECT_TRUE(pipeline.drain());
    EXPECT_TRUE(pipeline.drain());
  }
  EXPECT_EQ(calls, 0);

  // Destroyed before a drain, with whole and part-filled buffers fed: it
  // stops without waiting for the rest to be hashed.
  const std::vector<uint8_t> data = contents(kRing - 5);
  ZrHashPipeline pipeline([&](const uint8_t*, size_t) { ++calls; });
  pipeline.feed(data.data(), data.size());
}

}  // namespace
}  // namespace zrhashpipeline_test
