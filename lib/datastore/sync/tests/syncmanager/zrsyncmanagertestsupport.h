#pragma once
// What the sync manager's test suites share: the two volumes' ids, the
// user's bucket, a manual pool helper that nobody pumps on its own (the
// tests run its tasks), the manager's logger and a counter of log lines.
//
// Used on the test's thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "task/zrmanualtaskmanager.h"

namespace zrsyncmanagertest {

constexpr uint32_t kLocalVolumeId = 7;
constexpr uint32_t kServiceVolumeId = 3;
constexpr int32_t kUserBucket = zrtest::kRigUserId;

// Nobody pumps a manual pool with this helper on its own: tests run its tasks.
class NoOwner : public ZrManualTaskHelper {
 public:
  bool isOwnerThread() override { return false; }
  void wakeOwner() override {}
};

inline ZrDsId workingPathOf(int32_t bucket) {
  ZrDsId path;
  ZrDsIdManager::instance()->getWorkingDsId(path, bucket);
  return path;
}

inline ZrLogger* managerLog() { return zrGetLogger(L"datastore.sync.manager"); }

inline size_t countWith(const std::vector<std::wstring>& lines, const std::wstring& part) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::wstring& l) { return l.find(part) != l.npos; }));
}

}  // namespace zrsyncmanagertest
