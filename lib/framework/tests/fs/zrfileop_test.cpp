#include <gtest/gtest.h>

#include <ace/FILE_IO.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "../../src/fs/zrfileopdatacopy.h"
#include "fs/zrdurablefolders.h"
#include "fs/zrfileop.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrskipasroot.h"
#include "test_support/zrtempdir.h"

namespace zrfileop_test {
namespace {

using zrtest::exists;
using zrtest::readFile;
using zrtest::TempDir;
using zrtest::writeFile;

ZrLogger* fileopLogger() { return zrGetLogger(L"framework.fileop"); }

bool isDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names in a folder other than the temporary files a failed step may leave.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ZrFileOpTest, MkdirCreatesParentsOnlyWhenAsked) {
  TempDir tmp;
  zrtest::LogCapture log(fileopLogger(), ZR_LOG_ERROR);
  EXPECT_EQ(ZrFileOp::mkdir(tmp.wpath("a/b/c"), false), zr::kErrorPathNotFound);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_NE(log.messages()[0].find(L"mkdir \"" + tmp.wpath("a/b/c") +
                                   L"\" failed with error 3: The system cannot find the path specified."),
            std::wstring::npos);
  EXPECT_FALSE(exists(tmp.path("a")));

  log.clear();
  EXPECT_EQ(ZrFileOp::mkdir(tmp.wpath("a/b/c"), true), 0);
  EXPECT_TRUE(isDir(tmp.path("a/b/c")));
  // Already there: 17, silently (also for a name with a trailing blank).
  EXPECT_EQ(ZrFileOp::mkdir(tmp.wpath("a/b/c"), true), zr::kEexist);
  EXPECT_EQ(ZrFileOp::mkdir(tmp.wpath("a/b"), false), zr::kEexist);
  EXPECT_EQ(ZrFileOp::mkdir(tmp.wpath("blank "), false), 0);
  EXPECT_TRUE(isDir(tmp.path("blank ")));
  EXPECT_TRUE(log.messages().empty());

  // A relative path without any existing parent has no parent to create.
  EXPECT_EQ(ZrFileOp::mkdir(L"", true), zr::kErrorFileNotFound);
  // A parent that is a file.
  writeFile(tmp.path("file"), "x");
  EXPECT_EQ(ZrFileOp::mkdir(tmp.wpath("file/sub"), true), zr::kErrorPathNotFound);
}

TEST(ZrFileOpTest, RmdirMissingNonEmptyAndRecursive) {
  TempDir tmp;
  zrtest::LogCapture log(fileopLogger(), ZR_LOG_ERROR);
  EXPECT_EQ(ZrFileOp::rmdir(tmp.wpath("missing"), true), zr::kErrorFileNotFound);
  EXPECT_TRUE(log.messages().empty());

  ASSERT_EQ(::mkdir(tmp.path("d").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.path("d/sub").c_str(), 0700), 0);
  writeFile(tmp.path("d/ro.txt"), "x");
  writeFile(tmp.path("d/sub/ro2.txt"), "x");
  ASSERT_EQ(::chmod(tmp.path("d/ro.txt").c_str(), 0444), 0);
  ASSERT_EQ(::chmod(tmp.path("d/sub/ro2.txt").c_str(), 0444), 0);
  ASSERT_EQ(::chmod(tmp.path("d/sub").c_str(), 0500), 0);  // no write permission

  EXPECT_EQ(ZrFileOp::rmdir(tmp.wpath("d"), false), zr::kErrorDirNotEmpty);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_NE(
      log.messages()[0].find(L"rmdir \"" + tmp.wpath("d") + L"\" failed with error 145: The directory is not empty."),
      std::wstring::npos);
  EXPECT_TRUE(exists(tmp.path("d/ro.txt")));

  EXPECT_EQ(ZrFileOp::rmdir(tmp.wpath("d"), true), 0);
  EXPECT_FALSE(exists(tmp.path("d")));

  writeFile(tmp.path("plain"), "x");
  EXPECT_EQ(ZrFileOp::rmdir(tmp.wpath("plain"), true), zr::kErrorDirectory);
  EXPECT_TRUE(exists(tmp.path("plain")));
}

TEST(ZrFileOpTest, RecursiveRmdirRemovesLinksNotTheirTargets) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.path("keep").c_str(), 0700), 0);
  writeFile(tmp.path("keep/precious"), "data");
  ASSERT_EQ(::mkdir(tmp.path("d").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp.path("keep").c_str(), tmp.path("d/link").c_str()), 0);
  EXPECT_EQ(ZrFileOp::rmdir(tmp.wpath("d"), true), 0);
  EXPECT_FALSE(exists(tmp.path("d")));
  EXPECT_EQ(readFile(tmp.path("keep/precious")), "data");
}

