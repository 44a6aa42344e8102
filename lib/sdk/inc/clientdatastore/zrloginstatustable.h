#pragma once
// ZRIMPL::ZrLoginStatusTable: what the datastore makes of a login status the
// login manager reports (ZrLoginHandler's status codes): whether it marks a
// login as under way (which calls off the pending connectivity check), the
// connection status it reports, and whether that report is made only while
// no user id is known.
//
// Thread safety: a table of constants; any thread.

#include <cstdint>

namespace ZRIMPL {

class ZrLoginStatusTable {
 public:
  struct Outcome {
    bool marksLoginProgress = false;
    // ZrConnectionStatus::kNone for no report.
    int code = -1;
    bool onlyWithoutUserId = false;
  };

  static Outcome outcomeOf(int32_t loginStatus);
  // Whether the status is a proxy failure (logged with its number).
  static bool isProxyFailure(int32_t loginStatus);
};

}  // namespace ZRIMPL
