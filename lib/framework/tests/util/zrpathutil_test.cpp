/*
 * Feeds literal paths, URLs, byte buffers and host names to free helper functions and compares the
 * returned values and output parameters exactly. Most tests are plain value checks that share no
 * state, so their order does not matter. The parent-existence test needs a real temporary
 * directory, the clock test really sleeps, and the process-ending helper runs in a child process
 * so that the test runner survives it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <cwchar>
#include <sstream>
#include <string>

#include "test_support/zrtempdir.h"
#include "util/zrpathutil.h"
#include "util/zrtextutil.h"
#include "util/zrtimeutil.h"

namespace zrpathutil_test {
namespace {

// The return value and the output text are separate answers: "/a" has a parent whose text is
// empty, while "a" has none and also gives an empty text. A caller must therefore test the bool,
// not the string.
TEST(ZrPathUtilTest, ParentNameAndExtension) {
  struct Case {
    const wchar_t* path;
    bool hasParent;
    const wchar_t* parent;
    const wchar_t* name;
    const wchar_t* extension;  // nullptr: none
  };
  const Case cases[] = {
      {L"/a/b.txt", true, L"/a", L"b.txt", L".txt"},
      {L"/a/", false, L"", L"", nullptr},
      {L"a", false, L"", L"a", nullptr},
      {L"/a", true, L"", L"a", nullptr},
      {L"/x.d/file", true, L"/x.d", L"file", nullptr},
      {L"/a/.hidden", true, L"/a", L".hidden", L".hidden"},
      {L"x.tar.gz", false, L"", L"x.tar.gz", L".gz"},
      // A backslash is an ordinary character of a Linux file name.
      {L"/a/b\\c", true, L"/a", L"b\\c", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.path, c.path + wcslen(c.path)));
    // Seeded so that a helper which returns false without clearing its output is caught; the table
    // expects an empty text in that case.
    std::wstring parent = L"junk";
    EXPECT_EQ(getParentDirectory(c.path, parent), c.hasParent);
    EXPECT_EQ(parent, c.parent);
    EXPECT_EQ(getFileNamePart(c.path), c.name);
    std::wstring ext = L"junk";
    EXPECT_EQ(getFileExtension(c.path, ext), c.extension != nullptr);
    EXPECT_EQ(ext, c.extension ? c.extension : L"");
  }
}

TEST(ZrPathUtilTest, SplitAndAppend) {
  std::wstring dir, name;
  splitPath(L"/a/b/c", dir, name);
  EXPECT_EQ(dir, L"/a/b");
  EXPECT_EQ(name, L"c");
  splitPath(L"plain", dir, name);
  // Unlike getParentDirectory, which reports no parent for a bare name, splitPath answers ".", so
  // the directory part can be used as it is.
  EXPECT_EQ(dir, L".");
  EXPECT_EQ(name, L"plain");
  // The output may alias the input.
  std::wstring p = L"/x/y";
  splitPath(p, p, name);
  EXPECT_EQ(p, L"/x");
  EXPECT_EQ(name, L"y");

  // One separator is added when the left side lacks it, and none when either side is empty, so L""
  // with L"b" stays relative.
  EXPECT_EQ(appendPathComponent(L"/a", L"b"), L"/a/b");
  EXPECT_EQ(appendPathComponent(L"/a/", L"b"), L"/a/b");
  EXPECT_EQ(appendPathComponent(L"", L"b"), L"b");
  EXPECT_EQ(appendPathComponent(L"/a", L""), L"/a");
}

TEST(ZrPathUtilTest, LinuxHasNoDrivesOrLongPathForm) {
  EXPECT_FALSE(isBareDrive(L"C:"));
  // Over 300 characters, well past the classic 260-character Windows limit, so a length-triggered
  // rewrite would show up here.
  const std::wstring longPath = L"/" + std::wstring(300, L'x') + L"/y";
  std::wstring p = longPath;
  toLongPath(p);
  EXPECT_EQ(p, longPath);
  EXPECT_EQ(longPathForm(L"C:"), L"C:");
}

TEST(ZrPathUtilTest, FileUrlToPath) {
  EXPECT_EQ(fileUrlToPath(L"file:///x/y.txt"), L"/x/y.txt");
  // Percent escapes are kept as they are: "%20" does not become a space.
  EXPECT_EQ(fileUrlToPath(L"file:///x/a%20b"), L"/x/a%20b");
  // The scheme is matched case-sensitively, and a text that does not match comes back unchanged
  // rather than empty.
  EXPECT_EQ(fileUrlToPath(L"File:///x"), L"File:///x");
  EXPECT_EQ(fileUrlToPath(L"http://h/x"), L"http://h/x");
}

TEST(ZrPathUtilTest, StartsWithAndReplace) {
  EXPECT_TRUE(startsWith(L"Hello", L"He", true));
  EXPECT_FALSE(startsWith(L"Hello", L"he", true));
  EXPECT_TRUE(startsWith(L"Hello", L"hE", false));
  // Case folding has to reach beyond ASCII: U+00C9 and U+00E9 are the same letter in two cases.
  EXPECT_TRUE(startsWith(L"\u00C9t\u00E9", L"\u00E9T", false));
  EXPECT_FALSE(startsWith(L"He", L"Hello", false));
  std::wstring t = L"a.b.c";
  replaceChar(t, L'.', L'/');
  EXPECT_EQ(t, L"a/b/c");
}

TEST(ZrPathUtilTest, PathPrefixEndsAtComponentBoundary) {
  // "/ab" is a textual prefix of "/abc", but the next character is 'c' and not the separator, so
  // it is no path prefix. The root "/" ends in the separator itself and needs none after it.
  EXPECT_FALSE(isPathPrefixOf(L"/abc", L"/ab", L'/', true));
  EXPECT_TRUE(isPathPrefixOf(L"/abc", L"/abc", L'/', true));
  EXPECT_TRUE(isPathPrefixOf(L"/abc", L"/", L'/', true));
  EXPECT_TRUE(isPathPrefixOf(L"/abc", L"", L'/', true));
  EXPECT_TRUE(isPathPrefixOf(L"/ab/c", L"/ab", L'/', true));
  EXPECT_FALSE(isPathPrefixOf(L"/AB/c", L"/ab", L'/', true));
  EXPECT_TRUE(isPathPrefixOf(L"/AB/c", L"/ab", L'/', false));
}

// The codes are 0 for equal, 1 when the second path contains the first, 2 when the first contains
// the second, and 3 for unrelated; swapping the arguments swaps 1 and 2.
TEST(ZrPathUtilTest, PathRelationIgnoresCase) {
  EXPECT_EQ(pathRelation(L"/A/b", L"/a"), 1);
  EXPECT_EQ(pathRelation(L"/a", L"/A/b"), 2);
  EXPECT_EQ(pathRelation(L"/A", L"/AB"), 3);
  EXPECT_EQ(pathRelation(L"/x/Y", L"/X/y"), 0);
}

TEST(ZrPathUtilTest, ParentDirectoryExists) {
  zrtest::TempDir tmp;
  EXPECT_TRUE(parentDirectoryExists(tmp.wpath("missing")));
  EXPECT_FALSE(parentDirectoryExists(tmp.wpath("missing/x")));
  EXPECT_TRUE(parentDirectoryExists(L"/tmp"));  // the root
  EXPECT_FALSE(parentDirectoryExists(L"relative"));
  zrtest::writeFile(tmp.path("file"), "x");
  // The parent exists here but is a regular file, which does not count as a directory.
  EXPECT_FALSE(parentDirectoryExists(tmp.wpath("file/x")));
}

TEST(ZrTextUtilTest, CompareByteBuffers) {
  const unsigned char a[] = {1, 2, 0xFF};
  const unsigned char b[] = {1, 2, 0x01};
  EXPECT_EQ(compareByteBuffers(a, 3, b, 3), 1);  // bytes compare unsigned
  EXPECT_EQ(compareByteBuffers(b, 3, a, 3), -1);
  // The common bytes are equal, so the length decides and the shorter buffer sorts first.
  EXPECT_EQ(compareByteBuffers(a, 2, a, 3), -1);
  EXPECT_EQ(compareByteBuffers(a, 3, a, 2), 1);
  EXPECT_EQ(compareByteBuffers(a, 3, a, 3), 0);
  EXPECT_EQ(compareByteBuffers(nullptr, 0, nullptr, 0), 0);
}

TEST(ZrTextUtilTest, DumpTextShortAndLongBuffers) {
  const unsigned char two[] = {0x0A, 0xFF};
  std::wostringstream os;
  writeBytesDump(os, two, 2);
  os << 255;  // the stream is back in decimal mode
  // Bytes are written in hex without zero padding, so 0x0A gives "a" and the two bytes read "aff".
  // A stream left in hex mode would print the 255 as "ff".
  EXPECT_EQ(os.str(), L"cb=2,data=[aff]255");

  unsigned char big[200] = {};
  const std::wstring longForm = bytesDumpText(big, sizeof big);
  EXPECT_EQ(longForm.rfind(L"p=", 0), 0u);
  EXPECT_NE(longForm.find(L" cb=200"), std::wstring::npos);
  // A null pointer with a non-zero count must not be read, so no data part appears.
  EXPECT_EQ(bytesDumpText(nullptr, 3).find(L"data"), std::wstring::npos);
}

TEST(ZrTextUtilTest, HostWithoutPort) {
  EXPECT_EQ(hostWithoutPort(L"h:443"), L"h");
  EXPECT_EQ(hostWithoutPort(L"example.org"), L"example.org");
  EXPECT_EQ(hostWithoutPort(L""), L"");
  EXPECT_EQ(hostWithoutPort(L":80"), L"");
}

TEST(ZrTimeUtilTest, ClockAndSleep) {
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const int64_t ms = currentTimeMillis();
  zr::sleepMillis(20);
  EXPECT_GE(currentTimeMillis() - ms, 20);
  const int64_t now = currentTimeSeconds();
  EXPECT_GE(now, before);
  // Five seconds of slack keep a slow machine from failing the test.
  EXPECT_LE(now, before + 5);
}

// The DeathTest suffix makes GoogleTest run this suite ahead of the others, before they can start
// threads that a fork would not carry over.
TEST(ZrTimeUtilDeathTest, TerminateProcessEndsAtOnceWithTheCode) {
  // No destructors or exit handlers run: the buffered text is never written.
  EXPECT_EXIT(
      {
        std::fputs("unflushed", stdout);
        terminateProcess(zr::kFatalExitCode);
      },
      testing::ExitedWithCode(zr::kFatalExitCode), "");
}

}  // namespace
}  // namespace zrpathutil_test
