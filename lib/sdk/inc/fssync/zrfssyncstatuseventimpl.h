#pragma once
// ZRIMPL::ZrFsSyncStatusEventImpl: one status event of a root operation
// (a stop or a deletion) as the application's listener sees it: the
// engine's text and status. Built on the stack for each delivery.
//
// Thread safety: used on the thread that delivers it.

#include <string>

#include "api/zrfssyncstatusevent.h"

namespace ZRIMPL {

class ZrFsSyncStatusEventImpl : public ZR::ZrFsSyncStatusEvent {
 public:
  ZrFsSyncStatusEventImpl(std::wstring text, int status) : m_text(std::move(text)), m_status(status) {}

  const wchar_t* getPath() override { return m_text.c_str(); }
  int getStatus() override { return m_status; }

 private:
  const std::wstring m_text;
  const int m_status;
};

}  // namespace ZRIMPL