TEST(ZrFileOpTest, UnlinkReadOnlyAndMissing) {
  TempDir tmp;
  writeFile(tmp.path("ro"), "x");
  ASSERT_EQ(::chmod(tmp.path("ro").c_str(), 0444), 0);
  EXPECT_EQ(ZrFileOp::unlink(tmp.wpath("ro")), 0);
  EXPECT_FALSE(exists(tmp.path("ro")));

  zrtest::LogCapture log(fileopLogger(), ZR_LOG_ERROR);
  EXPECT_EQ(ZrFileOp::unlink(tmp.wpath("ro")), zr::kErrorFileNotFound);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_NE(log.messages()[0].find(L"unlink \"" + tmp.wpath("ro") +
                                   L"\" failed with error 2: The system cannot find the file specified."),
            std::wstring::npos);
  ASSERT_EQ(::mkdir(tmp.path("dir").c_str(), 0700), 0);
  EXPECT_EQ(ZrFileOp::unlink(tmp.wpath("dir")), zr::kErrorAccessDenied);
}

TEST(ZrFileOpTest, OpenTranslatesFlags) {
  TempDir tmp;
  const std::wstring path = tmp.wpath("f");
  {
    ACE_FILE_IO file;
    ASSERT_EQ(ZrFileOp::open(path, file, ZrFileOp::kOpenWriteOnly | ZrFileOp::kOpenCreate), 0);
    EXPECT_EQ(file.send_n("hello", 5), 5);
    // Opened close-on-exec.
    EXPECT_NE(::fcntl(file.get_handle(), F_GETFD) & FD_CLOEXEC, 0);
    file.close();
  }
  {
    ACE_FILE_IO file;  // 0x109: write only, append, create
    ASSERT_EQ(ZrFileOp::open(path, file, 0x109), 0);
    EXPECT_EQ(file.send_n(" world", 6), 6);
    file.close();
  }
  EXPECT_EQ(readFile(tmp.path("f")), "hello world");
  {
    ACE_FILE_IO file;
    ASSERT_EQ(ZrFileOp::open(path, file, ZrFileOp::kOpenReadOnly), 0);
    char buf[16] = {};
    EXPECT_EQ(file.recv(buf, sizeof buf), 11);
    EXPECT_EQ(file.send_n("x", 1), -1);  // read only
    file.close();
  }
  {
    ACE_FILE_IO file;
    ASSERT_EQ(ZrFileOp::open(path, file, ZrFileOp::kOpenWriteOnly | ZrFileOp::kOpenTruncate), 0);
    file.close();
    EXPECT_EQ(readFile(tmp.path("f")), "");
  }

  zrtest::LogCapture log(fileopLogger(), ZR_LOG_ERROR);
  ACE_FILE_IO file;
  EXPECT_EQ(ZrFileOp::open(path, file, ZrFileOp::kOpenWriteOnly | ZrFileOp::kOpenCreate | ZrFileOp::kOpenExclusive),
            zr::kEexist);
  EXPECT_EQ(ZrFileOp::open(tmp.wpath("missing"), file, ZrFileOp::kOpenReadOnly), zr::kEnoent);
  ASSERT_EQ(log.messages().size(), 2u);
  EXPECT_NE(log.messages()[1].find(L"open \"" + tmp.wpath("missing") +
                                   L"\" with flags 0 failed with error 2: No such file or directory"),
            std::wstring::npos);
}

TEST(ZrFileOpTest, OpenOfAVeryLongPath) {
  TempDir tmp;
  // Deeper than the 4096-byte address of the ACE connector; reached through
  // a short relative walk is not possible, so the system refuses it cleanly.
  std::wstring longPath = tmp.wpath();
  while (longPath.size() < 5000) longPath += L"/" + std::wstring(200, L'n');
  ACE_FILE_IO file;
  EXPECT_NE(ZrFileOp::open(longPath, file, ZrFileOp::kOpenReadOnly), 0);
  EXPECT_EQ(file.get_handle(), ACE_INVALID_HANDLE);
}

