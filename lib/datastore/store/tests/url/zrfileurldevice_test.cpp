/*
 * Exercises ZrFileURLDevice on real files in a temporary folder, either directly or through a
 * ZrURLHandle, which is how the read, write and copy helpers reach it. Data written from offset 0
 * shows at the target path when the handle is closed without abort; until then an old file stays
 * whole. A nonzero write offset appends, and only to a file of exactly that size. Failures come as
 * ZrStorageException with a status and a message, while a handle made with true as its last
 * argument reports them as false or -1.
 */
#include "url/zrfileurldevice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "buf/zrbuf.h"
#include "storage/zrstorageexception.h"
#include "test_support/zrsyncedfolders.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "url/zrurlcopylistener.h"
#include "url/zrurlhandle.h"

namespace zrfileurldevice_test {
namespace {

using zrtest::TempDir;

ZrURL fileUrl(const std::string& path) { return ZrURL(L"file://" + zr::fromNarrow(path)); }

// Writes the text through a handle on the URL; closes with abort when asked.
void writeThrough(const ZrURL& url, int64_t offset, const std::string& text, bool abort = false) {
  // The handle is told the exact number of bytes to come; other tests pass -1 instead.
  ZrURLHandle handle(url, offset, static_cast<int64_t>(text.size()), false);
  ZrBuf buffer(4096, false);
  {
    ZrBufPosition in(buffer);
    ZrBuf::writeBytes(in, text.data(), text.size());
  }
  ZrBufPosition out(buffer);
  // A failure here returns before close(), and destroying the handle then gives the write up.
  ASSERT_TRUE(handle.write(out, static_cast<int64_t>(text.size())));
  handle.close(abort);
}

// Makes a single read call, which is enough for the short texts used here. The string is sized
// from the result, so that must be zero or more; an offset behind the end gives 0 and thus an
// empty string.
std::string readThrough(const ZrURL& url, int64_t offset) {
  ZrURLHandle handle(url, offset, -1, false);
  ZrBuf buffer(4096, true);
  ZrBufPosition in(buffer);
  const int64_t n = handle.read(in, 1 << 20);
  std::string out(static_cast<size_t>(n), '\0');
  ZrBufPosition from(buffer);
  ZrBuf::readSome(from, out.data(), out.size());
  return out;
}

// Passes only when the operation throws a ZrStorageException with exactly this status and text. An
// exception of another type is not caught here and fails the test.
void expectStorageFailure(const std::function<void()>& operation, int32_t status, const std::wstring& message) {
  try {
    operation();
    ADD_FAILURE() << "no throw, expected " << zr::toNarrow(message);
  } catch (const ZrStorageException& e) {
    EXPECT_EQ(e.getStatus(), status);
    EXPECT_EQ(e.message(), message);
  }
}

TEST(ZrFileURLDeviceTest, WritingCreatesMissingFoldersAndReadsBackFromAnOffset) {
  TempDir dir;
  const std::string path = dir.path("a/b/f.txt");
  writeThrough(fileUrl(path), 0, "0123456789");
  EXPECT_EQ(zrtest::readFile(path), "0123456789");
  EXPECT_EQ(readThrough(fileUrl(path), 0), "0123456789");
  EXPECT_EQ(readThrough(fileUrl(path), 4), "456789");
  // Starting behind the end of the 10-byte file is not an error; there is just nothing to read.
  EXPECT_EQ(readThrough(fileUrl(path), 50), "");

  ZrFileURLDevice device(fileUrl(path), 0);
  int64_t size = 0;
  int64_t modified = 0;
  // Answered from the path alone, as the device has not been opened.
  EXPECT_TRUE(device.stat(size, modified));
  EXPECT_EQ(size, 10);
  EXPECT_GT(modified, 0);
  ZrURLStat info;
  device.getSizeInfo(info);
  EXPECT_EQ(info.size, 10);
  EXPECT_TRUE(info.exists && info.confirmed);
}

TEST(ZrFileURLDeviceTest, AFileInNewFoldersSyncsEachNewFolderAndTheOneHoldingThem) {
  TempDir dir;
  // Made before the recording starts, so that "store" counts as an existing folder and its own
  // creation is not in the list.
  std::filesystem::create_directories(dir.path("store"));
  zrtest::SyncedFolders synced(dir.path());
  writeThrough(fileUrl(dir.path("store/g1/1/v.!1_1")), 0, "stored");
  EXPECT_EQ(zrtest::readFile(dir.path("store/g1/1/v.!1_1")), "stored");
  // Made: g1 (held by store) and 1 (held by g1); the file's folder again
  // once the file is renamed into it.
  const std::vector<std::string> expected = {dir.path("store"), dir.path("store/g1"), dir.path("store/g1/1"),
                                             dir.path("store/g1/1")};
  EXPECT_EQ(synced.take(), expected);
  // Into an existing folder only the rename is synced.
  writeThrough(fileUrl(dir.path("store/g1/1/v.!1_2")), 0, "stored");
  // take() also empties the list, so the four folders of the first write do not show up again.
  EXPECT_EQ(synced.take(), std::vector<std::string>{dir.path("store/g1/1")});
}

TEST(ZrFileURLDeviceTest, ReplacingAFileKeepsTheOldOneUntilTheNewOneIsComplete) {
  TempDir dir;
  const std::string path = dir.path("f.txt");
  zrtest::writeFile(path, "old contents");

  {
    // Offset 0 means a replacement, not an overwrite in place: the three bytes of "new" must not
    // leave the tail of "old contents" behind them.
    ZrURLHandle handle(fileUrl(path), 0, 3, false);
    ZrBuf buffer(64, false);
    ZrBufPosition in(buffer);
    ZrBuf::writeBytes(in, "new", 3);
    ZrBufPosition out(buffer);
    ASSERT_TRUE(handle.write(out, 3));
    EXPECT_EQ(zrtest::readFile(path), "old contents");  // still whole while writing
    handle.close(false);
  }
  EXPECT_EQ(zrtest::readFile(path), "new");
  // The folder holds just the target, so nothing the device used while writing is left beside it.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"f.txt"});

  // An aborted replacement, and one given up by destroying the handle, leave the old file.
  writeThrough(fileUrl(path), 0, "discarded", true);
  {
    // Never closed: the destructor at the end of the block has to discard what was written.
    ZrURLHandle handle(fileUrl(path), 0, -1, false);
    ZrBuf buffer(64, false);
    ZrBufPosition in(buffer);
    ZrBuf::writeBytes(in, "lost", 4);
    ZrBufPosition out(buffer);
    ASSERT_TRUE(handle.write(out, 4));
  }
  EXPECT_EQ(zrtest::readFile(path), "new");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"f.txt"});
}

