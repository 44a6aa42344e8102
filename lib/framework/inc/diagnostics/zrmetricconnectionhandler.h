#pragma once
// ZrMetricConnectionHandler: one accepted connection of the metrics port. It
// waits for nothing from the peer: once the socket is writable it writes a
// line per metric of every registered provider (ZrMetricManager, providers
// in registration order) and asks the reactor to close it, which closes the
// socket and deletes the handler.
//
// Created by ZrMetricConnectionManager's acceptor on the heap, with the
// acceptor's reactor. Thread safety: its callbacks run on that reactor's
// threads, one at a time.

#include <ace/SOCK_Stream.h>
#include <ace/Svc_Handler.h>
#include <ace/Synch_Traits.h>

class ZrMetricConnectionHandler : public ACE_Svc_Handler<ACE_SOCK_Stream, ACE_NULL_SYNCH> {
 public:
  ZrMetricConnectionHandler() = default;
  ~ZrMetricConnectionHandler() override;

  // Registers for write readiness only. -1 when the reactor refuses it
  // (the acceptor then closes the connection).
  int open(void* acceptor) override;
  // Writes the whole dump under the metric manager's lock; -1, so the
  // reactor closes the handler afterwards.
  int handle_output(ACE_HANDLE handle) override;
};