TEST(ZrFileOpTest, CopyRefusesExistingDestinationWithoutOverwrite) {
  TempDir tmp;
  writeFile(tmp.path("src"), "new");
  writeFile(tmp.path("dst"), "old content");
  zrtest::LogCapture log(fileopLogger(), ZR_LOG_ERROR);
  EXPECT_EQ(ZrFileOp::copy(tmp.wpath("src"), tmp.wpath("dst"), false, false), zr::kEexist);
  EXPECT_EQ(readFile(tmp.path("dst")), "old content");
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_NE(log.messages()[0].find(L"copy from \"" + tmp.wpath("src") + L"\" to \"" + tmp.wpath("dst") +
                                   L"\" failed: dest exists size: 11; attr: "),
            std::wstring::npos);
}

TEST(ZrFileOpTest, CopyOverwriteLeavesNoTailOfTheOldFile) {
  TempDir tmp;
  const std::string big(10000, 'x');
  writeFile(tmp.path("src"), "short");
  writeFile(tmp.path("dst"), big);
  ASSERT_EQ(::chmod(tmp.path("dst").c_str(), 0640), 0);
  EXPECT_EQ(ZrFileOp::copy(tmp.wpath("src"), tmp.wpath("dst"), true, false), 0);
  EXPECT_EQ(readFile(tmp.path("dst")), "short");
  struct stat st {};
  ASSERT_EQ(::stat(tmp.path("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);                                       // the replaced file's permissions stay
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"dst", "src"}));  // no temporary left

  // Copying a file onto itself keeps its content.
  EXPECT_EQ(ZrFileOp::copy(tmp.wpath("dst"), tmp.wpath("dst"), true, false), 0);
  EXPECT_EQ(readFile(tmp.path("dst")), "short");

  // Data larger than one block, into a folder created on the way.
  writeFile(tmp.path("bigsrc"), big + "end");
  EXPECT_EQ(ZrFileOp::copy(tmp.wpath("bigsrc"), tmp.wpath("new/dir/copy"), false, true), 0);
  EXPECT_EQ(readFile(tmp.path("new/dir/copy")), big + "end");
}

// A copy reported done survives a power loss: the folder holding the new
// name is flushed once the copy is in place, and so is every folder made on
// the way and the existing folder that holds the topmost of them.
TEST(ZrFileOpTest, CopyIsDurableWhenReportedDone) {
  TempDir tmp;
  writeFile(tmp.path("src"), "new");
  writeFile(tmp.path("dst"), "old");
  // Each flushed folder, with the destination's content at that moment.
  std::vector<std::pair<std::string, std::string>> flushes;
  std::string watched;
  const ZrDurableFolders::SyncObserver previous = ZrDurableFolders::setSyncObserver([&](const std::string& folder) {
    flushes.emplace_back(folder, exists(watched) ? readFile(watched) : std::string("(none)"));
  });
  watched = tmp.path("dst");
  EXPECT_EQ(ZrFileOp::copy(tmp.wpath("src"), tmp.wpath("dst"), true, false), 0);
  const auto overwrite = flushes;
  flushes.clear();
  watched = tmp.path("a/b/copy");
  EXPECT_EQ(ZrFileOp::copy(tmp.wpath("src"), tmp.wpath("a/b/copy"), false, true), 0);
  ZrDurableFolders::setSyncObserver(previous);

  using Flushes = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(overwrite, (Flushes{{tmp.path(), "new"}}));
  // The new folders' entries before the copy exists, its own folder after.
  EXPECT_EQ(
      flushes,
      (Flushes{
          {tmp.path(), "(none)"}, {tmp.path("a"), "(none)"}, {tmp.path("a/b"), "(none)"}, {tmp.path("a/b"), "new"}}));
}

