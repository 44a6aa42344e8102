// The storage manager: new versions get keys from the first registered
// provider and are stored and read back through the provider that accepts
// their keys; a stored file is deleted through it; keys the manager cannot
// route fail with status 5, thrown or returned by the exceptions mode.

#include "storageprovider/zrstoragemanager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "buf/zrbuf.h"
#include "dsid/zrdsid.h"
#include "filegroup/zrfilegroup.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"

namespace zrstoragemanager_test {
namespace {

// Gives each test a manager with the local provider as its only one, in the manager's default
// mode, where a key that cannot be routed throws.
class ZrStorageManagerTest : public testing::Test {
 protected:
  void SetUp() override { manager.registerProvider(std::make_unique<ZrLocalStorageProvider>()); }

  std::wstring storedFile(const std::string& name) {
    // The temporary stream is destroyed at the end of this statement, so the contents are flushed
    // and the file is closed before the key is returned.
    std::ofstream(dir.path(name)) << "contents";
    return L"file://" + dir.wpath(name);
  }

  zrtest::TempDir dir;
  ZrStorageManager manager;
};

TEST_F(ZrStorageManagerTest, RemovesAStoredFileAndReportsAMissingOne) {
  const std::wstring key = storedFile("a.!1_1");
  EXPECT_EQ(manager.remove(key), ZrStorageException::kSuccess);
  EXPECT_FALSE(std::filesystem::exists(dir.path("a.!1_1")));
  // "Not found" comes back as a status although exceptions are on, unlike the unroutable keys
  // below.
  EXPECT_EQ(manager.remove(key), ZrStorageException::kNotFound);
}

TEST_F(ZrStorageManagerTest, KeysThatCannotBeRoutedFailWithStatus5) {
  for (const wchar_t* key : {L"", L"ftp://host/x", L"https://host/x", L"mogile://host/x"}) {
    SCOPED_TRACE(zr::toNarrow(key));
    // Shared by all the failing calls for one key, so the null check further down covers each of
    // them.
    std::unique_ptr<ZrURLStorageTxn> txn;
    try {
      manager.remove(key);
      // This only records a failure and does not throw, so the handler below cannot swallow it.
      ADD_FAILURE() << "no exception";
    } catch (const ZrStorageException& e) {
      EXPECT_EQ(e.getStatus(), ZrStorageException::kUnusableKey);
    }
    EXPECT_THROW(manager.createReadTxn(key, 0, txn), ZrStorageException);
    manager.setExceptions(false);
    EXPECT_EQ(manager.remove(key), ZrStorageException::kUnusableKey);
    EXPECT_EQ(manager.createReadTxn(key, 0, txn), ZrStorageException::kUnusableKey);
    EXPECT_EQ(manager.createWriteTxn(key, L"", 0, -1, txn), ZrStorageException::kUnusableKey);
    EXPECT_EQ(txn, nullptr);
    // No provider at all is an exception whatever the mode.
    EXPECT_THROW(manager.exists(key), ZrStorageException);
    // The manager serves the next key too, and its first calls expect exceptions.
    manager.setExceptions(true);
  }
}

TEST_F(ZrStorageManagerTest, StoresAndReadsANewVersionThroughTheFirstProvider) {
  ZrLocalStorageProvider* local = manager.findLocalProvider();
  ASSERT_NE(local, nullptr);
  // The only file server added, so assignFileServer can be expected to pick it.
  local->addFileServer(ZrPath(dir.wpath("data")));
  ZrPath server;
  manager.assignFileServer(server);
  EXPECT_EQ(server.getPath(), dir.wpath("data"));

  ZrFileGroup group;
  group.setDsId(ZrDsId(L"/zr/12/doc"));
  std::wstring key;
  std::wstring storageClass;
  // The key is the server folder, the group's path, a dot and the version: data, /zr/12/doc and
  // !2_5 give data/zr/12/doc.!2_5.
  ASSERT_EQ(manager.createStorageKey(group, L"!2_5", nullptr, key, storageClass), 0);
  EXPECT_EQ(key, L"file://" + dir.wpath("data/zr/12/doc.!2_5"));

  const std::string text = "stored through the manager";
  {
    // The transaction lives in this inner block because its destructor commits; exists() and
    // size() are asked only after that.
    std::unique_ptr<ZrURLStorageTxn> txn;
    ASSERT_EQ(manager.createWriteTxn(key, storageClass, 0, static_cast<int64_t>(text.size()), txn), 0);
    ZrBuf buf(4096, false);
    {
      ZrBufPosition in(buf);
      ZrBuf::writeBytes(in, text.data(), text.size());
    }
    // A fresh position starts at the front of the buffer, where the bytes were just written, and
    // not behind them.
    ZrBufPosition from(buf);
    ASSERT_TRUE(txn->getHandle().write(from, static_cast<int64_t>(text.size())));
  }  // committed by the destructor
  EXPECT_TRUE(manager.exists(key));
  int64_t size = -1;
  EXPECT_EQ(manager.size(key, size), 0);
  EXPECT_EQ(size, static_cast<int64_t>(text.size()));

  std::unique_ptr<ZrURLStorageTxn> txn;
  ASSERT_EQ(manager.createReadTxn(key, 0, txn), 0);
  ZrBuf buf(4096, true);
  ZrBufPosition in(buf);
  // Asks for 4096 bytes but gets the 26 that the text has, so a read stops at the end of the file.
  ASSERT_EQ(txn->read(in, 4096), static_cast<int64_t>(text.size()));
  std::string back(text.size(), '\0');
  ZrBufPosition out(buf);
  ZrBuf::readExact(out, back.data(), back.size());
  EXPECT_EQ(back, text);

  ZrPath path;
  EXPECT_EQ(ZrStorageManager::storageKeyToPath(path, key), 0);
  EXPECT_EQ(path.getPath(), dir.wpath("data/zr/12/doc.!2_5"));
  EXPECT_EQ(manager.remove(key), 0);
  // Reset so that the size read earlier cannot linger in the call on the removed file.
  size = -1;
  EXPECT_EQ(manager.size(key, size), ZrStorageException::kNotFound);
}

// With no provider, creating a key returns a status even in the default mode and leaves the
// caller's key as it was.
TEST(ZrStorageManagerEmptyTest, WithoutProvidersNewKeysFailWithStatus4) {
  ZrStorageManager manager;
  ZrFileGroup group;
  group.setDsId(ZrDsId(L"/zr/12/doc"));
  std::wstring key = L"unchanged";
  std::wstring storageClass;
  EXPECT_EQ(manager.createStorageKey(group, L"!2_5", nullptr, key, storageClass), ZrStorageException::kNotConfigured);
  EXPECT_EQ(key, L"unchanged");
  EXPECT_EQ(manager.findLocalProvider(), nullptr);
}

}  // namespace
}  // namespace zrstoragemanager_test
