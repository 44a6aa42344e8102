// Task memory under the address sanitizer: the recycling allocator marks the
// blocks it keeps, so a deleted task stays out of reach while its block waits
// for reuse, and a recycled block is fully usable again. Without the
// sanitizer there are no marks to check and the tests skip.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "task/zrmanualtaskmanager.h"
#include "task/zrtask.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZR_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZR_TEST_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(ZR_TEST_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace zrtaskmemory_test {
namespace {

#if defined(ZR_TEST_ADDRESS_SANITIZER)

// Blocks larger than this come straight from the heap instead of the caches.
constexpr size_t kLargestRecycledTask = 512;
// More tasks than one thread's cache holds, so freeing them hands batches to
// the shared depot and making them again takes batches back.
constexpr int kTaskRun = 3 * 64;

class NoOwner : public ZrManualTaskHelper {
 public:
  bool isOwnerThread() override { return true; }
  void wakeOwner() override {}
};

// A task that only takes up room; Payload bytes beyond the base task.
template <size_t Payload>
class SizedTask : public ZrTask {
 public:
  explicit SizedTask(ZrTaskManager* manager) : ZrTask(0, manager) { std::memset(m_payload, 0x5a, sizeof(m_payload)); }
  void execute() override {}

 private:
  char m_payload[Payload];
};

struct SizeCase {
  size_t size;
  std::function<ZrTask*(ZrTaskManager*)> make;
};

template <size_t Payload>
SizeCase sizeCase() {
  return {sizeof(SizedTask<Payload>), [](ZrTaskManager* manager) { return new SizedTask<Payload>(manager); }};
}

bool wholeBlockPoisoned(const char* block, size_t size) {
  for (size_t offset = 0; offset < size; offset += 8) {
    if (!__asan_address_is_poisoned(block + offset)) return false;
  }
  return __asan_address_is_poisoned(block + size - 1) != 0;
}

TEST(ZrTaskMemoryTest, KeptBlocksArePoisonedAndRecycledBlocksAreAddressable) {
  NoOwner owner;
  ZrManualTaskManager manager(&owner);
  // The last task is too large for the caches and lives on the heap.
  for (const SizeCase& c : {sizeCase<8>(), sizeCase<200>(), sizeCase<400>(), sizeCase<kLargestRecycledTask>()}) {
    SCOPED_TRACE("task of " + std::to_string(c.size) + " bytes");
    const bool recycled = c.size <= kLargestRecycledTask;

    std::vector<char*> freed;
    std::vector<ZrTask*> tasks;
    for (int i = 0; i < kTaskRun; ++i) tasks.push_back(c.make(&manager));
    for (ZrTask* task : tasks) freed.push_back(reinterpret_cast<char*>(task));
    for (ZrTask* task : tasks) delete task;
    int poisoned = 0;
    for (const char* block : freed) poisoned += wholeBlockPoisoned(block, c.size);
    EXPECT_EQ(poisoned, kTaskRun);

    // The thread's cache hands blocks out last in, first out.
    tasks.clear();
    for (int i = 0; i < kTaskRun; ++i) tasks.push_back(c.make(&manager));
    if (recycled) {
      EXPECT_EQ(reinterpret_cast<char*>(tasks.front()), freed.back());
    }
    const std::set<char*> freedSet(freed.begin(), freed.end());
    int reused = 0;
    int addressable = 0;
    for (ZrTask* task : tasks) {
      char* block = reinterpret_cast<char*>(task);
      reused += freedSet.count(block) != 0;
      addressable += __asan_region_is_poisoned(block, c.size) == nullptr;
    }
    EXPECT_EQ(addressable, kTaskRun);
    if (recycled) {
      EXPECT_GT(reused, 0);
    }
    for (ZrTask* task : tasks) delete task;
  }
}

TEST(ZrTaskMemoryDeathTest, TouchingADeletedTaskOrWritingPastARecycledOneIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs the step, then writes one byte at offset from the start of the
  // block it returns; the sanitizer is to end the process at that write.
  auto writeAfter = [](const std::function<char*(ZrTaskManager*)>& step, size_t offset) {
    NoOwner owner;
    ZrManualTaskManager manager(&owner);
    char* block = step(&manager);
    *static_cast<volatile char*>(block + offset) = 1;
  };
  auto deleted = [](ZrTaskManager* manager) {
    ZrTask* task = new SizedTask<200>(manager);
    delete task;
    return reinterpret_cast<char*>(task);
  };
  auto recycled = [](ZrTaskManager* manager) {
    delete new SizedTask<200>(manager);
    return reinterpret_cast<char*>(new SizedTask<200>(manager));
  };
  const size_t size = sizeof(SizedTask<200>);
  EXPECT_DEATH(writeAfter(deleted, 0), "AddressSanitizer: use-after-poison");
  EXPECT_DEATH(writeAfter(deleted, size - 1), "AddressSanitizer: use-after-poison");
  EXPECT_DEATH(writeAfter(recycled, size), "AddressSanitizer: heap-buffer-overflow");
}

#else

TEST(ZrTaskMemoryTest, KeptBlocksArePoisonedAndRecycledBlocksAreAddressable) {
  GTEST_SKIP() << "needs a build with the address sanitizer (ZR_SANITIZE=ON) to see its poison marks";
}

TEST(ZrTaskMemoryDeathTest, TouchingADeletedTaskOrWritingPastARecycledOneIsReported) {
  GTEST_SKIP() << "needs a build with the address sanitizer (ZR_SANITIZE=ON) to report the bad access";
}

#endif

}  // namespace
}  // namespace zrtaskmemory_test

#undef ZR_TEST_ADDRESS_SANITIZER
