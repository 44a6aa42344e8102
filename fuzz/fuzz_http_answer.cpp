// Feeds arbitrary bytes to ZrHttpAnswer as an HTTP answer arrives from a
// server: each line (up to '\n') is a header line until the header block
// ends; after that, the length of each further line is a body chunk. After
// every step what the answer holds must be consistent: a status in range, a
// range with first <= last < total that reads back the same when written
// out, and a body never longer than a part answer's range promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/zrhttpanswer.h"

namespace {

constexpr int kLowestStatus = 100;
constexpr int kHighestStatus = 999;

void check(bool ok) {
  if (!ok) std::abort();
}

// Whether the line is a status line: "HTTP/" after any leading blanks.
bool startsAnswer(std::string_view line) {
  const size_t start = line.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && line.substr(start).starts_with("HTTP/");
}

void checkAnswer(const ZrHttpAnswer& answer) {
  check(answer.status() == -1 || (answer.status() >= kLowestStatus && answer.status() <= kHighestStatus));
  check(!answer.headersComplete() || answer.status() >= 200);
  check(answer.contentLength() >= -1);
  check(answer.storedSize() >= -1);
  if (answer.hasRange()) {
    check(0 <= answer.rangeFirst() && answer.rangeFirst() <= answer.rangeLast() &&
          answer.rangeLast() < answer.rangeTotal());
    // The range written out reads back as itself.
    ZrHttpAnswer again;
    again.addHeaderLine("HTTP/1.1 206 Partial Content");
    again.addHeaderLine("Content-Range: bytes " + std::to_string(answer.rangeFirst()) + "-" +
                        std::to_string(answer.rangeLast()) + "/" + std::to_string(answer.rangeTotal()));
    check(again.rangeFirst() == answer.rangeFirst() && again.rangeLast() == answer.rangeLast() &&
          again.rangeTotal() == answer.rangeTotal());
    check(again.rangeCoversRestFrom(answer.rangeFirst()) == (answer.rangeLast() == answer.rangeTotal() - 1));
  } else {
    check(answer.rangeFirst() == -1 && answer.rangeLast() == -1 && answer.rangeTotal() == -1);
  }
  const int64_t expected = answer.expectedBodyBytes();
  check(expected == -1 || (answer.status() == ZrHttpAnswer::kPartialContent && expected >= 1));
  check(answer.bodyBytes() >= 0);
  if (expected >= 0) check(answer.bodyBytes() <= expected);
  check(answer.bodyComplete() == (expected < 0 || answer.bodyBytes() == expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  ZrHttpAnswer answer;
  size_t at = 0;
  while (at < input.size()) {
    const size_t end = input.find('\n', at);
    const size_t next = end == std::string_view::npos ? input.size() : end + 1;
    const std::string_view line = input.substr(at, next - at);
    at = next;
    if (!answer.headersComplete()) {
      answer.addHeaderLine(line);
    } else {
      const int64_t before = answer.bodyBytes();
      const auto count = static_cast<int64_t>(line.size());
      const bool taken = answer.addBodyBytes(count);
      check(answer.bodyBytes() == (taken ? before + count : before));
      // A field line after the header block (a trailer) changes nothing; a
      // status line starts a new answer.
      const ZrHttpAnswer kept = answer;
      answer.addHeaderLine(line);
      if (startsAnswer(line)) {
        check(!answer.headersComplete() && answer.bodyBytes() == 0 && !answer.hasRange() &&
              answer.contentLength() == -1 && answer.storedSize() == -1);
      } else {
        check(answer.headersComplete() && answer.status() == kept.status() &&
              answer.contentLength() == kept.contentLength() && answer.rangeFirst() == kept.rangeFirst() &&
              answer.rangeLast() == kept.rangeLast() && answer.rangeTotal() == kept.rangeTotal() &&
              answer.storedSize() == kept.storedSize() && answer.bodyBytes() == kept.bodyBytes());
      }
    }
    checkAnswer(answer);
  }
  return 0;
}
