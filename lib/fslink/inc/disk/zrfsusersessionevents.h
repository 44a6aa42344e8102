#pragma once
// The platform events of the user's session leaving and regaining the
// console ("ZrFsUserDisconnectEvent", "ZrFsUserReconnectEvent"), which the
// virtual drive's monitor stops and starts its drive on. Nothing posts them
// on Linux, where a mounted drive is not tied to the console session; they
// exist so that listeners can name them.

#include "event/zrplatformevent.h"

class ZrFsUserSessionDisconnectEvent : public ZrPlatformEvent {
 public:
  static constexpr wchar_t kName[] = L"ZrFsUserDisconnectEvent";
  ZrFsUserSessionDisconnectEvent() : ZrPlatformEvent(kName) {}
};

class ZrFsUserSessionReconnectEvent : public ZrPlatformEvent {
 public:
  static constexpr wchar_t kName[] = L"ZrFsUserReconnectEvent";
  ZrFsUserSessionReconnectEvent() : ZrPlatformEvent(kName) {}
};
