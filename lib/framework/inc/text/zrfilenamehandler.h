#pragma once
// ZrFileNameHandler: how the system matches local file names without regard
// to case. Names are upper-cased character by character with the simple
// Unicode case mapping (ICU, root locale), so a name keeps its length, and
// compared in UTF-16 code-unit order. Linux file names are case-sensitive:
// two local names that compare equal here but differ on disk are a clash for
// the caller to handle, never the same file.
//
// Static functions without state; safe on any thread.

#include <string>

class ZrFileNameHandler {
 public:
  // Upper-cases the text in place; its length never changes.
  static void toUpper(std::wstring& text);
  // With caseSensitive, the ordinal comparison of a and b; without it, that
  // of their upper-cased copies. Negative, zero or positive.
  static int compare(const std::wstring& a, const std::wstring& b, bool caseSensitive);
};
