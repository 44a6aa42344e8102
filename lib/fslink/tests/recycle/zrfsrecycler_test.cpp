// The recycler over a temporary home trash ($XDG_DATA_HOME in the test's
// folder) and, where the test may mount, a tmpfs with a trash of its own:
// what a file manager needs to put an item back, unique and shortened names,
// long paths, and what stays in place when the trash cannot take an item.

#include "recycle/zrfsrecycler.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "disk/zrfstestmount.h"
#include "fsutil/zrfstestimmutable.h"
#include "log/zrlog.h"
#include "recycle/zrfstesttrash.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"

namespace zrfsrecycler_test {
namespace {

constexpr int64_t kDeletionMillis = ZrManualClock::kDefaultWallMillis;

// An info file as a file manager reads it.
struct TrashInfo {
  bool hasGroup = false;
  std::string rawPath;
  std::string path;
  std::string deletionDate;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TrashInfo readTrashInfo(const std::string& file) {
  TrashInfo info;
  const std::string text = zrtest::readFile(file);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line == "[Trash Info]") info.hasGroup = true;
    if (line.rfind("Path=", 0) == 0) info.rawPath = line.substr(5);
    if (line.rfind("DeletionDate=", 0) == 0) info.deletionDate = line.substr(13);
  }
  info.path = percentDecoded(info.rawPath);
  return info;
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (!zrtest::exists(folder)) return names;
  DIR* dir = ::opendir(folder.c_str());
  while (dir != nullptr) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (dir != nullptr) ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Removes a tree below dirFd by descriptors (deep trees included).
void removeTreeAt(int dirFd, const std::string& name) {
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* dir = ::fdopendir(fd);
    std::vector<std::string> children;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string child = entry->d_name;
      if (child != "." && child != "..") children.push_back(child);
    }
    for (const std::string& child : children) {
      if (::unlinkat(fd, child.c_str(), 0) != 0) removeTreeAt(fd, child);
    }
    ::closedir(dir);
  }
  ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
}

// The local time of the deletion in the info file's form.
std::string expectedDeletionDate() {
  const time_t seconds = kDeletionMillis / 1000;
  tm local{};
  ::localtime_r(&seconds, &local);
  char text[32] = {};
  ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

class ZrFsRecyclerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_trashHome.emplace(m_dir.path("data"));
    ::mkdir(m_dir.path("vol").c_str(), 0700);
  }
  void TearDown() override { m_trashHome.reset(); }

  std::string vol(const std::string& relative) const { return m_dir.path("vol/" + relative); }
  std::string trash(const std::string& relative) const { return m_dir.path("data/Trash/" + relative); }
  bool recycle(const std::string& path, bool removeParent = false) {
    return ZrFsRecycler::moveToRecycleBin(zr::fromSystemPath(path), removeParent);
  }

  zrtest::TempDir m_dir;
  ZrManualClock m_clock{kDeletionMillis};
  ZrClock::ScopedOverride m_clockOverride{m_clock};
  std::optional<zrtest::ScopedTrashHome> m_trashHome;
};

TEST(ZrFsRecyclerNames, ShortenFileNameKeepsTheExtensionWhenItFits) {
  struct Case {
    std::wstring name;
    size_t max;
    std::wstring expected;
    bool ok;
  };
  const Case cases[] = {
      {L"report-final.docx", 8, L"rep.docx", true},
      {L"report-final.docx", 4, L"repo", true},  // the extension (5) does not fit
      {L".profile", 4, L".pro", true},           // a dot first: cut from the end
      {L"name.", 3, L"nam", true},               // a dot last: likewise
      {L"noextension", 2, L"no", true},
      {L"short", 9, L"short", false},  // not long enough to come out at 9
      {L"anything", 0, L"anything", false},
  };
  for (const Case& c : cases) {
    std::wstring name = c.name;
    EXPECT_EQ(ZrFsRecycler::shortenFileName(name, c.max), c.ok) << c.name << " to " << c.max;
    EXPECT_EQ(name, c.expected) << c.name << " to " << c.max;
  }
}

