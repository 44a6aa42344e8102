#include "config/zrconfigelementexception.h"

#include "config/zrconfigmanager.h"

ZrConfigElementException ZrConfigElementException::withFileContext(const std::wstring& text) {
  ZrConfigElementException exception(L"ZrConfigElementException: " + ZrConfigManager::instance()->currentFileName() +
                                     L" (" + text + L")");
  exception.m_detail = text;
  return exception;
}
