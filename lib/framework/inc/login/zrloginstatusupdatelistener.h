#pragma once
// ZrLoginStatusUpdateListener: told the status of every login attempt the
// login manager hears of (the ZrLoginHandler status codes). Registered with
// ZrLoginManager, which does not own it.
//
// Thread safety: called on the thread that reports the status (a reactor or
// connection thread), under the manager's listener lock: it must not block
// for long nor register listeners.

#include <cstdint>

class ZrLoginStatusUpdateListener {
 public:
  virtual ~ZrLoginStatusUpdateListener() = default;
  virtual void loginStatus(int32_t status) = 0;
};
