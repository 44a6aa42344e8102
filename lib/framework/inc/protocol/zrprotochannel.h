#pragma once
// ZrProtoChannel: the protocol channel of a connection (channel id 0),
// created and owned by the connection. It carries the connection's own
// conversation: the hello, authentication, heartbeat and channel-creation
// exchanges. This class holds what the connection and the channels call of
// it; the handshake itself builds on it.
//
// Thread safety: as ZrMessageChannel.

#include <cstdint>

#include "protocol/zrmessagechannel.h"

class ZrConnection;

class ZrProtoChannel : public ZrMessageChannel {
 public:
  static constexpr int32_t kChannelId = 0;
  static constexpr wchar_t kHeartbeatType[] = L"zr.heartbeat";

  // A protocol channel for the connection (not owned; it owns the channel).
  explicit ZrProtoChannel(ZrConnection* connection);
  ~ZrProtoChannel() override;

  // A channel waiting for its creation (state queued) is being closed: it is
  // no longer to be created.
  virtual void cancelPendingCreation(ZrMessageChannel* channel);
  // The heartbeat timer fired: sends a "zr.heartbeat" request.
  virtual void sendHeartbeat();
};
