#include "logfile/zrfileoutputstream.h"

#include <ace/FILE_IO.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "text/zrunicode.h"

namespace {

// Flush the byte buffer once it holds more than this; one more character
// (at most 4 bytes) still fits in the 1028 bytes.
constexpr size_t kByteFlushMark = 1020;
// The most bytes one character becomes in standard UTF-8.
constexpr size_t kMaxBytesPerChar = 4;

}  // namespace

ZrFileStreambuf::ZrFileStreambuf(ACE_FILE_IO* file) : m_file(file), m_chars(kCharBufferSize), m_bytes() {
  m_bytes.reserve(kByteBufferSize);
  resetPutArea();
}

void ZrFileStreambuf::resetPutArea() {
  // The last place is kept for the character that causes an overflow.
  setp(m_chars.data(), m_chars.data() + kCharBufferSize - 1);
}

ZrFileStreambuf::int_type ZrFileStreambuf::overflow(int_type ch) {
  wchar_t* end = pptr();
  if (!traits_type::eq_int_type(ch, traits_type::eof())) *end++ = traits_type::to_char_type(ch);
  writeOut(pbase(), end);
  return traits_type::not_eof(ch);
}

int ZrFileStreambuf::sync() {
  if (pptr() > pbase()) writeOut(pbase(), pptr());
  return 0;
}

void ZrFileStreambuf::writeOut(const wchar_t* begin, const wchar_t* end) {
  m_bytes.clear();
  const wchar_t* p = begin;
  while (p != end) {
    // As many characters as cannot pass the flush mark are converted in one
    // run; close to the mark, one at a time. So the buffer is written out
    // exactly where a character takes it past the mark.
    const size_t room = kByteFlushMark - m_bytes.size();
    const size_t run = std::max<size_t>(1, std::min<size_t>(room / kMaxBytesPerChar, static_cast<size_t>(end - p)));
    zr::appendStandardUtf8(std::wstring_view(p, run), m_bytes);
    p += run;
    if (m_bytes.size() > kByteFlushMark) writeBytes();
  }
  writeBytes();
  resetPutArea();
}

void ZrFileStreambuf::writeBytes() {
  const ACE_HANDLE handle = m_file ? m_file->get_handle() : ACE_INVALID_HANDLE;
  size_t done = 0;
  while (handle != ACE_INVALID_HANDLE && done < m_bytes.size()) {
    ssize_t n = ::write(handle, m_bytes.data() + done, m_bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // dropped: a log write never fails its caller
    done += static_cast<size_t>(n);
  }
  m_bytes.clear();
}

ZrFileOutputStream::ZrFileOutputStream(ACE_FILE_IO* file) : std::wostream(nullptr), m_buf(file) { rdbuf(&m_buf); }
