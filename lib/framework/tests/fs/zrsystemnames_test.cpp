// Names beyond plain ASCII through the file-system layer: characters above
// U+FFFF (which must reach the disk as standard 4-byte UTF-8) and bytes that
// are not UTF-8 at all (which Linux allows and which must come back from a
// listing to the very same file).

#include <gtest/gtest.h>

#include <ace/FILE_IO.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fs/zrdirectoryreader.h"
#include "fs/zrfileop.h"
#include "fs/zrfilestat.h"
#include "fs/zrpathfunctions.h"
#include "fs/zrrecursivedirectoryscanner.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"

namespace zrsystemnames_test {
namespace {

using zrtest::exists;
using zrtest::readFile;
using zrtest::TempDir;
using zrtest::writeFile;

// Each name with the bytes it must have on disk.
struct Name {
  std::wstring wide;
  std::string bytes;
};

const Name kAstralNames[] = {
    {L"\U0001F600.txt", "\xF0\x9F\x98\x80.txt"},
    {L"clef \U0001D11E", "clef \xF0\x9D\x84\x9E"},
    {L"\U00020000", "\xF0\xA0\x80\x80"},
    {L"a\U0001F600b\U0001D11Ec.dat",
     "a\xF0\x9F\x98\x80"
     "b\xF0\x9D\x84\x9E"
     "c.dat"},
};

class RecordingScanner : public ZrRecursiveDirectoryScanner {
 public:
  RecordingScanner() : ZrRecursiveDirectoryScanner(kFolderFirst) {}
  void visit(const std::wstring& path, const ZrFileStat& status) override {
    visited.push_back(path);
    sizes.push_back(status.isDirectory() ? -1 : status.getFileSize());
  }
  void reportError(const std::wstring& path, int error) override { errors.emplace_back(path, error); }
  void reportMaxDepth(const std::wstring&) override {}

