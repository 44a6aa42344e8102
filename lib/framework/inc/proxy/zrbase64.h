#pragma once
// ZrBase64: standard Base64 (RFC 4648 alphabet, "=" padding, no line
// breaks), as proxy authentication sends and receives it.
//
// Thread safety: stateless; any thread may call it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class ZrBase64 {
 public:
  static std::string encode(const uint8_t* bytes, size_t length);
  static std::string encode(const std::vector<uint8_t>& bytes) { return encode(bytes.data(), bytes.size()); }

  // Decodes text, which must be whole groups of four characters of the
  // alphabet with padding only at its end. False, and out empty, otherwise.
  static bool decode(std::string_view text, std::vector<uint8_t>& out);
};
