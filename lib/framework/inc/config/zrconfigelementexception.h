#pragma once
// ZrConfigElementException: a missing or malformed setting in a configuration
// element. Elements throw it in the file-context form, which names the
// configuration file being used:
//   "ZrConfigElementException: <file> (<text>)"
// Components that report a bad setting themselves may use the plain form,
// whose message is their text unchanged. Copyable; no shared state.

#include <string>

#include "exception/zrexception.h"

class ZrConfigElementException : public ZrConfigException {
 public:
  // Plain form: the message is the text unchanged.
  explicit ZrConfigElementException(std::wstring message)
      : ZrConfigException(L"ZrConfigElementException", std::move(message)) {}

  // File-context form, with the configuration manager's current file name.
  static ZrConfigElementException withFileContext(const std::wstring& text);
};
