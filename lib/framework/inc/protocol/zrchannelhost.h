#pragma once
// ZrChannelHost: what a client message channel (ZrMessageChannel) asks of
// the connection manager when it connects, reconnects and loses its
// connection: a connection to attach to, the retry policy, the redirect the
// service handed out and the back-off of reconnects. The connection manager
// implements it and installs itself when constructed (the last one made is
// in use until it is destroyed); a channel may be given its own host when
// it is made. Without a host a channel cannot connect: it stays
// unattached, nothing is retried and its reconnect delay is not doubled.
//
// Thread safety: every operation may be called from any thread (a channel's
// own, a connection's input thread, a teardown); the host guards its own
// state. A channel calls them outside its connection lock. A channel that
// has joined a connection (attachChannel, retryConnection) may close and be
// destroyed at once on another thread, so the host touches it no more after
// the join, and neither does the channel's caller.

#include <cstdint>

#include "protocol/zrconnection.h"

class ZrLoginHandler;
class ZrMessageChannel;
class ZrServerAddress;

class ZrChannelHost {
 public:
  // retryConnection: a retry is under way on a new connection.
  static constexpr int32_t kRetrying = -1;

  virtual ~ZrChannelHost() = default;

  // Attaches the channel to a connection to the address (shared or its
  // own), which starts its connect after delaySeconds (at once below 1).
  // Returns the connection the channel joined, or an empty reference when
  // it joined none (the host closes down, or the channel closed meanwhile).
  virtual ZrConnectionRef attachChannel(const ZrServerAddress& address, ZrMessageChannel* channel, bool shared,
                                        int32_t delaySeconds, ZrLoginHandler* loginHandler) = 0;
  // The channel's connection old closed while it was set up: kRetrying when
  // the channel joined a new connection to try again and its creation there
  // was asked for, else 0 or the reconnect delay (seconds) to use before
  // the channel's own retry.
  virtual int32_t retryConnection(ZrConnection* old, const ZrServerAddress& endPoint, ZrMessageChannel* channel,
                                  bool shared) = 0;
  // The end point the service redirected clients to, if one is in force.
  virtual bool getRedirect(ZrServerAddress& out) = 0;
  // Whether channels double their reconnect delay after each attempt.
  virtual bool getBackoffReconnect() = 0;

  // Puts a host (or null) in use; returns the one it replaces.
  static ZrChannelHost* install(ZrChannelHost* host);
  // The host in use, or null.
  static ZrChannelHost* get();
};
