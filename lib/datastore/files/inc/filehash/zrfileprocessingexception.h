#pragma once
// ZrFileProcessingException: a file processor could not process its input
// or complete its output (a delta the rsync library refused, an output
// handle that took no more bytes).
//
// Thread safety: a plain value; any thread.

#include <string>

#include "exception/zrexception.h"

class ZrFileProcessingException : public ZrException {
 public:
  explicit ZrFileProcessingException(std::wstring message)
      : ZrException(L"ZrFileProcessingException", std::move(message)) {}
};
