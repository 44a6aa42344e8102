// A new stored file's write transaction made ahead of its bytes: opened, it
// holds only a temporary file beside the key; taken for the same key,
// class and size it stores the bytes and commits them into place; taken
// for anything else, or given up, it leaves nothing behind and a file
// stored under the key before stays as it was; a file that cannot be
// created leaves nothing to take.

#include "filechannel/zrpreparedwrite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "buf/zrbuf.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"

namespace zrpreparedwrite_test {
namespace {

constexpr wchar_t kClass[] = L"standard";
constexpr char kOldBytes[] = "stored before";
constexpr char kNewBytes[] = "the new version";
constexpr int64_t kNewSize = sizeof(kNewBytes) - 1;

class ZrPreparedWriteTest : public testing::Test {
 protected:
  void SetUp() override {
    storage.registerProvider(std::make_unique<ZrLocalStorageProvider>());
    std::filesystem::create_directories(dir.path("files"));
    key = L"file://" + dir.wpath("files/doc.!1_1");
  }

  // The names in the key's folder.
  std::vector<std::string> folderNames() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path("files"))) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  std::string storedBytes() {
    std::ifstream in(dir.path("files/doc.!1_1"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void storeOld() { std::ofstream(dir.path("files/doc.!1_1"), std::ios::binary) << kOldBytes; }

  zrtest::TempDir dir;
  ZrStorageManager storage;
  std::wstring key;
};

TEST_F(ZrPreparedWriteTest, OpenedItHoldsATemporaryThatIsGoneWhenGivenUp) {
  storeOld();
  {
    std::unique_ptr<ZrPreparedWrite> prepared = ZrPreparedWrite::make(storage, key, kClass, kNewSize);
    ASSERT_NE(prepared, nullptr);
    ASSERT_TRUE(prepared->open());
    EXPECT_FALSE(prepared->open()) << "opened once";
    const std::vector<std::string> names = folderNames();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(
        std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind(".zrtmp-", 0) == 0; }), 1);
    EXPECT_EQ(storedBytes(), kOldBytes);
  }
  EXPECT_EQ(folderNames(), std::vector<std::string>{"doc.!1_1"});
  EXPECT_EQ(storedBytes(), kOldBytes);
}

TEST_F(ZrPreparedWriteTest, TakenForTheSameFileItStoresTheBytesInPlace) {
  storeOld();
  std::unique_ptr<ZrPreparedWrite> prepared = ZrPreparedWrite::make(storage, key, kClass, kNewSize);
  ASSERT_NE(prepared, nullptr);
  ASSERT_TRUE(prepared->open());
  std::unique_ptr<ZrURLStorageTxn> txn = prepared->take(key, kClass, 0, kNewSize);
  ASSERT_NE(txn, nullptr);
  EXPECT_EQ(prepared->take(key, kClass, 0, kNewSize), nullptr) << "taken once";
  ZrBuf buf(4096, false);
  {
    ZrBufPosition in(buf);
    ZrBuf::writeBytes(in, kNewBytes, static_cast<size_t>(kNewSize));
  }
  ZrBufPosition from(buf);
  ASSERT_TRUE(txn->getHandle().write(from, kNewSize));
  EXPECT_TRUE(txn->commit());
  txn.reset();
  EXPECT_EQ(folderNames(), std::vector<std::string>{"doc.!1_1"});
  EXPECT_EQ(storedBytes(), kNewBytes);
}

TEST_F(ZrPreparedWriteTest, TakenForAnythingElseItIsGivenUp) {
  struct Case {
    const char* name;
    bool open;
    std::wstring key;
    std::wstring storageClass;
    int64_t offset;
    int64_t size;
  };
  const std::wstring otherKey = L"file://" + dir.wpath("files/doc.!1_2");
  const std::vector<Case> cases = {
      {"not opened", false, key, kClass, 0, kNewSize},       {"another key", true, otherKey, kClass, 0, kNewSize},
      {"another class", true, key, L"archive", 0, kNewSize}, {"an offset", true, key, kClass, 4, kNewSize - 4},
      {"another size", true, key, kClass, 0, kNewSize + 1},
  };
  storeOld();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ZrPreparedWrite> prepared = ZrPreparedWrite::make(storage, key, kClass, kNewSize);
    ASSERT_NE(prepared, nullptr);
    if (c.open) {
      ASSERT_TRUE(prepared->open());
    }
    EXPECT_EQ(prepared->take(c.key, c.storageClass, c.offset, c.size), nullptr);
    // Nothing is left for a later open or take.
    EXPECT_FALSE(prepared->open());
    EXPECT_EQ(prepared->take(key, kClass, 0, kNewSize), nullptr);
    EXPECT_EQ(folderNames(), std::vector<std::string>{"doc.!1_1"});
    EXPECT_EQ(storedBytes(), kOldBytes);
  }
}

TEST_F(ZrPreparedWriteTest, AFileThatCannotBeCreatedLeavesNothingToTake) {
  // A regular file where the key's folder would be.
  std::ofstream(dir.path("blocked")) << "x";
  const std::wstring blockedKey = L"file://" + dir.wpath("blocked/doc.!1_1");
  std::unique_ptr<ZrPreparedWrite> prepared = ZrPreparedWrite::make(storage, blockedKey, kClass, kNewSize);
  ASSERT_NE(prepared, nullptr);
  EXPECT_FALSE(prepared->open());
  EXPECT_EQ(prepared->take(blockedKey, kClass, 0, kNewSize), nullptr);
  // A key no provider accepts gives no transaction at all.
  EXPECT_EQ(ZrPreparedWrite::make(storage, L"ftp://host/doc", kClass, kNewSize), nullptr);
}

}  // namespace
}  // namespace zrpreparedwrite_test
