#pragma once
// replaceAll: replaces every occurrence of a pattern in a text, in place. The
// search goes on right after each inserted replacement, so a replacement
// that contains the pattern is never searched again and cannot make the
// loop run forever. The photo records use it to blank the angle brackets
// of a caption.
//
// Thread safety: a pure function of its arguments; any thread.

#include <string>

// An empty pattern leaves the text as it is.
void replaceAll(const std::wstring& replacement, std::wstring& text, const std::wstring& pattern);
