#include <gtest/gtest.h>

#include <cstring>

#include "buf/zrdatablock.h"

namespace zrdatablock_test {
namespace {

TEST(ZrDataBlockTest, NewBlockIsEmptyAndOwning) {
  ZrDataBlock b;
  EXPECT_EQ(b.begin(), nullptr);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_TRUE(b.owns());
}

TEST(ZrDataBlockTest, AssignReusesOwnedMemoryAndCopiesBorrowedMemory) {
  ZrDataBlock b;
  b.attach(new uint8_t[16], 16, 0, true);
  uint8_t* owned = b.begin();
  b.assign(5, "hello");
  EXPECT_EQ(b.begin(), owned);  // big enough: kept, capacity unchanged
  EXPECT_EQ(b.capacity(), 16u);
  EXPECT_EQ(std::memcmp(b.begin(), "hello", 5), 0);

  b.assign(20, "abcdefghijklmnopqrst");  // too small: exactly length bytes
  EXPECT_EQ(b.capacity(), 20u);
  EXPECT_EQ(b.size(), 20u);

  // Assigning from the block's own bytes must not read freed memory.
  b.assign(3, b.begin() + 2);
  EXPECT_EQ(std::memcmp(b.begin(), "cde", 3), 0);

  uint8_t borrowed[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  b.attach(borrowed, sizeof borrowed, 8, false);
  EXPECT_FALSE(b.owns());
  b.assign(2, "xy");  // borrowed memory is never written: a copy is made
  EXPECT_TRUE(b.owns());
  EXPECT_NE(b.begin(), borrowed);
  EXPECT_EQ(b.capacity(), 2u);
  EXPECT_EQ(borrowed[0], 1);
}

TEST(ZrDataBlockTest, ReleaseHandsOverTheMemory) {
  ZrDataBlock b;
  b.assign(4, "data");
  uint8_t* memory = b.release();
  EXPECT_EQ(b.begin(), nullptr);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(std::memcmp(memory, "data", 4), 0);
  delete[] memory;

  // Attaching the memory the block already holds keeps it alive.
  b.assign(4, "same");
  b.attach(b.begin(), 4, 2, true);
  EXPECT_EQ(std::memcmp(b.begin(), "sa", 2), 0);
  EXPECT_EQ(b.size(), 2u);
}

}  // namespace
}  // namespace zrdatablock_test