// Writes contents through the handle in pieces of piece bytes; false when
// a write fails.
bool writeInPieces(ZrURLHandle& handle, const std::string& contents, size_t piece) {
  // Ten bytes in pieces of 4 go out as 4, 4 and 2. The piece size must not be zero, or the loop
  // would not advance.
  for (size_t at = 0; at < contents.size(); at += piece) {
    const size_t length = std::min(piece, contents.size() - at);
    ZrBuf buffer(static_cast<uint32_t>(piece), false);
    {
      ZrBufPosition in(buffer);
      ZrBuf::writeBytes(in, contents.data() + at, length);
    }
    ZrBufPosition out(buffer);
    if (!handle.write(out, static_cast<int64_t>(length))) return false;
  }
  return true;
}

// Replaces "old contents" at path with size bytes written in pieces that
// straddle the device's windows (dropped from the cache when asked), once
// aborted and once completed: the old file stays until the close, then the
// old or the new one is there alone. Returns the bytes written.
std::string replaceAbortedThenCompleted(TempDir& dir, const std::string& path, size_t size, size_t piece,
                                        bool dropBehind) {
  std::string contents(size, '\0');
  // The value grows by slightly more than one per byte and now and then skips one: byte 42 is 42,
  // byte 43 is 44. Bytes 256 apart therefore differ by 6, and data moved by 256 bytes does not
  // compare equal, as it would with a plain counter.
  for (size_t i = 0; i < size; ++i) contents[i] = static_cast<char>((i * 131) >> 7);
  zrtest::writeFile(path, "old contents");
  // The aborted pass has to come first, as it expects the old contents that the completed pass
  // replaces.
  for (const bool abort : {true, false}) {
    SCOPED_TRACE(abort ? "aborted" : "completed");
    ZrURLHandle handle(fileUrl(path), 0, static_cast<int64_t>(size), false);
    // Asked for before the first write, so that it covers the whole file.
    if (dropBehind) handle.dropWrittenFromCache();
    EXPECT_TRUE(writeInPieces(handle, contents, piece));
    EXPECT_EQ(zrtest::readFile(path), "old contents");
    handle.close(abort);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings on a mismatch and
    // these are many megabytes long.
    EXPECT_TRUE(zrtest::readFile(path) == (abort ? std::string("old contents") : contents));
    // The name is fixed, so callers must pass the path of "f.bin" in a folder that is otherwise
    // empty.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"f.bin"});
  }
  return contents;
}

