/*
 * Answers a proxy's NTLM challenges across several calls of processChallenge(). A bare scheme word
 * asks for the negotiate message, and one followed by Base64 data asks for the authenticate
 * message computed from that data. m_ntlmState remembers what was sent last, which is how a bare
 * challenge after an authenticate message is recognised as a refusal. The application's
 * credentials are used unless the setting or a missing user name selects the desktop's identity, a
 * route that ends in failure here.
 */
#include "proxy/zrhttpproxyntlmauthhandler.h"

#include <unistd.h>

#include <climits>
#include <utility>
#include <vector>

#include "crypto/zrhash.h"
#include "log/zrlog.h"
#include "proxy/zrbase64.h"
#include "proxy/zrntlmmessagecodec.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"

namespace {

constexpr char kPrefix[] = "NTLM ";

bool isNtlmSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void logUnavailable() {
  ZR_LOG(ZrHTTPProxyAuthHandler::logger(), ZR_LOG_INFO,
         L"Signing on to the proxy with the desktop's own identity is not available on this platform");
}

}  // namespace

// The flag is read from the member because the parameter has already been moved from. Members are
// initialised in the order of their declaration, so m_windowsSetting has to be declared first.
ZrHTTPProxyNTLMAuthHandler::ZrHTTPProxyNTLMAuthHandler(ZrUseWindowsCredentials windowsSetting)
    : m_windowsSetting(std::move(windowsSetting)), m_useWindowsCredentials(m_windowsSetting.read()) {}

bool ZrHTTPProxyNTLMAuthHandler::canHandle(const std::string& challenge) {
  return beginsWithCaseless(firstToken(challenge), "ntlm");
}

std::wstring ZrHTTPProxyNTLMAuthHandler::workstationName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is kept out of the call and stays zero, so the name is terminated even if it was
  // cut short. On failure the workstation name is simply empty.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  std::wstring host = zr::fromNarrow(name);
  for (wchar_t& c : host) {
    // Only ASCII letters are raised; other characters pass unchanged, whatever the locale.
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return host;
}

bool ZrHTTPProxyNTLMAuthHandler::processChallenge(const std::string& challenge, std::string& value) {
  ZR_LOG(logger(), ZR_LOG_DEBUG2, L"Received NTLM challenge: " << describe(challenge));
  const ZrProxyCredentials* creds = credentials();
  // Nothing in these methods clears the flag again, so later challenges to this handler stay on
  // the desktop route.
  if (creds == nullptr || creds->user.empty()) m_useWindowsCredentials = true;
  // Length alone tells the two kinds of challenge apart: anything longer than the scheme word is
  // treated as carrying data.
  const bool bare = challenge.size() == kSchemeChars;
  if (m_useWindowsCredentials) {
    return bare ? windowsNegotiate(value) : windowsAuthenticate(challenge, value);
  }
  bool ok = false;
  if (!bare) {
    ZR_LOG(logger(), ZR_LOG_DEBUG2, L"Received type 2 challenge.");
    ok = buildAuthenticate(challenge, value);
  } else if (m_ntlmState != kAuthenticateSent) {
    ZR_LOG(logger(), ZR_LOG_DEBUG2, L"Received initial challenge.");
    ok = buildNegotiate(value);
  } else {
    // The proxy refused the authenticate message.
    m_ntlmState = kNothingSent;
    m_useWindowsCredentials = true;
    m_windowsSetting.write(true);
    ZR_LOG(logger(), ZR_LOG_DEBUG1, L"Authentication with application credentials failed; trying SSPI");
    // The state had to be reset first: windowsNegotiate() takes any state other than kNothingSent
    // as a refusal of the desktop's identity.
    return windowsNegotiate(value);
  }
  if (ok) ZR_LOG(logger(), ZR_LOG_DEBUG2, L"Sending NTLM response: <not shown>");
  return ok;
}

// The message does not depend on the credentials, so this step cannot fail.
bool ZrHTTPProxyNTLMAuthHandler::buildNegotiate(std::string& value) {
  value = kPrefix + ZrBase64::encode(ZrNtlmMessageCodec::negotiate());
  m_ntlmState = kNegotiateSent;
  return true;
}

// Cuts out the text between the scheme and any trailing whitespace, then decodes it. The trimming
// is needed because ZrBase64::decode() refuses whitespace: "NTLM TlRM\r\n" has to shrink to
// "TlRM". On success the message holds at least kChallengeMinBytes.
bool ZrHTTPProxyNTLMAuthHandler::decodeChallenge(const std::string& challenge, std::vector<uint8_t>& message) {
  if (challenge.size() <= kSchemeChars) {
    ZR_LOG(logger(), ZR_LOG_DEBUG2, L"Invalid type 2 challenge");
    return false;
  }
  size_t start = kSchemeChars;
  while (start < challenge.size() && isNtlmSeparator(challenge[start])) ++start;
  if (start == challenge.size()) {
    ZR_LOG(logger(), ZR_LOG_DEBUG2, L"Couldn't find encoded NTLM challenge");
    return false;
  }
  size_t end = challenge.size();
  while (end > start && isNtlmSeparator(challenge[end - 1])) --end;
  if (!ZrBase64::decode(std::string_view(challenge).substr(start, end - start), message)) {
    ZR_LOG(logger(), ZR_LOG_DEBUG2, L"Invalid type 2 challenge: not Base64");
    return false;
  }
  if (message.size() < ZrNtlmMessageCodec::kChallengeMinBytes) {
    ZR_LOG(logger(), ZR_LOG_DEBUG2, L"Invalid type 2 challenge: not enough decoded data");
    return false;
  }
  ZR_LOG(logger(), ZR_LOG_DEBUG3, L"Decoded type 2 challenge of " << message.size() << L" bytes");
  return true;
}

