#pragma once
// ZrConfigElementException: a missing or malformed setting in a configuration
// element. Elements throw it in the file-context form, which names the
// configuration file being used:
//   "ZrConfigElementException: <file> (<text>)"
// Components that report a bad setting themselves may use the plain form,
// whose message is their text unchanged. Copyable; no shared state.

#include <string>
#include <utility>

#include "exception/zrexception.h"

class ZrConfigElementException : public ZrConfigException {
 public:
  // Plain form: the message is the text unchanged.
  explicit ZrConfigElementException(std::wstring message)
      : ZrConfigException(L"ZrConfigElementException", message), m_detail(std::move(message)) {}

  // File-context form, with the configuration manager's current file name.
  static ZrConfigElementException withFileContext(const std::wstring& text);

  // The text of the setting's problem alone, without the file context (a
  // program that names the file itself shows this).
  const std::wstring& detail() const { return m_detail; }

 private:
  std::wstring m_detail;
};
