#pragma once
// ZrInvalidConfigException: a configuration that a validator rejected. The
// message names what was wrong and, after it, the component the validator
// belongs to: "<message> (for context '<context>')". Copyable.

#include <string>

#include "exception/zrexception.h"

class ZrInvalidConfigException : public ZrConfigException {
 public:
  ZrInvalidConfigException(const std::wstring& message, const std::wstring& context)
      : ZrConfigException(L"ZrInvalidConfigException", message + L" (for context '" + context + L"')") {}
};
