// The special folders from the XDG user directories of a home folder made
// for the test: what user-dirs.dirs gives each name, the aliases of a path
// (by whole components, deepest folder first) and their resolution here.

#include "folder/zrspecialfolders.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/zrtempuserhome.h"

namespace zrspecialfolders_test {
namespace {

class ZrSpecialFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_user.userDirs(
        "# This file is written by xdg-user-dirs-update\n"
        "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
        "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n"
        "  XDG_PICTURES_DIR=\"$HOME/My \\\"Pictures\\\"/\"\n"
        "XDG_MUSIC_DIR=\"$HOME/\"\n"
        "XDG_VIDEOS_DIR=\"" +
        m_user.outside("videos") + "\"\n");
  }
  std::wstring home() const { return m_user.whome(); }

  zrtest::TempUserHome m_user;
};

TEST_F(ZrSpecialFoldersTest, EachNameResolvesToItsUserDirectory) {
  struct Case {
    const wchar_t* name;
    std::wstring path;
  };
  const Case cases[] = {
      {L"$Desktop$", home() + L"/Desktop"},
      {L"$Documents$", home() + L"/Documents"},
      {L"$Pictures$", home() + L"/My \"Pictures\""},  // escapes read, trailing '/' dropped
      {L"$Music$", L""},                              // set to the home folder: turned off
      {L"$Video$", zr::fromNarrow(m_user.outside("videos"))},
      {L"$UserHome$", home()},
      {L"$Favorites$", L""},
      {L"$System$", L""},
      {L"$documents$", L""},  // names compare exactly
      {L"Documents", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(resolveSpecialFolder(c.name), c.path) << c.name;
}

TEST_F(ZrSpecialFoldersTest, MissingEntriesAndFilesLeaveOnlyHomeAndDesktop) {
  m_user.userDirs("XDG_DOCUMENTS_DIR=relative/Documents\nXDG_MUSIC_DIR=\"Music\"\nXDG_PICTURES_DIR=\"$HOME/P\n");
  EXPECT_EQ(resolveSpecialFolder(L"$Documents$"), L"");  // not quoted
  EXPECT_EQ(resolveSpecialFolder(L"$Music$"), L"");      // not absolute
  EXPECT_EQ(resolveSpecialFolder(L"$Pictures$"), L"");   // no closing quote
  EXPECT_EQ(resolveSpecialFolder(L"$Desktop$"), home() + L"/Desktop");
  m_user.userDirs("");
  EXPECT_EQ(resolveSpecialFolder(L"$Documents$"), L"");
  EXPECT_EQ(resolveSpecialFolder(L"$UserHome$"), home());
}

TEST_F(ZrSpecialFoldersTest, FoldersAreReadOnEveryUse) {
  std::wstring alias;
  ASSERT_TRUE(specialFolderAliases(home() + L"/Documents/Work", alias));
  EXPECT_EQ(alias, L"$Documents$/Work\n$UserHome$/Documents/Work");
  m_user.userDirs("XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  EXPECT_EQ(resolveSpecialFolder(L"$Documents$"), home() + L"/Papers");
  alias.clear();
  ASSERT_TRUE(specialFolderAliases(home() + L"/Documents/Work", alias));
  EXPECT_EQ(alias, L"$UserHome$/Documents/Work");
}

TEST_F(ZrSpecialFoldersTest, AliasesFollowWholeComponentsDeepestFirst) {
  struct Case {
    std::wstring path;
    const wchar_t* aliases;  // null: none
  };
  const Case cases[] = {
      {home() + L"/Documents", L"$Documents$\n$UserHome$/Documents"},
      {home() + L"/DocumentsOld/x", L"$UserHome$/DocumentsOld/x"},
      {home() + L"/Desktop/a/b", L"$Desktop$/a/b\n$UserHome$/Desktop/a/b"},
      {home(), L"$UserHome$"},
      {home() + L"\\Documents", nullptr},  // a backslash is part of the name
      {home() + L"/a\\b", L"$UserHome$/a\\b"},
      {m_user.whome() + L"x/Documents", nullptr},
      {L"/elsewhere/Documents", nullptr},
  };
  for (const Case& c : cases) {
    std::wstring out = L"untouched";
    EXPECT_EQ(specialFolderAliases(c.path, out), c.aliases != nullptr) << c.path;
    EXPECT_EQ(out, c.aliases != nullptr ? c.aliases : L"untouched") << c.path;
  }
}

TEST_F(ZrSpecialFoldersTest, AnAliasResolvesThroughTheFirstLineThatNamesAFolderHere) {
  struct Case {
    const wchar_t* aliases;
    bool resolved;
    std::wstring out;
  };
  const Case cases[] = {
      {L"$Documents$", true, home() + L"/Documents"},
      {L"$Documents$/Projects", true, home() + L"/Documents/Projects"},
      {L"$Nope$/x\n$Desktop$/y", true, home() + L"/Desktop/y"},
      {L"$Music$/z\n$UserHome$/Music/z", true, home() + L"/Music/z"},  // no music folder here
      {L"$Documents$/../../../etc", false, L"$Documents$/../../../etc"},
      {L"$System$/x", false, L"$System$/x"},
      {L"$Video$/clip", false, L"$Video$/clip"},  // outside the home folder and every configured place
      {L"C:\\Users\\u1\\Documents\nplain", false, L"plain"},
      {L"", false, L""},
  };
  for (const Case& c : cases) {
    std::wstring out = L"before";
    EXPECT_EQ(resolveSpecialFolderAliases(c.aliases, out), c.resolved) << c.aliases;
    EXPECT_EQ(out, c.out) << c.aliases;
  }
}

}  // namespace
}  // namespace zrspecialfolders_test
