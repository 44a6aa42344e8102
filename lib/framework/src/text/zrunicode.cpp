#include "text/zrunicode.h"

#include <unicode/stringoptions.h>
#include <unicode/ustring.h>

#include <limits>

namespace zr {
namespace {

constexpr uint32_t kReplacement = 0xFFFD;

template <typename Out>
inline void putUnit(uint32_t u, Out& out) {
  if (u < 0x80) {
    out.push_back(static_cast<typename Out::value_type>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<typename Out::value_type>(0xC0 | (u >> 6)));
    out.push_back(static_cast<typename Out::value_type>(0x80 | (u & 0x3F)));
  } else {
    out.push_back(static_cast<typename Out::value_type>(0xE0 | (u >> 12)));
    out.push_back(static_cast<typename Out::value_type>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<typename Out::value_type>(0x80 | (u & 0x3F)));
  }
}

template <typename Out>
inline void encodeInto(std::wstring_view text, Out& out) {
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      putUnit(0xD800 + (c >> 10), out);
      putUnit(0xDC00 + (c & 0x3FF), out);
    } else if (c > 0x10FFFF) {
      putUnit(kReplacement, out);
    } else {
      putUnit(c, out);
    }
  }
}

// Decodes one sequence at p (n bytes left). Returns the byte count consumed,
// 0 when the lead byte is invalid, the sequence is cut short or longer than
// its value needs; the value in cp. A longer form is no text of this system
// (its encoder writes the shortest) and would bring in a character the bytes
// do not show: "\xC0\xAF" is no '/', "\xC0\x80" no NUL.
inline size_t decodeOne(const unsigned char* p, size_t n, uint32_t& cp) {
  unsigned char b = p[0];
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t len;
  if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  constexpr uint32_t kShortestFrom[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kShortestFrom[len]) return 0;
  return len;
}

template <bool Lenient>
std::wstring decode(std::string_view bytes) {
  std::wstring out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  // The ASCII run at the start is copied a byte a character.
  size_t i = 0;
  while (i < n && p[i] < 0x80 && (p[i] != 0 || Lenient)) ++i;
  out.resize(i);
  for (size_t k = 0; k < i; ++k) out[k] = static_cast<wchar_t>(p[k]);
  if (i == n || (!Lenient && p[i] == 0)) return out;
  out.reserve(n);
  while (i < n) {
    uint32_t cp = 0;
    size_t len = decodeOne(p + i, n - i, cp);
    if (len == 0) {
      if (!Lenient) break;
      out.push_back(static_cast<wchar_t>(kReplacement));
      ++i;
      continue;
    }
    if (cp == 0 && !Lenient) break;
    i += len;
    if (cp >= 0xD800 && cp <= 0xDBFF && i < n) {
      // A lead surrogate: join with a following 3-byte trail surrogate.
      uint32_t trail = 0;
      size_t tlen = decodeOne(p + i, n - i, trail);
      if (tlen == 3 && trail >= 0xDC00 && trail <= 0xDFFF) {
        i += tlen;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (trail - 0xDC00);
      }
    }
    if (cp > 0x10FFFF) cp = kReplacement;
    out.push_back(static_cast<wchar_t>(cp));
  }
  return out;
}

inline uint32_t utf16OrderKey(wchar_t wc) {
  uint32_t c = static_cast<uint32_t>(wc);
  // Characters U+E000..U+FFFF sort after every supplementary character in
  // UTF-16 order, because those are written with lead surrogates D800..DBFF.
  return (c >= 0xE000 && c <= 0xFFFF) ? c + 0x200000 : c;
}

}  // namespace

int encodeCodePointUtf8(uint32_t cp, char out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp <= 0xFFFF) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  if (cp <= 0x10FFFF) {
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
  }
  return 0;
}

namespace {
// Most text is ASCII: it is copied a character a byte until the first one
// that is not, and the rest takes the general road.
template <typename Out>
inline void encodeWithAsciiRun(std::wstring_view text, Out& out) {
  const size_t base = out.size();
  out.resize(base + text.size());
  auto* p = out.data() + base;
  size_t i = 0;
  for (const size_t n = text.size(); i < n; ++i) {
    const auto c = static_cast<uint32_t>(text[i]);
    if (c >= 0x80) break;
    p[i] = static_cast<typename Out::value_type>(c);
  }
  if (i == text.size()) return;
  out.resize(base + i);
  encodeInto(text.substr(i), out);
}
}  // namespace

void encodeUtf8Into(std::wstring_view text, std::string& out) { encodeWithAsciiRun(text, out); }
void encodeUtf8Into(std::wstring_view text, std::vector<uint8_t>& out) { encodeWithAsciiRun(text, out); }

size_t utf8EncodedLength(std::wstring_view text) {
  size_t n = 0;
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      n += 6;
    } else if (c > 0x10FFFF) {
      n += 3;
    } else {
      n += static_cast<size_t>(utf8LengthOfUnit(c));
    }
  }
  return n;
}

std::string wstringToUtf8String(std::wstring_view text) {
  std::string out;
  encodeWithAsciiRun(text, out);
  return out;
}

std::wstring utf8ToWide(std::string_view bytes) { return decode<false>(bytes); }
std::wstring utf8ToWideLenient(std::string_view bytes) { return decode<true>(bytes); }

