/*
 * Ends the process with kFatalExitCode, giving a replaceable stopper the first turn. endProcess
 * copies the stopper under the lock but calls it unlocked, so the stopper may itself call
 * setProcessStopper; if it returns, terminateProcess follows.
 */
#include "relayserver/zrrelayfatal.h"

#include <utility>

#include "platform/zrmutex.h"
#include "util/zrtimeutil.h"

namespace zr_relay_server {
namespace {

ZrMutex& stopperLock() {
  static ZrMutex lock;
  return lock;
}

ProcessStopper& stopper() {
  static ProcessStopper* const installed = new ProcessStopper();
  return *installed;
}

}  // namespace

void setProcessStopper(ProcessStopper newStopper) {
  ZrMutexLock guard(stopperLock());
  stopper() = std::move(newStopper);
}

void endProcess() {
  ProcessStopper current;
  {
    ZrMutexLock guard(stopperLock());
    current = stopper();
  }
  if (current) current(kFatalExitCode);
  zr::terminateProcess(kFatalExitCode);
}

}  // namespace zr_relay_server
