/*
 * Picks the handler that answers a proxy's authentication challenges and supplies the text helpers
 * the concrete handlers share. The choice looks at the scheme word of each challenge and ignores
 * case. Credentials play no part in it: they reach the chosen handler through setCredentials().
 */
#include "proxy/zrhttpproxyauthhandler.h"

#include <cctype>

#include "log/zrlog.h"
#include "proxy/zrhttpproxybasicauthhandler.h"
#include "proxy/zrhttpproxyntlmauthhandler.h"
#include "text/zrunicode.h"

namespace {

bool isChallengeSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool ZrHTTPProxyAuthHandler::beginsWithCaseless(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // The casts matter: tolower() is undefined for negative values, which a plain char above 0x7F
    // can have.
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

ZrHTTPProxyAuthHandler::~ZrHTTPProxyAuthHandler() = default;

ZrLogger* ZrHTTPProxyAuthHandler::logger() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.connection.proxy");
  return s_log;
}

// The handler keeps its own copy, so the caller's object may go away afterwards. A second call
// replaces the first copy.
void ZrHTTPProxyAuthHandler::setCredentials(const ZrProxyCredentials& credentials) {
  m_credentials = std::make_unique<ZrProxyCredentials>(credentials);
}

// The scheme must end where the word ends: "Basic realm=x" and "BASIC" match "basic", but
// "basically" does not.
bool ZrHTTPProxyAuthHandler::schemeMatches(std::string_view challenge, std::string_view scheme) {
  if (!beginsWithCaseless(challenge, scheme)) return false;
  return challenge.size() == scheme.size() || isChallengeSeparator(challenge[scheme.size()]);
}

// The result points into the challenge's own characters and must not outlive them.
std::string_view ZrHTTPProxyAuthHandler::firstToken(std::string_view challenge) {
  size_t end = 0;
  while (end < challenge.size() && !isChallengeSeparator(challenge[end])) ++end;
  return challenge.substr(0, end);
}

// Gives log text that names the scheme only; whatever follows it is replaced by a marker.
std::wstring ZrHTTPProxyAuthHandler::describe(std::string_view challenge) {
  const std::string_view scheme = firstToken(challenge);
  std::wstring text = zr::fromNarrow(scheme);
  if (scheme.size() < challenge.size()) text += L" <not shown>";
  return text;
}

std::unique_ptr<ZrHTTPProxyAuthHandler> ZrHTTPProxyAuthHandler::chooseAuthHandler(
    const std::vector<std::string>& challenges, const ZrUseWindowsCredentials& windowsSetting) {
  bool basic = false;
  bool ntlm = false;
  for (const std::string& challenge : challenges) {
    ZR_LOG(logger(), ZR_LOG_DEBUG3, L"Checking challenge: " << describe(challenge));
    if (!basic && schemeMatches(challenge, "basic")) {
      basic = true;
    } else if (!ntlm && schemeMatches(challenge, "ntlm")) {
      ntlm = true;
    }
  }
  // NTLM wins over Basic whatever the order of the challenges, which is why the loop looks at the
  // whole list before anything is created.
  if (ntlm) {
    ZR_LOG(logger(), ZR_LOG_DEBUG2, L"Creating NTLM authentication handler");
    return std::make_unique<ZrHTTPProxyNTLMAuthHandler>(windowsSetting);
  }
  if (basic) {
    ZR_LOG(logger(), ZR_LOG_DEBUG2, L"Creating basic authentication handler");
    return std::make_unique<ZrHTTPProxyBasicAuthHandler>();
  }
  ZR_LOG(logger(), ZR_LOG_INFO, L"No supported authentication scheme is available");
  return nullptr;
}
