// The storage manager: new versions get keys from the first registered
// provider and are stored and read back through the provider that accepts
// their keys; a stored file is deleted through it; keys the manager cannot
// route fail with status 5, thrown.

#include "storageprovider/zrstoragemanager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "buf/zrbuf.h"
#include "dsid/zrdsid.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "storage/zrmediatype.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrextensionfileinspector.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragepreferences.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthrownstoragestatus.h"
#include "text/zrunicode.h"
#include "url/zrurldevice.h"
#include "util/zrpath.h"

namespace zrstoragemanager_test {
namespace {

// A file that cannot be opened gives an empty string, just as an empty file does, so callers
// compare the result with text that is not empty.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A provider for "fssync://" keys that holds nothing: it makes keys, and
// replicates when told to (or throws).
class FakeSyncProvider : public ZrStorageProvider {
 public:
  // The first argument is the name a storage preference selects this provider by, the second the
  // prefix its keys carry.
  FakeSyncProvider() : ZrStorageProvider(L"FsSync", L"fssync://") {}
  using ZrStorageProvider::createStorageKey;
  int32_t createStorageKey(ZrFileGroup& group, const std::wstring& versionKey, ZrDatastoreSession*, std::wstring& key,
                           std::wstring& storageClass, const ZrFileHash*) override {
    key = L"fssync://" + group.getDsId().getPath() + L"/" + versionKey;
    // Callers reuse one string over several calls, so a class left by an earlier provider must not
    // stay in it.
    storageClass.clear();
    return 0;
  }
  bool exists(const std::wstring&) override { return false; }
  // Reports a nonzero status and leaves the transaction unset. The plain copy starts by reading
  // its source, so this is what makes it fail in the replication test.
  int32_t createReadTxn(const std::wstring&, int64_t, std::unique_ptr<ZrURLStorageTxn>&) override { return 3; }
  int32_t createWriteTxn(const std::wstring&, const std::wstring&, int64_t, int64_t,
                         std::unique_ptr<ZrURLStorageTxn>&) override {
    return 1;
  }
  // Keeps each key it is told to remove, so that a test can see which key the manager cleaned up
  // after a failed copy.
  int32_t remove(const std::wstring& key) override {
    removed.push_back(key);
    return 0;
  }
  // The count goes up before the outcome is decided, so refused and throwing calls count too.
  // replicateThrows is looked at first and wins over replicates. On success only a destination key
  // is made; no data moves.
  bool replicate(const ZrFileInfo&, ZrFileGroup& group, const std::wstring& versionKey, ZrDatastoreSession* session,
                 std::wstring& key, std::wstring& storageClass) override {
    ++replications;
    if (replicateThrows) throw ZrStorageException(ZrStorageException::kIoError, L"refused");
    if (!replicates) return false;
    // The trailing null hash selects the six-parameter overload defined in this class.
    createStorageKey(group, versionKey, session, key, storageClass, nullptr);
    return true;
  }

  bool replicates = true;
  bool replicateThrows = false;
  int replications = 0;
  std::vector<std::wstring> removed;
};

// The storage preferences every session reads: the provider named here.
std::wstring s_preferredName;

// With no name set it returns 1 and leaves out alone, which stands for an owner without
// preferences. Otherwise it builds a new object on each call and hands ownership over through out.
int32_t readPreferences(ZrDatastoreSession&, const ZrDsId& path, std::unique_ptr<ZrDatastoreObject>& out) {
  if (s_preferredName.empty()) return 1;
  auto preferences = std::make_unique<ZrStoragePreferences>();
  preferences->setDsId(path);
  preferences->setNewFileProviderName(s_preferredName);
  out = std::move(preferences);
  return 0;
}

// Installs the preferences reader for one test. Sessions are opaque to the
// storage layer: the reader never touches the one it is handed.
class ScopedPreferences {
 public:
  // The name is set before the reader is installed, so the reader cannot answer with an older
  // name. Both are process-wide: two instances must not overlap, because the first to end would
  // take the reader away from the other.
  explicit ScopedPreferences(const std::wstring& name) {
    s_preferredName = name;
    ZrStoragePreferences::setObjectReader(readPreferences);
  }
  ~ScopedPreferences() {
    ZrStoragePreferences::setObjectReader(nullptr);
    s_preferredName.clear();
  }
  ZrDatastoreSession* session() { return reinterpret_cast<ZrDatastoreSession*>(&m_token); }

