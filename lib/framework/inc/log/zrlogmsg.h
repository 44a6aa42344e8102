#pragma once
// ZrLogMsg: the fixed-size wide message stream in which log statements and
// throw sites compose their texts. The text lives in an array of 2047 wide
// characters inside the object; output beyond that is dropped (the stream's
// bad state is set), so a composed text is cut at 2047 characters and nothing
// is allocated on the heap. One object per statement; not shared.

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

class ZrLogMsg : public std::wostream {
 public:
  static constexpr size_t kCapacity = 2047;

  class LogBuf : public std::wstreambuf {
   public:
    LogBuf() {
      m_text[kCapacity] = 0;
      setp(m_text, m_text + kCapacity);
    }
    std::wstring_view view() const { return std::wstring_view(pbase(), static_cast<size_t>(pptr() - pbase())); }
    // The text with a terminating NUL after it (the array keeps one place for it).
    const wchar_t* c_str() {
      *pptr() = 0;
      return pbase();
    }
    void clear() { setp(m_text, m_text + kCapacity); }

   private:
    wchar_t m_text[kCapacity + 1];
  };

  ZrLogMsg() : std::wostream(nullptr) { rdbuf(&m_buf); }
  ZrLogMsg(const ZrLogMsg&) = delete;
  ZrLogMsg& operator=(const ZrLogMsg&) = delete;

  std::wstring_view view() const { return m_buf.view(); }
  const wchar_t* c_str() { return m_buf.c_str(); }
  std::wstring str() const { return std::wstring(m_buf.view()); }

 private:
  LogBuf m_buf;
};

// Narrow text inserted into a wide stream as the system's UTF-8 would decode.
std::wostream& operator<<(std::wostream& os, const std::string& text);
std::wostream& operator<<(std::wostream& os, std::string_view text);

// Composes a wide text from stream insertions: ZR_MSG(L"size " << n).
#define ZR_MSG(expr)       \
  ([&]() -> std::wstring { \
    ZrLogMsg zr_msg_;      \
    zr_msg_ << expr;       \
    return zr_msg_.str();  \
  }())