TEST(ZrFileOpTest, CopyFailuresKeepTheDestination) {
  TempDir tmp;
  writeFile(tmp.path("dst"), "keep");
  zrtest::LogCapture log(fileopLogger(), ZR_LOG_ERROR);
  EXPECT_EQ(ZrFileOp::copy(tmp.wpath("missing"), tmp.wpath("dst"), true, false), zr::kEnoent);
  EXPECT_EQ(readFile(tmp.path("dst")), "keep");
  EXPECT_NE(log.messages().back().find(L"\" failed in open src with error 2: "), std::wstring::npos);

  // A source that cannot be read (a folder) fails in the read loop.
  ASSERT_EQ(::mkdir(tmp.path("dir").c_str(), 0700), 0);
  EXPECT_EQ(ZrFileOp::copy(tmp.wpath("dir"), tmp.wpath("dst"), true, false), EISDIR);
  EXPECT_EQ(readFile(tmp.path("dst")), "keep");
  EXPECT_NE(log.messages().back().find(L"failed in recv: read -1 with error 21: "), std::wstring::npos);
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"dir", "dst"}));

  // A missing destination folder without createParentDir.
  EXPECT_EQ(ZrFileOp::copy(tmp.wpath("dst"), tmp.wpath("no/such"), false, false), zr::kEnoent);
  EXPECT_NE(log.messages().back().find(L"failed in open dst with error 2: "), std::wstring::npos);
}

// Bytes that differ from block to block, so a piece copied twice or left
// out shows.
std::string patternedData(size_t n) {
  std::string data(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

// How the stand-in for the kernel's copy behaves: it copies up to piece
// bytes per call for callsBeforeStop calls, then reports the end (refusal 0)
// or fails with the refusal's errno.
struct KernelCopyBehaviour {
  const char* label;
  int callsBeforeStop;
  size_t piece;
  int refusal;
};

const KernelCopyBehaviour* s_behaviour = nullptr;
int s_kernelCopyCalls = 0;

ssize_t standInCopyRange(int in, int out, size_t length) {
  if (s_kernelCopyCalls++ >= s_behaviour->callsBeforeStop) {
    if (s_behaviour->refusal == 0) return 0;
    errno = s_behaviour->refusal;
    return -1;
  }
  return ::copy_file_range(in, nullptr, out, nullptr, std::min(length, s_behaviour->piece), 0);
}

// Replaces the kernel's copy for a scope.
class ScopedKernelCopy {
 public:
  explicit ScopedKernelCopy(ZrFileOp::internal::CopyRangeFunction f)
      : m_previous(ZrFileOp::internal::setCopyRangeForTest(f)) {}
  ~ScopedKernelCopy() { ZrFileOp::internal::setCopyRangeForTest(m_previous); }

 private:
  ZrFileOp::internal::CopyRangeFunction m_previous;
};

TEST(ZrFileOpTest, CopyCompletesWhereTheKernelRefusesOrStopsShort) {
  constexpr size_t kPiece = 4096;
  const KernelCopyBehaviour behaviours[] = {
      {"copies everything in small pieces", INT_MAX, kPiece, 0},
      {"different file systems (EXDEV)", 0, 0, EXDEV},
      {"refused (EINVAL)", 0, 0, EINVAL},
      {"not provided (ENOSYS)", 0, 0, ENOSYS},
      {"not supported (EOPNOTSUPP)", 0, 0, EOPNOTSUPP},
      {"nothing copied before the end", 0, 0, 0},
      {"EXDEV after part of the data", 3, kPiece, EXDEV},
      {"an end reported after part of the data", 2, kPiece, 0},
      {"another failure after part of the data (EIO)", 1, kPiece, EIO},
  };
  // Empty, smaller than a read, and larger than two reads with an odd tail.
  const std::string sources[] = {"", "short", patternedData(2 * ZrFileOp::internal::kCopyBlock + 12345)};

  TempDir tmp;
  for (const KernelCopyBehaviour& b : behaviours) {
    for (const std::string& source : sources) {
      SCOPED_TRACE(testing::Message() << b.label << ", " << source.size() << " bytes");
      writeFile(tmp.path("src"), source);
      writeFile(tmp.path("dst"), "an older and longer destination");
      s_behaviour = &b;
      s_kernelCopyCalls = 0;
      zrtest::LogCapture log(fileopLogger(), ZR_LOG_ERROR);
      {
        ScopedKernelCopy standIn(standInCopyRange);
        EXPECT_EQ(ZrFileOp::copy(tmp.wpath("src"), tmp.wpath("dst"), true, false), 0);
      }
      EXPECT_GE(s_kernelCopyCalls, 1);
      EXPECT_TRUE(readFile(tmp.path("dst")) == source);
      EXPECT_TRUE(log.messages().empty());
      EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"dst", "src"}));
    }
  }
}

