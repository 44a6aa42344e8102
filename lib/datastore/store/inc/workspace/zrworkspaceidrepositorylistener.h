#pragma once
// ZrWorkspaceIdRepositoryListener: a component that wants this computer's
// workspace id once it is known (see ZrWorkspaceIdRepository).
//
// Thread safety: onWorkspaceId is called either on the thread that adds the
// listener (with the repository's lock held, when the id is already known) or
// on a thread of the default pool (without the lock). It must not wait for
// another thread that needs the repository.

class ZrDsId;

class ZrWorkspaceIdRepositoryListener {
 public:
  virtual void onWorkspaceId(const ZrDsId& workspaceId) = 0;
  virtual ~ZrWorkspaceIdRepositoryListener() = default;
};
