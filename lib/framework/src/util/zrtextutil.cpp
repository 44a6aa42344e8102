#include "util/zrtextutil.h"

#include <cstring>
#include <ostream>
#include <sstream>

namespace zr {

int compareByteBuffers(const void* a, size_t aLength, const void* b, size_t bLength) {
  const size_t common = aLength < bLength ? aLength : bLength;
  if (common > 0) {
    const int c = std::memcmp(a, b, common);  // memcmp compares as unsigned char
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (aLength == bLength) return 0;
  return aLength < bLength ? -1 : 1;
}

void writeBytesDump(std::wostream& os, const void* data, size_t length) {
  if (length < 128 && data != nullptr) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    os << L"cb=" << length << L",data=[" << std::hex;
    for (size_t i = 0; i < length; ++i) os << static_cast<unsigned>(bytes[i]);
    os << L"]" << std::dec;
  } else {
    os << L"p=" << data << L" cb=" << length;
  }
}

std::wstring bytesDumpText(const void* data, size_t length) {
  std::wostringstream os;
  writeBytesDump(os, data, length);
  return os.str();
}

std::wstring hostWithoutPort(const std::wstring& host) {
  const size_t colon = host.find(L':');
  return colon == std::wstring::npos ? host : host.substr(0, colon);
}

}  // namespace zr