 private:
  int m_token = 0;
};

// The local provider is registered first and is therefore the default for new keys. It starts
// without a file server; tests that create keys add one through findLocalProvider(), while tests
// that only route or remove keys do without.
class ZrStorageManagerTest : public testing::Test {
 protected:
  void SetUp() override { manager.registerProvider(std::make_unique<ZrLocalStorageProvider>()); }

  // Writes straight to disk, past the manager. The temporary stream closes at the end of its
  // statement, so the contents are in the file before the key is returned.
  std::wstring storedFile(const std::string& name) {
    std::ofstream(dir.path(name)) << "contents";
    return L"file://" + dir.wpath(name);
  }

  // Declared before the manager and so destroyed after it: the directory outlives the providers
  // that work in it.
  zrtest::TempDir dir;
  ZrStorageManager manager;
};

TEST_F(ZrStorageManagerTest, RemovesAStoredFileAndReportsAMissingOne) {
  const std::wstring key = storedFile("a.!1_1");
  EXPECT_EQ(manager.remove(key), ZrStorageException::kSuccess);
  EXPECT_FALSE(std::filesystem::exists(dir.path("a.!1_1")));
  // The local provider answers a second removal with a status. Only keys that no provider takes
  // make remove throw.
  EXPECT_EQ(manager.remove(key), ZrStorageException::kNotFound);
}

TEST_F(ZrStorageManagerTest, KeysThatCannotBeRoutedFailWithStatus5) {
  // The empty key has no scheme at all; the other three have schemes the local provider, the only
  // one registered here, does not accept.
  for (const wchar_t* key : {L"", L"ftp://host/x", L"https://host/x", L"mogile://host/x"}) {
    SCOPED_TRACE(zr::toNarrow(key));
    std::unique_ptr<ZrURLStorageTxn> txn;
    try {
      manager.remove(key);
      // Without this line a call that simply returned would pass unnoticed, since the status is
      // checked only in the handler.
      ADD_FAILURE() << "no exception";
    } catch (const ZrStorageException& e) {
      EXPECT_EQ(e.getStatus(), ZrStorageException::kUnusableKey);
    }
    EXPECT_EQ(zrtest::thrownStorageStatus([&] { manager.createReadTxn(key, 0, txn); }),
              ZrStorageException::kUnusableKey);
    EXPECT_EQ(zrtest::thrownStorageStatus([&] { manager.createWriteTxn(key, L"", 0, -1, txn); }),
              ZrStorageException::kUnusableKey);
    // Both transaction calls above were handed the same pointer; neither may leave a transaction
    // behind when it throws.
    EXPECT_EQ(txn, nullptr);
    // size and stat report by their result.
    ZrURLStat info;
    int64_t size = -1;
    EXPECT_EQ(manager.stat(key, info), ZrStorageException::kUnusableKey);
    EXPECT_EQ(manager.size(key, size), ZrStorageException::kUnusableKey);
    // A bool result has no room for a status, so a key that cannot be routed must throw and not
    // look like a missing file.
    EXPECT_THROW(manager.exists(key), ZrStorageException);
  }
}

TEST_F(ZrStorageManagerTest, StoresAndReadsANewVersionThroughTheFirstProvider) {
  ZrLocalStorageProvider* local = manager.findLocalProvider();
  ASSERT_NE(local, nullptr);
  // Nothing in the test creates the directories zr/12 below this server, yet the write further
  // down succeeds, so they are made by the storage code.
  local->addFileServer(ZrPath(dir.wpath("data")));
  ZrPath server;
  // Only one server has been added, so it is the one that must be assigned.
  manager.assignFileServer(server);
  EXPECT_EQ(server.getPath(), dir.wpath("data"));

  ZrFileGroup group;
  group.setDsId(ZrDsId(L"/zr/12/doc"));
  std::wstring key;
  std::wstring storageClass;
  ASSERT_EQ(manager.createStorageKey(group, L"!2_5", nullptr, key, storageClass), 0);
  // The key is the scheme, the server's directory, the group's path, a dot and the version key:
  // server "data", group "/zr/12/doc" and version "!2_5" end in "data/zr/12/doc.!2_5".
  EXPECT_EQ(key, L"file://" + dir.wpath("data/zr/12/doc.!2_5"));

  const std::string text = "stored through the manager";
  {
    // The enclosing block ends the write transaction and its buffer before the key is looked up
    // and read back.
    std::unique_ptr<ZrURLStorageTxn> txn;
    ASSERT_EQ(manager.createWriteTxn(key, storageClass, 0, static_cast<int64_t>(text.size()), txn), 0);
    ZrBuf buf(4096, false);
    {
      // The position that fills the buffer ends with its block, before a second one starts to take
      // the bytes out again.
      ZrBufPosition in(buf);
      ZrBuf::writeBytes(in, text.data(), text.size());
    }
    ZrBufPosition from(buf);
    ASSERT_TRUE(txn->getHandle().write(from, static_cast<int64_t>(text.size())));
    EXPECT_TRUE(txn->commit());
  }
  EXPECT_TRUE(manager.exists(key));
  int64_t size = -1;
  // The result is the status and the size comes back through the argument; starting from -1 shows
  // that it was really set.
  EXPECT_EQ(manager.size(key, size), 0);
  EXPECT_EQ(size, static_cast<int64_t>(text.size()));

  std::unique_ptr<ZrURLStorageTxn> txn;
  ASSERT_EQ(manager.createReadTxn(key, 0, txn), 0);
  ZrBuf buf(4096, true);
  ZrBufPosition in(buf);
  // The read asks for 4096 bytes and gets the 26 that are stored. A short count is the normal
  // answer for a small file, not a failure.
  ASSERT_EQ(txn->read(in, 4096), static_cast<int64_t>(text.size()));
  // The string gets its full length first, because readExact fills existing storage and does not
  // grow it.
  std::string back(text.size(), '\0');
  ZrBufPosition out(buf);
  ZrBuf::readExact(out, back.data(), back.size());
  EXPECT_EQ(back, text);

  ZrPath path;
  EXPECT_EQ(ZrStorageManager::storageKeyToPath(path, key), 0);
  EXPECT_EQ(path.getPath(), dir.wpath("data/zr/12/doc.!2_5"));
  // The read transaction is still in scope here and does not keep the file from being removed.
  EXPECT_EQ(manager.remove(key), 0);
  size = -1;
  EXPECT_EQ(manager.size(key, size), ZrStorageException::kNotFound);
}

// The missing provider is reported as a result, not thrown, and the caller's key keeps its old
// value. The last check shows why other code must test findLocalProvider() for null.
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

// Here key is the first argument of the class form and the third of the print-order form, and it
// must come through all three failures unchanged.
TEST(ZrStorageManagerEmptyTest, KeyFormsWithoutProvidersAndWithoutSupport) {
  ZrStorageManager manager;
  std::wstring key = L"unchanged";
  std::wstring storageClass;
  // The class form never throws for a missing provider; the print-order form does.
  EXPECT_EQ(manager.createStorageKey(key, L"standard", L"", nullptr), ZrStorageException::kNotConfigured);
  try {
    manager.createStorageKey(7, ZrDsId(L"/zr/12/5_6"), key, storageClass);
    ADD_FAILURE() << "no exception";
  } catch (const ZrStorageException& e) {
    EXPECT_EQ(e.getStatus(), ZrStorageException::kNotConfigured);
  }
  manager.registerProvider(std::make_unique<ZrLocalStorageProvider>());
  // With a provider registered the failure changes from kNotConfigured to kNotSupported: the
  // provider is found, but it does not create keys by storage class.
  EXPECT_EQ(manager.createStorageKey(key, L"standard", L"", nullptr), ZrStorageException::kNotSupported);
  EXPECT_EQ(key, L"unchanged");
}

TEST_F(ZrStorageManagerTest, TheOwnersPreferenceChoosesTheProviderOfNewVersions) {
  // The local provider needs a server even though the preference may name another, because two of
  // the three cases fall back to it.
  manager.findLocalProvider()->addFileServer(ZrPath(dir.wpath("data")));
  auto sync = std::make_unique<FakeSyncProvider>();
  // Registered second, so it is reached only when a preference names it and never as the default.
  manager.registerProvider(std::move(sync));
  ZrFileGroup group;
  group.setDsId(ZrDsId(L"/zr/12/doc"));
  std::wstring key;
  std::wstring storageClass;

  for (const auto& [preferred, expected] : std::vector<std::pair<std::wstring, std::wstring>>{
           {L"FsSync", L"fssync:///zr/12/doc/!1_1"},
           {L"nosuch", L"file://" + dir.wpath("data/zr/12/doc.!1_1")},  // not registered: the first provider
           {L"", L"file://" + dir.wpath("data/zr/12/doc.!1_1")},        // no preferences
       }) {
    SCOPED_TRACE(zr::toNarrow(preferred));
    // Made anew in each round, so the reader and the name of one case are gone before the next
    // begins. The session pointer used below belongs to this object.
    ScopedPreferences preferences(preferred);
    ASSERT_EQ(manager.createStorageKey(group, L"!1_1", preferences.session(), key, storageClass), 0);
    EXPECT_EQ(key, expected);
  }
  // Without a session the preferences are not read.
  ScopedPreferences preferences(L"FsSync");
  ASSERT_EQ(manager.createStorageKey(group, L"!1_1", nullptr, key, storageClass), 0);
  EXPECT_EQ(key, L"file://" + dir.wpath("data/zr/12/doc.!1_1"));
}

TEST_F(ZrStorageManagerTest, CopyingAVersionCopiesItsDataAndLinksTheDestination) {
  manager.findLocalProvider()->addFileServer(ZrPath(dir.wpath("data")));
  // The source file is written directly, not through a provider, so its directory has to exist
  // first.
  std::filesystem::create_directories(dir.path("data/zr/12"));
  std::ofstream(dir.path("data/zr/12/src.!1_1")) << "version data";
  ZrFileInfo source;
  // Only the key and the media type are set on the source. The sizes checked later, 12 for
  // "version data", must therefore come from the copy itself.
  source.setStorageKey(L"file://" + dir.wpath("data/zr/12/src.!1_1"));
  source.setMediaType(ZrMediaType::known(ZrMediaType::kImagePng));
  ZrFileGroup group;
  group.setDsId(ZrDsId(L"/zr/12/dst"));
  // copyFileVersion fills in an entry that is already there. A version key without one makes it
  // return false, as "!1_9" shows below.
  group.getGlobalMap()[L"!1_2"] = ZrFileInfo();

  std::wstring key;
  std::wstring storageClass;
  // This call reports success as true, while copyFile below uses status 0 for it; the two must not
  // be checked the same way.
  ASSERT_TRUE(manager.copyFileVersion(nullptr, source, group, L"!1_2", key, storageClass));
  EXPECT_EQ(key, L"file://" + dir.wpath("data/zr/12/dst.!1_2"));
  EXPECT_EQ(readFile(dir.path("data/zr/12/dst.!1_2")), "version data");
  const ZrFileInfo& linked = group.getGlobalMap()[L"!1_2"];
  EXPECT_EQ(linked.getStorageKey(), key);
  EXPECT_EQ(linked.getTotalSize(), 12);
  EXPECT_EQ(linked.getLocalSize(), 12);
  EXPECT_TRUE(linked.hasLocalCopy());
  // The type is carried over from the source's entry. The copied bytes are plain text, so it was
  // not found by looking at them.
  EXPECT_EQ(linked.getMediaType().getSubtype(), "png");
  ZrURLStat info;
  EXPECT_EQ(manager.stat(key, info), 0);
  EXPECT_EQ(info.size, 12);

  // A version the group lacks.
  EXPECT_FALSE(manager.copyFileVersion(nullptr, source, group, L"!1_9", key, storageClass));

  // A missing source: the exception passes and no new file is left behind.
  std::filesystem::remove(dir.path("data/zr/12/src.!1_1"));
  // The earlier copy has to go as well, or the check after the failed one would find that file and
  // not a leftover of the new attempt.
  std::filesystem::remove(dir.path("data/zr/12/dst.!1_2"));
  try {
    manager.copyFile(nullptr, source, group, L"!1_2", key, storageClass);
    ADD_FAILURE() << "no exception";
  } catch (const ZrStorageException& e) {
    EXPECT_EQ(e.getStatus(), ZrStorageException::kNotFound);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path("data/zr/12/dst.!1_2")));
  EXPECT_EQ(manager.stat(key, info), ZrStorageException::kNotFound);