  std::vector<std::wstring> visited;
  std::vector<int64_t> sizes;
  std::vector<std::pair<std::wstring, int>> errors;
};

std::vector<std::wstring> readerNames(const std::wstring& dir) {
  std::vector<std::wstring> names;
  ZrDirectoryReader reader(dir);
  EXPECT_EQ(reader.open(), 0);
  int error = 0;
  while (reader.next(error)) names.push_back(reader.getName());
  EXPECT_EQ(error, 0);
  std::sort(names.begin(), names.end());
  return names;
}

std::string readThrough(const std::wstring& path) {
  ACE_FILE_IO file;
  if (ZrFileOp::open(path, file, ZrFileOp::kOpenReadOnly) != 0) return "<not opened>";
  char buf[256];
  const ssize_t n = file.recv(buf, sizeof buf);
  file.close();
  return n < 0 ? "<not read>" : std::string(buf, static_cast<size_t>(n));
}

TEST(ZrSystemNamesTest, AstralNamesAreStandardUtf8OnDiskAndRoundTrip) {
  TempDir tmp;
  const std::wstring root = tmp.wpath();
  // Folders and files made through the layer land under standard UTF-8.
  for (const Name& n : kAstralNames) {
    SCOPED_TRACE(n.bytes);
    const std::wstring folder = root + L"/d" + n.wide;
    ASSERT_EQ(ZrFileOp::mkdir(folder, false), 0);
    EXPECT_TRUE(exists(tmp.path("d" + n.bytes)));
    ACE_FILE_IO file;
    ASSERT_EQ(ZrFileOp::open(folder + L"/" + n.wide, file, ZrFileOp::kOpenWriteOnly | ZrFileOp::kOpenCreate), 0);
    file.send_n(n.bytes.data(), n.bytes.size());
    file.close();
    EXPECT_EQ(readFile(tmp.path("d" + n.bytes + "/" + n.bytes)), n.bytes);
  }

  // The scanner finds each of them under its wide name, with its status.
  RecordingScanner scanner;
  scanner.scan(root);
  EXPECT_TRUE(scanner.errors.empty());
  ASSERT_EQ(scanner.visited.size(), 2 * std::size(kAstralNames));
  for (const Name& n : kAstralNames) {
    SCOPED_TRACE(n.bytes);
    const std::wstring folder = root + L"/d" + n.wide;
    const std::wstring file = folder + L"/" + n.wide;
    const auto at = std::find(scanner.visited.begin(), scanner.visited.end(), file);
    ASSERT_NE(at, scanner.visited.end());
    EXPECT_EQ(scanner.sizes[static_cast<size_t>(at - scanner.visited.begin())], static_cast<int64_t>(n.bytes.size()));
    EXPECT_NE(std::find(scanner.visited.begin(), scanner.visited.end(), folder), scanner.visited.end());
    EXPECT_EQ(readerNames(folder), std::vector<std::wstring>{n.wide});

    // What the listing gave is stat'ed, opened, copied and moved by name.
    ZrFileStat status;
    ASSERT_EQ(ZrFileStat::stat(status, file), 0);
    EXPECT_EQ(status.getFileSize(), static_cast<int64_t>(n.bytes.size()));
    EXPECT_TRUE(zr::pathExists(file));
    EXPECT_TRUE(zr::isDirectoryPath(folder));
    EXPECT_EQ(readThrough(file), n.bytes);
    const std::wstring copy = folder + L"/copy " + n.wide;
    ASSERT_EQ(ZrFileOp::copy(file, copy, false, false), 0);
    EXPECT_EQ(readFile(tmp.path("d" + n.bytes + "/copy " + n.bytes)), n.bytes);
    const std::wstring moved = root + L"/moved" + n.wide;
    ASSERT_EQ(ZrFileOp::move(folder, moved, false, false), 0);
    EXPECT_FALSE(exists(tmp.path("d" + n.bytes)));
    EXPECT_EQ(readFile(tmp.path("moved" + n.bytes + "/" + n.bytes)), n.bytes);
    std::vector<std::wstring> listed;
    ASSERT_EQ(ZrFileOp::listDirectoryNames(moved, listed), 0);
    std::vector<std::wstring> expected = {n.wide, L"copy " + n.wide};
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    ASSERT_EQ(ZrFileOp::unlink(moved + L"/copy " + n.wide), 0);
    ASSERT_EQ(ZrFileOp::rmdir(moved, true), 0);
    EXPECT_FALSE(exists(tmp.path("moved" + n.bytes)));
  }
}

// Names that are not UTF-8 each read as a name of their own, and what the
// listing gives opens, moves and removes that very file. The split form of an
// emoji written by older code is one of them: it is never taken for the
// standard name that sits beside it.
TEST(ZrSystemNamesTest, NamesThatAreNotUtf8KeepTheirOwnFile) {
  TempDir tmp;
  const std::vector<std::string> raw = {
      "caf\xE9",                   // Latin-1
      "\xED\xA0\xBD\xED\xB8\x80",  // split form of U+1F600
      "\xF0\x9F\x98\x80",          // U+1F600
      "x\xFF\xFE.bin",             // bytes UTF-8 never uses
      "cut\xE2\x82",               // a sequence cut short
  };
  for (const std::string& name : raw) writeFile(tmp.path(name), "content of " + name);

  const std::vector<std::wstring> names = readerNames(tmp.wpath());
  ASSERT_EQ(names.size(), raw.size());
  for (const std::wstring& name : names) {
    const std::string bytes = zr::toSystemPath(name);
    SCOPED_TRACE(bytes);
    ASSERT_NE(std::find(raw.begin(), raw.end(), bytes), raw.end());
    const std::wstring path = tmp.wpath() + L"/" + name;
    ZrFileStat status;
    ASSERT_EQ(ZrFileStat::stat(status, path), 0);
    EXPECT_EQ(readThrough(path), "content of " + bytes);
    ASSERT_EQ(ZrFileOp::move(path, path + L".moved", false, false), 0);
    EXPECT_EQ(readFile(tmp.path(bytes + ".moved")), "content of " + bytes);
    ASSERT_EQ(ZrFileOp::unlink(path + L".moved"), 0);
  }
  EXPECT_TRUE(tmp.names().empty());
}

}  // namespace
}  // namespace zrsystemnames_test
