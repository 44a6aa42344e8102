#pragma once
// ZrLoginHandler: the receiver of a protocol channel's login results (the
// login manager, or a channel's own override). Status codes: 0 succeeded,
// 1 unknown user, 2 wrong password, 3 rejected, 4 error, 5 too many failures,
// 6 upgrade required, 7 secondary address rejected, 8 connection lost before
// authentication, 9 proxy failure, 10 proxy Basic authorisation failed,
// 11 proxy NTLM authorisation failed, 12 metadata generation mismatch,
// 13 redirect.
//
// Thread safety: called on the thread that handles the connection's input.

#include <cstdint>

class ZrLoginHandler {
 public:
  virtual ~ZrLoginHandler() = default;
  virtual void onLoginStatus(int32_t status) = 0;
};
