/*
 * Replaces the five characters that XML reserves with entities in one pass over the input, so
 * inserted ampersands are not escaped again, but those of entities already in text are.
 */
#include "text/zrxmltext.h"

namespace zr {

std::wstring xmlEscape(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (const wchar_t c : text) {
    switch (c) {
      case L'&':
        out += L"&amp;";
        break;
      case L'<':
        out += L"&lt;";
        break;
      case L'>':
        out += L"&gt;";
        break;
      case L'\'':
        out += L"&apos;";
        break;
      case L'"':
        out += L"&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace zr
