// The upload priority queue: order over buckets from the highest priority
// down and list order within one, moving a path on a second push (to the
// head of its bucket with toFront), and the walks (next, previous, last)
// across empty buckets that stay behind.

#include "upload/zruploadpriorityqueue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zruploadpriorityqueue_test {
namespace {

ZrPath p(const wchar_t* name) { return ZrPath(std::wstring(L"/zr/12/") + name); }

// The whole queue in order, walked forward from the front with next.
std::vector<std::wstring> forward(const ZrUploadPriorityQueue& queue) {
  std::vector<std::wstring> order;
  std::optional<ZrPath> at;
  if (auto front = queue.front()) at = front->path;
  while (at) {
    order.push_back(at->getName());
    at = queue.next(*at);
  }
  return order;
}

// The same walked backward from the last with previous.
std::vector<std::wstring> backward(const ZrUploadPriorityQueue& queue) {
  std::vector<std::wstring> order;
  for (std::optional<ZrPath> at = queue.last(); at; at = queue.previous(*at))
    order.insert(order.begin(), at->getName());
  return order;
}

TEST(ZrUploadPriorityQueueTest, OrdersByPriorityThenListOrderAndWalksBothWays) {
  struct Push {
    const wchar_t* name;
    uint32_t priority;
    bool toFront;
  };
  struct Case {
    const char* what;
    std::vector<Push> pushes;
    std::vector<const wchar_t*> removes;
    std::vector<std::wstring> order;
  };
  const Case cases[] = {
      {"higher priority goes ahead", {{L"a", 3, false}, {L"b", 5, false}}, {}, {L"b", L"a"}},
      {"equal priority keeps arrival order",
       {{L"a", 4, false}, {L"b", 4, false}, {L"c", 4, false}},
       {},
       {L"a", L"b", L"c"}},
      {"toFront heads its own bucket only",
       {{L"a", 9, false}, {L"b", 4, false}, {L"c", 4, true}},
       {},
       {L"a", L"c", L"b"}},
      {"a second push moves the path", {{L"a", 4, false}, {L"b", 4, false}, {L"a", 4, false}}, {}, {L"b", L"a"}},
      {"a second push may change the bucket", {{L"a", 4, false}, {L"b", 4, false}, {L"b", 1, false}}, {}, {L"a", L"b"}},
      {"walks skip emptied buckets", {{L"a", 9, false}, {L"b", 5, false}, {L"c", 1, false}}, {L"b"}, {L"a", L"c"}},
      {"emptied entirely", {{L"a", 9, false}, {L"b", 5, false}}, {L"a", L"b"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZrUploadPriorityQueue queue;
    for (const Push& push : c.pushes) queue.push(p(push.name), push.priority, push.toFront);
    for (const wchar_t* name : c.removes) EXPECT_TRUE(queue.remove(p(name)));
    EXPECT_EQ(forward(queue), c.order);
    EXPECT_EQ(backward(queue), c.order);
    EXPECT_EQ(queue.size(), c.order.size());
    EXPECT_EQ(queue.empty(), c.order.empty());
  }
}

TEST(ZrUploadPriorityQueueTest, AnswersNothingForPathsItDoesNotHold) {
  ZrUploadPriorityQueue queue;
  EXPECT_FALSE(queue.front());
  EXPECT_FALSE(queue.last());
  queue.push(p(L"a"), 2, false);
  EXPECT_FALSE(queue.remove(p(L"x")));
  EXPECT_FALSE(queue.next(p(L"x")));
  EXPECT_FALSE(queue.previous(p(L"x")));
  EXPECT_FALSE(queue.priorityOf(p(L"x")));
  EXPECT_EQ(queue.priorityOf(p(L"a")), 2u);
  EXPECT_EQ(queue.front()->priority, 2u);
  EXPECT_FALSE(queue.next(p(L"a")));
  EXPECT_FALSE(queue.previous(p(L"a")));
}

}  // namespace
}  // namespace zruploadpriorityqueue_test
