#include "protocol/zrconnectionsetupstate.h"

#include <ostream>

std::wostream& operator<<(std::wostream& os, const ZrConnectionSetupState& state) {
  return os << L"[direct tried=" << state.m_directTried << L" failed=" << state.m_directFailed << L", proxy tried="
            << state.m_proxyTried << L" failed=" << state.m_proxyFailed << L", proxy auth failure="
            << state.m_proxyAuthFailure << L", ntlm=" << state.m_ntlmRequested << L"]";
}
