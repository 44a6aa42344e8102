/*
 * Pins down the text, type hierarchy and logging of the exception family. Exceptions are thrown
 * and caught through their bases to check what survives, and ZR_THROW is run against a capturing
 * logger at several levels to compare the logged line with the thrown message.
 */
#include "exception/zrexception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"

namespace zrexception_test {
namespace {

TEST(ZrExceptionTest, PrintsTypeNameColonAndMessage) {
  std::wostringstream os;
  ZrIoException(L"").print(os);
  EXPECT_EQ(os.str(), L"ZrIoException: ");
  EXPECT_EQ(ZrIoException(L"short read").text(), L"ZrIoException: short read");
}

TEST(ZrExceptionTest, FileExceptionIsASysExceptionWithTheSystemText) {
  try {
    throw ZrFileException(ENOENT);
  } catch (const ZrSysException& e) {
    // Caught by reference to the base, the object still reports the type that was thrown.
    EXPECT_EQ(e.typeName(), L"ZrFileException");
    EXPECT_EQ(e.errorNumber(), ENOENT);
    EXPECT_EQ(e.message(), L"No such file or directory");
  }
  bool caught = false;
  try {
    throw ZrFileException(EACCES);
  } catch (const ZrException&) {
    caught = true;
  }
  EXPECT_TRUE(caught);
}

TEST(ZrExceptionTest, StandardExceptionsAreNotInTheFamily) {
  bool caughtAsZr = false;
  try {
    // The inner handler must not match; the outer one then swallows the exception so the test can
    // reach its check.
    try {
      throw std::runtime_error("x");
    } catch (const ZrException&) {
      caughtAsZr = true;
    }
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(caughtAsZr);
}

TEST(ZrExceptionTest, ThrowLogsExactlyOneErrorLineWhenTheLoggerAdmitsIt) {
  ZrLogger* logger = zrGetLogger(L"test.throwing");
  struct Case {
    int level;
    size_t lines;
  } cases[] = {{ZR_LOG_NONE, 0}, {ZR_LOG_NOTICE, 0}, {ZR_LOG_ERROR, 1}, {ZR_LOG_TRACE, 1}};
  for (const auto& c : cases) {
    // A new capture for each case, so lines from an earlier level are not counted.
    zrtest::LogCapture capture(logger, c.level);
    int line = 0;
    try {
      // Must stay directly above ZR_THROW, since the logged text contains that statement's line.
      line = __LINE__ + 1;
      ZR_THROW(logger, ZrIoException(ZR_MSG(L"bad " << 42)));
    } catch (const ZrIoException& e) {
      EXPECT_EQ(e.message(), L"bad 42");
    }
    ASSERT_EQ(capture.lines().size(), c.lines) << "level " << c.level;
    if (c.lines) {
      EXPECT_NE(capture.lines()[0].find(L"[error]"), std::wstring::npos);
      EXPECT_EQ(capture.messages()[0],
                L"zrexception_test.cpp:" + std::to_wstring(line) + L" THROW: ZrIoException: bad 42");
    }
  }
}

TEST(ZrExceptionTest, MessageComposedInLogMsgIsCutAt2047Characters) {
  ZrIoException e(ZR_MSG(std::wstring(5000, L'y')));
  EXPECT_EQ(e.message().size(), 2047u);
}

}  // namespace
}  // namespace zrexception_test
