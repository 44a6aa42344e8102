/*
 * These tests build real files, folders and links in a temporary folder with POSIX calls, then
 * compare what the library reports with values the test set itself or read from the kernel. They
 * go from the single status query over the path helpers to the one-folder reader and the recursive
 * scanner. The same status type comes back from a direct query and from a listing, and its kind
 * tells the two apart. The scanner tests share a subclass that records callbacks, so the order and
 * number of calls can be checked after a scan has returned.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fs/zrdirectoryreader.h"
#include "fs/zrfilestat.h"
#include "fs/zrpathfunctions.h"
#include "fs/zrrecursivedirectoryscanner.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrskipasroot.h"
#include "test_support/zrtempdir.h"

namespace zrfilestat_test {
namespace {

using zrtest::TempDir;

TEST(ZrFileStatTest, StatOfFileAndFolder) {
  TempDir tmp;
  zrtest::writeFile(tmp.path("f.txt"), "hello");
  // utimensat takes the access time first and the modification time second. The fraction 999999999
  // lies just below the next second, so rounding instead of cutting would give 1200000001 and fail
  // the check below.
  const struct timespec times[2] = {{1000000000, 0}, {1200000000, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.path("f.txt").c_str(), times, 0), 0);
  struct stat native {};
  ASSERT_EQ(::stat(tmp.path("f.txt").c_str(), &native), 0);

  ZrFileStat st;
  ASSERT_EQ(ZrFileStat::stat(st, tmp.wpath("f.txt")), 0);
  EXPECT_EQ(st.getKind(), ZrFileStat::kFromHandle);
  EXPECT_EQ(st.getFileSize(), 5);
  EXPECT_EQ(st.getFileIndex(), static_cast<int64_t>(native.st_ino));
  EXPECT_EQ(st.getDevice(), static_cast<uint64_t>(native.st_dev));
  EXPECT_EQ(st.getModificationTime(), 1200000000);  // whole seconds, fraction dropped
  EXPECT_EQ(st.getAccessTime(), 1000000000);
  EXPECT_GE(st.getCreationTime(), 0);
  EXPECT_EQ(st.getAttributes(), 0u);
  EXPECT_FALSE(st.isDirectory());

  // The object still holds the file's values here, so this also shows that a successful call
  // replaces an earlier result. The exact comparison of the attributes demands that no read-only
  // or hidden flag is left or added.
  ASSERT_EQ(ZrFileStat::stat(st, tmp.wpath()), 0);
  EXPECT_TRUE(st.isDirectory());
  EXPECT_EQ(st.getAttributes(), ZrFileStat::kAttributeDirectory);
}

// The birth time is kept to the nanosecond, by a stat of the path and by a
// listing alike, beside its whole seconds; where the file system keeps none
// both are 0.
TEST(ZrFileStatTest, BirthTimeKeepsItsNanoseconds) {
  TempDir tmp;
  zrtest::writeFile(tmp.path("f.txt"), "hello");
  struct statx native {};
  ASSERT_EQ(::statx(AT_FDCWD, tmp.path("f.txt").c_str(), 0, STATX_BTIME, &native), 0);
  // statx can succeed without delivering a birth time; only the returned mask tells whether
  // stx_btime was filled in.
  const bool born = (native.stx_mask & STATX_BTIME) != 0;
  const int64_t seconds = born ? native.stx_btime.tv_sec : 0;
  // The nanosecond value counts from the epoch and includes the seconds: 2 s and 5 ns would give
  // 2000000005. The product is computed in 64 bits because seconds is an int64_t.
  const int64_t nanos = born ? seconds * 1000000000 + native.stx_btime.tv_nsec : 0;

  ZrFileStat st;
  ASSERT_EQ(ZrFileStat::stat(st, tmp.wpath("f.txt")), 0);
  EXPECT_EQ(st.getCreationTime(), seconds);
  EXPECT_EQ(st.getCreationTimeNanos(), nanos);
  ZrDirectoryReader reader(tmp.wpath());
  ASSERT_EQ(reader.open(), 0);
  int error = 0;
  // Without this count the test would pass even if the listing never delivered the file and the
  // checks in the loop never ran.
  int listed = 0;
  while (reader.next(error)) {
    if (reader.getName() != L"f.txt") continue;
    ++listed;
    EXPECT_EQ(reader.getStatus().getCreationTime(), seconds);
    EXPECT_EQ(reader.getStatus().getCreationTimeNanos(), nanos);
  }
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(ZrFileStat().getCreationTimeNanos(), 0);
}

TEST(ZrFileStatTest, AttributesFromModeAndName) {
  TempDir tmp;
  zrtest::writeFile(tmp.path(".hidden"), "");
  // Mode 0444 has no write bit, which gives the read-only flag; the leading dot of the name gives
  // the hidden one.
  ASSERT_EQ(::chmod(tmp.path(".hidden").c_str(), 0444), 0);
  ASSERT_EQ(::mkdir(tmp.path(".dir").c_str(), 0700), 0);
  ZrFileStat st;
  ASSERT_EQ(ZrFileStat::stat(st, tmp.wpath(".hidden")), 0);
  EXPECT_EQ(st.getAttributes(), ZrFileStat::kAttributeReadOnly | ZrFileStat::kAttributeHidden);
  // The trailing slash must not hide the name: taking the text after the last slash would give an
  // empty name and lose the hidden flag.
  ASSERT_EQ(ZrFileStat::stat(st, tmp.wpath(".dir/")), 0);
  EXPECT_EQ(st.getAttributes(), ZrFileStat::kAttributeHidden | ZrFileStat::kAttributeDirectory);
  std::wostringstream os;
  os << st;
  // The size of a folder depends on the file system, so the expected text takes it from the status
  // itself. The flag names come in a fixed order, HIDDEN before DIRECTORY.
  EXPECT_EQ(os.str(), L"size: " + std::to_wstring(st.getFileSize()) + L"; attr: HIDDEN | DIRECTORY");
}

TEST(ZrFileStatTest, FailuresReturnCodesAndLogAtDebug2) {
  TempDir tmp;
  zrtest::writeFile(tmp.path("file"), "x");
  zrtest::LogCapture log(zrGetLogger(L"framework.stat"), ZR_LOG_DEBUG2);
  ZrFileStat st;
  EXPECT_EQ(ZrFileStat::stat(st, tmp.wpath("missing")), zr::kErrorFileNotFound);
  // Here a regular file stands where a folder is needed, which yields a different code from a
  // missing last component.
  EXPECT_EQ(ZrFileStat::stat(st, tmp.wpath("file/below")), zr::kErrorPathNotFound);
  EXPECT_EQ(st.getKind(), ZrFileStat::kEmpty);  // untouched on failure
  const auto messages = log.messages();
  // Each of the two failed calls logs exactly one message. The assertion stops the test before
  // messages[0] could be read from an empty list.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], L"failed CreateFile \"" + tmp.wpath("missing") +
                             L"\" with error 2: The system cannot find the file specified.");
}

TEST(ZrFileStatTest, EmptyStatusDefaults) {
  const ZrFileStat st;
  EXPECT_EQ(st.getKind(), 0);
  // The size and the index start at -1 because 0 is a valid size, that of an empty file; the times
  // start at 0.
  EXPECT_EQ(st.getFileSize(), -1);
  EXPECT_EQ(st.getFileIndex(), -1);
  EXPECT_EQ(st.getCreationTime(), 0);
  EXPECT_EQ(st.getModificationTime(), 0);
  EXPECT_EQ(st.getAccessTime(), 0);
  EXPECT_EQ(st.getAttributes(), 0u);
  EXPECT_FALSE(st.isDirectory());
}

TEST(ZrPathFunctionsTest, JoinAbsoluteAndTrailingSeparator) {
  // The same string serves all three calls, so joinPath has to replace its contents; appending
  // would turn the second result into "/a/x/a".
  std::wstring out;
  zr::joinPath(out, L"/", L"a");
  EXPECT_EQ(out, L"/a");
  zr::joinPath(out, L"/x", L"a");
  EXPECT_EQ(out, L"/x/a");
  zr::joinPath(out, L"/x/", L"a");
  EXPECT_EQ(out, L"/x/a");

  EXPECT_TRUE(zr::isAbsolutePath(L"/a"));
  EXPECT_FALSE(zr::isAbsolutePath(L"a/b"));
  EXPECT_FALSE(zr::isAbsolutePath(L"C:x"));  // an ordinary Linux name
  EXPECT_FALSE(zr::isAbsolutePath(L""));
  EXPECT_EQ(zr::makeAbsolutePath(L"/a/b"), L"/a/b");
  EXPECT_EQ(zr::makeAbsolutePath(L"a/b"), zr::getCurrentDirectory() + L"/a/b");

  std::wstring p = L"/a/";
  zr::removeTrailingSeparator(p);
  EXPECT_EQ(p, L"/a");
  zr::removeTrailingSeparator(p);
  EXPECT_EQ(p, L"/a");
  p = L"/";
  zr::removeTrailingSeparator(p);
  EXPECT_EQ(p, L"/");  // the root stays the root
}

TEST(ZrPathFunctionsTest, ExistenceDirectoryAndTime) {
  TempDir tmp;
  zrtest::writeFile(tmp.path("f"), "x");
  ASSERT_EQ(::symlink("nowhere", tmp.path("dangling").c_str()), 0);
  EXPECT_TRUE(zr::pathExists(L"."));
  EXPECT_TRUE(zr::pathExists(L".."));
  EXPECT_FALSE(zr::pathExists(L""));
  // The string is built with an explicit length so that it really starts with a null character.
  // Cut at that character it would be an empty path, and the rest, "x", would be lost.
  EXPECT_FALSE(zr::pathExists(std::wstring(1, L'\0') + L"x"));
  EXPECT_TRUE(zr::pathExists(tmp.wpath("f")));
  EXPECT_FALSE(zr::pathExists(tmp.wpath("g")));
  // The link itself is there, but its target is not: the question is answered for the target.
  EXPECT_FALSE(zr::pathExists(tmp.wpath("dangling")));
  EXPECT_TRUE(zr::isDirectoryPath(tmp.wpath()));
  EXPECT_FALSE(zr::isDirectoryPath(tmp.wpath("f")));
  EXPECT_FALSE(zr::isDirectoryPath(tmp.wpath("g")));

  // UTIME_OMIT leaves the access time as it is, so only the modification time is set.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1300000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.path("f").c_str(), times, 0), 0);
  EXPECT_EQ(zr::getPathModificationTime(tmp.wpath("f")), 1300000000);
  // A missing file yields 0, which a caller cannot tell from a file last changed at the epoch.
  EXPECT_EQ(zr::getPathModificationTime(tmp.wpath("g")), 0);
}

TEST(ZrPathFunctionsTest, CurrentDirectoryBeyond256Characters) {
  TempDir tmp;
  std::string deep = tmp.path();
  for (int i = 0; i < 5; ++i) {
    // Each level adds a slash and 100 characters, so five levels add 505 to the temporary folder's
    // own path. Each single name stays below the usual Linux limit of 255 bytes.
    deep += "/" + std::string(100, static_cast<char>('k' + i));
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  }
  char* saved = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(deep.c_str()), 0);
  // Both results must be taken while the process is inside the deep folder. The working directory
  // belongs to the whole process, so it is restored before the results are compared.
  const std::wstring cwd = zr::getCurrentDirectory();
  const std::wstring abs = zr::makeAbsolutePath(L"rel");
  ASSERT_EQ(::chdir(saved), 0);
  std::free(saved);
  EXPECT_EQ(cwd, zr::fromNarrow(deep));
  EXPECT_EQ(abs, zr::fromNarrow(deep) + L"/rel");
}

// Lists a folder completely.
std::vector<std::wstring> listAll(ZrDirectoryReader& reader) {
  std::vector<std::wstring> names;
  int error = 0;
  while (reader.next(error)) names.push_back(reader.getName());
  // next() returns false at the end as well as on a failure; only the error code tells a complete
  // listing from a broken one.
  EXPECT_EQ(error, 0);
  return names;
}

TEST(ZrDirectoryReaderTest, EmptyAndMissingFolders) {
  TempDir tmp;
  ZrDirectoryReader empty(tmp.wpath());
  ASSERT_EQ(empty.open(), 0);
  // Starting from -1 shows that next() itself writes 0 at a normal end.
  int error = -1;
  EXPECT_FALSE(empty.next(error));
  EXPECT_EQ(error, 0);

  ZrDirectoryReader missing(tmp.wpath("nope"));
  EXPECT_EQ(missing.open(), zr::kErrorFileNotFound);
  // Asking for an entry after a failed open is allowed and delivers none.
  EXPECT_FALSE(missing.next(error));
}

TEST(ZrDirectoryReaderTest, ThousandsOfEntriesAcrossBlocksWithoutDotEntries) {
  TempDir tmp;
  std::set<std::wstring> expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "entry-with-a-longish-name-" + std::to_string(i);
    // Sizes run through 0 to 6, so neighbouring files differ and a status paired with the wrong
    // name is noticed.
    zrtest::writeFile(tmp.path(name), std::string(static_cast<size_t>(i % 7), 'x'));
    expected.insert(zr::fromNarrow(name));
  }
  ASSERT_EQ(::mkdir(tmp.path("sub").c_str(), 0700), 0);
  expected.insert(L"sub");

  ZrDirectoryReader reader(tmp.wpath());
  ASSERT_EQ(reader.open(), 0);
  std::set<std::wstring> seen;
  int error = 0;
  while (reader.next(error)) {
    const std::wstring& name = reader.getName();
    EXPECT_TRUE(seen.insert(name).second) << "delivered twice";
    EXPECT_EQ(reader.getFullPath(), tmp.wpath() + L"/" + name);
    const ZrFileStat& st = reader.getStatus();
    EXPECT_EQ(st.getKind(), ZrFileStat::kFromDirectoryEntry);
    if (name == L"sub") {
      EXPECT_TRUE(st.isDirectory());
    } else {
      // The number after the last dash gives the expected size: "entry-with-a-longish-name-1000"
      // leads to 1000 % 7 = 6.
      const int i = std::stoi(name.substr(name.rfind(L'-') + 1));
      EXPECT_EQ(st.getFileSize(), i % 7);
    }
  }
  EXPECT_EQ(error, 0);
  // Equality of the sets also rules out "." and "..", which are not among the expected names.
  EXPECT_EQ(seen, expected);

  // Opening again starts over from the first entry.
  ASSERT_EQ(reader.open(), 0);
  EXPECT_EQ(listAll(reader).size(), expected.size());
}

TEST(ZrDirectoryReaderTest, SymbolicLinksAreEntriesNotFollowed) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.path("target").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp.path("target").c_str(), tmp.path("link").c_str()), 0);
  ZrDirectoryReader reader(tmp.wpath());
  ASSERT_EQ(reader.open(), 0);
  int error = 0;
  int links = 0;
  while (reader.next(error)) {
    if (reader.getName() == L"link") {
      ++links;
      // The link points to a folder, so a status that followed it would say directory here.
      EXPECT_FALSE(reader.getStatus().isDirectory());
      EXPECT_TRUE(reader.getStatus().isSymbolicLink());
    }
  }
  EXPECT_EQ(links, 1);
}

// Keeps what the scanner reports, in order of arrival and in one list per callback. The lists grow
// over repeated scans; a test that scans again has to clear those it wants to check afresh.
class RecordingScanner : public ZrRecursiveDirectoryScanner {
 public:
  using ZrRecursiveDirectoryScanner::ZrRecursiveDirectoryScanner;
  void visit(const std::wstring& path, const ZrFileStat&) override { visited.push_back(path); }
  void reportError(const std::wstring& path, int error) override { errors.emplace_back(path, error); }
  void reportMaxDepth(const std::wstring& path) override { maxDepth.push_back(path); }

  std::vector<std::wstring> visited;
  std::vector<std::pair<std::wstring, int>> errors;
  std::vector<std::wstring> maxDepth;
};

TEST(ZrRecursiveDirectoryScannerTest, OrderModes) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.path("a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.path("a/b").c_str(), 0700), 0);
  zrtest::writeFile(tmp.path("a/b/c"), "x");

  RecordingScanner after(ZrRecursiveDirectoryScanner::kContentsFirst);
  after.scan(tmp.wpath());
  // One folder per level makes the order certain, as siblings could be listed in any order. The
  // scanned root itself is not visited in either mode.
  EXPECT_EQ(after.visited, (std::vector<std::wstring>{tmp.wpath("a/b/c"), tmp.wpath("a/b"), tmp.wpath("a")}));

  RecordingScanner before(ZrRecursiveDirectoryScanner::kFolderFirst);
  before.scan(tmp.wpath());
  EXPECT_EQ(before.visited, (std::vector<std::wstring>{tmp.wpath("a"), tmp.wpath("a/b"), tmp.wpath("a/b/c")}));
  EXPECT_TRUE(before.errors.empty());

  // A scanner can be used again; a missing root is reported once.
  before.visited.clear();
  before.scan(tmp.wpath("missing"));
  EXPECT_TRUE(before.visited.empty());
  // The errors were empty after the first scan, so this single entry belongs to the missing root.
  ASSERT_EQ(before.errors.size(), 1u);
  EXPECT_EQ(before.errors[0].second, zr::kErrorFileNotFound);
}

TEST(ZrRecursiveDirectoryScannerTest, DepthLimitStopsAFolderChain) {
  TempDir tmp;
  std::string p = tmp.path();
  std::vector<std::wstring> chain;
  for (int i = 1; i <= 150; ++i) {
    p += "/d";
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    chain.push_back(zr::fromNarrow(p));
  }
  zrtest::writeFile(tmp.path("top.txt"), "x");
  RecordingScanner scanner(ZrRecursiveDirectoryScanner::kFolderFirst);
  scanner.scan(tmp.wpath());
  // The chain goes on for 49 more folders, but since the descent ends at the limit there is just
  // one report.
  ASSERT_EQ(scanner.maxDepth.size(), 1u);
  EXPECT_EQ(scanner.maxDepth[0], chain[100]);  // the folder at depth 101
  // Everything above it is listed: top.txt and the folders at depths 1 to 101.
  EXPECT_EQ(scanner.visited.size(), 1u + 101u);
  EXPECT_NE(std::find(scanner.visited.begin(), scanner.visited.end(), chain[100]), scanner.visited.end());
  EXPECT_EQ(std::find(scanner.visited.begin(), scanner.visited.end(), chain[101]), scanner.visited.end());
}

TEST(ZrRecursiveDirectoryScannerTest, LinkToAncestorIsNotFollowed) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.path("a").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp.path().c_str(), tmp.path("a/loop").c_str()), 0);
  RecordingScanner scanner(ZrRecursiveDirectoryScanner::kContentsFirst);
  scanner.scan(tmp.wpath());
  // The link is visited as an entry of its own. Following it would lead back to the root and on
  // through a/loop/a/loop until the depth limit, which the empty maxDepth rules out.
  EXPECT_EQ(scanner.visited, (std::vector<std::wstring>{tmp.wpath("a/loop"), tmp.wpath("a")}));
  EXPECT_TRUE(scanner.maxDepth.empty());
}

TEST(ZrRecursiveDirectoryScannerTest, UnreadableFolderIsReportedAndSkipped) {
  ZR_SKIP_AS_ROOT("root reads every folder, so none stays unreadable");
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.path("locked").c_str(), 0700), 0);
  zrtest::writeFile(tmp.path("locked/x"), "x");
  zrtest::writeFile(tmp.path("sibling"), "x");
  // The permissions go last, because the file inside could not be created once the folder is
  // locked.
  ASSERT_EQ(::chmod(tmp.path("locked").c_str(), 0), 0);
  RecordingScanner scanner(ZrRecursiveDirectoryScanner::kFolderFirst);
  scanner.scan(tmp.wpath());
  ASSERT_EQ(scanner.errors.size(), 1u);
  EXPECT_EQ(scanner.errors[0], std::make_pair(tmp.wpath("locked"), zr::kErrorAccessDenied));
  // The folder that cannot be opened does not end the scan: its sibling is still visited,
  // whichever of the two is listed first.
  EXPECT_NE(std::find(scanner.visited.begin(), scanner.visited.end(), tmp.wpath("sibling")), scanner.visited.end());
}

}  // namespace
}  // namespace zrfilestat_test
