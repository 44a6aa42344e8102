// The block buffer between a monitor thread and its reader: areas and
// blocks, allocation failures, the bound and its overflow, and a segment
// committed while the reader finishes.

#include "fsmonitor/zrreadwritebuffer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"

ZR_THREADED_SUITE(ZrReadWriteBufferTest);

namespace zrreadwritebuffer_test {
namespace {

// Records what it is given as text ("overflow" for an overflow). A gate
// can hold read; onEndOfBatch runs once inside the next endOfBatch.
class RecordingReader : public ZrReadWriteBuffer::Reader {
 public:
  void read(const char* data, uint32_t size) override {
    {
      ZrMutexLock lock(m_mutex);
      m_changed.wait(lock.unique(), [&] { return !m_closed; });
    }
    add(std::string(data, size));
  }
  void endOfBatch() override {
    std::function<void()> hook;
    {
      ZrMutexLock lock(m_mutex);
      ++m_batches;
      hook.swap(m_onEndOfBatch);
    }
    if (hook) hook();
  }
  void overflow() override { add("overflow"); }

  void close() {
    ZrMutexLock lock(m_mutex);
    m_closed = true;
  }
  void open() {
    ZrMutexLock lock(m_mutex);
    m_closed = false;
    m_changed.notify_all();
  }
  void onEndOfBatch(std::function<void()> hook) {
    ZrMutexLock lock(m_mutex);
    m_onEndOfBatch = std::move(hook);
  }
  std::vector<std::string> items() {
    ZrMutexLock lock(m_mutex);
    return m_items;
  }
  bool waitFor(size_t count) {
    return zrtest::waitUntil([&] { return items().size() >= count; });
  }

 private:
  void add(std::string item) {
    ZrMutexLock lock(m_mutex);
    m_items.push_back(std::move(item));
  }

  ZrMutex m_mutex;
  std::condition_variable m_changed;
  bool m_closed = false;
  int m_batches = 0;
  std::function<void()> m_onEndOfBatch;
  std::vector<std::string> m_items;
};

class ZrReadWriteBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { ZrThreadTaskManager::getDefault()->start(); }
};

// Writes text into the area and returns the bytes written.
uint32_t put(const ZrReadWriteBuffer::Area& area, const std::string& text) {
  std::memcpy(area.data, text.data(), text.size());
  return static_cast<uint32_t>(text.size());
}

TEST_F(ZrReadWriteBufferTest, AreasAdvanceAlignedAndBlocksAreReused) {
  RecordingReader reader;
  ZrReadWriteBuffer buffer(&reader);
  buffer.start();
  // Each commit moves past the data to the next multiple of 4, and 4 further
  // when it ends on one: an empty commit moves 4, 10 bytes 12, 12 bytes 16.
  auto first = buffer.getWriteBuffer(0);
  ASSERT_EQ(first.size, ZrReadWriteBuffer::kBlockSize - 4);
  auto second = buffer.getWriteBuffer(put(first, std::string(10, 'a')));
  EXPECT_EQ(second.data, first.data + 12);
  auto third = buffer.getWriteBuffer(put(second, std::string(12, 'b')));
  EXPECT_EQ(third.data, second.data + 16);
  EXPECT_EQ(third.size, ZrReadWriteBuffer::kBlockSize - 32);
  ASSERT_TRUE(reader.waitFor(2));
  EXPECT_EQ(reader.items(), (std::vector<std::string>{std::string(10, 'a'), std::string(12, 'b')}));

  // Full reads of the minimum size: three fill a block, and the call that
  // commits the third hands out the next block at offset 0. Once read,
  // blocks come round again: two are enough however long it runs.
  auto area = third;
  std::vector<char*> starts;
  for (int i = 0; i < 12; ++i) {
    area = buffer.getWriteBuffer(put(area, std::string(ZrReadWriteBuffer::kMinWrite, char('c' + i % 20))));
    ASSERT_GE(area.size, ZrReadWriteBuffer::kMinWrite);
    if (i % 3 == 2) {
      EXPECT_EQ(area.size, ZrReadWriteBuffer::kBlockSize) << i;
    }
    ASSERT_TRUE(reader.waitFor(3 + i));
  }
  EXPECT_EQ(buffer.blockCount(), 2u);
  EXPECT_EQ(reader.items().back(), std::string(ZrReadWriteBuffer::kMinWrite, char('c' + 11)));
}

// Refuses blocks above a size, as a machine short of memory would.
uint32_t s_allocationLimit = 0;
char* allocateWithinLimit(uint32_t size) {
  if (size > s_allocationLimit) throw std::bad_alloc();
  return new char[size];
}

// A block that cannot be had at 1 MiB is tried at 512 KiB, then 256 KiB,
// each failure an error line. Below that the allocation failure leaves
// getWriteBuffer, but only after the bytes were committed and their read
// posted: they are read once, and the next commit finds room again.
TEST_F(ZrReadWriteBufferTest, AllocationFailuresHalveTheBlockThenReachTheWriter) {
  zrtest::LogCapture capture(zrGetLogger(L"fs.watcher.buffer"), ZR_LOG_ERROR);
  RecordingReader reader;
  ZrReadWriteBuffer::Options options;
  options.allocate = &allocateWithinLimit;
  s_allocationLimit = ZrReadWriteBuffer::kBlockSize / 2;
  ZrReadWriteBuffer buffer(&reader, options);
  buffer.start();
  auto area = buffer.getWriteBuffer(0);
  EXPECT_EQ(area.size, ZrReadWriteBuffer::kBlockSize / 2 - 4);
  std::vector<std::wstring> lines = capture.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(L"bad_alloc in new char [1048576]"), std::wstring::npos) << lines[0];