namespace {

constexpr uint32_t kSurrogateFirst = 0xD800;
constexpr uint32_t kSurrogateLast = 0xDFFF;
constexpr uint32_t kMaxCodePoint = 0x10FFFF;

inline bool isSurrogate(uint32_t c) { return c >= kSurrogateFirst && c <= kSurrogateLast; }

// Writes one code point as standard UTF-8; surrogates in their 3-byte form.
template <typename Out>
inline void putCodePoint(uint32_t c, Out& out) {
  char bytes[4];
  const int n = encodeCodePointUtf8(c, bytes);
  for (int k = 0; k < n; ++k) out.push_back(static_cast<typename Out::value_type>(bytes[k]));
}

template <typename Out>
inline void encodeStandard(std::wstring_view text, Out& out) {
  for (wchar_t wc : text) {
    const auto c = static_cast<uint32_t>(wc);
    if (c < 0x80) {
      out.push_back(static_cast<typename Out::value_type>(c));
    } else {
      putCodePoint(isSurrogate(c) || c > kMaxCodePoint ? kReplacement : c, out);
    }
  }
}

// Length of the well-formed standard UTF-8 sequence at p (n bytes left), 0
// when there is none; the value in cp. Overlong forms, surrogates and values
// above U+10FFFF are not well-formed.
inline size_t decodeWellFormed(const unsigned char* p, size_t n, uint32_t& cp) {
  const unsigned char b = p[0];
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t len;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (n < len || p[1] < low || p[1] > high) return 0;
  cp = (cp << 6) | (p[1] & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  return len;
}

}  // namespace

std::string toSystemPath(std::wstring_view path) {
  std::string out;
  out.reserve(path.size());
  for (wchar_t wc : path) {
    const auto c = static_cast<uint32_t>(wc);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c >= kPathByteEscapeFirst && c <= kPathByteEscapeLast) {
      out.push_back(static_cast<char>(c - kPathByteEscapeFirst + 0x80));
    } else {
      putCodePoint(c > kMaxCodePoint ? kReplacement : c, out);
    }
  }
  return out;
}

std::wstring fromSystemPath(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    const size_t len = decodeWellFormed(p + i, n - i, cp);
    if (len == 0) {
      // Not part of well-formed UTF-8, so 0x80 or above: kept as its escape.
      out.push_back(static_cast<wchar_t>(kPathByteEscapeFirst + (p[i] - 0x80)));
      ++i;
    } else {
      out.push_back(static_cast<wchar_t>(cp));
      i += len;
    }
  }
  return out;
}

std::string toStandardUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  encodeStandard(text, out);
  return out;
}

void appendStandardUtf8(std::wstring_view text, std::string& out) { encodeStandard(text, out); }
void appendStandardUtf8(std::wstring_view text, std::vector<uint8_t>& out) { encodeStandard(text, out); }

std::wstring fromStandardUtf8(std::string_view bytes) {
  std::wstring out = decode<true>(bytes);
  for (wchar_t& wc : out) {
    if (isSurrogate(static_cast<uint32_t>(wc))) wc = static_cast<wchar_t>(kReplacement);
  }
  return out;
}

size_t utf16Length(std::wstring_view text) {
  size_t n = text.size();
  for (wchar_t wc : text) {
    if (static_cast<uint32_t>(wc) >= 0x10000 && static_cast<uint32_t>(wc) <= 0x10FFFF) ++n;
  }
  return n;
}

int compareUtf16(std::wstring_view a, std::wstring_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) {
      return utf16OrderKey(a[i]) < utf16OrderKey(b[i]) ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int compareUtf16Units(std::wstring_view a, std::wstring_view b) {
  constexpr uint32_t kFirstSurrogate = 0xD800;
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  const auto x = static_cast<uint32_t>(a[i]);
  const auto y = static_cast<uint32_t>(b[i]);
  // Below the surrogates each character is its own single unit.
  if (x < kFirstSurrogate && y < kFirstSurrogate) return x < y ? -1 : 1;
  // The same characters before give the same units: the rest decides.
  std::u16string unitsA;
  std::u16string unitsB;
  appendUtf16Units(a.substr(i), unitsA);
  appendUtf16Units(b.substr(i), unitsB);
  const int order = unitsA.compare(unitsB);
  return order == 0 ? 0 : (order < 0 ? -1 : 1);
}

void appendUtf16Units(std::wstring_view text, std::u16string& out) {
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c > 0x10FFFF ? kReplacement : c));
    }
  }
}

std::u16string toUtf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(utf16Length(text));
  appendUtf16Units(text, out);
  return out;
}

std::wstring fromUtf16(std::u16string_view units) {
  std::wstring out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

void appendWithoutControls(std::wstring_view text, std::wstring& out) {
  constexpr wchar_t kFirstPrintable = L' ';
  constexpr wchar_t kDelete = L'\x7f';
  constexpr wchar_t kReplacement = L'?';
  out.reserve(out.size() + text.size());
  for (wchar_t c : text) out += (c < kFirstPrintable || c == kDelete) ? kReplacement : c;
}

std::wstring foldCase(std::wstring_view text) {
  const std::u16string units = toUtf16(text);
  if (units.empty()) return std::wstring();
  if (units.size() > size_t(std::numeric_limits<int32_t>::max() / 3)) return std::wstring(text);
  const int32_t length = static_cast<int32_t>(units.size());
  // Full folding turns one unit into at most three; ICU says so when not.
  std::u16string folded(units.size() * 3, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), units.data(), length,
                            U_FOLD_CASE_DEFAULT, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    folded.assign(static_cast<size_t>(n), u'\0');
    status = U_ZERO_ERROR;
    n = u_strFoldCase(folded.data(), n, units.data(), length, U_FOLD_CASE_DEFAULT, &status);
  }
  if (U_FAILURE(status)) return std::wstring(text);
  folded.resize(static_cast<size_t>(n));
  return fromUtf16(folded);
}

int compareCaseless(std::wstring_view a, std::wstring_view b) { return compareUtf16(foldCase(a), foldCase(b)); }

}  // namespace zr
