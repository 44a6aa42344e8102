#pragma once
// ZrConnectionSetupState: what a new outgoing connection carries until it
// first opens: which routes (direct, through the proxy) were tried and
// failed, whether the proxy refused its authorisation, and whether the proxy
// asked for NTLM. The retry policy reads it to choose the next route; a
// connection without one is not retried.
//
// Thread safety: guarded by the owning connection's setup-state lock.

#include <cstdint>
#include <iosfwd>

class ZrConnectionSetupState {
 public:
  // Values of m_ntlmRequested.
  static constexpr int32_t kBasicRequested = 0;
  static constexpr int32_t kNtlmRequested = 1;

  // The proxy refused its authorisation.
  bool m_proxyAuthFailed = false;
  // An attempt through the proxy ended in close.
  bool m_proxyAttemptFailed = false;
  // A direct attempt ended in close.
  bool m_directAttemptFailed = false;
  // The current attempt goes through the proxy.
  bool m_viaProxy = false;
  // Which authentication the proxy's refusal concerned (kNtlmRequested or
  // kBasicRequested).
  int32_t m_ntlmRequested = kBasicRequested;
};

// "[proxyAuthFailed=…, proxyAttemptFailed=…, directAttemptFailed=…,
// viaProxy=…, ntlmRequested=…]" for log lines.
std::wostream& operator<<(std::wostream& os, const ZrConnectionSetupState& state);
