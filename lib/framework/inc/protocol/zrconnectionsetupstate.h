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
  bool m_directTried = false;
  bool m_directFailed = false;
  bool m_proxyTried = false;
  bool m_proxyFailed = false;
  // The proxy connector's system error of a refused authorisation (20004
  // Basic, 20005 NTLM), 0 for none.
  int32_t m_proxyAuthFailure = 0;
  bool m_ntlmRequested = false;
};

// "[direct tried/failed, proxy tried/failed, auth failure, ntlm]" for log lines.
std::wostream& operator<<(std::wostream& os, const ZrConnectionSetupState& state);
