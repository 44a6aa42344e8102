/*
 * Reads and writes the tag file that gives a volume its id, with temporary directories standing in
 * for volumes. The tests hold reading and writing to the same limit, so that whatever is written
 * can be read back, and require that a refused or failed write leaves the old tag as it was. The
 * last test needs a real, very small tmpfs and is skipped where mounting is refused.
 */
#include "disk/zrfsvolumetagmanager.h"

#include <gtest/gtest.h>

#include <string>

#include "disk/zrfstestmount.h"
#include "test_support/zrtempdir.h"

namespace zrfsvolumetagmanager_test {
namespace {

constexpr char kTagName[] = "NimbularkVolumeTagFile.txt";
constexpr wchar_t kId[] = L"0F8FAD5B-D9CB-469F-A165-70867728950E";

// One shared instance serves all tests; their separate directories keep them apart.
ZrFsVolumeTagManager& tags() { return *ZrFsVolumeTagManager::instance(); }

TEST(ZrFsVolumeTagManagerTest, ReadsWhatTheTagHoldsWithinItsLimit) {
  // The limits count bytes, not characters; x is one byte, so the longest case has the same length
  // in both forms. The line end is part of the id and is not trimmed.
  const struct {
    const char* name;
    std::string content;
    bool ok;
    std::wstring id;
  } cases[] = {
      {"plain id", "0F8FAD5B-D9CB-469F-A165-70867728950E", true, kId},
      {"line end kept", "abc\r\n", true, L"abc\r\n"},
      {"utf-8", "vol\xc3\xa9", true, L"vol\u00e9"},
      {"longest", std::string(ZrFsVolumeTagManager::kMaxTagBytes, 'x'), true,
       std::wstring(ZrFsVolumeTagManager::kMaxTagBytes, L'x')},
      {"empty", "", false, L""},
      {"too long", std::string(ZrFsVolumeTagManager::kReadLimitBytes, 'x'), false, L""},
  };
  for (const auto& c : cases) {
    zrtest::TempDir dir;
    zrtest::writeFile(dir.file(kTagName), c.content);
    // A marker value shows that a failed read leaves the caller's string alone.
    std::wstring id = L"untouched";
    EXPECT_EQ(tags().readTag(dir.wpath(), id), c.ok) << c.name;
    EXPECT_EQ(id, c.ok ? c.id : L"untouched") << c.name;
  }
  zrtest::TempDir empty;
  std::wstring id;
  EXPECT_FALSE(tags().readTag(empty.wpath(), id));
}

TEST(ZrFsVolumeTagManagerTest, TagPathIsTheSameWithOrWithoutTrailingSlash) {
  EXPECT_EQ(ZrFsVolumeTagManager::tagPath(L"/media/x"), L"/media/x/NimbularkVolumeTagFile.txt");
  EXPECT_EQ(ZrFsVolumeTagManager::tagPath(L"/media/x/"), L"/media/x/NimbularkVolumeTagFile.txt");
  EXPECT_EQ(ZrFsVolumeTagManager::tagPath(L"/"), L"/NimbularkVolumeTagFile.txt");
}

TEST(ZrFsVolumeTagManagerTest, WritingReplacesTheWholeTag) {
  zrtest::TempDir dir;
  // A tag too long to read, as an old writer could leave it.
  zrtest::writeFile(dir.file(kTagName), std::string(400, 'z'));
  ASSERT_TRUE(tags().writeTag(dir.wpath() + L"/", kId));
  // The file holds the id and nothing more: an added line end would be read back as part of it.
  EXPECT_EQ(zrtest::readFile(dir.file(kTagName)), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  std::wstring id;
  EXPECT_TRUE(tags().readTag(dir.wpath(), id));
  EXPECT_EQ(id, kId);
  EXPECT_EQ(dir.names(), std::vector<std::string>{kTagName});
}

TEST(ZrFsVolumeTagManagerTest, RefusesIdsThatCouldNotBeReadBack) {
  zrtest::TempDir dir;
  zrtest::writeFile(dir.file(kTagName), "old");
  EXPECT_FALSE(tags().writeTag(dir.wpath(), L""));
  EXPECT_FALSE(tags().writeTag(dir.wpath(), std::wstring(ZrFsVolumeTagManager::kMaxTagBytes + 1, L'x')));
  // Both ids, the empty one and the one a byte too long, are turned down before the old tag is
  // touched.
  EXPECT_EQ(zrtest::readFile(dir.file(kTagName)), "old");
  EXPECT_FALSE(tags().writeTag(dir.wpath("missing"), kId));
}

// A volume with no room left: the write fails and the old tag stays whole.
TEST(ZrFsVolumeTagManagerTest, AFailedWriteLeavesTheOldTag) {
  zrtest::TempDir dir;
  const std::string volume = dir.path("volume");
  ASSERT_EQ(::mkdir(volume.c_str(), 0700), 0);
  // With pages of 4096 bytes, 8k is two pages: the old tag takes one and the filler the other.
  const std::string error = zrtest::mountTmpfsWith(volume, {{kTagName, "old"}}, "8k");
  if (!error.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << error;
  // A filler takes every page left.
  const int filler = ::open((volume + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(filler, 0);
  const std::string page(4096, 'f');
  // Ends when write() returns -1 because the volume is full.
  while (::write(filler, page.data(), page.size()) > 0) {
  }
  ::close(filler);
  const bool written = tags().writeTag(zr::fromSystemPath(volume), std::wstring(200, L'n'));
  // The results are gathered before the unmount, since afterwards the path leads to the empty
  // folder beneath.
  const std::string after = zrtest::readFile(volume + "/" + kTagName);
  const bool leftover = zrtest::exists(volume + "/" + kTagName + ".partial");
  ASSERT_TRUE(zrtest::unmount(volume));
  EXPECT_FALSE(written);
  EXPECT_EQ(after, "old");
  EXPECT_FALSE(leftover);
}

}  // namespace
}  // namespace zrfsvolumetagmanager_test
