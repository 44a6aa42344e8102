/*
 * Table-driven checks of two parsers: commandLineOptionValue, which takes an option's value from
 * the same argument or the following one, and parsePortNumber, which accepts decimal text from a
 * given minimum up to 65535. SCOPED_TRACE names the row that failed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/zrcommandline.h"

namespace zrcommandline_test {
namespace {

// Each command line is read from its first argument as "--port".
TEST(ZrCommandLineTest, OptionValueForms) {
  struct Case {
    std::vector<std::string> args;
    bool matched;
    // Separate from matched: a lone "--port" is recognised but lacks its value, while "--port="
    // supplies an empty one and is not missing.
    bool missing;
    const char* value;
    // The index moves to 1 when the value is a separate argument and stays at 0 for the "=" form,
    // so one more increment passes the option either way.
    size_t next;  // where i stands afterwards
  };
  const Case cases[] = {
      {{"--port", "80"}, true, false, "80", 1},
      {{"--port=80", "x"}, true, false, "80", 0},
      {{"--port="}, true, false, "", 0},
      {{"--port", ""}, true, false, "", 1},
      {{"--port", "--data"}, true, false, "--data", 1},  // a value may look like an option
      {{"--port"}, true, true, "", 0},
      {{"--ports=80"}, false, false, "", 0},
      {{"--por"}, false, false, "", 0},
      {{"-port=80"}, false, false, "", 0},
      {{"80", "--port"}, false, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    size_t i = 0;
    std::string value;
    bool missing = false;
    EXPECT_EQ(commandLineOptionValue(c.args, i, "--port", value, missing), c.matched);
    EXPECT_EQ(missing, c.missing);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(i, c.next);
  }
}

TEST(ZrCommandLineTest, PortNumbers) {
  struct Case {
    const char* text;
    uint16_t minimum;
    bool taken;
    uint16_t port;
  };
  // Leading zeros are accepted, signs and blanks are not. 4294967297 is 2^32 + 1, which would pass
  // as port 1 if the sum wrapped at 32 bits.
  const Case cases[] = {
      {"0", 0, true, 0},       {"0", 1, false, 0},        {"1", 1, true, 1},      {"443", 1, true, 443},
      {"00443", 1, true, 443}, {"65535", 0, true, 65535}, {"65536", 0, false, 0}, {"99999", 0, false, 0},
      {"123456", 0, false, 0}, {"", 0, false, 0},         {"+1", 0, false, 0},    {"-1", 0, false, 0},
      {" 1", 0, false, 0},     {"1 ", 0, false, 0},       {"0x10", 0, false, 0},  {"4294967297", 0, false, 0},
  };
  int taken = 0;
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint16_t out = 7;  // left alone when refused
    const bool ok = parsePortNumber(c.text, c.minimum, out);
    EXPECT_EQ(ok, c.taken);
    EXPECT_EQ(out, c.taken ? c.port : 7);
    ++(ok ? taken : refused);
  }
  EXPECT_EQ(taken, 5);
  EXPECT_EQ(refused, 11);
}

}  // namespace
}  // namespace zrcommandline_test
