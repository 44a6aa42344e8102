#include "cache/zrreplaceall.h"

void replaceAll(const std::wstring& replacement, std::wstring& text, const std::wstring& pattern) {
  if (pattern.empty()) return;
  size_t pos = 0;
  while (pos < text.size()) {
    pos = text.find(pattern, pos);
    if (pos == std::wstring::npos) return;
    text.replace(pos, pattern.size(), replacement);
    pos += replacement.size();
  }
}
