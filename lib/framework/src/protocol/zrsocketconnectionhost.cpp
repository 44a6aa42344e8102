/*
 * Keeps one process-wide host pointer, swapped atomically; install returns the previous one, which
 * is null at first.
 */
#include "protocol/zrsocketconnectionhost.h"

#include <atomic>

namespace {

std::atomic<ZrSocketConnectionHost*> s_host{nullptr};

}  // namespace

ZrSocketConnectionHost* ZrSocketConnectionHost::install(ZrSocketConnectionHost* host) { return s_host.exchange(host); }

ZrSocketConnectionHost* ZrSocketConnectionHost::get() { return s_host.load(); }
