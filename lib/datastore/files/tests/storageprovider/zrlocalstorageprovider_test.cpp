// The local storage provider: the "file://" keys of local paths, the layout
// of versions under the data folder, the keys it refuses before touching the
// file system, writes that never leave a torn file under a key, and the pool
// of file servers.

#include "storageprovider/zrlocalstorageprovider.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "auth/zrauthmanager.h"
#include "auth/zrfakeauthhandler.h"
#include "buf/zrbuf.h"
#include "dsid/zrdsid.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "platform/zrmutex.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "test_support/zrstoredtext.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthrownstoragestatus.h"
#include "text/zrunicode.h"
#include "user/zruser.h"
#include "util/zrpath.h"

namespace zrlocalstorageprovider_test {

// The data syncs of this program's writers pass through the fdatasync
// below on their way to the system, so a test sees which files were synced
// and can have the sync of one file fail, as it does once the disk has lost
// a write-out.
class DataSyncs {
 public:
  static DataSyncs& instance() {
    static DataSyncs* const s_syncs = new DataSyncs();
    return *s_syncs;
  }
  // Records the syncs of files below the folder from now on; failing: the
  // file whose sync fails with EIO.
  void watch(const std::string& below, const std::string& failing) {
    ZrMutexLock lock(m_lock);
    m_below = below;
    m_failing = failing;
    m_synced.clear();
  }
  void stop() { watch("", ""); }
  std::vector<std::string> take() {
    ZrMutexLock lock(m_lock);
    return std::exchange(m_synced, {});
  }
  // Whether the sync of the file at path is to fail.
  bool seen(const std::string& path) {
    ZrMutexLock lock(m_lock);
    if (m_below.empty() || path.compare(0, m_below.size(), m_below) != 0) return false;
    m_synced.push_back(path);
    return path == m_failing;
  }

 private:
  ZrMutex m_lock;
  std::string m_below ZR_GUARDED_BY(m_lock);
  std::string m_failing ZR_GUARDED_BY(m_lock);
  std::vector<std::string> m_synced ZR_GUARDED_BY(m_lock);
};

}  // namespace zrlocalstorageprovider_test

extern "C" int fdatasync(int fd) {
  using Sync = int (*)(int);
  static const Sync s_system = reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, "fdatasync"));
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::error_code ignored;
  const std::string path = std::filesystem::read_symlink(link, ignored).string();
  if (zrlocalstorageprovider_test::DataSyncs::instance().seen(path)) {
    errno = EIO;
    return -1;
  }
  return s_system(fd);
}

namespace zrlocalstorageprovider_test {
namespace {

// Every entry below the folder with its contents ("<dir>" for folders).
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string contents = "<dir>";
    if (!entry.is_directory()) {
      std::ostringstream bytes;
      bytes << std::ifstream(entry.path()).rdbuf();
      contents = bytes.str();
    }
    entries[entry.path().string()] = contents;
  }
  return entries;
}

std::string readFile(const std::string& path) {
  std::ostringstream bytes;
  bytes << std::ifstream(path).rdbuf();
  return bytes.str();
}

void writeKey(ZrLocalStorageProvider& provider, const std::wstring& key, const std::string& text) {
  zrtest::writeStoredText(provider, key, text);
}

class ZrLocalStorageProviderTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path("store"));
    std::filesystem::create_directories(dir.path("outside"));
    std::ofstream(dir.path("outside/victim.!1_1")) << "victim";
    provider.addFileServer(ZrPath(dir.wpath("store")));
  }
  std::wstring storeKey(const std::string& rel) { return L"file://" + dir.wpath("store/" + rel); }

  zrtest::TempDir dir;
  ZrLocalStorageProvider provider;
};

TEST(ZrLocalStorageProviderBaseKeyTest, BaseKeyIsTheFileSchemeAndAnAbsolutePath) {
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

  key = L"unchanged";
  EXPECT_EQ(provider.makeBaseKey(ZrPath(), key), ZrStorageException::kUnusableKey);
  EXPECT_EQ(key, L"unchanged");
}

