// The hash pipeline: the update function sees every byte fed, in order and
// in buffers of at most kBufferSize, so a Merkle root built through it is
// the inline one whatever the sizes around the buffer and ring boundaries;
// blocks submitted between fed bytes are hashed in their place, read where
// they lie, and a block reused as soon as waitHashed returns never shows
// its new bytes to the hash; a failing update surfaces at drain and never
// blocks the feeder, whether it feeds or submits; a drain with nothing fed,
// and a pipeline destroyed with buffers still queued.

#include "filehash/zrhashpipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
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

TEST(ZrHashPipelineTest, SubmittedBlocksAreHashedInPlaceAndMayBeReusedOnceHashed) {
  // Bytes fed first (a resumed file's prefix), then blocks from a few
  // buffers taking turns, as a saver gathering its writes does.
  struct Case {
    size_t fed;
    size_t block;
    size_t buffers;
  };
  const Case cases[] = {
      {0, kBuffer, 4},
      {kBuffer - 3, kBuffer, 2},
      {kRing + 5, 65537, 1},
      {17, 3 * kBuffer, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fed " << c.fed << ", blocks of " << c.block << " in " << c.buffers);
    const std::vector<uint8_t> data = contents(c.fed + 4 * c.buffers * c.block + c.block / 2);
    ZrMerkleTreeFileHasher direct(std::make_unique<ZrMerkleTreeSHA1HashStrategy>());
    direct.update(data.data(), data.size());

    std::vector<std::vector<uint8_t>> blocks(c.buffers, std::vector<uint8_t>(c.block));
    std::vector<uint64_t> tickets(c.buffers);
    std::vector<bool> queued(c.buffers, false);
    ZrMerkleTreeFileHasher piped(std::make_unique<ZrMerkleTreeSHA1HashStrategy>());
    std::vector<uint8_t> seen;
    size_t readInPlace = 0;
    {
      ZrHashPipeline pipeline([&](const uint8_t* bytes, size_t length) {
        seen.insert(seen.end(), bytes, bytes + length);
        for (const auto& block : blocks) {
          if (bytes == block.data()) readInPlace += length;
        }
        piped.update(bytes, length);
      });
      pipeline.feed(data.data(), c.fed);
      size_t turn = 0;
      for (size_t at = c.fed; at < data.size(); at += c.block, turn = (turn + 1) % c.buffers) {
        const size_t length = std::min(c.block, data.size() - at);
        std::vector<uint8_t>& block = blocks[turn];
        if (queued[turn]) pipeline.waitHashed(tickets[turn]);
        // Scribbled over first: a block still being hashed would show it.
        std::fill(block.begin(), block.end(), uint8_t{0xA5});
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), length, block.begin());
        tickets[turn] = pipeline.submit(block.data(), length);
        queued[turn] = true;
      }
      ASSERT_TRUE(pipeline.drain());
    }
    EXPECT_TRUE(seen == data) << "the update saw other bytes or another order";
    EXPECT_EQ(readInPlace, data.size() - c.fed) << "submitted blocks were copied";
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
  // Blocks submitted after the failure are dropped: neither submit nor a
  // wait for them blocks, and it stays failed.
  for (size_t i = 0; i < 3 * ZrHashPipeline::kBufferCount; ++i) {
    pipeline.waitHashed(pipeline.submit(data.data(), data.size()));
  }
  pipeline.feed(data.data(), 10);
  EXPECT_FALSE(pipeline.drain());
  EXPECT_EQ(calls, 2);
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
