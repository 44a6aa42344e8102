#include "text/zrfilenamehandler.h"

#include <unicode/uchar.h>

#include "text/zrunicode.h"

void ZrFileNameHandler::toUpper(std::wstring& text) {
  for (wchar_t& c : text) {
    const UChar32 code = static_cast<UChar32>(c);
    // Values outside Unicode (and lone surrogates) have no mapping and stay.
    if (code >= 0 && code <= 0x10FFFF) c = static_cast<wchar_t>(u_toupper(code));
  }
}

int ZrFileNameHandler::compare(const std::wstring& a, const std::wstring& b, bool caseSensitive) {
  if (caseSensitive) return zr::compareUtf16(a, b);
  std::wstring upperA = a;
  std::wstring upperB = b;
  toUpper(upperA);
  toUpper(upperB);
  return zr::compareUtf16(upperA, upperB);
}
