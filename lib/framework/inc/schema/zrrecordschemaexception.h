#pragma once
// ZrRecordSchemaException: a record schema that contradicts itself: an index
// naming a field that is missing or not shredded (code 2), a field asked for
// something its type does not have (code 5), a map entry naming a type with
// no schema or one that is not a sub-record (code 6). A plain value; any
// thread.

#include <cstdint>
#include <string>

#include "exception/zrexception.h"

class ZrRecordSchemaException : public ZrException {
 public:
  static constexpr int32_t kIndexEntryError = 2;
  static constexpr int32_t kFieldError = 5;
  static constexpr int32_t kMapEntryError = 6;

  ZrRecordSchemaException(std::wstring message, int32_t code)
      : ZrException(L"ZrRecordSchemaException", std::move(message)), m_code(code) {}

  int32_t code() const { return m_code; }

 private:
  int32_t m_code;
};