TEST(ZrLocalStorageProviderBaseKeyTest, AcceptsOnlyItsOwnSchemeExactly) {
  ZrLocalStorageProvider provider;
  const std::vector<std::pair<std::wstring, bool>> cases = {
      {L"file:///a/b", true}, {L"file://", true},      {L"FILE:///a", false}, {L"fssync://x/y", false},
      {L"http://h/x", false}, {L"/plain/path", false}, {L"fi", false},        {L"", false},
  };
  for (const auto& [key, accepted] : cases) EXPECT_EQ(provider.acceptKey(key), accepted) << zr::toNarrow(key);
}

TEST_F(ZrLocalStorageProviderTest, VersionsLieUnderTheDataFolderByCacheAndGroupPath) {
  ZrFileGroup group;
  group.setDsId(ZrDsId(L"/zr/12/photo"));
  ZrFileInfo cached;
  cached.setCacheName(L"Cache A");
  group.getGlobalMap()[L"!3_7"] = cached;
  group.getGlobalMap()[L"!3_8"] = ZrFileInfo();  // "Cache None"

  std::wstring key;
  std::wstring storageClass = L"x";
  ASSERT_EQ(provider.createStorageKey(group, L"!3_7", nullptr, key, storageClass), 0);
  EXPECT_EQ(key, storeKey("Cache A/zr/12/photo.!3_7"));
  EXPECT_EQ(storageClass, L"");
  ASSERT_EQ(provider.createStorageKey(group, L"!3_8", nullptr, key, storageClass), 0);
  EXPECT_EQ(key, storeKey("zr/12/photo.!3_8"));

  writeKey(provider, key, "version bytes");
  EXPECT_EQ(readFile(dir.path("store/zr/12/photo.!3_8")), "version bytes");
  EXPECT_TRUE(provider.exists(key));
  std::unique_ptr<ZrURLStorageTxn> txn;
  ASSERT_EQ(provider.createReadTxn(key, 8, txn), 0);
  EXPECT_EQ(txn->getSize(), 5);
  EXPECT_EQ(provider.remove(key), 0);
  EXPECT_EQ(provider.remove(key), ZrStorageException::kNotFound);
  EXPECT_FALSE(provider.exists(key));

  // Missing file, empty group id, empty version key.
  using zrtest::thrownStorageStatus;
  EXPECT_EQ(thrownStorageStatus([&] { provider.createReadTxn(key, 0, txn); }), ZrStorageException::kNotFound);
  ZrFileGroup unnamed;
  EXPECT_EQ(thrownStorageStatus([&] { provider.createStorageKey(unnamed, L"!3_7", nullptr, key, storageClass); }),
            ZrStorageException::kInvalid);
  EXPECT_EQ(thrownStorageStatus([&] { provider.createStorageKey(group, L"", nullptr, key, storageClass); }),
            ZrStorageException::kInvalid);
}

// Callers drop the versions whose file is not found: a file that merely
// cannot be examined is not reported so.
TEST_F(ZrLocalStorageProviderTest, OnlyAnAbsentFileIsNotFound) {
  std::filesystem::create_directories(dir.path("store/zr"));
  std::ofstream(dir.path("store/zr/plain")) << "x";
  std::filesystem::create_symlink("loop", dir.path("store/zr/loop"));
  struct Case {
    const char* rel;
    int32_t status;
  };
  const Case cases[] = {
      {"zr/none.!1_1", ZrStorageException::kNotFound},
      {"gone/none.!1_1", ZrStorageException::kNotFound},
      {"zr/plain/none.!1_1", ZrStorageException::kNotFound},  // a file where a folder would be
      {"zr/loop/none.!1_1", ZrStorageException::kIoError},    // the path cannot be resolved
  };
  for (const Case& c : cases) {
    std::unique_ptr<ZrURLStorageTxn> txn;
    EXPECT_EQ(zrtest::thrownStorageStatus([&] { provider.createReadTxn(storeKey(c.rel), 0, txn); }), c.status) << c.rel;
  }
}

