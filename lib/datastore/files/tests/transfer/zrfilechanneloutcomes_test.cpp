// The file-channel outcome tables and the lookup of an outcome by code.

#include "transfer/zrfilechanneloutcomes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zrfilechanneloutcomes_test {
namespace {

// Pins both outcome tables row by row and the lookup that turns a code into a row. The first test
// compares each table with a literal list and asks the lookup for every listed code, expecting a
// reference to that very row and not to an equal copy. The second feeds the lookup codes with and
// without a row and fixes the order of choice: the code's own row, then the alternative's, then
// the 10013 row.
TEST(ZrFileChannelOutcomesTest, TablesHoldTheTwentyPaths) {
  const std::vector<std::pair<int32_t, std::wstring>> statuses = {
      {0, L"/file_channel/success"},           {1, L"/file_channel/quota_error"}, {2, L"/file_channel/access_denied"},
      {3, L"/file_channel/invalid"},           {6, L"/file_channel/not_needed"},  {7, L"/file_channel/conflict"},
      {8, L"/file_channel/connection_closed"},
  };
  const std::vector<std::pair<int32_t, std::wstring>> reasons = {
      {10001, L"/file_channel/get_info_lookup/volume_error"},
      {10002, L"/file_channel/send_file_response/io_exception"},
      {10003, L"/file_channel/send_file_response/storage_exception"},
      {10004, L"/file_channel/storage_prefs_lookup/reconciliation_failure"},
      {10005, L"/file_channel/storage_prefs_lookup/storage_file_creation/exception"},
      {10006, L"/file_channel/storage_prefs_lookup/storage_file_creation/error"},
      {10007, L"/file_channel/storage_prefs_lookup/listener/volume_error"},
      {10008, L"/file_channel/get_file_request/canceled"},
      {10009, L"/file_channel/quota_lookup/listener/volume_error"},
      {10010, L"/file_channel/push_request/listener/volume_error"},
      {10011, L"/file_channel/set_present_on_server/listener/upload_interrupted"},
      {10012, L"/file_channel/set_present_on_server/listener/volume_error"},
      {10013, L"/file_channel/err_sys_temp_program_error"},
  };
  // The sizes are asserted before check runs, because check indexes a bare table pointer by the
  // length of the expected list and would read past the end of a shorter table.
  ASSERT_EQ(statuses.size(), kFileChannelStatusCount);
  ASSERT_EQ(reasons.size(), kFileChannelReasonCount);
  std::set<std::wstring> paths;
  auto check = [&](const ZrFileChannelOutcome* table, const std::vector<std::pair<int32_t, std::wstring>>& expected) {
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(table[i].code, expected[i].first);
      EXPECT_EQ(table[i].path, expected[i].second);
      EXPECT_TRUE(std::wstring(table[i].path).starts_with(kFileChannelMetricPrefix));
      // The set spans both calls of check, so a path repeated within a table or across the two
      // would leave fewer than 7 + 13 = 20 entries.
      paths.insert(table[i].path);
      // Every listed code finds its own row.
      EXPECT_EQ(&zrFileChannelOutcome(expected[i].first), &table[i]);
    }
  };
  check(kFileChannelStatusOutcomes, statuses);
  check(kFileChannelReasonOutcomes, reasons);
  EXPECT_EQ(paths.size(), 20u);
  EXPECT_EQ(std::wstring(kFileChannelMetricPrefix), L"/file_channel/");
}

TEST(ZrFileChannelOutcomesTest, CodesWithoutARowFallBack) {
  struct Case {
    int32_t code;
    std::optional<int32_t> alternative;
    int32_t expected;
  };
  // With {4, 2} the code has no row and the alternative has, so row 2 comes back; with {4, 5}
  // neither has one and the result is 10013.
  const Case cases[] = {
      {4, std::nullopt, 10013},
      {5, std::nullopt, 10013},
      {9, std::nullopt, 10013},
      {-1, std::nullopt, 10013},
      {10000, std::nullopt, 10013},
      {10014, std::nullopt, 10013},
      {4, 2, 2},
      {5, 10008, 10008},
      {4, 5, 10013},
      {0, 2, 0},  // a code with a row ignores the alternative
      {10005, 1, 10005},
  };
  for (const Case& c : cases) {
    const ZrFileChannelOutcome& row = zrFileChannelOutcome(c.code, c.alternative);
    EXPECT_EQ(row.code, c.expected) << c.code << " / " << c.alternative.value_or(-999);
  }
  EXPECT_EQ(std::wstring(zrFileChannelOutcome(4).path), L"/file_channel/err_sys_temp_program_error");
}

}  // namespace
}  // namespace zrfilechanneloutcomes_test
