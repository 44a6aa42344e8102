// The process-wide file-transfer counters: which counter a (status, error
// number) pair lands in, the twenty counters as the metrics endpoint walks
// them, and a service-end channel's counter booking into them.

#include "transfer/zrfiletransfermetrics.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "filechannel/zrfilechannelmetrics.h"
#include "metric/zrmetric.h"
#include "metric/zrmetricmanager.h"
#include "metric/zrmetricvisitor.h"

namespace zrfiletransfermetrics_test {
namespace {

// path -> value of every "/file_channel/" metric the manager publishes, in
// the order it walks them.
class FileChannelLines : public ZrMetricVisitor {
 public:
  void visit(const ZrMetric& metric) override {
    const std::wstring& path = metric.getPath().getPath();
    if (!path.starts_with(L"/file_channel/")) return;
    paths.push_back(path);
    values[path] = metric.getValue();
  }
  std::vector<std::wstring> paths;
  std::map<std::wstring, int64_t> values;
};

FileChannelLines published() {
  FileChannelLines lines;
  ZrMetricManager::instance().accept(lines);
  return lines;
}

// The published counters that moved between two walks, by how much.
std::map<std::wstring, int64_t> moved(const FileChannelLines& before, const FileChannelLines& after) {
  std::map<std::wstring, int64_t> out;
  for (const auto& [path, value] : after.values) {
    auto old = before.values.find(path);
    const int64_t delta = value - (old == before.values.end() ? 0 : old->second);
    if (delta != 0) out[path] = delta;
  }
  return out;
}

TEST(ZrFileTransferMetricsTest, EachPairCountsUnderOneCounter) {
  struct Case {
    int32_t status;
    int32_t errorNumber;
    const wchar_t* counter;
  };
  const Case cases[] = {
      {0, 0, L"/file_channel/success"},
      {1, 0, L"/file_channel/quota_error"},
      {4, 0, L"/file_channel/err_sys_temp_program_error"},
      {4, 10002, L"/file_channel/send_file_response/io_exception"},
      // The status's own counter wins over the error number's.
      {3, 10005, L"/file_channel/invalid"},
      {8, 10011, L"/file_channel/connection_closed"},
      // A status without a counter: the error number's, else the catch-all.
      {5, 10008, L"/file_channel/get_file_request/canceled"},
      {5, 99, L"/file_channel/err_sys_temp_program_error"},
      {-1, 0, L"/file_channel/err_sys_temp_program_error"},
      {10012, 0, L"/file_channel/set_present_on_server/listener/volume_error"},
  };
  ZrFileTransferMetrics metrics;
  for (const Case& c : cases) {
    const FileChannelLines before = published();
    metrics.count(c.status, c.errorNumber);
    const std::map<std::wstring, int64_t> expected{{c.counter, 1}};
    EXPECT_EQ(moved(before, published()), expected) << c.status << " / " << c.errorNumber;
  }
}

TEST(ZrFileTransferMetricsTest, TheEndpointWalksTheTwentyCountersInCodeOrder) {
  ZrFileTransferMetrics metrics;
  const std::vector<std::wstring> expected = {
      L"/file_channel/success",
      L"/file_channel/quota_error",
      L"/file_channel/access_denied",
      L"/file_channel/invalid",
      L"/file_channel/not_needed",
      L"/file_channel/conflict",
      L"/file_channel/connection_closed",
      L"/file_channel/get_info_lookup/volume_error",
      L"/file_channel/send_file_response/io_exception",
      L"/file_channel/send_file_response/storage_exception",
      L"/file_channel/storage_prefs_lookup/reconciliation_failure",
      L"/file_channel/storage_prefs_lookup/storage_file_creation/exception",
      L"/file_channel/storage_prefs_lookup/storage_file_creation/error",
      L"/file_channel/storage_prefs_lookup/listener/volume_error",
      L"/file_channel/get_file_request/canceled",
      L"/file_channel/quota_lookup/listener/volume_error",
      L"/file_channel/push_request/listener/volume_error",
      L"/file_channel/set_present_on_server/listener/upload_interrupted",
      L"/file_channel/set_present_on_server/listener/volume_error",
      L"/file_channel/err_sys_temp_program_error",
  };
  // A second handle shares the counters: the endpoint still lists each once.
  ZrFileTransferMetrics second;
  EXPECT_EQ(published().paths, expected);
  const int64_t before = ZrFileTransferMetrics::value(7);
  second.count(7, 0);
  EXPECT_EQ(published().values[L"/file_channel/conflict"], before + 1);
  EXPECT_EQ(ZrFileTransferMetrics::value(7), before + 1);
}

TEST(ZrFileTransferMetricsTest, AServiceChannelsCounterBooksIntoTheProcessCounters) {
  ZrFileChannelCounter channel;
  ZrFileChannelCounter other;
  const FileChannelLines before = published();
  channel.count(4, 10002);
  channel.count(4, 10002);
  channel.count(0, 0);
  other.count(0, 0);
  // Each channel keeps its own tally by pair; the process counters add up.
  EXPECT_EQ(channel.get(4, 10002), 2);
  EXPECT_EQ(channel.get(0, 0), 1);
  EXPECT_EQ(other.get(0, 0), 1);
  EXPECT_EQ(other.get(4, 10002), 0);
  const std::map<std::wstring, int64_t> expected{{L"/file_channel/send_file_response/io_exception", 2},
                                                 {L"/file_channel/success", 2}};
  EXPECT_EQ(moved(before, published()), expected);
}

}  // namespace
}  // namespace zrfiletransfermetrics_test
