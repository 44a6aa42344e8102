// The replacement of an existing file with a backup: the swap this machine's
// file systems make, and the two renames of file systems that have neither
// a swap nor hard links, which put the old file back when the new one
// cannot take its name.

#include "download/zrfsreplacefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"

namespace zrfsreplacefile_test {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(ZrFsReplaceFileTest, TheNewFileTakesTheNameAndTheOldOneTheBackup) {
  using Replace = std::function<int(const std::wstring&, const std::wstring&, const std::wstring&)>;
  const struct {
    const char* what;
    Replace replace;
  } forms[] = {{"swap", zrFsReplaceFile}, {"renames", zrFsReplaceFileByRenames}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.what);
    zrtest::TempDir dir;
    const std::string destination = dir.path("a.txt");
    const std::string replacement = dir.path("new.tmp");
    const std::string backup = dir.path("a.bak");
    zrtest::writeFile(destination, "old");
    zrtest::writeFile(replacement, "new");
    EXPECT_EQ(
        form.replace(zr::fromSystemPath(destination), zr::fromSystemPath(replacement), zr::fromSystemPath(backup)), 0);
    EXPECT_EQ(zrtest::readFile(destination), "new");
    EXPECT_EQ(zrtest::readFile(backup), "old");
    EXPECT_FALSE(exists(replacement));

    // A new file that is gone: the old file stays at its name.
    EXPECT_EQ(form.replace(zr::fromSystemPath(destination), zr::fromSystemPath(dir.path("gone.tmp")),
                           zr::fromSystemPath(dir.path("b.bak"))),
              2);
    EXPECT_EQ(zrtest::readFile(destination), "new");
    EXPECT_FALSE(exists(dir.path("b.bak")));
  }
}

// The file cache makes its files with its own permissions: the file the
// user made private, or executable, stays so with the new contents.
TEST(ZrFsReplaceFileTest, TheNewFileKeepsTheOldFilesPermissions) {
  for (const mode_t mode : {mode_t{0600}, mode_t{0750}, mode_t{0644}}) {
    SCOPED_TRACE(mode);
    zrtest::TempDir dir;
    const std::string destination = dir.path("a.sh");
    const std::string replacement = dir.path("new.tmp");
    zrtest::writeFile(destination, "old");
    zrtest::writeFile(replacement, "new");
    ASSERT_EQ(::chmod(destination.c_str(), mode), 0);
    ASSERT_EQ(::chmod(replacement.c_str(), 0664), 0);
    EXPECT_EQ(zrFsReplaceFile(zr::fromSystemPath(destination), zr::fromSystemPath(replacement),
                              zr::fromSystemPath(dir.path("a.bak"))),
              0);
    EXPECT_EQ(zrtest::readFile(destination), "new");
    struct stat st {};
    ASSERT_EQ(::lstat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

}  // namespace
}  // namespace zrfsreplacefile_test