TEST(ZrFileOpTest, MoveOnOneFileSystem) {
  TempDir tmp;
  writeFile(tmp.path("a"), "A");
  writeFile(tmp.path("b"), "B");
  zrtest::LogCapture log(fileopLogger(), ZR_LOG_ERROR);

  // Without replace an existing destination stays.
  EXPECT_EQ(ZrFileOp::move(tmp.wpath("a"), tmp.wpath("b"), false, false), zr::kErrorAlreadyExists);
  EXPECT_EQ(readFile(tmp.path("a")), "A");
  EXPECT_EQ(readFile(tmp.path("b")), "B");
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_NE(log.messages()[0].find(L"windowsMove src=\"" + tmp.wpath("a") + L"\" dst=\"" + tmp.wpath("b") +
                                   L"\" failed with error 183: Cannot create a file when that file already exists."),
            std::wstring::npos);

  EXPECT_EQ(ZrFileOp::move(tmp.wpath("a"), tmp.wpath("b"), true, false), 0);
  EXPECT_FALSE(exists(tmp.path("a")));
  EXPECT_EQ(readFile(tmp.path("b")), "A");

  // Parents are created only when asked.
  EXPECT_EQ(ZrFileOp::move(tmp.wpath("b"), tmp.wpath("x/y/b"), false, false), zr::kErrorPathNotFound);
  EXPECT_EQ(ZrFileOp::move(tmp.wpath("b"), tmp.wpath("x/y/b"), false, true), 0);
  EXPECT_EQ(readFile(tmp.path("x/y/b")), "A");
  // A missing source is 2.
  EXPECT_EQ(ZrFileOp::move(tmp.wpath("b"), tmp.wpath("c"), false, false), zr::kErrorFileNotFound);
  // A folder moves whole.
  EXPECT_EQ(ZrFileOp::move(tmp.wpath("x"), tmp.wpath("z"), false, false), 0);
  EXPECT_EQ(readFile(tmp.path("z/y/b")), "A");
}

// A tree for folder moves: src/one.txt, src/sub/two.txt, src/sub/deeper/
void makeTree(const TempDir& tmp, const std::string& root) {
  ASSERT_EQ(::mkdir(tmp.path(root).c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.path(root + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.path(root + "/sub/deeper").c_str(), 0700), 0);
  writeFile(tmp.path(root + "/one.txt"), "1");
  writeFile(tmp.path(root + "/sub/two.txt"), "22");
  ASSERT_EQ(::symlink("one.txt", tmp.path(root + "/sub/link").c_str()), 0);
}

void expectTree(const TempDir& tmp, const std::string& root) {
  EXPECT_EQ(readFile(tmp.path(root + "/one.txt")), "1");
  EXPECT_EQ(readFile(tmp.path(root + "/sub/two.txt")), "22");
  EXPECT_TRUE(isDir(tmp.path(root + "/sub/deeper")));
  char target[32] = {};
  EXPECT_EQ(::readlink(tmp.path(root + "/sub/link").c_str(), target, sizeof target - 1), 7);
  EXPECT_STREQ(target, "one.txt");
}

TEST(ZrFileOpTest, FolderMoveEntryByEntry) {
  TempDir tmp;
  makeTree(tmp, "src");
  EXPECT_EQ(ZrFileOp::moveBetweenFileSystems(tmp.wpath("src/"), tmp.wpath("new/parent/dst"), true, false), 0);
  expectTree(tmp, "new/parent/dst");
  EXPECT_FALSE(exists(tmp.path("src")));
}

TEST(ZrFileOpTest, FolderMoveRespectsReplaceAndParentRules) {
  TempDir tmp;
  makeTree(tmp, "src");
  ASSERT_EQ(::mkdir(tmp.path("dst").c_str(), 0700), 0);
  writeFile(tmp.path("dst/one.txt"), "existing");
  zrtest::LogCapture log(fileopLogger(), ZR_LOG_INFO);

  // Without replace an existing destination is kept and nothing moves.
  EXPECT_EQ(ZrFileOp::moveBetweenFileSystems(tmp.wpath("src"), tmp.wpath("dst"), true, false), zr::kErrorAlreadyExists);
  EXPECT_EQ(readFile(tmp.path("dst/one.txt")), "existing");
  expectTree(tmp, "src");
  // The same for a single file.
  EXPECT_EQ(ZrFileOp::moveBetweenFileSystems(tmp.wpath("src/one.txt"), tmp.wpath("dst/one.txt"), true, false),
            zr::kErrorAlreadyExists);
  EXPECT_EQ(readFile(tmp.path("dst/one.txt")), "existing");
  EXPECT_EQ(readFile(tmp.path("src/one.txt")), "1");

  log.clear();
  EXPECT_EQ(ZrFileOp::moveBetweenFileSystems(tmp.wpath("src"), tmp.wpath("nope/dst"), false, false),
            zr::kErrorPathNotFound);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0], L"windowsMoveBetweenDrives src=\"" + tmp.wpath("src") + L"\" dst=\"" +
                                   tmp.wpath("nope/dst") + L"\" parent dir not exist and not allowed to create " +
                                   tmp.wpath("nope"));

  log.clear();
  EXPECT_EQ(ZrFileOp::moveBetweenFileSystems(tmp.wpath("src"), L"/", true, false), zr::kErrorPathNotFound);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_NE(log.messages()[0].find(L"\" dst=\"/\" dst has no parent dir."), std::wstring::npos);

  // Never into its own tree.
  EXPECT_EQ(ZrFileOp::moveBetweenFileSystems(tmp.wpath("src"), tmp.wpath("src/sub/inner"), true, true),
            zr::kErrorInvalidParameter);
  expectTree(tmp, "src");

  // With replace the folder merges into the existing one.
  EXPECT_EQ(ZrFileOp::moveBetweenFileSystems(tmp.wpath("src"), tmp.wpath("dst"), true, true), 0);
  expectTree(tmp, "dst");
  EXPECT_FALSE(exists(tmp.path("src")));
}