TEST_F(ZrLocalStorageProviderTest, KeysOutsideTheStoreAreRefusedBeforeAnyFileIsTouched) {
  const std::wstring store = dir.wpath("store");
  const std::wstring nul(1, L'\0');
  const std::vector<std::wstring> refused = {
      storeKey("../outside/victim.!1_1"),                             // climbs out
      storeKey("zr/../../outside/victim.!1_1"),                       // climbs out further down
      L"file://" + dir.wpath("outside/victim.!1_1"),                  // absolute path outside the store
      L"file:///etc/passwd",                                          // absolute path outside the store
      storeKey("zr//12/x.!1_1"),                                      // separator where none belongs
      storeKey("zr/12/x.!1_1/"),                                      // trailing separator
      storeKey("./zr/x.!1_1"),                                        // "." component
      storeKey("zr/x.!1_1") + nul + L"/../../outside",                // NUL
      storeKey("zr\\..\\..\\outside\\victim.!1_1"),                   // Windows separators
      L"file://" + dir.wpath("outside").substr(1) + L"/victim.!1_1",  // relative path
      L"file://host" + store + L"/zr/x.!1_1",                         // a host
      storeKey("zr/x"),                                               // no version
      storeKey("zr/x.!branch"),                                       // not a version key
      storeKey("zr/x.!1_"),                                           // not a version key
      storeKey("zr/x.signatures"),                                    // only "signature" and "delta"
      storeKey("zr/.!1_1"),                                           // no name before the version
      storeKey("printStorage/x/abc"),                                 // print orders are numbered
      L"http://host/x.!1_1",                                          // another scheme
  };
  const auto before = snapshot(dir.path());
  using zrtest::thrownStorageStatus;
  int refusedCount = 0;
  int taken = 0;
  for (const std::wstring& key : refused) {
    SCOPED_TRACE(zr::toNarrow(key.substr(0, key.find(L'\0'))));
    std::unique_ptr<ZrURLStorageTxn> txn;
    for (const int32_t status : {thrownStorageStatus([&] { provider.createWriteTxn(key, L"", 0, 6, txn); }),
                                 thrownStorageStatus([&] { provider.createReadTxn(key, 0, txn); }),
                                 thrownStorageStatus([&] { provider.remove(key); })}) {
      (status == ZrStorageException::kUnusableKey ? refusedCount : taken)++;
    }
    EXPECT_EQ(txn, nullptr);
    (provider.exists(key) ? taken : refusedCount)++;
  }
  EXPECT_EQ(refusedCount, static_cast<int>(refused.size()) * 4);
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(snapshot(dir.path()), before);

  // The refusal is thrown with status 5.
  try {
    std::unique_ptr<ZrURLStorageTxn> txn;
    provider.createWriteTxn(refused.front(), L"", 0, -1, txn);
    ADD_FAILURE() << "no exception";
  } catch (const ZrStorageException& e) {
    EXPECT_EQ(e.getStatus(), ZrStorageException::kUnusableKey);
  }

  // The names the store does hold are taken.
  for (const char* rel : {"zr/12/x.!1_1", "Cache A/zr/x.signature", "zr/x.delta", "printStorage/12/abc"}) {
    writeKey(provider, storeKey(rel), rel);
    EXPECT_EQ(readFile(dir.path(std::string("store/") + rel)), rel);
  }
}

TEST_F(ZrLocalStorageProviderTest, AnUnfinishedWriteNeverShowsUnderItsKey) {
  const std::wstring key = storeKey("zr/x.!1_1");
  const std::string final = dir.path("store/zr/x.!1_1");
  const std::string text = "0123456789";
  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing);
    if (replacing) std::ofstream(final) << "old";
    std::unique_ptr<ZrURLStorageTxn> txn;
    ASSERT_EQ(provider.createWriteTxn(key, L"", 0, 10, txn), 0);
    ZrBuf buf(4096, false);
    {
      ZrBufPosition in(buf);
      ZrBuf::writeBytes(in, text.data(), 5);
    }
    ZrBufPosition from(buf);
    ASSERT_TRUE(txn->getHandle().write(from, 5));
    // Half written: the key shows nothing, or the old file whole.
    EXPECT_EQ(std::filesystem::exists(final), replacing);
    if (replacing) {
      EXPECT_EQ(readFile(final), "old");
    }
    txn->setClose(true);  // a failed transfer gives up
    txn.reset();
    EXPECT_EQ(std::filesystem::exists(final), replacing);
    if (replacing) {
      EXPECT_EQ(readFile(final), "old");
    }
    // Nothing but the final file is left in the folder.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path("store/zr"))) {
      (void)entry;
      ++entries;
    }
    EXPECT_EQ(entries, replacing ? 1u : 0u);
  }
  writeKey(provider, key, text);
  EXPECT_EQ(readFile(final), text);
}

