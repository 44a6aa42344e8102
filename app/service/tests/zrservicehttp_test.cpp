// The HTTP pieces the service's endpoints share: a table of heads read into
// their request line and header fields (values trimmed, the fields ending at
// the blank line, a line without a name refused and nothing after it read),
// the response heads byte for byte, and decimal numbers read within their
// digits and bound.

#include "zrservicehttp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zrservicehttp_test {
namespace {

// A head as read: the request line's parts (empty when refused) and the
// fields taken, "name=value" each.
struct ReadHead {
  bool requestLine = false;
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::string> fields;
  bool malformed = false;
};

ReadHead read(std::string_view head) {
  ReadHead out;
  ZrServiceHttp::RequestLine line;
  out.requestLine = ZrServiceHttp::readRequestLine(head, line);
  out.method = std::string(line.method);
  out.target = std::string(line.target);
  out.version = std::string(line.version);
  ZrServiceHttp::HeaderFields fields(head);
  std::string_view name;
  std::string_view value;
  while (fields.next(name, value)) out.fields.push_back(std::string(name) + "=" + std::string(value));
  out.malformed = fields.malformed();
  return out;
}

TEST(ZrServiceHttpTest, HeadsAreReadIntoTheirRequestLineAndFields) {
  struct Case {
    const char* head;
    bool requestLine;
    const char* target;
    std::vector<std::string> fields;
    bool malformed;
  };
  const std::vector<Case> cases = {
      {"POST /a?b=c HTTP/1.1\r\nHost: x\r\nContent-Length:\t12 \r\n\r\nbody: not a field",
       true,
       "/a?b=c",
       {"Host=x", "Content-Length=12"},
       false},
      // A target with blanks keeps them: the line splits at its first and last blank.
      {"GET /a b HTTP/1.0\r\n\r\n", true, "/a b", {}, false},
      {"GET /x\r\nHost: x\r\n\r\n", false, "", {"Host=x"}, false},
      {"GET\r\n\r\n", false, "", {}, false},
      // The fields before a line that is none are taken; nothing after it.
      {"GET / HTTP/1.1\r\nA: 1\r\nno colon\r\nB: 2\r\n\r\n", true, "/", {"A=1"}, true},
      {"GET / HTTP/1.1\r\n: no name\r\n\r\n", true, "/", {}, true},
      // An empty value is a field.
      {"GET / HTTP/1.1\r\nExpect:\r\n\r\n", true, "/", {"Expect="}, false},
  };
  for (const Case& c : cases) {
    const ReadHead got = read(c.head);
    EXPECT_EQ(got.requestLine, c.requestLine) << c.head;
    if (c.requestLine) {
      EXPECT_EQ(got.target, c.target) << c.head;
    }
    EXPECT_EQ(got.fields, c.fields) << c.head;
    EXPECT_EQ(got.malformed, c.malformed) << c.head;
  }
  const ReadHead post = read(cases[0].head);
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.version, "HTTP/1.1");
}

TEST(ZrServiceHttpTest, ResponseHeadsAndNumbers) {
  EXPECT_EQ(ZrServiceHttp::responseHead(404, 0, ZrServiceHttp::Connection::kClose),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ZrServiceHttp::responseHead(200, 17, ZrServiceHttp::Connection::kKeepOpen, "application/json"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n");
  EXPECT_STREQ(ZrServiceHttp::reasonPhrase(418), "Internal Server Error");

  struct Number {
    const char* text;
    size_t maxDigits;
    uint64_t max;
    bool taken;
    uint64_t value;
  };
  const std::vector<Number> numbers = {
      {"0", 10, 5, true, 0},
      {"4294967295", 10, 4294967295u, true, 4294967295u},
      {"4294967296", 10, 4294967295u, false, 0},
      {"12345678901", 10, UINT64_MAX, false, 0},
      {"", 10, 5, false, 0},
      {"+1", 10, 5, false, 0},
      {"1 ", 10, 5, false, 0},
      {"007", 3, 7, true, 7},
  };
  size_t taken = 0;
  for (const Number& n : numbers) {
    uint64_t value = 99;
    const bool read = ZrServiceHttp::readUnsigned(n.text, n.maxDigits, n.max, value);
    EXPECT_EQ(read, n.taken) << n.text;
    EXPECT_EQ(value, n.taken ? n.value : 99) << n.text;
    taken += read ? 1 : 0;
  }
  EXPECT_EQ(taken, 3u);
}

}  // namespace
}  // namespace zrservicehttp_test
