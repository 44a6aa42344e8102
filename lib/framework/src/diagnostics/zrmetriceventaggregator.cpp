#include "diagnostics/zrmetriceventaggregator.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "event/zrplatformevents.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "util/zrpath.h"

namespace {

ZrLogger* eventAggregatorLog() {
  static ZrLogger* const logger = zrGetLogger(L"framework.diagnostics.logins");
  return logger;
}

constexpr wchar_t kAuthRoot[] = L"/auth";

// The names of the login results, by the protocol's login status.
constexpr const wchar_t* kLoginResultNames[] = {
    L"success",
    L"failed_unknown_user",
    L"failed_password",
    L"failed_disabled_user",
    L"failed_error",
    L"failed_too_many_failures",
    L"failed_capabilities",
    L"failed_unverified",
    L"failed_connection",
    L"failed_proxy_connection",
    L"failed_proxy_auth",
    L"failed_proxy_auth_ntlm",
    L"failed_metadata_geration_mismatch",
    L"failed_redirection_needd",
};

// Appends each '/'-separated part of name to text as one level. Parts that
// are empty or would navigate ("." and "..") are left out: the name comes
// from the peer and must not move the path out of its place.
void appendLoginPathComponents(std::wstring& text, std::wstring_view name) {
  while (!name.empty()) {
    const size_t end = std::min(name.find(L'/'), name.size());
    const std::wstring_view part = name.substr(0, end);
    if (!part.empty() && part != L"." && part != L"..") {
      text += L'/';
      text += part;
    }
    name.remove_prefix(std::min(end + 1, name.size()));
  }
}

}  // namespace

ZrMetricEventAggregator* ZrMetricEventAggregator::instance() {
  static ZrMutex creationLock;
  static ZrMetricEventAggregator* aggregator = nullptr;
  ZrMutexLock guard(creationLock);
  // Kept to process exit: its counters are reported until the very end.
  if (aggregator == nullptr) aggregator = new ZrMetricEventAggregator();
  return aggregator;
}

ZrMetricEventAggregator::ZrMetricEventAggregator(ZrTaskManager* pool) : ZrPlatformEventListener(pool) {
  startListening();
}

ZrMetricEventAggregator::~ZrMetricEventAggregator() {
  // No handler may count, and no walk of the metric manager read the
  // counters, while they go.
  stopListening();
  leaveManager();
}

// Of the user events only logins are counted. The others (a network event
// for every socket read and write among them) are refused here, so that
// they cost no task on the pool.
bool ZrMetricEventAggregator::accepts(ZrPlatformEvent* event) { return dynamic_cast<ZrLoginEvent*>(event) != nullptr; }

void ZrMetricEventAggregator::handle(ZrPlatformEvent* event) {
  auto* login = dynamic_cast<ZrLoginEvent*>(event);
  if (login == nullptr) return;
  if (!login->hasOutcome()) {
    ZR_LOG(eventAggregatorLog(), ZR_LOG_DEBUG2, L"login event without result; not counted");
    return;
  }
  countLogin(login->getStatus(), login->getAgentName(), login->getAgentHostInfo());
}

void ZrMetricEventAggregator::countLogin(int32_t status, const std::wstring& agentName,
                                         const std::wstring& agentHostInfo) {
  static const ZrPath* const stop = new ZrPath(kAuthRoot, L'/');
  incrementCounters(ZrPath(loginPath(status, agentName, agentHostInfo), L'/'), *stop);
}

std::wstring ZrMetricEventAggregator::loginResultName(int32_t status) {
  if (status >= 0 && status < static_cast<int32_t>(std::size(kLoginResultNames))) return kLoginResultNames[status];
  return std::to_wstring(status);
}

std::wstring ZrMetricEventAggregator::loginPath(int32_t status, const std::wstring& agentName,
                                                const std::wstring& agentHostInfo) {
  std::wstring path = kAuthRoot;
  path += L'/';
  path += loginResultName(status);
  appendLoginPathComponents(path, agentName);
  appendLoginPathComponents(path, agentHostInfo);
  return path;
}
