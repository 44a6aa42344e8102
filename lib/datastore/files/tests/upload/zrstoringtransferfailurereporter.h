#pragma once
// A transfer failure reporter for tests that remembers where the saver
// stored each of its reports (an empty DsId for a failed save).
//
// Thread safety: saveDone runs on the saver's group; saved() from any
// thread.

#include <cstdint>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "platform/zrmutex.h"
#include "transfer/zrclientfailurereportobject.h"
#include "upload/zrclientfiletransferfailurereporter.h"

namespace zrtest {

class StoringTransferFailureReporter : public ZrClientFileTransferFailureReporter {
 public:
  using ZrClientFileTransferFailureReporter::ZrClientFileTransferFailureReporter;
  ~StoringTransferFailureReporter() override { stopSaveDone(); }
  // Remembers the save once the reporter has taken it in, so a test that
  // sees it also sees the reporter's last status.
  void saveDone(const ZrClientFailureReportObject* report, int32_t status, const std::wstring& description) override {
    ZrClientFileTransferFailureReporter::saveDone(report, status, description);
    ZrMutexLock guard(m_savedLock);
    m_saved.push_back(status == 0 && report != nullptr ? report->getDsId() : ZrDsId());
  }
  std::vector<ZrDsId> saved() {
    ZrMutexLock guard(m_savedLock);
    return m_saved;
  }

 private:
  ZrMutex m_savedLock;
  std::vector<ZrDsId> m_saved;
};

}  // namespace zrtest
