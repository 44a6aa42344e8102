/*
 * Compresses small files in a temporary folder and checks the result from outside: the content
 * through two separate decompressors, the header byte by byte, and failures through the return
 * value and the captured log. The helpers supply repeatable input, a fixed file time and a reader
 * for header numbers.
 */
#include "logfile/zrgzipper.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <random>
#include <string>

#include "log/zrlog.h"
#include "log/zrlogfiletestutil.h"
#include "test_support/zrcapturingappender.h"

namespace zrgzipper_test {
namespace {

using zrtest::TempDir;

// The seed fixes the sequence, so a failing case fails again with the same bytes.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

// Returns nothing because ASSERT_EQ needs a void function; a failure ends this helper but not the
// calling test.
void setModificationTime(const std::string& path, time_t t) {
  struct timeval times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Reads four bytes, lowest first: 00 10 5E 5F gives 0x5F5E1000, which is 1600000000. The step
// through unsigned char keeps bytes from 0x80 up from being sign-extended. The caller makes sure
// that at + 3 is inside the string.
uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

TEST(ZrGzipperTest, OutputDecompressesToTheSourceWithGzipAndZlib) {
  TempDir dir;
  const std::string text = "[12/01/24 10:00:00:000000] [error] [main] [42] [line]\n";
  // Grows by whole lines of 54 bytes until it reaches 200000: 3704 lines, 200016 bytes.
  std::string repetitive;
  while (repetitive.size() < 200000) repetitive += text;
  // With blocks of 32768 bytes, the 100000 random bytes make three full blocks and a rest of 1696.
  struct Case {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"short text", text},
      {"exactly one input block", randomBytes(32768, 1)},
      // Incompressible: the output buffer fills completely several times.
      {"random, several blocks", randomBytes(100000, 2)},
      {"repetitive, several blocks", repetitive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string src = dir.file("in.log");
    const std::string dst = dir.file("out.gz");
    // Both paths are reused by every case. The repetitive text packs far smaller than the random
    // bytes before it, so the old output must be cut off, not just overwritten from the start.
    zrtest::writeFile(src, c.bytes);
    ASSERT_TRUE(ZrGzipper::gzip(dir.wfile("in.log"), L"/var/log/app.log", dir.wfile("out.gz"), 9,
                                ZrGzipper::Report::ThroughLogger));
    EXPECT_EQ(zrtest::gunzipWithTool(dst), c.bytes);
    EXPECT_EQ(zrtest::gunzipWithZlib(zrtest::readFile(dst)), c.bytes);
  }
}

TEST(ZrGzipperTest, HeaderCarriesNameTimeAndUnknownSystem) {
  TempDir dir;
  const std::string src = dir.file("in.log");
  zrtest::writeFile(src, "abc");
  // Must follow the write, which sets the time itself.
  setModificationTime(src, 1600000000);

  ASSERT_TRUE(ZrGzipper::gzip(dir.wfile("in.log"), L"/logs/client.log", dir.wfile("a.gz"), 9,
                              ZrGzipper::Report::ThroughLogger));
  std::string gz = zrtest::readFile(dir.file("a.gz"));
  // Guards the fixed indexes below: the header has ten fixed bytes, and the name starts at offset
  // 10.
  ASSERT_GT(gz.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1F);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8B);
  EXPECT_EQ(gz[2], 8);
  EXPECT_EQ(gz[3], 0x08);  // a file name, no text flag, no extra, no comment, no header CRC
  EXPECT_EQ(le32(gz, 4), 1600000000u);
  EXPECT_EQ(static_cast<unsigned char>(gz[9]), 255);
  // The name ends with a zero byte, so building the string from c_str() stops there and leaves out
  // the compressed data.
  EXPECT_EQ(std::string(gz.c_str() + 10), "/logs/client.log");

  // Without a header name the source's path is stored.
  ASSERT_TRUE(ZrGzipper::gzip(dir.wfile("in.log"), L"", dir.wfile("b.gz"), 9, ZrGzipper::Report::ThroughLogger));
  gz = zrtest::readFile(dir.file("b.gz"));
  EXPECT_EQ(std::string(gz.c_str() + 10), src);
}

TEST(ZrGzipperTest, FailuresAreReportedAndReturnFalse) {
  TempDir dir;
  zrtest::LogCapture capture(zrGetLogger(L"framework.gzipper"), ZR_LOG_ERROR);
  zrtest::writeFile(dir.file("in.log"), "abc");

  EXPECT_FALSE(
      ZrGzipper::gzip(dir.wfile("missing.log"), L"", dir.wfile("out.gz"), 9, ZrGzipper::Report::ThroughLogger));
  // A missing source must not leave an empty archive behind.
  EXPECT_FALSE(zrtest::exists(dir.file("out.gz")));
  EXPECT_FALSE(
      ZrGzipper::gzip(dir.wfile("in.log"), L"", dir.wfile("no/such/dir/out.gz"), 9, ZrGzipper::Report::ThroughLogger));

  std::vector<std::wstring> messages = capture.messages();
  // One message for each failed call; the assertion also protects the two indexes below.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].starts_with(L"zrgzipper.cpp:"));
  EXPECT_TRUE(messages[0].ends_with(L" Input file " + dir.wfile("missing.log") + L" does not exist."))
      << std::string(messages[0].begin(), messages[0].end());
  EXPECT_TRUE(messages[1].ends_with(L" Failed to open output file: " + dir.wfile("no/such/dir/out.gz")));
}

TEST(ZrGzipperTest, ReadAndWriteErrorsFail) {
  TempDir dir;
  zrtest::LogCapture capture(zrGetLogger(L"framework.gzipper"), ZR_LOG_ERROR);
  // A folder opens for reading but every read fails: that must not pass for
  // an empty file, or the caller would delete a source it never saved.
  EXPECT_FALSE(
      ZrGzipper::gzip(zr::fromNarrow(dir.path()), L"", dir.wfile("out.gz"), 9, ZrGzipper::Report::ThroughLogger));
  ASSERT_FALSE(capture.messages().empty());
  EXPECT_TRUE(capture.messages()[0].ends_with(L" Input file read error."));
  // Clears the read error, so that the search below sees messages of the second failure.
  capture.clear();

  // /dev/full accepts the open and fails every write.
  if (!zrtest::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  zrtest::writeFile(dir.file("in.log"), randomBytes(70000, 3));
  EXPECT_FALSE(ZrGzipper::gzip(dir.wfile("in.log"), L"", L"/dev/full", 9, ZrGzipper::Report::ThroughLogger));
  bool sawWriteError = false;
  // Looks at all messages, since the write error need not be the first or the sole one.
  for (const auto& m : capture.messages()) sawWriteError |= m.ends_with(L"Output file write error.");
  EXPECT_TRUE(sawWriteError);
}

}  // namespace
}  // namespace zrgzipper_test
