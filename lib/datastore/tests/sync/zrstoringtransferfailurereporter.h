#pragma once
// A transfer failure reporter for tests that remembers where the saver
// stored each of its reports (an empty DsId for a failed save).
//
// Thread safety: saveDone runs on the saver's group; saved() from any
// thread.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "sync/zrclientfiletransferfailurereporter.h"
#include "transfer/zrclientfailurereportobject.h"

namespace zrtest {

class StoringTransferFailureReporter : public ZrClientFileTransferFailureReporter {
 public:
  using ZrClientFileTransferFailureReporter::ZrClientFileTransferFailureReporter;
  void saveDone(const ZrClientFailureReportObject* report, int32_t status, const std::wstring& description) override {
    {
      std::lock_guard<std::mutex> guard(m_savedLock);
      m_saved.push_back(status == 0 && report != nullptr ? report->getDsId() : ZrDsId());
    }
    ZrClientFileTransferFailureReporter::saveDone(report, status, description);
  }
  std::vector<ZrDsId> saved() {
    std::lock_guard<std::mutex> guard(m_savedLock);
    return m_saved;
  }

 private:
  std::mutex m_savedLock;
  std::vector<ZrDsId> m_saved;
};

}  // namespace zrtest
