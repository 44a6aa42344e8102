#include "storage/zrlocalstorageprovider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "storage/zrstorageexception.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"

namespace zrlocalstorageprovider_test {
namespace {

TEST(ZrLocalStorageProviderTest, BaseKeyIsTheFileSchemeAndAnAbsolutePath) {
  ZrLocalStorageProvider provider;
  EXPECT_EQ(provider.getName(), L"local");
  EXPECT_EQ(provider.getScheme(), L"file://");

  std::wstring key;
  EXPECT_EQ(provider.makeBaseKey(ZrPath(L"/var/data/f.1"), key), 0);
  EXPECT_EQ(key, L"file:///var/data/f.1");  // no extra '/' before a rooted path

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::wstring dir = zr::fromNarrow(cwd);
  EXPECT_EQ(provider.makeBaseKey(ZrPath(L"a/b"), key), 0);
  EXPECT_EQ(key, L"file://" + (dir == L"/" ? L"" : dir) + L"/a/b");

  // A preset value shows that a failed call leaves the caller's key alone.
  key = L"unchanged";
  EXPECT_EQ(provider.makeBaseKey(ZrPath(), key), ZrStorageException::kUnusableKey);
  EXPECT_EQ(key, L"unchanged");
}

TEST(ZrLocalStorageProviderTest, AcceptsOnlyItsOwnSchemeExactly) {
  ZrLocalStorageProvider provider;
  const std::vector<std::pair<std::wstring, bool>> cases = {
      {L"file:///a/b", true}, {L"file://", true},      {L"FILE:///a", false}, {L"fssync://x/y", false},
      {L"http://h/x", false}, {L"/plain/path", false}, {L"fi", false},        {L"", false},
  };
  for (const auto& [key, accepted] : cases) EXPECT_EQ(provider.acceptKey(key), accepted) << zr::toNarrow(key);
}

}  // namespace
}  // namespace zrlocalstorageprovider_test
