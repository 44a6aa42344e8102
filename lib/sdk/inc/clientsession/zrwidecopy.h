#pragma once
// The client library's texts handed to a host as "new copies": arrays made
// with new[] (length + 1 characters, terminated) that the caller frees with
// delete[]. Any thread.

#include <string>

namespace ZRIMPL {

// A new terminated copy of the text.
wchar_t* zrNewWideCopy(const std::wstring& text);
// The text of a host's argument; empty for null.
std::wstring zrWideText(const wchar_t* text);

}  // namespace ZRIMPL