// Only commit completes a write: a transaction deleted without it leaves the
// key as it was (no file, or the old one whole) and no temporary behind, and
// a commit that cannot put the file in place throws.
TEST_F(ZrLocalStorageProviderTest, OnlyCommitCompletesAWriteAndReportsWhenItCannot) {
  const std::wstring key = storeKey("zr/c.!1_1");
  const std::string final = dir.path("store/zr/c.!1_1");
  const std::string text = "0123456789";
  const auto writeAll = [&](std::unique_ptr<ZrURLStorageTxn>& txn) {
    ASSERT_EQ(provider.createWriteTxn(key, L"", 0, static_cast<int64_t>(text.size()), txn), 0);
    ZrBuf buf(4096, false);
    {
      ZrBufPosition in(buf);
      ZrBuf::writeBytes(in, text.data(), text.size());
    }
    ZrBufPosition from(buf);
    ASSERT_TRUE(txn->getHandle().write(from, static_cast<int64_t>(text.size())));
  };
  const auto entriesIn = [](const std::string& folder) {
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      (void)entry;
      ++entries;
    }
    return entries;
  };

  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing);
    std::filesystem::remove_all(dir.path("store/zr"));
    std::filesystem::create_directories(dir.path("store/zr"));
    if (replacing) std::ofstream(final) << "old";
    {
      std::unique_ptr<ZrURLStorageTxn> txn;
      writeAll(txn);
    }  // never committed
    EXPECT_EQ(std::filesystem::exists(final), replacing);
    if (replacing) {
      EXPECT_EQ(readFile(final), "old");
    }
    EXPECT_EQ(entriesIn(dir.path("store/zr")), replacing ? 1u : 0u);
  }

  std::filesystem::remove_all(dir.path("store/zr"));
  std::unique_ptr<ZrURLStorageTxn> txn;
  writeAll(txn);
  // A folder now stands where the file would go: the rename cannot be done.
  std::filesystem::create_directories(final + "/taken");
  EXPECT_EQ(zrtest::thrownStorageStatus([&] { txn->commit(); }), ZrStorageException::kIoError);
  txn.reset();
  EXPECT_TRUE(std::filesystem::is_directory(final));
  EXPECT_EQ(entriesIn(dir.path("store/zr")), 1u);
}

// A resumed write appends to the stored file in place: its commit returns
// once the bytes are on the disk, and reports a sync that failed.
TEST_F(ZrLocalStorageProviderTest, AResumedWriteIsSyncedBeforeItsCommitSucceeds) {
  const std::wstring key = storeKey("zr/r.!1_1");
  const std::string final = dir.path("store/zr/r.!1_1");
  writeKey(provider, key, "01234");
  const auto append = [&](int64_t offset, const std::string& text) {
    std::unique_ptr<ZrURLStorageTxn> txn;
    EXPECT_EQ(provider.createWriteTxn(key, L"", offset, static_cast<int64_t>(text.size()), txn), 0);
    ZrBuf buf(4096, false);
    {
      ZrBufPosition in(buf);
      ZrBuf::writeBytes(in, text.data(), text.size());
    }
    ZrBufPosition from(buf);
    EXPECT_TRUE(txn->getHandle().write(from, static_cast<int64_t>(text.size())));
    return txn;
  };
  DataSyncs& syncs = DataSyncs::instance();

  syncs.watch(dir.path("store"), "");
  EXPECT_TRUE(append(5, "56789")->commit());
  EXPECT_EQ(syncs.take(), std::vector<std::string>{final});
  EXPECT_EQ(readFile(final), "0123456789");
  // Given up, the bytes stay for the next attempt to resume; nothing waits
  // for them.
  append(10, "ab").reset();
  EXPECT_TRUE(syncs.take().empty());
  EXPECT_EQ(readFile(final), "0123456789ab");

  syncs.watch(dir.path("store"), final);
  std::unique_ptr<ZrURLStorageTxn> lost = append(12, "cd");
  EXPECT_EQ(zrtest::thrownStorageStatus([&] { lost->commit(); }), ZrStorageException::kIoError);
  syncs.stop();
}