TEST(ZrFileOpTest, FailedFolderMoveKeepsWhatDidNotMove) {
  TempDir tmp;
  makeTree(tmp, "src");
  ASSERT_EQ(::mkdir(tmp.path("dst").c_str(), 0700), 0);
  writeFile(tmp.path("dst/sub"), "a file where the folder should go");

  EXPECT_NE(ZrFileOp::moveBetweenFileSystems(tmp.wpath("src"), tmp.wpath("dst"), true, true), 0);
  // The folder that could not move keeps all of its entries at the source.
  EXPECT_TRUE(isDir(tmp.path("src/sub/deeper")));
  EXPECT_EQ(readFile(tmp.path("src/sub/two.txt")), "22");
  EXPECT_TRUE(exists(tmp.path("src/sub/link")));
  EXPECT_EQ(readFile(tmp.path("dst/sub")), "a file where the folder should go");
  // Whatever did move is at the destination, once.
  EXPECT_NE(exists(tmp.path("src/one.txt")), exists(tmp.path("dst/one.txt")));
}

TEST(ZrFileOpTest, UnlistableSourceFolderIsNotRemoved) {
  ZR_SKIP_AS_ROOT("root lists every folder, so none stays unlistable");
  TempDir tmp;
  makeTree(tmp, "src");
  ASSERT_EQ(::chmod(tmp.path("src/sub").c_str(), 0300), 0);  // not readable: cannot be listed
  EXPECT_EQ(ZrFileOp::moveBetweenFileSystems(tmp.wpath("src"), tmp.wpath("dst"), true, false), zr::kErrorAccessDenied);
  ASSERT_EQ(::chmod(tmp.path("src/sub").c_str(), 0700), 0);
  EXPECT_EQ(readFile(tmp.path("src/sub/two.txt")), "22");
}

TEST(ZrFileOpTest, ListDirectoryNamesAppends) {
  TempDir tmp;
  writeFile(tmp.path("a"), "");
  ASSERT_EQ(::mkdir(tmp.path("b").c_str(), 0700), 0);
  std::vector<std::wstring> names{L"kept"};
  EXPECT_EQ(ZrFileOp::listDirectoryNames(tmp.wpath() + L"/", names), 0);
  std::sort(names.begin() + 1, names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"kept", L"a", L"b"}));
  EXPECT_EQ(ZrFileOp::listDirectoryNames(tmp.wpath("none"), names), zr::kErrorFileNotFound);
}

// Folders on two different file systems, or skip.
struct TwoFileSystems {
  TempDir here;
  TempDir there{"/dev/shm"};
  bool distinct() const {
    struct stat a {
    }, b{};
    return ::stat(here.path().c_str(), &a) == 0 && ::stat(there.path().c_str(), &b) == 0 && a.st_dev != b.st_dev;
  }
};