TEST(ZrFileURLDeviceTest, AReplacementPastTheWritebackWindowArrivesWholeOrLeavesTheOldFile) {
  // Pieces that straddle the windows whose writeback starts early.
  TempDir dir;
  // The extra 123 bytes leave a last window that is only partly filled, and pieces of 3 MiB plus
  // one byte keep the writes from falling on round offsets.
  replaceAbortedThenCompleted(dir, dir.path("f.bin"), 2 * ZrFileURLDevice::kWritebackWindow + 123, (3u << 20) + 1,
                              false);
}

TEST(ZrFileURLDeviceTest, ALargeFileKeptOutOfTheCacheArrivesWholeOrLeavesTheOldFileAndReadsBackWhole) {
  // Past the bytes kept in the cache, over windows waited for and dropped,
  // in pieces that straddle them.
  constexpr size_t kSize = ZrFileURLDevice::kDropBehindFrom + 3 * ZrFileURLDevice::kWritebackWindow + 123;
  constexpr size_t kPiece = (3u << 20) + 1;
  TempDir dir;
  const std::string path = dir.path("f.bin");
  const std::string contents = replaceAbortedThenCompleted(dir, path, kSize, kPiece, true);
  // Read back from an offset by a device of a process that keeps bulk out
  // of the cache: every byte, in order.
  ZrFileURLDevice::setKeepsBulkOutOfCache(true);
  // A small odd offset, so that the reads do not start on a page boundary.
  constexpr int64_t kFrom = 5;
  std::string read;
  {
    ZrURLHandle handle(fileUrl(path), kFrom, -1, false);
    // A read may give fewer bytes than asked for, so each result is added at the end of what is
    // there, and only a result of 0 ends the loop.
    for (;;) {
      ZrBuf buffer(static_cast<uint32_t>(kPiece), true);
      ZrBufPosition in(buffer);
      const int64_t n = handle.read(in, static_cast<int64_t>(kPiece));
      ASSERT_GE(n, 0);
      if (n == 0) break;
      const size_t had = read.size();
      read.resize(had + static_cast<size_t>(n));
      ZrBufPosition from(buffer);
      ZrBuf::readSome(from, read.data() + had, static_cast<size_t>(n));
    }
    handle.close(false);
  }
  // The setting is static and holds for the whole process, so it is turned off again for the tests
  // that follow.
  ZrFileURLDevice::setKeepsBulkOutOfCache(false);
  EXPECT_TRUE(read == contents.substr(kFrom));
}

