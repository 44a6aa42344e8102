// The signal mask of reactor threads.

#include <pthread.h>
#include <signal.h>

#include "event/zreventloop.h"

void ZrEventLoop::maskReactorThreadSignals() {
  // Raised by the thread itself: a fault or abort blocked here would end the
  // process without its handler (the kernel forces the default action), and
  // a SIGPIPE must stay visible (writes never raise it, see the socket
  // layer) rather than wait unseen.
  static constexpr int kOwnSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPIPE};
  sigset_t mask;
  sigfillset(&mask);
  for (const int own : kOwnSignals) sigdelset(&mask, own);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
}
