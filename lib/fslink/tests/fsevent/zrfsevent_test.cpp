// Event flags, printing and the removal of an event's sides.

#include "fsevent/zrfsevent.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "util/zrclock.h"

namespace zrfsevent_test {
namespace {

std::wstring printed(const ZrFsEvent& event) {
  std::wostringstream os;
  os << event;
  return os.str();
}

// The low two bits hold the kind, so move (3) is the delete and add bits together, and 0 reads as
// edit. The higher bits are details appended after the kind: 0x3F is kind 3 plus four detail bits,
// which gives "move|data|xattr|finder|rsrc".
TEST(ZrFsEventTest, FlagsText) {
  EXPECT_EQ(ZrFsEvent::flagsText(0), L"edit");
  EXPECT_EQ(ZrFsEvent::flagsText(1), L"delete");
  EXPECT_EQ(ZrFsEvent::flagsText(2), L"add");
  EXPECT_EQ(ZrFsEvent::flagsText(3), L"move");
  EXPECT_EQ(ZrFsEvent::flagsText(0x3F), L"move|data|xattr|finder|rsrc");
  EXPECT_EQ(ZrFsEvent::flagsText(ZrFsEvent::kAdd | ZrFsEvent::kData | ZrFsEvent::kXattr), L"add|data|xattr");
}

TEST(ZrFsEventTest, PrintingShowsTheSidesTheKindHas) {
  EXPECT_EQ(printed(ZrFsEvent(ZrFsEvent::kAdd, L"", L"a/X")), L"add \"a/X\"");
  EXPECT_EQ(printed(ZrFsEvent(ZrFsEvent::kDelete, L"a/X", L"")), L"delete \"a/X\"");
  EXPECT_EQ(printed(ZrFsEvent(ZrFsEvent::kMove | ZrFsEvent::kData, L"d/a.txt", L"d/b.txt")),
            L"move|data \"d/a.txt\" \"d/b.txt\"");
  // An edit names only its destination, as an add does; a move prints the source first.
  EXPECT_EQ(printed(ZrFsEvent(ZrFsEvent::kData, L"", L"x")), L"edit|data \"x\"");
}

struct DropCase {
  uint8_t flags;
  bool dropSource;
  bool dropDestination;
  uint8_t after;
  bool empty;
};

TEST(ZrFsEventTest, DropSides) {
  // Losing one side of a move leaves the half that still shows: without its source it is an add
  // that keeps the data flag, without its destination a bare delete. The last row has nothing
  // dropped, yet flags 0 already count as empty.
  const DropCase cases[] = {
      {ZrFsEvent::kMove | ZrFsEvent::kData, true, false, ZrFsEvent::kAdd | ZrFsEvent::kData, false},
      {ZrFsEvent::kMove | ZrFsEvent::kData, false, true, ZrFsEvent::kDelete, false},
      {ZrFsEvent::kDelete, true, false, 0, true},
      {ZrFsEvent::kEdit | ZrFsEvent::kData, false, true, 0, true},
      {ZrFsEvent::kAdd, false, true, 0, true},
      {ZrFsEvent::kMove, true, true, 0, true},
      {ZrFsEvent::kAdd, false, false, ZrFsEvent::kAdd, false},
      {0, false, false, 0, true},
  };
  for (const auto& c : cases) {
    ZrFsEvent event(c.flags, L"s", L"d");
    // dropSides rewrites the flags in place and returns whether nothing is left, so it has to run
    // before the flags are compared.
    EXPECT_EQ(event.dropSides(c.dropSource, c.dropDestination), c.empty) << int(c.flags);
    EXPECT_EQ(event.flags, c.after) << int(c.flags);
  }
}

TEST(ZrFsEventTest, TimeComesFromTheProjectClock) {
  ZrManualClock clock(1'234'567);
  // The override must be in place before the event is constructed.
  ZrClock::ScopedOverride use(clock);
  EXPECT_EQ(ZrFsEvent().time, 1'234'567);
}

}  // namespace
}  // namespace zrfsevent_test