TEST(ZrFileURLDeviceTest, AnOffsetAppendsOnlyToAFileOfExactlyThatSize) {
  TempDir dir;
  const std::string path = dir.path("f.txt");
  zrtest::writeFile(path, "01234");
  // The file has 5 bytes and the offset is 5, so the text goes on the end and makes it 10.
  writeThrough(fileUrl(path), 5, "56789");
  EXPECT_EQ(zrtest::readFile(path), "0123456789");

  expectStorageFailure([&] { writeThrough(fileUrl(path), 4, "x"); }, 2,
                       L"trying to write to offset 4 but file size is 10");
  // Bytes meant for an offset never start a new file.
  const std::string missing = dir.path("missing.txt");
  // The size -1 in the message is what the device reports for a file that does not exist.
  expectStorageFailure([&] { writeThrough(fileUrl(missing), 7, "x"); }, 2,
                       L"Can't append to file at offset 7 when file is of size -1");
  EXPECT_FALSE(zrtest::exists(missing));
  EXPECT_EQ(zrtest::readFile(path), "0123456789");
}

TEST(ZrFileURLDeviceTest, OnlyAbsolutePathsAreWritten) {
  TempDir dir;
  // Each pair holds a URL and the path the device takes from it. For the drive form the slash
  // before "C:" is gone, which is why that path is relative.
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"file://f.txt", L"f.txt"},                          // no folder at all
      {L"file:///C:/d/f.txt", L"C:/d/f.txt"},               // a drive form is relative here
      {L"file://" + dir.wpath("sub/"), dir.wpath("sub/")},  // names a folder, not a file
  };
  for (const auto& [url, path] : cases) {
    ZrFileURLDevice device{ZrURL(url), 0};
    expectStorageFailure([&] { device.open(ZrURLMode::kWrite); }, 2, L"path \"" + path + L"\" not absolute");
  }
  // The refusal comes before anything is made: the folder "sub" does not exist either.
  EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

// Uses lstat, which does not follow links, so a link to a regular file gives false, as does a
// missing path.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST(ZrFileURLDeviceTest, WritingOntoASymbolicLinkReplacesTheLink) {
  TempDir dir;
  // Link targets live in "outside" and the links in "inside", so a write that follows a link
  // changes the first folder and files left behind show in the second.
  ASSERT_EQ(::mkdir(dir.path("outside").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.path("inside").c_str(), 0700), 0);
  const std::string existing = dir.path("outside/existing.txt");
  zrtest::writeFile(existing, "kept");
  struct Case {
    const char* name;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"dangling", dir.path("outside/missing.txt")}, {"to a file", existing}, {"to a folder", dir.path("outside")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = dir.path(std::string("inside/") + c.name);
    ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0);
    writeThrough(fileUrl(link), 0, "new data");
    EXPECT_TRUE(isRegularFile(link));
    EXPECT_EQ(zrtest::readFile(link), "new data");
  }
  // Following the dangling link would have created this file.
  EXPECT_FALSE(zrtest::exists(dir.path("outside/missing.txt")));
  EXPECT_EQ(zrtest::readFile(existing), "kept");

  // Resuming through a link would append to whatever it points at.
  const std::string appendLink = dir.path("inside/append");
  ASSERT_EQ(::symlink(existing.c_str(), appendLink.c_str()), 0);
  // The target "kept" is 4 bytes long, so offset 4 would be right for an append; the link is the
  // sole reason for the refusal.
  expectStorageFailure(
      [&] { writeThrough(fileUrl(appendLink), 4, "x"); }, 2,
      L"Can't append to file at offset 4 through the symbolic link \"" + zr::fromNarrow(appendLink) + L"\"");
  EXPECT_EQ(zrtest::readFile(existing), "kept");
  EXPECT_FALSE(isRegularFile(appendLink));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"inside", "outside"}));
  std::vector<std::string> inside;
  for (const auto& e : std::filesystem::directory_iterator(dir.path("inside"))) {
    inside.push_back(e.path().filename().string());
  }
  // The directory iterator gives entries in no particular order, so they are sorted before the
  // comparison.
  std::sort(inside.begin(), inside.end());
  EXPECT_EQ(inside, (std::vector<std::string>{"append", "dangling", "to a file", "to a folder"}));
}