TEST_F(ZrLocalStorageProviderTest, PartialRsyncOutputsAreSweptOnlyWhenAskedAndOnlyBesideVersions) {
  struct Entry {
    const char* path;  // below the store
    bool partial;      // a partial rsync output, removed when asked
  };
  const Entry entries[] = {
      {"1/g.!1_2.part", true},
      {"1/req.signature.part", true},
      {"Cache A/1/2/photo.!3_7.part", true},
      // Stored versions, a delta's (written by clients, never by the
      // service), and names not of the form.
      {"1/g.!1_2", false},
      {"1/req.delta.part", false},
      {"1/req.signature", false},
      {"1/g.part", false},
      {"1/.part", false},
      {"1/g.!1_2.part.1", false},
      {"1/g.!1_2.PART", false},
      {"1/g.!x_2.part", false},
      {"1/g.!1_2.part.part", false},
      // A print order's photo is no version's output.
      {"printStorage/12/a.!1_2.part", false},
  };
  for (const Entry& e : entries) {
    std::filesystem::create_directories(std::filesystem::path(dir.path("store/") + e.path).parent_path());
    std::ofstream(dir.path("store/") + e.path) << "bytes";
  }
  const auto before = snapshot(dir.path());

  EXPECT_EQ(provider.removeStaleTemporaries(), 0u);
  EXPECT_EQ(snapshot(dir.path()), before);

  EXPECT_EQ(provider.removeStaleTemporaries(ZrLocalStorageProvider::PartialOutputs::kRemove), 3u);
  size_t kept = 0;
  for (const Entry& e : entries) {
    const bool there = std::filesystem::exists(dir.path("store/") + e.path);
    EXPECT_EQ(there, !e.partial) << e.path;
    if (there) {
      EXPECT_EQ(readFile(dir.path("store/") + e.path), "bytes") << e.path;
      ++kept;
    }
  }
  EXPECT_EQ(kept, std::size(entries) - 3);
  EXPECT_EQ(readFile(dir.path("outside/victim.!1_1")), "victim");
}

TEST(ZrLocalStorageProviderPoolTest, RoundRobinLimitAndDefaultServer) {
  ZrLocalStorageProvider provider;
  EXPECT_THROW(provider.getDefaultFileServer(), ZrStorageException);
  EXPECT_EQ(provider.nextFileServer().getPath(), L"");
  for (const wchar_t* path : {L"/a", L"/b", L"/c", L"/a"}) provider.addFileServer(ZrPath(path));
  EXPECT_EQ(provider.getPoolSize(), 3u);
  EXPECT_TRUE(provider.hasFileServer(ZrPath(L"/b")));
  std::wstring order;
  for (int i = 0; i < 4; ++i) order += provider.nextFileServer().getPath();
  EXPECT_EQ(order, L"/b/c/a/b");
  EXPECT_EQ(provider.getDefaultFileServer().getPath(), L"/a");
  EXPECT_EQ(provider.getPrintStoragePath().getPath(), L"/a/printStorage");

  for (const auto& [value, stored] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 90}, {101, 90}, {100, 100}}) {
    provider.setUtilizationLimit(value);
    EXPECT_EQ(provider.getUtilizationLimit(), stored) << value;
  }
}