bool ZrHTTPProxyNTLMAuthHandler::buildAuthenticate(const std::string& challenge, std::string& value) {
  std::vector<uint8_t> message;
  if (!decodeChallenge(challenge, message)) return false;
  ZrNtlmMessageCodec::Challenge parsed;
  if (!ZrNtlmMessageCodec::parseChallenge(message, parsed)) return false;

  // The dereference relies on processChallenge(), which comes here only with credentials present
  // and a user name that is not empty.
  const ZrProxyCredentials& creds = *credentials();
  const std::wstring host = workstationName();
  ZR_LOG(logger(), ZR_LOG_DEBUG3, L"Using hostname: " << host);
  ZR_LOG(logger(), ZR_LOG_DEBUG2, L"Using user name: " << creds.user);
  ZR_LOG(logger(), ZR_LOG_DEBUG2, L"Using domain:    " << creds.domain);
  ZR_LOG(logger(), ZR_LOG_DEBUG2, L"Using password:  (not shown)");
  for (const std::wstring* field : {&creds.domain, &creds.user, &host}) {
    // Names travel as UTF-16, two bytes a unit, and the message stores their byte lengths in 16
    // bits. The password is not in the list because only values derived from it are sent.
    if (zr::utf16Length(*field) * 2 > kMaxFieldBytes) {
      ZR_LOG(logger(), ZR_LOG_DEBUG2, L"Name too long for an NTLM message");
      return false;
    }
  }

  // Drawn afresh for each response. The same value must go into the blob and the LM response.
  ZrNtlmMessageCodec::Nonce clientChallenge{};
  ZrHash::instance()->randomFill(clientChallenge.data(), clientChallenge.size());
  const uint64_t fileTime = ZrNtlmMessageCodec::fileTimeOfUnixMillis(ZrClock::current().wallMillis());
  const ZrNtlmMessageCodec::Key key = ZrNtlmMessageCodec::ntowfv2(creds.password, creds.user, creds.domain);
  const std::vector<uint8_t> blob = ZrNtlmMessageCodec::blob(fileTime, clientChallenge, parsed.targetInfo);
  const std::vector<uint8_t> nt = ZrNtlmMessageCodec::ntv2Response(key, parsed.serverChallenge, blob);
  const std::vector<uint8_t> lm = ZrNtlmMessageCodec::lmv2Response(key, parsed.serverChallenge, clientChallenge);
  // This length depends on the target information the proxy sent, so it can be checked only once
  // the response is built.
  if (nt.size() > kMaxFieldBytes) {
    ZR_LOG(logger(), ZR_LOG_DEBUG2, L"Target information too long for an NTLM message");
    return false;
  }
  value = kPrefix + ZrBase64::encode(ZrNtlmMessageCodec::authenticate(creds.domain, creds.user, host, lm, nt));
  ZR_LOG(logger(), ZR_LOG_DEBUG3, L"Constructed type 3 response: <not shown>");
  // Set only after full success, so that the next bare challenge is read as a refusal of this
  // message. The earlier returns leave the state alone.
  m_ntlmState = kAuthenticateSent;
  return true;
}

// Both paths mark the handler failed and return false without touching the value.
bool ZrHTTPProxyNTLMAuthHandler::windowsNegotiate(std::string& /*value*/) {
  if (m_ntlmState != kNothingSent) {
    // The proxy refused the desktop's identity.
    m_ntlmState = kNothingSent;
    m_failed = true;
    m_windowsSetting.write(false);
    return false;
  }
  ZR_LOG(logger(), ZR_LOG_DEBUG2, L"Received initial challenge.");
  logUnavailable();
  ZR_LOG(logger(), ZR_LOG_INFO, L"Failed to get user's Windows credentials");
  m_failed = true;
  // Without the desktop's identity the next exchange must use the
  // application credentials again, or a corrected password would never be
  // tried.
  m_windowsSetting.write(false);
  return false;
}

bool ZrHTTPProxyNTLMAuthHandler::windowsAuthenticate(const std::string& challenge, std::string& /*value*/) {
  // Decoded only to tell a malformed challenge from a well-formed one; the bytes are not used
  // further.
  std::vector<uint8_t> message;
  if (!decodeChallenge(challenge, message)) return false;
  logUnavailable();
  ZR_LOG(logger(), ZR_LOG_INFO, L"Error updating security context");
  m_failed = true;
  m_windowsSetting.write(false);
  return false;
}
