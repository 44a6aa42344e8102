#include "text/zrxmltext.h"

#include <iostream>

#include "config/zrxmlfileparser.h"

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

void initializeXmlLibrary() {
  try {
    // The configuration parser owns the once-only initialisation.
    zrInitXerces();
  } catch (...) {
    std::cout << "Xerces failed to initialize" << std::flush;
  }
}

namespace {
// Before main, so no thread exists yet when the library is set up.
[[maybe_unused]] const bool s_xmlLibraryInitialized = (initializeXmlLibrary(), true);
}  // namespace

}  // namespace zr
