#pragma once
// ZrServiceSession: how the datastore services of this folder get a
// datastore session of their own, so that a test of one service can go
// without one. The datastore's start-up table installs the maker before the
// services are created; it builds a session routed by the process's volume manager, with
// its callbacks on the given task manager, and opens it with the token when
// one is given. Without a maker (tools, tests of one service) a service goes
// without a session.
//
// Thread safety: any thread; install the maker before the services it is
// meant for are created.

#include <functional>
#include <memory>

class ZrAuthToken;
class ZrQuerySession;
class ZrTaskManager;

class ZrServiceSession {
 public:
  // openWith null: the session is left closed.
  using Maker = std::function<std::unique_ptr<ZrQuerySession>(ZrTaskManager* callbacks, const ZrAuthToken* openWith)>;

  // Replaces the maker; an empty one removes it.
  static void installMaker(Maker maker);
  // A new session from the maker, or null without one.
  static std::unique_ptr<ZrQuerySession> make(ZrTaskManager* callbacks, const ZrAuthToken* openWith);
  // The token of a service that reads or writes the datastore on its own
  // behalf: user id 0, the superuser role, the agent name.
  static ZrAuthToken internalToken(const wchar_t* agentName);
};
