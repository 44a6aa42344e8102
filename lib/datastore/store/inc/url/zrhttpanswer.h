#pragma once
// ZrHttpAnswer: what the HTTP URL device takes from one HTTP answer, fed its
// header lines as they arrive: the status, Content-Length, Content-Range and
// the storage service's stored size; and the count of body bytes against
// what a part answer's range promises.
//
// A status line ("HTTP/<version> <code>...", read as libcurl reads it)
// starts a new answer and forgets the fields of the one before (interim 1xx
// answers precede the final one). The blank line after a final (2xx and
// above) status ends the header block; field lines after it (the trailers of
// a chunked body) are ignored. A field that is absent or malformed reads as
// -1, and the last one of a name counts: Content-Length only as a whole
// decimal number, Content-Range only as "bytes <first>-<last>/<total>" with
// first <= last < total (an unknown total "*" is no range). Lines and values
// of any bytes and length are taken; nothing is trusted.
//
// Thread safety: none; an answer belongs to one transfer on one thread.

#include <cstdint>
#include <string_view>

class ZrHttpAnswer {
 public:
  // The storage service's header with the size it stores (matched ignoring case).
  static constexpr std::string_view kStoredSizeHeader = "x-pellucrow-stored-size";
  static constexpr int kPartialContent = 206;

  // Back to no answer at all.
  void reset() { *this = ZrHttpAnswer(); }
  // One header line, with or without its line end.
  void addHeaderLine(std::string_view line);

  // The status code, 100 to 999; -1 before a readable status line.
  int status() const { return m_status; }
  bool headersComplete() const { return m_headersComplete; }
  int64_t contentLength() const { return m_contentLength; }
  // The range of a valid Content-Range; -1 each without one.
  bool hasRange() const { return m_rangeTotal >= 0; }
  int64_t rangeFirst() const { return m_rangeFirst; }
  int64_t rangeLast() const { return m_rangeLast; }
  int64_t rangeTotal() const { return m_rangeTotal; }
  // The value of the stored-size header; -1 without a valid one.
  int64_t storedSize() const { return m_storedSize; }

  // Whether the range runs from offset to the last byte of the resource.
  bool rangeCoversRestFrom(int64_t offset) const;
  // The body size a 206 answer's range promises; -1 for any other answer.
  int64_t expectedBodyBytes() const;
  // Counts count more body bytes; false, counting none, when they would pass
  // what the range promises.
  bool addBodyBytes(int64_t count);
  int64_t bodyBytes() const { return m_bodyBytes; }
  // Whether the body holds every byte the range promised (always true when
  // nothing was promised).
  bool bodyComplete() const;

 private:
  void startAnswer(std::string_view statusLine);
  void addField(std::string_view name, std::string_view value);

  int m_status = -1;
  bool m_headersComplete = false;
  int64_t m_contentLength = -1;
  int64_t m_rangeFirst = -1;
  int64_t m_rangeLast = -1;
  int64_t m_rangeTotal = -1;
  int64_t m_storedSize = -1;
  int64_t m_bodyBytes = 0;
};
