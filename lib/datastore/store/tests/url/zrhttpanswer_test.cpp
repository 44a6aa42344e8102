#include "url/zrhttpanswer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zrhttpanswer_test {
namespace {

ZrHttpAnswer answerOf(const std::vector<std::string>& lines) {
  ZrHttpAnswer answer;
  for (const auto& line : lines) answer.addHeaderLine(line + "\r\n");
  return answer;
}

TEST(ZrHttpAnswerTest, StatusLinesAreReadAsLibcurlReadsThem) {
  struct Case {
    const char* line;
    int status;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK", 200},
      {"HTTP/1.0 404 Not Found", 404},
      {"HTTP/2 206", 206},
      {"HTTP/1.1 200OK", 200},  // the reason may follow the code directly
      {"HTTP/1.1  301 Moved", 301},
      {"HTTP/1.1 999 Custom", 999},
      {"HTTP/1.1 2000 Too long", -1},
      {"HTTP/1.1 099 Too small", -1},
      {"HTTP/1.1 +20 Signed", -1},
      {"HTTP/1.1 20", -1},
      {"HTTP/1.1", -1},
      {"HTTP/ 200 No version", -1},
      {"HTTP/1.1 abc", -1},
  };
  size_t read = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const ZrHttpAnswer answer = answerOf({c.line, ""});
    EXPECT_EQ(answer.status(), c.status);
    // Only a final status ends the header block.
    EXPECT_EQ(answer.headersComplete(), c.status >= 200);
    if (answer.status() > 0) ++read;
  }
  EXPECT_EQ(read, 6u);
}

TEST(ZrHttpAnswerTest, FieldsCountOnlyInTheirExactForm) {
  struct Case {
    const char* field;
    int64_t length;
    int64_t first;
    int64_t last;
    int64_t total;
  };
  const std::vector<Case> cases = {
      {"Content-Length: 5000", 5000, -1, -1, -1},
      {"content-length:   7  ", 7, -1, -1, -1},
      {"Content-Length: 0", 0, -1, -1, -1},
      {"Content-Length: -5", -1, -1, -1, -1},
      {"Content-Length: 5 5", -1, -1, -1, -1},
      {"Content-Length: 99999999999999999999", -1, -1, -1, -1},
      {"Content-Length :5", -1, -1, -1, -1},  // no such name
      {"Content-Range: bytes 100-4999/5000", -1, 100, 4999, 5000},
      {"CONTENT-RANGE: bytes 0-0/1", -1, 0, 0, 1},
      {"Content-Range: bytes 0-4999/4999", -1, -1, -1, -1},
      {"Content-Range: bytes 10-9/5000", -1, -1, -1, -1},
      {"Content-Range: bytes 0-4999/*", -1, -1, -1, -1},
      {"Content-Range: bytes */5000", -1, -1, -1, -1},
      {"Content-Range: bytes 0-4999", -1, -1, -1, -1},
      {"Content-Range: items 0-4999/5000", -1, -1, -1, -1},
      {"Content-Range: bytes +0-4999/5000", -1, -1, -1, -1},
      {"Content-Range: bytes 0-4999/5000 more", -1, -1, -1, -1},
      {"Content-Range: bytes 0/4999-5000", -1, -1, -1, -1},
  };
  size_t taken = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const ZrHttpAnswer answer = answerOf({"HTTP/1.1 206 Partial Content", c.field, ""});
    EXPECT_EQ(answer.contentLength(), c.length);
    EXPECT_EQ(answer.hasRange(), c.total >= 0);
    EXPECT_EQ(answer.rangeFirst(), c.first);
    EXPECT_EQ(answer.rangeLast(), c.last);
    EXPECT_EQ(answer.rangeTotal(), c.total);
    if (answer.contentLength() >= 0 || answer.hasRange()) ++taken;
  }
  EXPECT_EQ(taken, 5u);

  // The last field of a name counts, a malformed one too.
  const ZrHttpAnswer twice = answerOf({"HTTP/1.1 200 OK", "Content-Length: 10", "Content-Length: x",
                                       "X-Pellucrow-Stored-Size: 12", "x-pellucrow-stored-size: 34", ""});
  EXPECT_EQ(twice.contentLength(), -1);
  EXPECT_EQ(twice.storedSize(), 34);
}

TEST(ZrHttpAnswerTest, EachAnswerStartsAfreshAndTrailersAreIgnored) {
  ZrHttpAnswer answer = answerOf({"HTTP/1.1 100 Continue", "Content-Length: 99", ""});
  EXPECT_FALSE(answer.headersComplete());
  EXPECT_EQ(answer.contentLength(), 99);
  answer.addHeaderLine("HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(answer.status(), 200);
  EXPECT_EQ(answer.contentLength(), -1);
  answer.addHeaderLine("Transfer-Encoding: chunked\r\n");
  answer.addHeaderLine("\r\n");
  EXPECT_TRUE(answer.headersComplete());
  // Chunk trailers arrive as header lines after the body.
  answer.addHeaderLine("Content-Length: 5\r\n");
  answer.addHeaderLine("Content-Range: bytes 0-4/5\r\n");
  EXPECT_EQ(answer.contentLength(), -1);
  EXPECT_FALSE(answer.hasRange());
}

TEST(ZrHttpAnswerTest, APartAnswerIsCompleteWithExactlyItsRange) {
  ZrHttpAnswer part = answerOf({"HTTP/1.1 206 Partial Content", "Content-Range: bytes 100-4999/5000", ""});
  EXPECT_TRUE(part.rangeCoversRestFrom(100));
  EXPECT_FALSE(part.rangeCoversRestFrom(0));
  EXPECT_EQ(part.expectedBodyBytes(), 4900);
  EXPECT_FALSE(part.bodyComplete());
  EXPECT_TRUE(part.addBodyBytes(4000));
  EXPECT_FALSE(part.addBodyBytes(901));  // refused whole
  EXPECT_EQ(part.bodyBytes(), 4000);
  EXPECT_FALSE(part.addBodyBytes(-1));
  EXPECT_TRUE(part.addBodyBytes(900));
  EXPECT_TRUE(part.bodyComplete());
  EXPECT_FALSE(part.addBodyBytes(1));
  EXPECT_TRUE(part.addBodyBytes(0));
  EXPECT_EQ(part.bodyBytes(), 4900);

  // A slice that ends before the total does not cover the rest.
  const ZrHttpAnswer slice = answerOf({"HTTP/1.1 206 Partial Content", "Content-Range: bytes 100-199/5000", ""});
  EXPECT_FALSE(slice.rangeCoversRestFrom(100));

  // Only a 206 answer promises a body size.
  ZrHttpAnswer whole = answerOf({"HTTP/1.1 200 OK", "Content-Range: bytes 0-9/10", ""});
  EXPECT_EQ(whole.expectedBodyBytes(), -1);
  EXPECT_TRUE(whole.addBodyBytes(1 << 20));
  EXPECT_TRUE(whole.bodyComplete());
  whole.reset();
  EXPECT_EQ(whole.status(), -1);
  EXPECT_EQ(whole.bodyBytes(), 0);
}

}  // namespace
}  // namespace zrhttpanswer_test
