#pragma once
// Byte-buffer comparison and dump text, and the host part of a URL.
//
// UTF-8 conversion lives in text/zrunicode.h. Pure functions, safe on any
// thread.

#include <cstddef>
#include <iosfwd>
#include <string>

namespace zr {

// Compares two byte buffers bytewise (unsigned) over their common length; the
// first difference decides (-1 or 1); on a common prefix the shorter buffer
// is smaller; equal buffers give 0.
int compareByteBuffers(const void* a, size_t aLength, const void* b, size_t bLength);

// Writes the dump text of a buffer: "cb=2,data=[aff]" (bytes in lower-case
// hexadecimal without padding or separators) when the length is below 128 and
// data is present, else "p=<address> cb=<length>". Leaves the stream in
// decimal mode.
void writeBytesDump(std::wostream& os, const void* data, size_t length);
std::wstring bytesDumpText(const void* data, size_t length);

// The host part of "host[:port]": the text before the first ':' ("h:443"
// gives "h"), the whole text without ':', empty when empty or starting
// with ':'.
std::wstring hostWithoutPort(const std::wstring& host);

}  // namespace zr

using zr::bytesDumpText;
using zr::compareByteBuffers;
using zr::hostWithoutPort;
using zr::writeBytesDump;
