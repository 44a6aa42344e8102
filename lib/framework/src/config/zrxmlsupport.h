#pragma once
// Conversions between core text and the XML library's UTF-16 text, for the
// configuration sources only.

#include <string>
#include <string_view>

#include <xercesc/util/XercesDefs.hpp>

#include "text/zrunicode.h"

namespace zr::xml {

// Core text as the library's zero-terminated UTF-16 (use .c_str()).
inline std::u16string toXml(std::wstring_view text) { return zr::toUtf16(text); }

// The library's UTF-16 text (may be null) as core text.
inline std::wstring fromXml(const XMLCh* text) {
  return text == nullptr ? std::wstring() : zr::fromUtf16(std::u16string_view(text));
}

}  // namespace zr::xml