  // A source key outside the store is refused before anything is read, and
  // the new key is not left behind.
  for (const wchar_t* refused : {L"file:///etc/passwd", L"file:///etc/../etc/passwd", L"ftp://h/x.!1_1"}) {
    SCOPED_TRACE(zr::toNarrow(refused));
    // The second key reaches the first one's file through a ".." step, so both spellings must be
    // refused. The third has a scheme that no provider here takes.
    source.setStorageKey(refused);
    EXPECT_EQ(
        zrtest::thrownStorageStatus([&] { manager.copyFile(nullptr, source, group, L"!1_2", key, storageClass); }),
        ZrStorageException::kUnusableKey);
    EXPECT_FALSE(std::filesystem::exists(dir.path("data/zr/12/dst.!1_2")));
    // stat refuses the same keys, but by its result and without throwing.
    EXPECT_EQ(manager.stat(refused, info), ZrStorageException::kUnusableKey);
  }
}

TEST(ZrStorageManagerReplicationTest, AProviderReplicatesWithinItselfElseThePlainCopyRuns) {
  ZrStorageManager manager;
  auto owned = std::make_unique<FakeSyncProvider>();
  // The manager takes ownership on registration. The raw pointer stays valid as long as the
  // manager lives and lets the test change the provider's behaviour afterwards.
  FakeSyncProvider* sync = owned.get();
  manager.registerProvider(std::move(owned));
  ZrFileInfo source;
  source.setStorageKey(L"fssync:///zr/12/src/!1_1");
  ZrFileGroup group;
  group.setDsId(ZrDsId(L"/zr/12/dst"));
  std::wstring key;
  std::wstring storageClass;
  // The fake holds no data and cannot open a read, so status 0 is possible only because replicate
  // did the work.
  EXPECT_EQ(manager.copyFile(nullptr, source, group, L"!1_2", key, storageClass), 0);
  EXPECT_EQ(key, L"fssync:///zr/12/dst/!1_2");
  EXPECT_EQ(sync->replications, 1);

  // Refused or failed replication falls back to the plain copy, whose read
  // fails here; the new key is removed again.
  for (const bool throws : {false, true}) {
    // Both rounds turn replication off. In the second the throw comes first, so the same fallback
    // is reached by an exception, which copyFile must catch to go on.
    sync->replicates = false;
    sync->replicateThrows = throws;
    sync->removed.clear();
    EXPECT_NE(manager.copyFile(nullptr, source, group, L"!1_2", key, storageClass), 0);
    // The list is compared whole: exactly one removal, of the new destination key, and none of the
    // source.
    EXPECT_EQ(sync->removed, std::vector<std::wstring>{L"fssync:///zr/12/dst/!1_2"});
  }
}

TEST_F(ZrStorageManagerTest, AVersionGetsItsKeyStoredInIt) {
  manager.findLocalProvider()->addFileServer(ZrPath(dir.wpath("data")));
  ZrFileGroup group;
  group.setDsId(ZrDsId(L"/zr/12/doc"));
  group.getGlobalMap()[L"!1_4"] = ZrFileInfo();
  std::wstring key;
  std::wstring storageClass;
  // The version is looked up in the group's map; one that is absent gives kNotFound and no key is
  // stored for it.
  EXPECT_EQ(manager.createStorageKeyForFileInfo(group, L"!1_5", key, storageClass), ZrStorageException::kNotFound);
  ASSERT_EQ(manager.createStorageKeyForFileInfo(group, L"!1_4", key, storageClass), 0);
  // Unlike createStorageKey, this form also writes the new key into the version's own entry.
  EXPECT_EQ(group.getGlobalMap()[L"!1_4"].getStorageKey(), L"file://" + dir.wpath("data/zr/12/doc.!1_4"));
}

TEST(ZrExtensionFileInspectorTest, MediaTypeFollowsTheExtensionOnly) {
  ZrExtensionFileInspector inspector;
  // None of these files need exist, since only the path text counts. Case is ignored, the last
  // extension decides ("archive.tar.gz" is judged by "gz"), and a dot in a directory name is no
  // extension. Whatever is not recognised, "htm" included, becomes application/octet-stream.
  const std::vector<std::pair<std::wstring, std::string>> cases = {
      {L"/a/Photo.JPG", "image/jpeg"},
      {L"/a/archive.tar.gz", "application/octet-stream"},
      {L"/a/README", "application/octet-stream"},
      {L"/a/page.htm", "application/octet-stream"},
      {L"/a/page.html", "text/html"},
      {L"/a.mp4/clip", "application/octet-stream"},
  };
  for (const auto& [path, expected] : cases) {
    const ZrMediaType type = inspector.mediaType(ZrPath(path));
    EXPECT_EQ(type.getType() + "/" + type.getSubtype(), expected) << zr::toNarrow(path);
  }
}

}  // namespace
}  // namespace zrstoragemanager_test
