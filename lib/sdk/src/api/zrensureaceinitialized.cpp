#include "api/zrensureaceinitialized.h"

#include <ace/Init_ACE.h>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

namespace {

// The process-wide lock and flag of the one start.
struct ZrAceStart {
  ZrMutex lock;
  bool started ZR_GUARDED_BY(lock) = false;
};

ZrAceStart& aceStartState() {
  static ZrAceStart* state = new ZrAceStart;
  return *state;
}

}  // namespace

bool ensureAceInitialized() {
  ZrAceStart& state = aceStartState();
  ZrMutexLock guard(state.lock);
  if (!state.started) state.started = ACE::init() != -1;
  return state.started;
}