// Runs the test body in another working folder and goes back at the end.
class ScopedWorkingFolder {
 public:
  // The old folder is noted before the change, as it cannot be asked for afterwards. A failed
  // change does not throw; the caller has to look at changed().
  explicit ScopedWorkingFolder(const std::string& folder) {
    char old[PATH_MAX];
    if (::getcwd(old, sizeof old) != nullptr) m_old = old;
    m_changed = ::chdir(folder.c_str()) == 0;
  }
  // Goes back only if the change took place and the old folder is known. If going back fails the
  // process is aborted, since later tests would run in the wrong folder.
  ~ScopedWorkingFolder() {
    if (m_changed && !m_old.empty() && ::chdir(m_old.c_str()) != 0) std::abort();
  }
  bool changed() const { return m_changed; }

 private:
  std::string m_old;
  bool m_changed = false;
};

TEST(ZrFileURLDeviceTest, RelativePathsAreNotRead) {
  TempDir dir;
  // A folder really named "C:" makes "C:/d/f.txt" an existing file as seen from the working
  // folder. Both reads would succeed if relative paths were accepted, so the refusal cannot come
  // from a missing file.
  ASSERT_EQ(::mkdir(dir.path("C:").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.path("C:/d").c_str(), 0700), 0);
  zrtest::writeFile(dir.path("f.txt"), "relative");
  zrtest::writeFile(dir.path("C:/d/f.txt"), "relative");
  // Declared after dir and so destroyed before it: the process has left the folder by the time dir
  // ends.
  ScopedWorkingFolder inside(dir.path());
  ASSERT_TRUE(inside.changed());
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {{L"file://f.txt", L"f.txt"},
                                                                    {L"file:///C:/d/f.txt", L"C:/d/f.txt"}};
  for (const auto& [url, path] : cases) {
    SCOPED_TRACE(zr::toNarrow(url));
    ZrFileURLDevice device{ZrURL(url), 0};
    expectStorageFailure([&] { device.open(ZrURLMode::kRead); }, 2, L"path \"" + path + L"\" not absolute");
    ZrURLHandle quiet(ZrURL(url), 0, -1, true);
    ZrBuf buffer(64, false);
    ZrBufPosition in(buffer);
    // The quiet handle reports the same refusal as -1 and puts nothing into the buffer.
    EXPECT_EQ(quiet.read(in, 10), -1);
    EXPECT_EQ(buffer.dataSize(), 0u);
  }
}

TEST(ZrFileURLDeviceTest, AMissingFileIsNotFound) {
  TempDir dir;
  const std::string path = dir.path("none.txt");
  ZrFileURLDevice device(fileUrl(path), 0);
  // A missing file has status 3, apart from the status 2 of the refused paths and offsets in the
  // other tests.
  expectStorageFailure([&] { device.open(ZrURLMode::kRead); }, 3,
                       L"failed stat \"" + zr::fromNarrow(path) + L"\" with error 2");
  EXPECT_EQ(device.getSize(), -1);
  EXPECT_EQ(device.getModificationTime(), 0);
  int64_t size = 0;
  // Starts at 1, and size at 0, so that the expected 0 and -1 can only have been written by stat()
  // itself.
  int64_t modified = 1;
  EXPECT_FALSE(device.stat(size, modified));
  EXPECT_EQ(size, -1);
  EXPECT_EQ(modified, 0);

  ZrURLHandle quiet(fileUrl(path), 0, -1, true);
  EXPECT_FALSE(quiet.open(ZrURLMode::kRead));
  ZrBuf buffer(64, false);
  ZrBufPosition in(buffer);
  // Reading after the failed open gives -1, not the 0 that marks the end of a file.
  EXPECT_EQ(quiet.read(in, 10), -1);
}

