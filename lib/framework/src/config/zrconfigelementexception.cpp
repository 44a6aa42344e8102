#include "config/zrconfigelementexception.h"

#include "config/zrconfigmanager.h"

ZrConfigElementException ZrConfigElementException::withFileContext(const std::wstring& text) {
  return ZrConfigElementException(L"ZrConfigElementException: " + ZrConfigManager::instance()->currentFileName() +
                                  L" (" + text + L")");
}
