/*
 * Converts bytes to and from padded Base64 text. Both directions work on groups of three bytes and
 * four characters, passing through one 24-bit number per group. Encoding cannot fail, while
 * decoding is strict: whitespace, stray characters or misplaced padding empty the output and
 * return false.
 */
#include "proxy/zrbase64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr size_t kGroupChars = 4;

// Gives -1 for characters outside the alphabet, '=' included, so that decode() has to deal with
// padding before it asks here.
int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string ZrBase64::encode(const uint8_t* bytes, size_t length) {
  std::string out;
  out.reserve((length + 2) / 3 * kGroupChars);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (length - i == 1) {
    const uint32_t v = uint32_t{bytes[i]} << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kPad;
    out += kPad;
  } else if (length - i == 2) {
    // Two bytes fill 16 of the 24 bits, so three characters carry them: 4D 61 gives 19, 22, 4 and
    // thus "TWE=".
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kPad;
  }
  return out;
}

bool ZrBase64::decode(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  if (text.size() % kGroupChars != 0) return false;
  out.reserve(text.size() / kGroupChars * 3);
  for (size_t i = 0; i < text.size(); i += kGroupChars) {
    const bool last = i + kGroupChars == text.size();
    int pads = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < kGroupChars; ++j) {
      const char c = text[i + j];
      int value = 0;
      // Padding counts only in the last two places of the final group. Elsewhere '=' goes to
      // valueOf() and is refused, and a character after a pad, as in "TW=E", fails on pads > 0.
      if (c == kPad && last && j >= 2) {
        ++pads;
      } else {
        value = valueOf(c);
        if (value < 0 || pads > 0) {
          out.clear();
          return false;
        }
      }
      v = v << 6 | static_cast<uint32_t>(value);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pads < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pads < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}
