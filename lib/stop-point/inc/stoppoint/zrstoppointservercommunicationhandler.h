#pragma once
// ZrStopPointServerCommunicationHandler: one connection of a test driver to
// the stop-point server. On open it greets the driver with "Nimbulark Stop
// Point Server ready" and becomes the stop-point manager's peer (the newest
// connection always is); each complete line it receives is parsed into a
// command and carried out on the manager. Every line it sends is UTF-8
// ending in "\r\n". A line longer than ZrStopPointLineBuffer::kMaxLineLength
// gets "Command line too long" and the connection is closed. When the
// connection closes the handler deletes itself and the manager has no peer
// until the next one connects.
//
// Thread safety: created by the acceptor and run by the server's reactor,
// on the server's thread; sendLine is called by the manager under its peer
// lock.

#include <ace/SOCK_Stream.h>
#include <ace/Svc_Handler.h>
#include <ace/Synch_Traits.h>

#include "stoppoint/zrstoppointlinebuffer.h"
#include "stoppoint/zrstoppointpeer.h"

class ZrStopPointServerCommunicationHandler : public ACE_Svc_Handler<ACE_SOCK_Stream, ACE_NULL_SYNCH>,
                                              public ZrStopPointPeer {
 public:
  // At most this many bytes are read at a time.
  static constexpr size_t kReadSize = 255;

  ZrStopPointServerCommunicationHandler();
  // Stops being the manager's peer.
  ~ZrStopPointServerCommunicationHandler() override;

  // Registers for input, greets the driver and becomes the peer; -1 (the
  // connection is closed) when the registration fails.
  int open(void* acceptor) override;
  // Reads what arrived and runs the complete lines; -1 closes the
  // connection (end of stream, read error, over-long line).
  int handle_input(ACE_HANDLE handle) override;

  void sendLine(const std::wstring& text) override;

 private:
  ZrStopPointLineBuffer m_lines;
};
