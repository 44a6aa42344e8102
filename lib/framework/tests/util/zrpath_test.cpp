#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/zrtempdir.h"
#include "util/zrpath.h"

namespace zrpath_test {
namespace {

TEST(ZrPathTest, Normalisation) {
  struct Case {
    const wchar_t* input;
    const wchar_t* text;
    int count;
  };
  const Case cases[] = {
      {L"a//b/./c", L"a/b/c", 3},
      {L"/a/b/../c", L"/a/c", 2},
      {L"a/../../b", L"../b", 2},
      {L"/../a", L"/a", 1},
      {L"//host/share", L"//host/share", 2},
      {L"/", L"/", 0},
      {L"C:/x/..", L"C:", 1},
      {L"", L"", 0},
      {L"./.", L"", 0},
      {L"../..", L"../..", 2},
      {L"a/b/", L"a/b", 2},
      {L"/a/./b/../../..", L"/", 0},
      // A drive, or a name starting with a backslash, is a first component
      // like any other: ".." removes it whole.
      {L"C:/..", L"", 0},
      {L"C:/../x", L"x", 1},
      {L"i::i/../..", L"..", 1},
      {L"\\x/../y", L"y", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zr::toNarrow(c.input));
    ZrPath p(c.input);
    EXPECT_EQ(p.getPath(), c.text);
    EXPECT_EQ(p.getComponentCount(), c.count);
    // The text is normal: normalising it again keeps it.
    EXPECT_EQ(ZrPath(p.getPath()).getPath(), p.getPath());
  }
  // Splitting uses the path's own separator.
  ZrPath local(L"\\a\\\\b\\..\\c", L'\\');
  EXPECT_EQ(local.getPath(), L"\\a\\c");
  EXPECT_EQ(local.getComponentCount(), 2);
  // Setting a path from its own text keeps it.
  local.setPath(local.getPath());
  EXPECT_EQ(local.getPath(), L"\\a\\c");
}

// A text already in normal form is kept without being rebuilt. Every text
// of up to seven characters from "a", ".", "/" and "\\", split on either
// separator: one that counts as normal must be what normalising it the long
// way gives (the same text with a "." component after its leading
// separators), with one component per name.
TEST(ZrPathTest, NormalTextIsKeptAsTheLongWayWouldBuildIt) {
  const std::wstring alphabet = L"a./\\";
  constexpr size_t kMaxLength = 7;
  std::vector<std::wstring> texts = {L""};
  for (size_t begin = 0; texts.back().size() < kMaxLength;) {
    const size_t end = texts.size();
    for (size_t i = begin; i < end; ++i) {
      for (wchar_t c : alphabet) texts.push_back(texts[i] + c);
    }
    begin = end;
  }
  int normal = 0;
  for (const wchar_t sep : {L'/', L'\\'}) {
    for (const std::wstring& text : texts) {
      SCOPED_TRACE(zr::toNarrow(text) + " split on " + char(sep));
      const ZrPath path(text, sep);
      if (!ZrPath::isNormal(text, sep)) {
        EXPECT_TRUE(ZrPath::isNormal(path.getPath(), sep) || path.getPath().find(L"..") != std::wstring::npos);
        continue;
      }
      ++normal;
      const size_t lead = std::min(text.find_first_not_of(sep), text.size());
      const std::wstring rest = text.substr(lead);
      const std::wstring longWay = text.substr(0, lead) + L"." + (rest.empty() ? L"" : sep + rest);
      const ZrPath rebuilt(longWay, sep);
      EXPECT_EQ(path.getPath(), text);
      EXPECT_EQ(rebuilt.getPath(), text);
      EXPECT_EQ(path.getComponentCount(), rebuilt.getComponentCount());
      // Setting the same text again, or the path's own, keeps it too.
      ZrPath again(L"x/y", sep);
      again.setPath(text);
      EXPECT_EQ(again.getPath(), text);
      EXPECT_EQ(again.getComponentCount(), path.getComponentCount());
      again.setPath(again.getPath());
      EXPECT_EQ(again.getPath(), text);
    }
  }
  EXPECT_GT(normal, 1000);  // the table reaches the short way
}

TEST(ZrPathTest, ParentNameAndExtension) {
  EXPECT_EQ(ZrPath(L"/a/b").getParent().getPath(), L"/a");
  EXPECT_EQ(ZrPath(L"/a").getParent().getPath(), L"/");
  EXPECT_EQ(ZrPath(L"a").getParent().getPath(), L"");
  EXPECT_EQ(ZrPath().getParent().getPath(), L"/");

  EXPECT_EQ(ZrPath(L"/a/b.c").getName(), L"b.c");
  EXPECT_EQ(ZrPath(L"name").getName(), L"name");
  EXPECT_EQ(ZrPath(L"/a.b/c").getExtension(), L"");
  EXPECT_EQ(ZrPath(L"/a/.hidden").getExtension(), L".hidden");
  EXPECT_EQ(ZrPath(L"x.tar.gz").getExtension(), L".gz");
}

TEST(ZrPathTest, Append) {
  ZrPath empty;
  EXPECT_EQ(empty.append(ZrPath(L"a")).getPath(), L"/a");
  ZrPath a(L"/a");
  EXPECT_EQ(a.append(ZrPath(L"/b")).getPath(), L"/a/b");
  ZrPath shr(L"/a/shr");
  shr.appendNumber(7, L'_');
  EXPECT_EQ(shr.getPath(), L"/a/shr_7");
  EXPECT_EQ(shr.getComponentCount(), 2);
  ZrPath n(L"/x");
  EXPECT_EQ(n.appendNumber(42).getPath(), L"/x/42");
  const ZrPath base(L"/a/b");
  EXPECT_EQ((base + ZrPath(L"../c")).getPath(), L"/a/c");
  EXPECT_EQ(base.getPath(), L"/a/b");  // the copy form leaves the original alone
}

TEST(ZrPathTest, AbsoluteAndDescendant) {
  EXPECT_TRUE(ZrPath(L"/a").isAbsolute());
  EXPECT_TRUE(ZrPath(L"C:").isAbsolute());
  EXPECT_FALSE(ZrPath(L"a/b").isAbsolute());
  EXPECT_TRUE(ZrPath(L"\\a").isAbsolute());  // whatever the separator
  EXPECT_FALSE(ZrPath(L"\\").isAbsolute());
  EXPECT_TRUE(ZrPath(L"\\", L'\\').isAbsolute());

  EXPECT_FALSE(ZrPath(L"/a/bc").isDescendantOf(ZrPath(L"/a/b")));
  EXPECT_TRUE(ZrPath(L"/a/b/c").isDescendantOf(ZrPath(L"/a/b")));
  EXPECT_TRUE(ZrPath(L"/a/b").isDescendantOf(ZrPath(L"/a/b")));
  EXPECT_TRUE(ZrPath(L"/a/b").isDescendantOf(ZrPath(L"/")));
  EXPECT_FALSE(ZrPath(L"/A/b").isDescendantOf(ZrPath(L"/a")));
  EXPECT_FALSE(ZrPath(L"a/b").isDescendantOf(ZrPath(L"a")));
}

TEST(ZrPathTest, MakeAbsoluteAndResolve) {
  ZrPath target;
  ZrPath::makeAbsolute(ZrPath(L"/"), target);
  EXPECT_EQ(target.getPath(), L"/");
  // Against the root a relative target keeps its components.
  ZrPath rel(L"x/y");
  ZrPath::makeAbsolute(ZrPath(L"/"), rel);
  EXPECT_EQ(rel.getPath(), L"/x/y");
  ZrPath rel2(L"../y");
  ZrPath::makeAbsolute(ZrPath(L"/a/b"), rel2);
  EXPECT_EQ(rel2.getPath(), L"/a/y");
  ZrPath abs(L"/q");
  ZrPath::makeAbsolute(ZrPath(L"/a"), abs);
  EXPECT_EQ(abs.getPath(), L"/q");

  ZrPath base(L"/etc/conf");
  ZrPath::resolve(ZrPath(L"inc/x.conf"), base);
  EXPECT_EQ(base.getPath(), L"/etc/conf/inc/x.conf");
  ZrPath::resolve(ZrPath(L"/abs.conf"), base);
  EXPECT_EQ(base.getPath(), L"/abs.conf");
  ZrPath root(L"/");
  ZrPath::resolve(ZrPath(L"a"), root);
  EXPECT_EQ(root.getPath(), L"/a");
  EXPECT_EQ(root.getComponentCount(), 1);
}

TEST(ZrPathTest, FromCurrentDirectoryHasNoLengthLimit) {
  zrtest::TempDir tmp;
  // A current directory well beyond 256 characters.
  std::string deep = tmp.path();
  for (int i = 0; i < 6; ++i) {
    deep += "/" + std::string(60, static_cast<char>('a' + i));
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  }
  ASSERT_GT(deep.size(), 300u);
  char* saved = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(deep.c_str()), 0);
  const ZrPath p = ZrPath::fromCurrentDirectory(ZrPath(L"x/../y"));
  ASSERT_EQ(::chdir(saved), 0);
  std::free(saved);
  EXPECT_EQ(p.getPath(), zr::fromNarrow(deep) + L"/y");
  EXPECT_EQ(p.getSeparator(), L'/');
}

TEST(ZrPathTest, ComparesByTextAndPrints) {
  EXPECT_EQ(ZrPath(L"/a/b"), ZrPath(L"/a//b/"));
  EXPECT_NE(ZrPath(L"/a"), ZrPath(L"/b"));
  std::wostringstream os;
  os << ZrPath(L"/a/./b");
  EXPECT_EQ(os.str(), L"/a/b");
  ZrPath p(L"/a/b");
  p.clear();
  EXPECT_TRUE(p.isEmpty());
  EXPECT_EQ(p.getComponentCount(), 0);
}

}  // namespace
}  // namespace zrpath_test