TEST(ZrFsRecyclerNames, TrashNamesAreNumberedBeforeTheExtensionAndFitTheInfoFileName) {
  EXPECT_EQ(ZrFsRecycler::trashName(L"report.docx", 0), L"report.docx");
  EXPECT_EQ(ZrFsRecycler::trashName(L"report.docx", 1), L"report.2.docx");
  EXPECT_EQ(ZrFsRecycler::trashName(L"README", 2), L"README.3");
  EXPECT_EQ(ZrFsRecycler::trashName(L".bashrc", 1), L".bashrc.2");

  // 250 bytes fit a file system, not with ".trashinfo" after them.
  const std::wstring longName = std::wstring(245, L'x') + L".docx";
  for (const int attempt : {0, 5}) {
    const std::wstring name = ZrFsRecycler::trashName(longName, attempt);
    EXPECT_EQ(zr::toSystemPath(name).size(), ZrFsRecycler::kMaxTrashNameBytes) << attempt;
    EXPECT_EQ(name.substr(name.size() - 5), L".docx") << attempt;
  }
  EXPECT_EQ(ZrFsRecycler::trashName(longName, 5).substr(ZrFsRecycler::kMaxTrashNameBytes - 7), L".6.docx");

  // Bytes count, not characters: 120 two-byte letters and ".txt" are 244.
  const std::wstring wide = std::wstring(120, L'\u00e9') + L".txt";
  EXPECT_EQ(ZrFsRecycler::trashName(wide, 0), wide);
  EXPECT_EQ(ZrFsRecycler::trashName(wide, 1), std::wstring(119, L'\u00e9') + L".2.txt");
}

// A file and a folder go to the home trash with info files from which a
// file manager puts them back where they were, byte for byte.
TEST_F(ZrFsRecyclerTest, ATrashedItemIsRestoredFromItsInfoFile) {
  ::mkdir(vol("sub dir").c_str(), 0700);
  const std::string file = vol("sub dir/Budget 100% \xc3\xa9.txt");
  zrtest::writeFile(file, "numbers");
  ::mkdir(vol("sub dir/folder").c_str(), 0700);
  zrtest::writeFile(vol("sub dir/folder/inner.txt"), "inner");

  ASSERT_TRUE(recycle(file));
  ASSERT_TRUE(recycle(vol("sub dir/folder")));
  EXPECT_FALSE(zrtest::exists(file));
  EXPECT_FALSE(zrtest::exists(vol("sub dir/folder")));
  EXPECT_EQ(namesIn(trash("files")), (std::vector<std::string>{"Budget 100% \xc3\xa9.txt", "folder"}));
  EXPECT_EQ(namesIn(trash("info")),
            (std::vector<std::string>{"Budget 100% \xc3\xa9.txt.trashinfo", "folder.trashinfo"}));

  const TrashInfo info = readTrashInfo(trash("info/Budget 100% \xc3\xa9.txt.trashinfo"));
  EXPECT_TRUE(info.hasGroup);
  EXPECT_EQ(info.path, file);
  EXPECT_NE(info.rawPath.find("Budget%20100%25%20%C3%A9.txt"), std::string::npos) << info.rawPath;
  EXPECT_EQ(info.deletionDate, expectedDeletionDate());

  // Restore both, as a file manager does: the item back to Path, the info
  // file removed.
  for (const std::string& name : namesIn(trash("files"))) {
    const TrashInfo entry = readTrashInfo(trash("info/" + name + ".trashinfo"));
    ASSERT_EQ(::rename(trash("files/" + name).c_str(), entry.path.c_str()), 0) << entry.path;
    ASSERT_EQ(::unlink(trash("info/" + name + ".trashinfo").c_str()), 0);
  }
  EXPECT_EQ(zrtest::readFile(file), "numbers");
  EXPECT_EQ(zrtest::readFile(vol("sub dir/folder/inner.txt")), "inner");
}

// Items of one name get names of their own, and an entry already in the
// trash without an info file is never replaced.
TEST_F(ZrFsRecyclerTest, NamesInTheTrashAreMadeUnique) {
  for (const char* folder : {"a", "b"}) {
    ::mkdir(vol(folder).c_str(), 0700);
    zrtest::writeFile(vol(std::string(folder) + "/report.docx"), folder);
    ASSERT_TRUE(recycle(vol(std::string(folder) + "/report.docx")));
  }
  EXPECT_EQ(zrtest::readFile(trash("files/report.docx")), "a");
  EXPECT_EQ(zrtest::readFile(trash("files/report.2.docx")), "b");
  EXPECT_EQ(readTrashInfo(trash("info/report.2.docx.trashinfo")).path, vol("b/report.docx"));

  zrtest::writeFile(trash("files/notes.txt"), "stale");
  zrtest::writeFile(vol("notes.txt"), "fresh");
  ASSERT_TRUE(recycle(vol("notes.txt")));
  EXPECT_EQ(zrtest::readFile(trash("files/notes.txt")), "stale");
  EXPECT_EQ(zrtest::readFile(trash("files/notes.2.txt")), "fresh");
  EXPECT_FALSE(zrtest::exists(trash("info/notes.txt.trashinfo")));
  EXPECT_EQ(readTrashInfo(trash("info/notes.2.txt.trashinfo")).path, vol("notes.txt"));
}

