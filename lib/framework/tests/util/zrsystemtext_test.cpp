/*
 * Checks the texts made from times, error codes and flag bits against fixed English strings. Time
 * formatting depends on the process-wide time zone, so a guard object pins it to UTC for the
 * length of the test. Error texts come from a code passed in or from errno, and flag texts join
 * the names of the set bits with " | ".
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/zrerrors.h"
#include "util/zrsystemtext.h"

namespace zrsystemtext_test {
namespace {

// Runs the test body in UTC and restores the time zone afterwards.
class UtcZone {
 public:
  UtcZone() {
    const char* tz = std::getenv("TZ");
    m_had = tz != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (m_had) m_old = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~UtcZone() {
    // An unset TZ and an empty one mean different things, so the flag decides between restoring
    // and removing the variable.
    if (m_had) {
      ::setenv("TZ", m_old.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool m_had = false;
  std::string m_old;
};

TEST(ZrSystemTextTest, FormatTime) {
  UtcZone utc;
  // Zero stands for "no time" and gives an empty text, not midnight of 1970.
  EXPECT_EQ(formatTime(0, false, L"%H:%M:%S"), L"");
  // 86400 is one day and 3723 is 3600 + 2 * 60 + 3, hence 01:02:03 on the second of January.
  EXPECT_EQ(formatTime(86400 + 3723, false, L"%Y-%m-%d %H:%M:%S"), L"1970-01-02 01:02:03");
  // With true the value is in milliseconds and the remainder is appended as three digits: 3601500
  // is 1 h, 1 s and 500 ms. Below, 45 ms becomes "045".
  EXPECT_EQ(formatTime(3600 * 1000 + 1500, true, L"%H:%M:%S"), L"01:00:01:500");
  EXPECT_EQ(formatTime(10045, true, L"%S"), L"10:045");
  // More than the 64-byte buffer holds gives an empty text, never a cut one.
  EXPECT_EQ(formatTime(1, false, std::wstring(80, L'x').c_str()), L"");
  EXPECT_FALSE(formatNow(L"%Y").empty());
}

TEST(ZrSystemTextTest, SystemErrorTexts) {
  EXPECT_EQ(systemErrorText(zr::kErrorPathNotFound), L"The system cannot find the path specified.");
  EXPECT_EQ(systemErrorText(zr::kErrorAccessDenied), L"Access is denied.");
  EXPECT_EQ(systemErrorText(zr::kErrorDirNotEmpty), L"The directory is not empty.");
  EXPECT_EQ(systemErrorText(zr::kErrorAlreadyExists), L"Cannot create a file when that file already exists.");
  // errno values without a Windows code keep the run-time library's text.
  EXPECT_EQ(systemErrorText(zr::kEexist), zr::errnoText(EEXIST));
  EXPECT_EQ(systemErrorText(123456), L"");
  errno = ENOTEMPTY;
  EXPECT_EQ(lastErrorText(), L"The directory is not empty.");
}

TEST(ZrSystemTextTest, ShellErrorText) {
  const std::wstring t = shellErrorText(0x75);
  EXPECT_EQ(t.rfind(L"Shell error 75 maybe (DE_OPCANCELLED: ", 0), 0u) << std::string(t.begin(), t.end());
  EXPECT_EQ(t.back(), L')');
  EXPECT_EQ(shellErrorText(0), L"Shell error 0 maybe (Success.)");
  // 0x10074 is the flag 0x10000 (ERRORONDEST) plus the code 0x74 (DE_ROOTDIR); both names are
  // shown.
  EXPECT_NE(shellErrorText(0x10074).find(L"maybe (DE_ROOTDIR | ERRORONDEST: "), std::wstring::npos);
  EXPECT_EQ(shellErrorText(zr::kErrorAccessDenied), L"Access is denied.");
}

TEST(ZrSystemTextTest, AttributeAndVolumeFlagNames) {
  EXPECT_EQ(fileAttributeNames(0x30), L"DIRECTORY | ARCHIVE");
  EXPECT_EQ(fileAttributeNames(0), L"");
  EXPECT_EQ(fileAttributeNames(0x8), L"");              // bit 0x8 has no name
  EXPECT_EQ(fileAttributeNames(0x10001), L"READONLY");  // only the low 16 bits count
  EXPECT_EQ(fileAttributeNames(0x4000), L"ENCRYPTED");
  EXPECT_EQ(volumeFlagNames(0x3), L"CASE_SENSITIVE_SEARCH | CASE_PRESERVED_NAMES");
  // Names follow ascending bit order, so bit 15 comes before bit 21 although the argument lists
  // them the other way round.
  EXPECT_EQ(volumeFlagNames(1u << 21 | 1u << 15), L"VOLUME_IS_COMPRESSED | SUPPORTS_TRANSACTIONS");
  EXPECT_EQ(volumeFlagNames(1u << 9), L"");
}

}  // namespace
}  // namespace zrsystemtext_test
