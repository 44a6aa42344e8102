#pragma once
// ZrStopPointPeer: where the stop-point manager sends its replies and its
// reports of triggered stop points: the connection of the test driver
// (ZrStopPointServerCommunicationHandler), or a stand-in in tests.
//
// Thread safety: the manager calls sendLine under its peer lock, so one
// line at a time.

#include <string>

class ZrStopPointPeer {
 public:
  virtual ~ZrStopPointPeer() = default;
  // Sends one line of text (the peer adds the line end).
  virtual void sendLine(const std::wstring& text) = 0;
};
