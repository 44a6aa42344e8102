/*
 * Turns exceptions into text of the form "type: message" and logs them when thrown. System
 * exceptions build their message from the errno value at construction and also keep the number.
 */
#include "exception/zrexception.h"

#include <cstring>
#include <ostream>
#include <sstream>

#include "log/zrlog.h"
#include "platform/zrerrors.h"

void ZrException::print(std::wostream& os) const { os << m_typeName << L": " << m_message; }

std::wstring ZrException::text() const { return m_typeName + L": " + m_message; }

std::wostream& operator<<(std::wostream& os, const ZrException& e) {
  e.print(os);
  return os;
}

void ZrException::logThrow(const ZrException& e, const char* sourceFile, int line, ZrLogger* logger) {
  // Checked before any text is built, so a missing logger or a disabled error level costs no
  // formatting.
  if (logger == nullptr || !logger->isEnabled(ZR_LOG_ERROR)) return;
  zrResetIndent();
  ZrLogMsg msg;
  msg << sourceFile << L":" << line << L" THROW: ";
  e.print(msg);
  logger->log(ZR_LOG_ERROR, msg.view());
}

ZrSysException::ZrSysException(const wchar_t* typeName, int errorNumber)
    : ZrException(typeName, zr::errnoText(errorNumber)), m_errno(errorNumber) {}

// The context goes in front: "open" gives "open: " followed by the system's text for the number.
ZrSysException::ZrSysException(const wchar_t* typeName, int errorNumber, const std::wstring& context)
    : ZrException(typeName, context + L": " + zr::errnoText(errorNumber)), m_errno(errorNumber) {}