// A name too long for its info file goes in shortened, its info file
// keeping the whole name; a path beyond the system's path limit goes in
// too, and its info file names it whole.
TEST_F(ZrFsRecyclerTest, LongNamesAndLongPathsGoToTheTrash) {
  const std::string longName = std::string(245, 'n') + ".docx";
  zrtest::writeFile(vol(longName), "long name");
  ASSERT_TRUE(recycle(vol(longName)));
  const std::string shortName = std::string(240, 'n') + ".docx";
  EXPECT_EQ(zrtest::readFile(trash("files/" + shortName)), "long name");
  EXPECT_EQ(readTrashInfo(trash("info/" + shortName + ".trashinfo")).path, vol(longName));

  // Folders of 200 bytes, 25 deep, below vol/deep.
  const std::string component(200, 'd');
  std::string deep = vol("deep");
  ::mkdir(deep.c_str(), 0700);
  int fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < 25; ++level) {
    ASSERT_EQ(::mkdirat(fd, component.c_str(), 0700), 0);
    const int next = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    deep += "/" + component;
  }
  const int file = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::write(file, "bottom", 6), 6);
  ::close(file);
  ASSERT_GT(deep.size(), static_cast<size_t>(PATH_MAX));

  EXPECT_TRUE(recycle(deep + "/bottom.txt"));
  EXPECT_NE(::faccessat(fd, "bottom.txt", F_OK, 0), 0);
  ::close(fd);
  EXPECT_EQ(zrtest::readFile(trash("files/bottom.txt")), "bottom");
  EXPECT_EQ(readTrashInfo(trash("info/bottom.txt.trashinfo")).path, deep + "/bottom.txt");

  const int volFd = ::open(vol("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  removeTreeAt(volFd, "deep");
  ::close(volFd);
}

// When the trash cannot take an item, the item stays where it was, whole,
// and the trash holds no info file for it.
TEST_F(ZrFsRecyclerTest, AnItemTheTrashCannotTakeStaysInPlace) {
  zrtest::LogCapture log(zrGetLogger(L"fs.recycler"), ZR_LOG_INFO);
  EXPECT_FALSE(recycle(vol("missing.txt")));

  ::mkdir(m_dir.path("data").c_str(), 0700);
  ::mkdir(trash("").c_str(), 0700);
  ::mkdir(trash("files").c_str(), 0700);
  zrtest::writeFile(trash("info"), "not a folder");
  zrtest::writeFile(vol("kept.txt"), "kept");
  EXPECT_FALSE(recycle(vol("kept.txt")));
  EXPECT_EQ(zrtest::readFile(vol("kept.txt")), "kept");
  EXPECT_TRUE(namesIn(trash("files")).empty());
  EXPECT_EQ(zrtest::countLinesContaining(log.lines(), L"Failed moving"), 2u);

  // Once the trash is sound again the item goes.
  ::unlink(trash("info").c_str());
  EXPECT_TRUE(recycle(vol("kept.txt")));
  EXPECT_EQ(zrtest::readFile(trash("files/kept.txt")), "kept");
}

TEST_F(ZrFsRecyclerTest, TheParentIsRemovedAfterwardsOnlyWhenAskedAndEmpty) {
  for (const char* folder : {"alone", "shared"}) ::mkdir(vol(folder).c_str(), 0700);
  zrtest::writeFile(vol("alone/a.txt"), "a");
  zrtest::writeFile(vol("shared/b.txt"), "b");
  zrtest::writeFile(vol("shared/other.txt"), "other");
  EXPECT_TRUE(recycle(vol("alone/a.txt"), true));
  EXPECT_FALSE(zrtest::exists(vol("alone")));
  EXPECT_TRUE(recycle(vol("shared/b.txt"), true));
  EXPECT_EQ(zrtest::readFile(vol("shared/other.txt")), "other");
}

// On another file system the item stays on it, in the trash at the top of
// its mount, with a path relative to that top; the administrator's
// ".Trash" is used only when it is a real folder with the sticky bit. Only
// when that mount has no usable trash is the item copied home.
TEST_F(ZrFsRecyclerTest, ItemsOnOtherMountsGoToTheTrashOfTheirMount) {
  struct Case {
    const char* what;
    void (*prepare)(const std::string& mnt);
    const char* trashFolder;  // below the mount; empty: the home trash
  };
  const Case cases[] = {
      {"no shared trash", [](const std::string&) {}, ".Trash-0"},
      {"sticky shared trash",
       [](const std::string& mnt) {
         ::mkdir((mnt + "/.Trash").c_str(), 0777);
         ::chmod((mnt + "/.Trash").c_str(), 01777);
       },
       ".Trash/0"},
      {"shared trash without the sticky bit",
       [](const std::string& mnt) {
         ::mkdir((mnt + "/.Trash").c_str(), 0777);
         ::chmod((mnt + "/.Trash").c_str(), 0777);
       },
       ".Trash-0"},
      {"shared trash that is a link",
       [](const std::string& mnt) {
         ::mkdir((mnt + "/elsewhere").c_str(), 0777);
         ::chmod((mnt + "/elsewhere").c_str(), 01777);
         ::symlink("elsewhere", (mnt + "/.Trash").c_str());
       },
       ".Trash-0"},
      {"no trash can be made there", [](const std::string& mnt) { zrtest::writeFile(mnt + "/.Trash-0", "in the way"); },
       ""},
  };
  ASSERT_EQ(::geteuid(), 0u) << "the cases name the trash of uid 0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string mnt = m_dir.path("mnt");
    ::mkdir(mnt.c_str(), 0700);
    const std::string error = zrtest::mountTmpfsWith(mnt, {{"f.txt", "on the stick"}});
    if (!error.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << error;
    ::mkdir((mnt + "/docs").c_str(), 0700);
    ::rename((mnt + "/f.txt").c_str(), (mnt + "/docs/f.txt").c_str());
    c.prepare(mnt);

    EXPECT_TRUE(recycle(mnt + "/docs/f.txt"));
    EXPECT_FALSE(zrtest::exists(mnt + "/docs/f.txt"));
    const std::string folder = c.trashFolder[0] == '\0' ? trash("") : mnt + "/" + c.trashFolder + "/";
    EXPECT_EQ(zrtest::readFile(folder + "files/f.txt"), "on the stick");
    const TrashInfo info = readTrashInfo(folder + "info/f.txt.trashinfo");
    EXPECT_EQ(info.path, c.trashFolder[0] == '\0' ? mnt + "/docs/f.txt" : "docs/f.txt");

    ASSERT_TRUE(zrtest::unmount(mnt));
    ::unlink(trash("files/f.txt").c_str());
    ::unlink(trash("info/f.txt.trashinfo").c_str());
  }
}

// A folder copied into the home trash from a mount without a trash of its
// own, whose source then could be removed only in part (its sub-folder
// emptied, the folder itself refused): the call fails, and each file is at
// its place or in a copy the trash can put back.
TEST_F(ZrFsRecyclerTest, AFolderCopiedHomeThatLeavesOnlyInPartStaysRestorable) {
  const std::string mnt = m_dir.path("mnt");
  ::mkdir(mnt.c_str(), 0700);
  const std::string error = zrtest::mountTmpfsWith(mnt, {{"a.txt", "alpha"}, {"b.txt", "bravo"}});
  if (!error.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << error;
  zrtest::writeFile(mnt + "/.Trash-0", "in the way");
  ::mkdir((mnt + "/docs").c_str(), 0700);
  ::mkdir((mnt + "/docs/sub").c_str(), 0700);
  ::rename((mnt + "/a.txt").c_str(), (mnt + "/docs/sub/a.txt").c_str());
  ::rename((mnt + "/b.txt").c_str(), (mnt + "/docs/sub/b.txt").c_str());
  if (!zrtest::setImmutable(mnt + "/docs", true)) {
    zrtest::unmount(mnt);
    GTEST_SKIP() << "no immutable folders here";
  }

  EXPECT_FALSE(recycle(mnt + "/docs"));
  ASSERT_TRUE(zrtest::setImmutable(mnt + "/docs", false));
  for (const std::string name : {"a.txt", "b.txt"}) {
    SCOPED_TRACE(name);
    if (zrtest::exists(mnt + "/docs/sub/" + name)) continue;
    EXPECT_EQ(zrtest::readFile(trash("files/docs/sub/" + name)), name == "a.txt" ? "alpha" : "bravo");
    EXPECT_EQ(readTrashInfo(trash("info/docs.trashinfo")).path, mnt + "/docs");
  }
  ASSERT_TRUE(zrtest::unmount(mnt));
}

}  // namespace
}  // namespace zrfsrecycler_test