TEST_F(ZrLocalStorageProviderTest, PrintOrderFilesLieInTheDefaultServersPrintFolder) {
  std::wstring key;
  std::wstring storageClass = L"x";
  ASSERT_EQ(provider.createStorageKey(42, ZrDsId(L"/zr/12/5_678"), key, storageClass), 0);
  EXPECT_EQ(key, storeKey("printStorage/42/5_678"));
  EXPECT_EQ(storageClass, L"");
  writeKey(provider, key, "print");
  EXPECT_EQ(readFile(dir.path("store/printStorage/42/5_678")), "print");

  using zrtest::thrownStorageStatus;
  key = L"unchanged";
  EXPECT_EQ(thrownStorageStatus([&] { provider.createStorageKey(0, ZrDsId(L"/zr/12/5_678"), key, storageClass); }),
            ZrStorageException::kInvalid);
  EXPECT_EQ(thrownStorageStatus([&] { provider.createStorageKey(42, ZrDsId(), key, storageClass); }),
            ZrStorageException::kInvalid);
  EXPECT_EQ(key, L"unchanged");
  // No file server: status 4 from the default server.
  ZrLocalStorageProvider empty;
  try {
    empty.createStorageKey(42, ZrDsId(L"/zr/12/5_678"), key, storageClass);
    ADD_FAILURE() << "no exception";
  } catch (const ZrStorageException& e) {
    EXPECT_EQ(e.getStatus(), ZrStorageException::kNotConfigured);
  }
}

// Registers a fake handler for the service's own domain for one test.
class ScopedAuthHandler {
 public:
  ScopedAuthHandler() { ZrAuthManager::instance()->addHandler(ZrAuthManager::kDefaultDomain, &handler); }
  ~ScopedAuthHandler() { ZrAuthManager::instance()->removeHandler(ZrAuthManager::kDefaultDomain, &handler); }
  zrtest::FakeAuthHandler handler{L"owner"};
};

TEST_F(ZrLocalStorageProviderTest, WithSeveralServersAVersionGoesToItsOwnersServer) {
  provider.addFileServer(ZrPath(dir.wpath("second")));
  ZrFileGroup group;
  group.setDsId(ZrDsId(L"/zr/12/photo"));
  ZrFileInfo cached;
  cached.setCacheName(L"Cache A");
  group.getGlobalMap()[L"!3_7"] = cached;
  std::wstring key;
  std::wstring storageClass;
  using zrtest::thrownStorageStatus;
  const auto createKey = [&] { provider.createStorageKey(group, L"!3_7", nullptr, key, storageClass); };

  // No handler for the domain: the lookup throws, which fails the validation.
  EXPECT_EQ(thrownStorageStatus(createKey), ZrStorageException::kInvalid);

  ScopedAuthHandler auth;
  auth.handler.knowsEveryone = false;
  EXPECT_EQ(thrownStorageStatus(createKey), ZrStorageException::kNotFound);
  // The found user has no file server, and none in the pool is assigned.
  auth.handler.knowsEveryone = true;
  EXPECT_EQ(thrownStorageStatus(createKey), ZrStorageException::kInvalid);

  // A validator that assigns the second server: the key lies there, without
  // a cache folder. The process's default serves a provider without its
  // own; the provider's own comes first.
  const std::wstring second = dir.wpath("second");
  const auto assignSecond = [&](ZrUser& user) {
    user.setFileServerPath(ZrDsId(second));
    return true;
  };
  {
    struct DefaultValidator {
      ~DefaultValidator() { ZrLocalStorageProvider::setDefaultFileServerValidator(nullptr); }
    } reset;
    ZrLocalStorageProvider::setDefaultFileServerValidator(assignSecond);
    ASSERT_EQ(provider.createStorageKey(group, L"!3_7", nullptr, key, storageClass), 0);
    EXPECT_EQ(key, L"file://" + second + L"/zr/12/photo.!3_7");
    provider.setFileServerValidator([](ZrUser&) { return false; });
    EXPECT_EQ(thrownStorageStatus(createKey), ZrStorageException::kInvalid);
  }
  key.clear();
  provider.setFileServerValidator(assignSecond);
  ASSERT_EQ(provider.createStorageKey(group, L"!3_7", nullptr, key, storageClass), 0);
  EXPECT_EQ(key, L"file://" + second + L"/zr/12/photo.!3_7");
  EXPECT_EQ(auth.handler.calls.back(), L"owner:byId:12");
}

}  // namespace
}  // namespace zrlocalstorageprovider_test
