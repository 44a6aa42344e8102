#pragma once
// ZrStoreRedirectInfoInterface: where the connection manager keeps the
// redirect end point beyond the life of the process. The client library
// implements it over its local datastore and installs it in the manager;
// while its storage is not ready both operations answer false and the
// manager keeps the end point in memory.
//
// Thread safety: called with the connection manager's lock held, on any
// thread; an implementation must not call back into the manager.

class ZrRedirectInfo;

class ZrStoreRedirectInfoInterface {
 public:
  virtual ~ZrStoreRedirectInfoInterface() = default;
  // Saves the end point (an empty one forgets the saved one); true when saved.
  virtual bool storeRedirectInfo(const ZrRedirectInfo& endPoint) = 0;
  // Fills in the saved end point; true when there was one to load.
  virtual bool loadRedirectInfo(ZrRedirectInfo& endPoint) = 0;
};
