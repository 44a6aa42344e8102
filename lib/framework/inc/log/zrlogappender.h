#pragma once
// Appenders: where a logger's finished lines go.
//
// An appender belongs to one logger and is called only from that logger's
// dispatch, under the logger's lock, so implementations need no lock of
// their own. Each line arrives complete, ending in a newline.

#include <iosfwd>
#include <string_view>

class ZrLogAppender {
 public:
  virtual ~ZrLogAppender() = default;
  virtual void write(std::wstring_view line) = 0;
  virtual void flush() {}
};

// Writes each line to a wide output stream and flushes it, or, for the
// standard streams, writes the line's UTF-8 straight to the descriptor (so a
// wide stream never takes the standard stream's orientation from narrow users).
class ZrStreamAppender : public ZrLogAppender {
 public:
  enum class Standard { Error, Output };

  explicit ZrStreamAppender(std::wostream& stream) : m_stream(&stream) {}
  explicit ZrStreamAppender(Standard which) : m_fd(which == Standard::Error ? 2 : 1) {}

  void write(std::wstring_view line) override;
  void flush() override;

 protected:
  std::wostream* m_stream = nullptr;
  int m_fd = -1;
};

// The debugger output of the original platform. Linux has no such channel:
// lines go to standard error.
class ZrWin32DebugAppender : public ZrLogAppender {
 public:
  void write(std::wstring_view line) override;
};
