#include "message/zrmessageexception.h"

ZrMessageException::ZrMessageException(std::wstring text, Kind kind)
    : ZrException(L"ZrMessageException"), m_text(std::move(text)), m_kind(kind) {
  setMessage(std::to_wstring(m_code) + L" (" + m_text + L")");
}