TEST(ZrFileOpTest, MoveAcrossFileSystems) {
  if (::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
  TwoFileSystems fs;
  if (!fs.distinct()) GTEST_SKIP() << "/dev/shm is on the same file system";

  // A file keeps its content, permissions and modification time.
  writeFile(fs.here.path("f"), "payload");
  ASSERT_EQ(::chmod(fs.here.path("f").c_str(), 0604), 0);
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, fs.here.path("f").c_str(), times, 0), 0);
  EXPECT_EQ(ZrFileOp::move(fs.here.wpath("f"), fs.there.wpath("f"), false, false), 0);
  EXPECT_FALSE(exists(fs.here.path("f")));
  EXPECT_EQ(readFile(fs.there.path("f")), "payload");
  struct stat st {};
  ASSERT_EQ(::stat(fs.there.path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);

  // Without replace an existing destination file is kept, like a rename.
  writeFile(fs.here.path("g"), "new");
  writeFile(fs.there.path("g"), "old");
  EXPECT_EQ(ZrFileOp::move(fs.here.wpath("g"), fs.there.wpath("g"), false, false), zr::kErrorAlreadyExists);
  EXPECT_EQ(readFile(fs.there.path("g")), "old");
  EXPECT_EQ(readFile(fs.here.path("g")), "new");
  EXPECT_EQ(ZrFileOp::move(fs.here.wpath("g"), fs.there.wpath("g"), true, false), 0);
  EXPECT_EQ(readFile(fs.there.path("g")), "new");
  EXPECT_EQ(entries(fs.there.path()), (std::vector<std::string>{"f", "g"}));  // no temporaries left

  // A folder tree is recreated there and removed here.
  makeTree(fs.here, "tree");
  EXPECT_EQ(ZrFileOp::move(fs.here.wpath("tree"), fs.there.wpath("p/q/tree"), false, false), 0);
  expectTree(fs.there, "p/q/tree");
  EXPECT_FALSE(exists(fs.here.path("tree")));
  EXPECT_EQ(entries(fs.there.path("p/q")), (std::vector<std::string>{"tree"}));  // no partial copy left

  // A name with no room left for the partial copy's suffix moves as well.
  const std::string longName(NAME_MAX - 2, 'n');
  makeTree(fs.here, "tree");
  EXPECT_EQ(ZrFileOp::move(fs.here.wpath("tree"), fs.there.wpath(longName), false, false), 0);
  expectTree(fs.there, longName);
  EXPECT_EQ(entries(fs.there.path()), (std::vector<std::string>{"f", "g", longName, "p"}));
}

