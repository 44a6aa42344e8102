#pragma once
// ZrFatalEventSink: where framework code reports a fatal platform event (a
// category such as "network" and a message such as "listen failed") that
// the operators must hear of. The platform monitor agent, which lives in a
// library above the framework, installs itself as the process-wide sink when
// it is created; until then reports are only logged.
//
// Thread safety: install and report may be called from any thread; the
// installed sink must stay alive until it is uninstalled.

#include <string>

class ZrFatalEventSink {
 public:
  virtual ~ZrFatalEventSink() = default;
  virtual void fatalEvent(const std::wstring& category, const std::wstring& message) = 0;

  // Puts a sink (or null) in use; returns the one it replaces.
  static ZrFatalEventSink* install(ZrFatalEventSink* sink);
  // Hands the event to the installed sink; without one it is logged at
  // error on "framework.platform_event".
  static void report(const std::wstring& category, const std::wstring& message);
};
