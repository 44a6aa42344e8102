// The storage manager's removal: a stored file is deleted through the local
// provider; a key that names nothing stored is "not found"; keys the manager
// cannot route fail with status 5, thrown or returned by the exceptions
// mode.

#include "storage/zrstoragemanager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "storage/zrlocalstorageprovider.h"
#include "storage/zrstorageexception.h"
#include "test_support/zrtempdir.h"

namespace zrstoragemanager_test {
namespace {

class ZrStorageManagerTest : public testing::Test {
 protected:
  void SetUp() override { manager.registerProvider(std::make_unique<ZrLocalStorageProvider>()); }

  std::wstring storedFile(const std::string& name) {
    std::ofstream(dir.path(name)) << "contents";
    return L"file://" + dir.wpath(name);
  }

  zrtest::TempDir dir;
  ZrStorageManager manager;
};

TEST_F(ZrStorageManagerTest, RemovesAStoredFileAndReportsAMissingOne) {
  const std::wstring key = storedFile("a");
  EXPECT_EQ(manager.remove(key), ZrStorageException::kSuccess);
  EXPECT_FALSE(std::filesystem::exists(dir.path("a")));
  EXPECT_EQ(manager.remove(key), ZrStorageException::kNotFound);
}

TEST_F(ZrStorageManagerTest, KeysThatCannotBeRoutedFailWithStatus5) {
  for (const wchar_t* key : {L"", L"ftp://host/x", L"mogile://host/x"}) {
    SCOPED_TRACE(key);
    try {
      manager.remove(key);
      ADD_FAILURE() << "no exception";
    } catch (const ZrStorageException& e) {
      EXPECT_EQ(e.getStatus(), ZrStorageException::kUnusableKey);
    }
    manager.setExceptions(false);
    EXPECT_EQ(manager.remove(key), ZrStorageException::kUnusableKey);
    manager.setExceptions(true);
  }
}

}  // namespace
}  // namespace zrstoragemanager_test
