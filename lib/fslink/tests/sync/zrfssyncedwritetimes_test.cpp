// The write times the sync engine keeps of the files it last handed up: a
// different time to the nanosecond is a write since, a file not kept is
// never one, and past the bound the file remembered longest ago goes first
// (remembering a file again makes it the newest).

#include "sync/zrfssyncedwritetimes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "dsid/zrdsid.h"
#include "fs/zrfilestat.h"

namespace zrfssyncedwritetimes_test {
namespace {

constexpr int64_t kSecond = 1700000000;

ZrFileStat modifiedAt(uint32_t nanos) {
  struct statx sx {};
  sx.stx_mode = S_IFREG | 0600;
  sx.stx_mtime.tv_sec = kSecond;
  sx.stx_mtime.tv_nsec = nanos;
  ZrFileStat stat;
  stat.fill(ZrFileStat::kFromHandle, sx, L"a.txt");
  return stat;
}

ZrDsId fileId(size_t n) { return ZrDsId(L"/zr/12/f" + std::to_wstring(n)); }

TEST(ZrFsSyncedWriteTimesTest, AWriteWithinTheSameSecondIsToldApart) {
  ZrFsSyncedWriteTimes times;
  times.remember(fileId(0), modifiedAt(100));
  EXPECT_FALSE(times.writtenSince(fileId(0), modifiedAt(100)));
  EXPECT_TRUE(times.writtenSince(fileId(0), modifiedAt(900)));
  EXPECT_FALSE(times.writtenSince(fileId(1), modifiedAt(900))) << "not remembered";
  times.remember(fileId(0), ZrFileStat());
  EXPECT_FALSE(times.writtenSince(fileId(0), modifiedAt(900))) << "a file that could not be stat'ed";
}

TEST(ZrFsSyncedWriteTimesTest, PastTheBoundTheFileRememberedLongestAgoGoesFirst) {
  ZrFsSyncedWriteTimes times;
  for (size_t i = 0; i < ZrFsSyncedWriteTimes::kMaxRemembered; ++i) times.remember(fileId(i), modifiedAt(100));
  times.remember(fileId(0), modifiedAt(100));
  times.remember(fileId(ZrFsSyncedWriteTimes::kMaxRemembered), modifiedAt(100));
  EXPECT_EQ(times.size(), ZrFsSyncedWriteTimes::kMaxRemembered);
  EXPECT_TRUE(times.writtenSince(fileId(0), modifiedAt(900))) << "remembered again, kept";
  EXPECT_FALSE(times.writtenSince(fileId(1), modifiedAt(900))) << "the oldest, gone";
  EXPECT_TRUE(times.writtenSince(fileId(2), modifiedAt(900)));
  EXPECT_TRUE(times.writtenSince(fileId(ZrFsSyncedWriteTimes::kMaxRemembered), modifiedAt(900)));
}

}  // namespace
}  // namespace zrfssyncedwritetimes_test
