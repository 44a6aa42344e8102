#pragma once
// ZrStopPointLineBuffer: assembles the command lines of the stop-point
// driver from the bytes its connection delivers. Each delivery is decoded
// from UTF-8 (decoding ends at a NUL or an invalid sequence, and the rest
// of that delivery is dropped); the text is cut at every line feed, the
// part before it completing a line; text after the last line feed waits for
// the next delivery. Bytes at the end of a delivery that may begin a
// character completed by the next one are kept back, so a character split
// between two reads arrives whole.
//
// A line is capped at kMaxLineLength characters: once the pending line
// grows past it, append reports the overflow and the connection is to be
// closed.
//
// Thread safety: one thread at a time (the connection's reactor thread).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class ZrStopPointLineBuffer {
 public:
  static constexpr size_t kMaxLineLength = 4096;

  // Decodes the bytes and appends every line they complete, without its
  // line feed (a carriage return before it stays), to lines. False when a
  // line grew past kMaxLineLength; the lines completed before it were
  // appended.
  bool append(std::string_view bytes, std::vector<std::wstring>& lines);

  // The text received after the last line feed.
  const std::wstring& pending() const { return m_pending; }

 private:
  std::wstring m_pending;
  // Bytes of a character that the next delivery completes.
  std::string m_heldBytes;
};
