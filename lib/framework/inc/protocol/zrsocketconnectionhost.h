#pragma once
// ZrSocketConnectionHost: what a socket connection (ZrConnectionT) asks of
// the connection manager and the protocol layer above it while it opens,
// reads, fires its delayed connect and is torn down. The connection manager
// installs itself at start-up; tests install a stand-in. A connection a
// manager made or accepted asks that manager (ZrConnection::setOwner), the
// others the installed host. Without a host a connection treats every open
// as outgoing and skips these calls.
//
// Ownership of the creation reference: a connection is born with one
// reference (the reactor handler's initial count). The host keeps it for its
// connection table and drops it in removeConnection, which tearDown calls;
// for an accepted connection addNewConnection takes it over.
//
// Thread safety: every operation may be called on a reactor thread (open,
// input, timers) or on the thread that runs the teardown; the host guards
// its own state.

#include <cstdint>
#include <string>

class ZrConnection;
class ZrRedirectInfo;

class ZrSocketConnectionHost {
 public:
  virtual ~ZrSocketConnectionHost() = default;

  // Whether the argument open was given is one of the host's acceptors: the
  // connection is then incoming.
  virtual bool isAcceptor(const void* openArgument) = 0;
  // Enters an accepted connection; false refuses it (it is closed).
  virtual bool addNewConnection(ZrConnection* connection) = 0;
  // An outgoing connection has opened.
  virtual void reportSuccessfulConnection(ZrConnection* connection) = 0;
  // Starts the connection's protocol channel on the client (outgoing) or
  // the accepting side.
  virtual void startProtocolChannel(ZrConnection* connection, bool outgoing) = 0;
  // The service speaks an incompatible version: no further connects.
  virtual void setIncompatibleVersion() = 0;
  // A delayed connect is due.
  virtual void initiateConnection(ZrConnection* connection) = 0;
  // Teardown: the protocol channel's pending tasks are dropped ...
  virtual void stopProtocolTasks(ZrConnection* connection) = 0;
  // ... and the connection leaves the connection table.
  virtual void removeConnection(ZrConnection* connection) = 0;
  // The capability (key and update status: 0 mandatory, 1 optional, 2 ok)
  // for the login handler; "upgrade required" is key kProtocolCapability
  // with status 0.
  virtual void reportCapability(const std::wstring& key, int32_t updateStatus) = 0;
  // The service sent the client elsewhere: keep the end point and connect
  // the next channel there at once.
  virtual void setRedirect(const ZrRedirectInfo& /*endPoint*/) {}
  virtual void setConnectNow(bool /*now*/) {}
  // A peer has proved to speak a compatible version (its hello passed):
  // an earlier incompatible-version stop is lifted.
  virtual void clearIncompatibleVersion() {}

  static constexpr wchar_t kProtocolCapability[] = L"pellucrow.protocol";
  static constexpr int32_t kCapabilityMandatory = 0;

  // Puts a host (or null) in use; returns the one it replaces.
  static ZrSocketConnectionHost* install(ZrSocketConnectionHost* host);
  static ZrSocketConnectionHost* get();
};
