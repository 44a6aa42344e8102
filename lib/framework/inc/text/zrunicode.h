#pragma once
// The one place where core text changes form.
//
// Core text is std::wstring holding one Unicode character per element. The
// system's stored and sent byte forms are defined on UTF-16 units: when text
// becomes UTF-8, a character above U+FFFF is split into its surrogate pair and
// each unit is written as its own 1 to 3 byte sequence. Reading accepts that
// form (two 3-byte surrogates join back into one character) and ordinary
// 4-byte UTF-8. What goes to the operating system (paths, environment, files
// other programs read) is standard UTF-8 instead: toSystemPath, toStandardUtf8
// and their counterparts below.
// Lengths and orderings that the system defines on UTF-16 units are here too,
// and comparison without case (ICU case folding).
//
// All functions are pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zr {

// Number of UTF-8 bytes that one UTF-16 unit takes: 1, 2 or 3.
inline int utf8LengthOfUnit(uint32_t unit) { return unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3; }

// Encodes one code point as standard UTF-8 (1 to 4 bytes) into out; returns
// the byte count, 0 for values above 0x10FFFF.
int encodeCodePointUtf8(uint32_t cp, char out[4]);

// Appends the system's UTF-8 of the text to out.
void encodeUtf8Into(std::wstring_view text, std::string& out);
void encodeUtf8Into(std::wstring_view text, std::vector<uint8_t>& out);

// The number of bytes encodeUtf8Into appends for the text.
size_t utf8EncodedLength(std::wstring_view text);

// Wide text to the system's UTF-8.
std::string wstringToUtf8String(std::wstring_view text);

// The system's UTF-8 (or standard UTF-8) to wide text. Decoding stops at an
// invalid lead byte, a truncated sequence, a sequence longer than its value
// needs (an overlong form) or a decoded NUL.
std::wstring utf8ToWide(std::string_view bytes);

// Like utf8ToWide, but malformed sequences become U+FFFD and decoding goes on
// to the end. For text from outside (files, peers) that must not be cut short.
std::wstring utf8ToWideLenient(std::string_view bytes);

// Length of the text in UTF-16 units.
size_t utf16Length(std::wstring_view text);

// Three-way comparison in UTF-16 code-unit order (<0, 0, >0).
int compareUtf16(std::wstring_view a, std::wstring_view b);

// Three-way comparison of the texts' UTF-16 units (appendUtf16Units) one by
// one, which is the byte order of their stored form (wstringToUtf8String):
// the order of record keys. It agrees with compareUtf16 except where a text
// holds a lone surrogate (U+DC80..U+DCFF stand for the bytes of a file name
// that is not UTF-8) or a value above U+10FFFF: "\uDC80" sorts after
// "\U0001F600" (units D83D DE00) here, before it in compareUtf16.
int compareUtf16Units(std::wstring_view a, std::wstring_view b);

// Strict-weak-order functor for ordered containers keyed by UTF-16 order.
struct Utf16Less {
  bool operator()(std::wstring_view a, std::wstring_view b) const { return compareUtf16(a, b) < 0; }
};

// Full Unicode case folding (ICU, default rules, not the Turkic ones): "ß"
// and "SS" both fold to "ss", "I" to "i", while dotless "ı" stays itself and
// "İ" becomes "i" followed by U+0307. The result may be longer than the text.
std::wstring foldCase(std::wstring_view text);

// Three-way comparison without regard to case: the UTF-16 code-unit order of
// the two case-folded texts (<0, 0, >0).
int compareCaseless(std::wstring_view a, std::wstring_view b);

// Appends the text to out with each control character (below U+0020, and
// DEL) replaced by '?': for a line of fields that a value from outside must
// not end or split.
void appendWithoutControls(std::wstring_view text, std::wstring& out);

// Appends the UTF-16 units of the text to out.
void appendUtf16Units(std::wstring_view text, std::u16string& out);
std::u16string toUtf16(std::wstring_view text);
// UTF-16 units to wide text; surrogate pairs join, lone surrogates are kept.
std::wstring fromUtf16(std::u16string_view units);

// The operating system's forms. What goes to or comes from the operating
// system (paths, environment values, command lines, and file contents that
// other programs read, such as log files) is standard UTF-8: a character above
// U+FFFF is one 4-byte sequence. The split form above stays for what is stored
// or sent (record encoding, the wire codec, database keys).

// First and last of the code points that stand for one byte of a path that
// is not part of well-formed UTF-8: U+DC80 + (byte - 0x80). Linux names are
// bytes, so a name read from a folder must come back to the same bytes.
inline constexpr uint32_t kPathByteEscapeFirst = 0xDC80;
inline constexpr uint32_t kPathByteEscapeLast = 0xDCFF;

// Wide path to the bytes the file system takes: standard UTF-8, except that
// U+DC80..U+DCFF become the single bytes 0x80..0xFF they stand for, other
// surrogate code points are written in their 3-byte form and characters above
// U+10FFFF become U+FFFD. A NUL stays in the result; c_str() cuts it there.
std::string toSystemPath(std::wstring_view path);

// Bytes of a path or name from the file system to wide text, never cut short:
// well-formed standard UTF-8 decodes, and every other byte (a stray or cut
// sequence, an overlong form, the 3-byte form of a surrogate, 0xF5..0xFF)
// becomes U+DC80..U+DCFF. So toSystemPath(fromSystemPath(b)) == b for all b,
// and two different names never read as one.
std::wstring fromSystemPath(std::string_view bytes);

// Wide text to well-formed standard UTF-8, for text that other programs read
// (log files, standard error, environment values). Surrogate code points and
// values above U+10FFFF become U+FFFD.
std::string toStandardUtf8(std::wstring_view text);
void appendStandardUtf8(std::wstring_view text, std::string& out);
void appendStandardUtf8(std::wstring_view text, std::vector<uint8_t>& out);

// Text from the operating system (messages, environment values) to wide text,
// never cut short: standard UTF-8 and the split form (two 3-byte surrogates)
// both decode; malformed bytes and lone surrogates become U+FFFD.
std::wstring fromStandardUtf8(std::string_view bytes);

// Narrow text in the system's "ANSI code page", which on Linux is UTF-8. This
// is the split form, for digests and names that are stored or sent; the
// operating system's paths and texts use the functions above.
inline std::string toNarrow(std::wstring_view text) { return wstringToUtf8String(text); }
inline std::wstring fromNarrow(std::string_view text) { return utf8ToWideLenient(text); }

}  // namespace zr

// Zero-terminated UTF-8 into wide text (the name callers of the core use).
struct ZrString {
  static std::wstring fromUtf8CString(const char* text) { return text ? zr::utf8ToWide(text) : std::wstring(); }
};

using zr::encodeUtf8Into;
using zr::utf8ToWide;
using zr::wstringToUtf8String;
