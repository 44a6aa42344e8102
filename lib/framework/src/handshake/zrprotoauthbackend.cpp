/*
 * Keeps one process-wide backend pointer; install() atomically swaps it and returns the previous
 * one, null at first.
 */
#include "handshake/zrprotoauthbackend.h"

#include <atomic>

namespace {
std::atomic<ZrProtoAuthBackend*> g_backend{nullptr};
}  // namespace

ZrProtoAuthBackend* ZrProtoAuthBackend::install(ZrProtoAuthBackend* backend) { return g_backend.exchange(backend); }

ZrProtoAuthBackend* ZrProtoAuthBackend::get() { return g_backend.load(); }
