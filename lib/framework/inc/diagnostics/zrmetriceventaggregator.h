#pragma once
// ZrMetricEventAggregator: counts the logins this process completes as the
// server end of a protocol channel, by result, agent name and agent host, as
// counters the metrics port reports. A login of agent "sync" on host "h1"
// that succeeded adds one to "/auth/success/sync/h1", "/auth/success/sync"
// and "/auth/success".
//
// It listens for platform events and takes user events only; login events
// are counted, other user events are ignored. The login path can also count
// directly with countLogin.
//
// The agent name and host come from the peer: each adds one level per
// '/'-separated part, and empty, "." and ".." parts are left out, so no name
// can reach a counter outside "/auth/<result>".
//
// Thread safety: events are handled one at a time on the listener's task
// group; countLogin may be called from any thread (counters are created
// under the aggregator's lock and counted atomically).

#include <cstdint>
#include <string>

#include "event/zrplatformeventlistener.h"
#include "metric/zrmetricaggregator.h"

class ZrPlatformEvent;
class ZrTaskManager;

class ZrMetricEventAggregator : public ZrMetricAggregator, public ZrPlatformEventListener {
 public:
  // The process's aggregator on the default pool, created on first use and
  // kept to process exit.
  static ZrMetricEventAggregator* instance();

  // Listens on the given pool (the default pool when null).
  explicit ZrMetricEventAggregator(ZrTaskManager* pool = nullptr);
  ~ZrMetricEventAggregator() override;

  // Login events only: the one kind of user event it counts.
  bool accepts(ZrPlatformEvent* event) override;
  void handle(ZrPlatformEvent* event) override;

  // Counts one login with the given result (the protocol's login status).
  void countLogin(int32_t status, const std::wstring& agentName, const std::wstring& agentHostInfo);

  // The name of a login result: "success", "failed_password" ...; the
  // decimal code for a code without a name.
  static std::wstring loginResultName(int32_t status);
  // The counter path of a login: "/auth/<result>/<agent>/<host>".
  static std::wstring loginPath(int32_t status, const std::wstring& agentName, const std::wstring& agentHostInfo);
};