// Keeps each progress report as a pair of bytes copied and total. The chunk size it returns
// decides how often the copy reports.
class CountingListener : public ZrURLCopyListener {
 public:
  uint32_t getChunkSize() override { return 4096; }
  void progress(int64_t copied, int64_t total) override { reports.emplace_back(copied, total); }
  std::vector<std::pair<int64_t, int64_t>> reports;
};

TEST(ZrFileURLDeviceTest, CopiesAFileWithProgress) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 10000; ++i) content += static_cast<char>('a' + i % 26);
  zrtest::writeFile(dir.path("src.bin"), content);
  ZrURLHandle from(fileUrl(dir.path("src.bin")), 0, -1, false);
  // The folder "out" does not exist yet; the copy has to create it.
  ZrURLHandle to(fileUrl(dir.path("out/dst.bin")), 0, -1, false);
  CountingListener listener;
  EXPECT_TRUE(ZrURLHandle::copy(from, to, &listener));
  EXPECT_EQ(zrtest::readFile(dir.path("out/dst.bin")), content);
  // 10000 bytes are two chunks of 4096 and a rest of 1808. The count is cumulative and the last
  // report equals the total.
  const std::vector<std::pair<int64_t, int64_t>> expected = {{4096, 10000}, {8192, 10000}, {10000, 10000}};
  EXPECT_EQ(listener.reports, expected);
}

// File to file, the kernel copies: from a read offset, into a new file
// (copy_file_range) and onto the end of an existing one (an append, which
// the kernel copies refuse, so the buffer takes over).
TEST(ZrFileURLDeviceTest, CopiesBetweenFilesFromAnOffsetAndOntoAnAppend) {
  TempDir dir;
  std::string content;
  // 12388 bytes in a cycle of 23 letters. As 23 does not divide 4096, a chunk put in the place of
  // its neighbour would not match.
  for (int i = 0; i < 3 * 4096 + 100; ++i) content += static_cast<char>('A' + i % 23);
  zrtest::writeFile(dir.path("src.bin"), content);
  const int64_t offset = 1000;
  const std::string rest = content.substr(static_cast<size_t>(offset));
  // The second pass finds the files of the first: "new.bin" is then replaced, and "append.bin" is
  // written anew as "head" so that its size fits the offset again.
  for (const bool withListener : {false, true}) {
    SCOPED_TRACE(withListener);
    CountingListener listener;
    ZrURLHandle from(fileUrl(dir.path("src.bin")), offset, -1, false);
    ZrURLHandle fresh(fileUrl(dir.path("new.bin")), 0, -1, false);
    ASSERT_TRUE(ZrURLHandle::copy(from, fresh, withListener ? &listener : nullptr));
    EXPECT_EQ(zrtest::readFile(dir.path("new.bin")), rest);

    zrtest::writeFile(dir.path("append.bin"), "head");
    // A new source handle, because the first copy has already read the other one to its end.
    ZrURLHandle again(fileUrl(dir.path("src.bin")), offset, -1, false);
    // The offset 4 is the length of "head", as an append needs the exact size of the file.
    ZrURLHandle append(fileUrl(dir.path("append.bin")), 4, -1, false);
    ASSERT_TRUE(ZrURLHandle::copy(again, append, withListener ? &listener : nullptr));
    EXPECT_EQ(zrtest::readFile(dir.path("append.bin")), "head" + rest);
  }

  // A copy the kernel fails (the source is a folder) gives up the new file.
  std::filesystem::create_directories(dir.path("folder"));
  // Both handles are quiet, so the failure comes back as false from copy() instead of an
  // exception.
  ZrURLHandle folder(fileUrl(dir.path("folder")), 0, -1, true);
  ZrURLHandle never(fileUrl(dir.path("never.bin")), 0, -1, true);
  EXPECT_FALSE(ZrURLHandle::copy(folder, never, nullptr));
  EXPECT_FALSE(std::filesystem::exists(dir.path("never.bin")));
  // The four entries are src.bin, new.bin, append.bin and the folder itself; a leftover of the
  // failed copy would be a fifth.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 4);
}

}  // namespace
}  // namespace zrfileurldevice_test
