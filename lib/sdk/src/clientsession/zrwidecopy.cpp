#include "clientsession/zrwidecopy.h"

#include <algorithm>

namespace ZRIMPL {

wchar_t* zrNewWideCopy(const std::wstring& text) {
  auto* copy = new wchar_t[text.size() + 1];
  std::copy(text.begin(), text.end(), copy);
  copy[text.size()] = L'\0';
  return copy;
}

std::wstring zrWideText(const wchar_t* text) { return text != nullptr ? std::wstring(text) : std::wstring(); }

}  // namespace ZRIMPL
