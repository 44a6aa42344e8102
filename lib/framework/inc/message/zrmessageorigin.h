#pragma once
// ZrMessageOrigin: what a message takes from the channel it is built for:
// the channel's id on its connection and the priority (output queue 0, 1 or
// 2) of the messages it sends. ZrMessageChannel implements it; ZrMessage's
// constructors read it once and keep no reference to it.
//
// Thread safety: the implementer's; the two reads are made on the thread
// that builds the message.

#include <cstdint>

class ZrMessageOrigin {
 public:
  virtual int32_t getChannelID() const = 0;
  virtual int32_t getMessagePriority() const = 0;

 protected:
  ZrMessageOrigin() = default;
  ZrMessageOrigin(const ZrMessageOrigin&) = default;
  ZrMessageOrigin& operator=(const ZrMessageOrigin&) = default;
  ~ZrMessageOrigin() = default;
};
