#pragma once
// ZrFileOutputStream: a wide output stream that writes UTF-8 to an open file.
//
// Characters collect in a fixed put area of 1023 places; when it is full, and
// on every flush, they are converted to standard UTF-8 (a character above
// U+FFFF is one 4-byte sequence, as other programs read it) through a fixed
// 1028-byte buffer and written to the file's current handle, repeating the
// system write until every byte is out. Nothing is allocated per write; no
// byte-order mark and no carriage returns are added.
//
// Failed writes are dropped silently and never put the stream into a failed
// state, so a file that recovers (space freed, file reopened) is written again.
//
// The stream reads the handle from the file object at each write, so the
// owner may close and reopen the file between writes. Not thread-safe: one
// owner writes at a time.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <vector>

class ACE_FILE_IO;

class ZrFileStreambuf : public std::wstreambuf {
 public:
  static constexpr size_t kCharBufferSize = 1024;
  static constexpr size_t kByteBufferSize = 1028;

  // file: the open file the bytes go to (not owned).
  explicit ZrFileStreambuf(ACE_FILE_IO* file);
  ZrFileStreambuf(const ZrFileStreambuf&) = delete;
  ZrFileStreambuf& operator=(const ZrFileStreambuf&) = delete;

 protected:
  int_type overflow(int_type ch) override;
  int sync() override;

 private:
  // Converts and writes [begin, end) and resets the put area.
  void writeOut(const wchar_t* begin, const wchar_t* end);
  void writeBytes();
  void resetPutArea();

  ACE_FILE_IO* m_file;
  std::vector<wchar_t> m_chars;
  std::vector<uint8_t> m_bytes;
};

class ZrFileOutputStream : public std::wostream {
 public:
  explicit ZrFileOutputStream(ACE_FILE_IO* file);

 private:
  ZrFileStreambuf m_buf;
};
