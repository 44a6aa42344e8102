/*
 * Prints the setup state as one bracketed list of name=value pairs and returns the stream, so that
 * output can be chained.
 */
#include "proxy/zrconnectionsetupstate.h"

#include <ostream>

std::wostream& operator<<(std::wostream& os, const ZrConnectionSetupState& state) {
  return os << L"[proxyAuthFailed=" << state.m_proxyAuthFailed << L", proxyAttemptFailed=" << state.m_proxyAttemptFailed
            << L", directAttemptFailed=" << state.m_directAttemptFailed << L", viaProxy=" << state.m_viaProxy
            << L", ntlmRequested=" << state.m_ntlmRequested << L"]";
}
