// A local file's forks: the data fork is the file itself.

#include "fsutil/zrfile.h"

#include <gtest/gtest.h>

#include <string>

namespace zrfile_test {
namespace {

TEST(ZrFileTest, TheDataForkIsTheFileItself) {
  ZrFile::File file(L"/home/u/Docs/a b.txt");
  EXPECT_TRUE(file.getForks().empty());
  const ZrFile::FileImpl::ForkEntry fork = file.getDataFork();
  ASSERT_EQ(file.getForks().size(), 1u);
  EXPECT_EQ(fork.name, L"DATA_FORK");
  ASSERT_TRUE(fork.handle);
  EXPECT_TRUE(fork.handle->isDataFork());
  EXPECT_EQ(fork.handle->getName(), L"DATA_FORK");
  EXPECT_EQ(file.getForkPath(fork), L"/home/u/Docs/a b.txt");
  EXPECT_EQ(file.getForkUrl(fork), L"file:///home/u/Docs/a b.txt");
  EXPECT_EQ(file.getFileUrl(), L"file:///home/u/Docs/a b.txt");
  // Enumerating again replaces the list.
  file.enumerateForks();
  EXPECT_EQ(file.getForks().size(), 1u);
}

}  // namespace
}  // namespace zrfile_test
