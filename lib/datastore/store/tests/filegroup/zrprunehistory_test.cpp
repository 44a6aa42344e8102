// The ring of pruned versions kept in a group record.

#include "filegroup/zrprunehistory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "test_support/zrcapturingappender.h"

namespace zrprunehistory_test {
namespace {

ZrRecord versionWithSize(int64_t size) {
  ZrRecord version;
  ZrRecordAccess::setInt64(version, "total_size", size, 0);
  return version;
}

int64_t sizeInSlot(const ZrRecord& history, size_t slot) {
  std::optional<std::vector<ZrRecord>> slots = ZrPruneHistory::getVector(history);
  int64_t size = -1;
  if (slots && slot < slots->size()) ZrRecordAccess::getInt64((*slots)[slot], "total_size", size);
  return size;
}

uint32_t nextOf(const ZrRecord& history) {
  uint32_t next = 99;
  ZrRecordAccess::getInt32(history, "prune_hist_next", next);
  return next;
}

TEST(ZrPruneHistoryTest, SlotsFillInTurnAndWrap) {
  ZrRecord history = ZrPruneHistory::create();
  EXPECT_EQ(ZrPruneHistory::getSize(history), 5u);
  ASSERT_TRUE(ZrPruneHistory::getVector(history));
  EXPECT_EQ(ZrPruneHistory::getVector(history)->size(), 5u);
  for (int64_t size = 1; size <= 6; ++size) addFileVersion(versionWithSize(size), history);
  EXPECT_EQ(sizeInSlot(history, 0), 6);  // the oldest was overwritten
  EXPECT_EQ(sizeInSlot(history, 4), 5);
  EXPECT_EQ(nextOf(history), 1u);
}

TEST(ZrPruneHistoryTest, BadNextOrSlotsAreLoggedAndRepaired) {
  zrtest::LogCapture capture(zrGetLogger(L"datastore.file.pruning"), ZR_LOG_ERROR);
  ZrRecord history = ZrPruneHistory::create();
  ZrRecordAccess::setInt32(history, "prune_hist_next", 7, ZrRecordAccess::kKeepFlags);
  addFileVersion(versionWithSize(3), history);
  EXPECT_EQ(sizeInSlot(history, 0), 3);
  EXPECT_EQ(nextOf(history), 1u);

  ZrRecord broken;
  ZrRecordAccess::setInt32(broken, "prune_hist_vec", 1, 0);
  EXPECT_FALSE(ZrPruneHistory::getVector(broken));
  addFileVersion(versionWithSize(4), broken);
  EXPECT_EQ(sizeInSlot(broken, 0), 4);
  const std::vector<std::wstring> lines = capture.lines();
  EXPECT_EQ(zrtest::countLinesContaining(lines, L"addFileVersion: bad next entry value (7); resetting"), 1u);
  EXPECT_EQ(zrtest::countLinesContaining(lines, L"addFileVersion: bad history vector"), 1u);
}

}  // namespace
}  // namespace zrprunehistory_test