  // The first block holds one full read; the next block cannot be had.
  s_allocationLimit = 0;
  EXPECT_THROW(buffer.getWriteBuffer(put(area, std::string(ZrReadWriteBuffer::kMinWrite, 'x'))), std::bad_alloc);
  lines = capture.messages();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[3].find(L"bad_alloc in new char [262144]"), std::wstring::npos) << lines[3];
  EXPECT_NE(lines[4].find(L"failed to malloc even the minimum buffer: rethrow"), std::wstring::npos) << lines[4];
  ASSERT_TRUE(reader.waitFor(1));

  s_allocationLimit = ZrReadWriteBuffer::kBlockSize;
  area = buffer.getWriteBuffer(0);
  ASSERT_EQ(area.size, ZrReadWriteBuffer::kBlockSize);
  buffer.getWriteBuffer(put(area, "after"));
  ASSERT_TRUE(reader.waitFor(2));
  EXPECT_EQ(reader.items(), (std::vector<std::string>{std::string(ZrReadWriteBuffer::kMinWrite, 'x'), "after"}));
}

// A reader that lags lets the writer reach the bound: the writer gets no
// area, drops what it reads and says so, and the reader gets every segment
// before the loss, then one overflow, then what comes after.
std::string segmentText(int n) { return "segment " + std::to_string(n) + std::string(1000, '.'); }

TEST_F(ZrReadWriteBufferTest, ReachingTheBoundIsAnOverflowInOrder) {
  RecordingReader reader;
  ZrReadWriteBuffer::Options options;
  options.blockSize = 4096;
  options.minWrite = 1024;
  options.maxBlocks = 2;
  ZrReadWriteBuffer buffer(&reader, options);
  buffer.start();
  reader.close();
  auto area = buffer.getWriteBuffer(0);
  int committed = 0;
  uint32_t written = 0;
  while (true) {
    area = buffer.getWriteBuffer(written);
    written = 0;
    if (area.size == 0) break;
    written = put(area, segmentText(committed++));
    ASSERT_LT(committed, 100);
  }
  EXPECT_EQ(committed, 8);  // four segments of 1012 bytes to a block of 4 KiB
  buffer.lost(512);
  buffer.lost(512);  // one overflow for one episode
  reader.open();
  ASSERT_TRUE(reader.waitFor(committed + 1));
  auto items = reader.items();
  ASSERT_EQ(items.size(), size_t(committed + 1));
  for (int i = 0; i < committed; ++i) EXPECT_EQ(items[i], segmentText(i));
  EXPECT_EQ(items.back(), "overflow");
  EXPECT_EQ(buffer.overflowCount(), 1u);

  // Once read, the blocks are free again.
  area = buffer.getWriteBuffer(0);
  ASSERT_GT(area.size, 0u);
  buffer.getWriteBuffer(put(area, "after"));
  ASSERT_TRUE(reader.waitFor(committed + 2));
  EXPECT_EQ(reader.items().back(), "after");
}

// The commit lands while the read task is in endOfBatch, after it found the
// queue empty: the same task reads it, no further commit is needed.
TEST_F(ZrReadWriteBufferTest, SegmentCommittedWhileFinishingIsRead) {
  RecordingReader reader;
  ZrReadWriteBuffer buffer(&reader);
  buffer.start();
  auto area = buffer.getWriteBuffer(0);
  ZrMutex mutex;
  std::condition_variable changed;
  bool inEnd = false;
  bool committed = false;
  reader.onEndOfBatch([&] {
    ZrMutexLock lock(mutex);
    inEnd = true;
    changed.notify_all();
    changed.wait(lock.unique(), [&] { return committed; });
  });
  area = buffer.getWriteBuffer(put(area, "one"));
  {
    ZrMutexLock lock(mutex);
    changed.wait(lock.unique(), [&] { return inEnd; });
  }
  buffer.getWriteBuffer(put(area, "two"));
  {
    ZrMutexLock lock(mutex);
    committed = true;
    changed.notify_all();
  }
  ASSERT_TRUE(reader.waitFor(2));
  EXPECT_EQ(reader.items(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(ZrReadWriteBufferTest, StoppedBufferStartsAgainWithABlock) {
  RecordingReader reader;
  ZrReadWriteBuffer buffer(&reader);
  buffer.start();
  buffer.stop();
  EXPECT_EQ(buffer.blockCount(), 0u);
  EXPECT_EQ(buffer.getWriteBuffer(0).size, 0u);
  buffer.start();
  auto area = buffer.getWriteBuffer(0);
  ASSERT_EQ(area.size, ZrReadWriteBuffer::kBlockSize - 4);
  buffer.getWriteBuffer(put(area, "again"));
  ASSERT_TRUE(reader.waitFor(1));
  EXPECT_EQ(reader.items(), std::vector<std::string>{"again"});
}

}  // namespace
}  // namespace zrreadwritebuffer_test