// A file moved to another file system is removed from its source only once
// the folder that received it has been flushed, so a power loss cannot leave
// it in neither place; the files of a folder merged across move the same way,
// and a folder copied whole leaves once the folder it was renamed into is.
TEST(ZrFileOpTest, FileMovedAcrossFileSystemsIsDurableBeforeItsSourceGoes) {
  if (::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
  TwoFileSystems fs;
  if (!fs.distinct()) GTEST_SKIP() << "/dev/shm is on the same file system";
  ASSERT_EQ(::mkdir(fs.here.path("merge").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(fs.there.path("merge").c_str(), 0700), 0);
  writeFile(fs.here.path("f"), "payload");
  writeFile(fs.here.path("merge/g"), "merged");

  // Each flushed folder, with whether the file being moved was still at its source.
  std::vector<std::pair<std::string, bool>> flushes;
  std::string source;
  const ZrDurableFolders::SyncObserver previous = ZrDurableFolders::setSyncObserver(
      [&](const std::string& folder) { flushes.emplace_back(folder, exists(source)); });
  source = fs.here.path("f");
  EXPECT_EQ(ZrFileOp::move(fs.here.wpath("f"), fs.there.wpath("f"), false, false), 0);
  source = fs.here.path("merge/g");
  EXPECT_EQ(ZrFileOp::move(fs.here.wpath("merge"), fs.there.wpath("merge"), true, false), 0);
  makeTree(fs.here, "tree");
  ASSERT_EQ(::mkdir(fs.there.path("into").c_str(), 0700), 0);
  source = fs.here.path("tree");
  EXPECT_EQ(ZrFileOp::move(fs.here.wpath("tree"), fs.there.wpath("into/tree"), false, false), 0);
  ZrDurableFolders::setSyncObserver(previous);

  EXPECT_EQ(readFile(fs.there.path("f")), "payload");
  EXPECT_EQ(readFile(fs.there.path("merge/g")), "merged");
  EXPECT_FALSE(exists(fs.here.path("f")));
  EXPECT_FALSE(exists(fs.here.path("merge")));
  const auto flushedWhileSourceStood = [&](const std::string& folder) {
    return std::find(flushes.begin(), flushes.end(), std::make_pair(folder, true)) != flushes.end();
  };
  EXPECT_TRUE(flushedWhileSourceStood(fs.there.path()));
  EXPECT_TRUE(flushedWhileSourceStood(fs.there.path("merge")));
  expectTree(fs.there, "into/tree");
  EXPECT_FALSE(exists(fs.here.path("tree")));
  EXPECT_TRUE(flushedWhileSourceStood(fs.there.path("into")));
}

// A folder move cut short (the process killed while copying) leaves the
// partial copy beside the destination and the source whole. The next move,
// without replace, removes the partial copy and completes.
TEST(ZrFileOpTest, FolderMoveAcrossFileSystemsCompletesAfterAnInterruptedTry) {
  if (::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
  TwoFileSystems fs;
  if (!fs.distinct()) GTEST_SKIP() << "/dev/shm is on the same file system";
  makeTree(fs.here, "tree");
  const std::string partial = std::string("tree") + ZrFileOp::kPartialMoveSuffix;
  ASSERT_EQ(::mkdir(fs.there.path(partial).c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(fs.there.path(partial + "/sub").c_str(), 0700), 0);
  writeFile(fs.there.path(partial + "/one.txt"), "");  // cut short mid-file
  writeFile(fs.there.path(partial + "/sub/stale.txt"), "not in the source");

  EXPECT_EQ(ZrFileOp::move(fs.here.wpath("tree"), fs.there.wpath("tree"), false, false), 0);
  expectTree(fs.there, "tree");
  EXPECT_FALSE(exists(fs.there.path("tree/sub/stale.txt")));
  EXPECT_EQ(entries(fs.there.path()), (std::vector<std::string>{"tree"}));
  EXPECT_FALSE(exists(fs.here.path("tree")));
}

// A folder move that fails part way leaves no destination, so a retry
// without replace is not refused; nothing is lost either way.
TEST(ZrFileOpTest, FailedFolderMoveAcrossFileSystemsLeavesNoDestination) {
  if (::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
  TwoFileSystems fs;
  if (!fs.distinct()) GTEST_SKIP() << "/dev/shm is on the same file system";
  makeTree(fs.here, "tree");
  // A pipe does not move across: the copy stops where it is met.
  ASSERT_EQ(::mkfifo(fs.here.path("tree/sub/pipe").c_str(), 0600), 0);

  EXPECT_EQ(ZrFileOp::move(fs.here.wpath("tree"), fs.there.wpath("tree"), false, false), zr::kErrorNotSupported);
  EXPECT_TRUE(entries(fs.there.path()).empty());
  expectTree(fs.here, "tree");

  ASSERT_EQ(::unlink(fs.here.path("tree/sub/pipe").c_str()), 0);
  EXPECT_EQ(ZrFileOp::move(fs.here.wpath("tree"), fs.there.wpath("tree"), false, false), 0);
  expectTree(fs.there, "tree");
  EXPECT_EQ(entries(fs.there.path()), (std::vector<std::string>{"tree"}));
  EXPECT_FALSE(exists(fs.here.path("tree")));
}

TEST(ZrFileOpTest, CopyBetweenFileSystems) {
  if (::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
  TwoFileSystems fs;
  if (!fs.distinct()) GTEST_SKIP() << "/dev/shm is on the same file system";
  const std::string data = patternedData(ZrFileOp::internal::kCopyBlock + 777);
  writeFile(fs.here.path("a"), data);
  EXPECT_EQ(ZrFileOp::copy(fs.here.wpath("a"), fs.there.wpath("b"), false, false), 0);
  EXPECT_TRUE(readFile(fs.there.path("b")) == data);
  EXPECT_EQ(ZrFileOp::copy(fs.there.wpath("b"), fs.here.wpath("c"), false, false), 0);
  EXPECT_TRUE(readFile(fs.here.path("c")) == data);
}

}  // namespace
}  // namespace zrfileop_test
