#include "relayserver/zrrelayfatal.h"

#include <mutex>
#include <utility>

#include "util/zrtimeutil.h"

namespace zr_relay_server {
namespace {

std::mutex& stopperLock() {
  static std::mutex lock;
  return lock;
}

ProcessStopper& stopper() {
  static ProcessStopper* const installed = new ProcessStopper();
  return *installed;
}

}  // namespace

void setProcessStopper(ProcessStopper newStopper) {
  std::lock_guard<std::mutex> guard(stopperLock());
  stopper() = std::move(newStopper);
}

void endProcess() {
  ProcessStopper current;
  {
    std::lock_guard<std::mutex> guard(stopperLock());
    current = stopper();
  }
  if (current) current(kFatalExitCode);
  zr::terminateProcess(kFatalExitCode);
}

}  // namespace zr_relay_server
