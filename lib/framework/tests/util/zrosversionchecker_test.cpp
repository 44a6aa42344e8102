/*
 * Checks how a kernel release string is split into three numbers, and that checkOsVersion returns
 * true and logs two messages about the running system. The second test runs against the actual
 * host, so it builds its expected text from queryOsVersion instead of fixed values.
 */
#include "util/zrosversionchecker.h"

#include <gtest/gtest.h>

#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"

namespace zrosversionchecker_test {
namespace {

TEST(ZrOsVersionCheckerTest, ParsesTheLeadingNumbersOfAKernelRelease) {
  struct Case {
    const wchar_t* release;
    bool ok;
    int major, minor, build;
  } cases[] = {
      {L"6.1.0-18-amd64", true, 6, 1, 0}, {L"5.15.90.1-microsoft-standard-WSL2", true, 5, 15, 90},
      {L"4.19", true, 4, 19, 0},          {L"3", true, 3, 0, 0},
      {L"6.x.2", true, 6, 0, 0},          {L"", false, 0, 0, 0},
      {L"rc-6.1", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Starting from -1 proves that the outputs are written even on failure, where zeros are
    // expected.
    int major = -1, minor = -1, build = -1;
    EXPECT_EQ(zr::parseKernelRelease(c.release, major, minor, build), c.ok) << c.release;
    EXPECT_EQ(major, c.major) << c.release;
    EXPECT_EQ(minor, c.minor) << c.release;
    EXPECT_EQ(build, c.build) << c.release;
  }
}

TEST(ZrOsVersionCheckerTest, LogsTheSystemAndNeverBlocksStartUp) {
  zr::OsVersion os;
  ASSERT_TRUE(zr::queryOsVersion(os));
  EXPECT_FALSE(os.systemName.empty());
  EXPECT_FALSE(os.release.empty());

  zrtest::LogCapture capture(zrGetLogger(L"framework.os_version_checker"), ZR_LOG_INFO);
  EXPECT_TRUE(checkOsVersion());
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 2u);
  // rfind from position 0 can match only at the start, making this a prefix check; the build
  // number's value is not compared.
  EXPECT_EQ(messages[0].rfind(os.systemName + L" OS major version: " + std::to_wstring(os.major) + L" minor version: " +
                                  std::to_wstring(os.minor) + L" build number: ",
                              0),
            0u)
      << messages[0];
  EXPECT_NE(messages[0].find(L" release: " + os.release), std::wstring::npos) << messages[0];
  EXPECT_EQ(messages[1], L"OS version falls within supported range");
}

}  // namespace
}  // namespace zrosversionchecker_test
