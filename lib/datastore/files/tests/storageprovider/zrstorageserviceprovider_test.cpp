// The storage-service provider through the storage manager, against the
// stand-in service over https: versions are created in the class their key
// chooses, written, read, replicated by reference and removed; failures are
// thrown.

#include "storageprovider/zrstorageserviceprovider.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "buf/zrbuf.h"
#include "dsid/zrdsid.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrfilehash.h"
#include "filehash/zrfilehashsignature.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "test_support/zrstorageservicestandin.h"
#include "test_support/zrstoredtext.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrthrownstoragestatus.h"
#include "text/zrunicode.h"
#include "url/zrcurllifecycle.h"

namespace zrstorageserviceprovider_test {
namespace {

// A SHA-1 digest of some bytes, as a version's file hash.
class Sha1Hash : public ZrFileHash {
 public:
  // The temporary vector ends with the base initializer, so its pointer is good only while the
  // ZrFileHash constructor runs. Of its bytes just the first 20 are passed on.
  explicit Sha1Hash(const std::string& bytes) : ZrFileHash(digest(bytes).data(), kLength) {}
  std::wstring getAlgorithmName() const override { return L"sha1"; }

 private:
  static constexpr size_t kLength = 20;
  // Static, because it runs before the base class is constructed and must not touch the object.
  static std::vector<uint8_t> digest(const std::string& bytes) {
    // EVP_MAX_MD_SIZE is OpenSSL's bound for any digest. The vector keeps that length, with zeros
    // after the SHA-1 bytes, and the caller picks the valid part by kLength.
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha1(), nullptr);
    return out;
  }
};

std::unique_ptr<ZrFileGroup> groupAt(const std::wstring& path) {
  auto group = std::make_unique<ZrFileGroup>();
  group->setDsId(ZrDsId(path));
  return group;
}

// Requests go from the manager to its one provider and on to a service run by the fixture itself.
// The tests compare what the manager returns with what the service recorded, so a wrong request
// shows even when the result looks right.
class StorageServiceProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service is on this machine: never through a proxy.
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);
    ZrCURLLifecycle::instance()->setPlainHttp(ZrPlainHttp::kRefused);
    ZrCURLLifecycle::instance()->setCaFile(m_service.caFile());
    ZrStorageServiceProvider::setSignatureReader(zrReadFileHashSignature);
    m_manager.registerProvider(std::make_unique<ZrStorageServiceProvider>(settings()));
  }
  // The CA file and the signature reader are process-wide and belong to a service that is about to
  // end, so they must not stay set for later tests.
  void TearDown() override {
    ZrCURLLifecycle::instance()->setCaFile("");
    ZrStorageServiceProvider::setSignatureReader(nullptr);
  }

  // Builds a new value on each call, so a test can drop a class or allow plain http for its own
  // provider without touching the one the manager uses.
  ZrStorageServiceProvider::Settings settings() {
    ZrStorageServiceProvider::Settings s;
    // These names must match the classes m_service is created with. A class without an entry here
    // cannot be used by the provider and ends in kUnknownClass.
    for (const char* name : {"basic-file", "image-variant", "prints"}) {
      s.classes.emplace(zr::fromNarrow(name), ZrURL(zr::fromNarrow(m_service.classURL(name))));
    }
    s.connectors = 2;
    s.userAgent = "nimbulark-test";
    s.caFile = m_service.caFile();
    return s;
  }

  void write(const std::wstring& key, const std::string& text) { zrtest::writeStoredText(m_manager, key, text); }

  // Uses EXPECT because gtest's ASSERT macros work only in functions that return void. The offset
  // is where the transaction starts in the stored data.
  std::string read(const std::wstring& key, int64_t offset = 0) {
    std::unique_ptr<ZrURLStorageTxn> txn;
    EXPECT_EQ(m_manager.createReadTxn(key, offset, txn), 0);
    ZrBuf buf(4096, true);
    ZrBufPosition in(buf);
    // Each pass appends to the buffer until a read returns zero or less. The end of the data and
    // an error look alike here; the caller's comparison of the text tells them apart.
    while (txn->read(in, 4096) > 0) {
    }
    std::string back(buf.dataSize(), '\0');
    ZrBufPosition out(buf);
    ZrBuf::readExact(out, back.data(), back.size());
    return back;
  }

  // The storage class of each create the service received, in order.
  std::vector<std::string> createdClasses() {
    std::vector<std::string> classes;
    for (const auto& r : m_service.requests()) {
      // rfind with position 0 tests for a prefix. "/class/" has 7 characters, so the target
      // "/class/prints" yields "prints".
      if (r.method == "POST" && r.target.rfind("/class/", 0) == 0) classes.push_back(r.target.substr(7));
    }
    return classes;
  }

  // The order of these members matters: the service works in the directory, and the manager,
  // declared last, is destroyed first, while the service still runs.
  zrtest::TempDir m_dir;
  zrtest::StorageServiceStandIn m_service{m_dir.path(), {"basic-file", "image-variant", "prints"}};
  ZrStorageManager m_manager;
};

ZR_THREADED_SUITE(StorageServiceProviderTest);

TEST_F(StorageServiceProviderTest, StoresReadsAndRemovesAVersion) {
  const auto groupHolder = groupAt(L"/zr/12/doc");
  ZrFileGroup& group = *groupHolder;
  std::wstring key;
  std::wstring storageClass;
  ASSERT_EQ(m_manager.createStorageKey(group, L"jpg_1", nullptr, key, storageClass), 0);
  EXPECT_EQ(storageClass, L"image-variant");
  // The rest of the key is not derived from the group or the version, unlike a local file key, so
  // only its beginning can be checked.
  EXPECT_EQ(key.rfind(zr::fromNarrow(m_service.url("/files/")), 0), 0u) << zr::toNarrow(key);

  const std::string text = "stored in the storage service";
  write(key, text);
  // Looks into the service directly, so a write that went wrong is not hidden by a read with the
  // same mistake.
  EXPECT_EQ(m_service.contents(zr::toNarrow(key)), text);
  EXPECT_TRUE(m_manager.exists(key));
  int64_t size = -1;
  EXPECT_EQ(m_manager.size(key, size), 0);
  EXPECT_EQ(size, static_cast<int64_t>(text.size()));
  EXPECT_EQ(read(key), text);
  // Skipping the 10 characters of "stored in " leaves "the storage service".
  EXPECT_EQ(read(key, 10), text.substr(10));

  EXPECT_EQ(m_manager.remove(key), 0);
  EXPECT_FALSE(m_manager.exists(key));
  // Here a second removal throws, while the local provider returns kNotFound for it. exists, in
  // contrast, answers false.
  EXPECT_THROW(m_manager.remove(key), ZrStorageException);
}

TEST_F(StorageServiceProviderTest, TheVersionKeyChoosesTheClass) {
  struct Case {
    const wchar_t* versionKey;
    const char* storageClass;
  };
  // A version key goes to image-variant when it starts with lowercase "jpg", whatever follows:
  // "jpgx_2" does, while "JPG_2" and the shorter "jp" stay in basic-file.
  const Case cases[] = {{L"jpg", "image-variant"},
                        {L"jpgx_2", "image-variant"},
                        {L"JPG_2", "basic-file"},
                        {L"jp", "basic-file"},
                        {L"!2_5", "basic-file"}};
  const auto groupHolder = groupAt(L"/zr/12/doc");
  ZrFileGroup& group = *groupHolder;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(zr::toNarrow(c.versionKey));
    std::wstring key;
    std::wstring storageClass;
    ASSERT_EQ(m_manager.createStorageKey(group, c.versionKey, nullptr, key, storageClass), 0);
    EXPECT_EQ(zr::toNarrow(storageClass), c.storageClass);
    expected.push_back(c.storageClass);
  }
  std::wstring key;
  std::wstring storageClass;
  // The form with a print order has no version key to judge by; it goes to the prints class.
  ASSERT_EQ(m_manager.createStorageKey(7, ZrDsId(L"/zr/12/photo"), key, storageClass), 0);
  EXPECT_EQ(storageClass, L"prints");
  expected.push_back("prints");
  // The service must have received these six creates in this order, so the class returned to the
  // caller is also the one that was requested.
  EXPECT_EQ(createdClasses(), expected);
}

TEST_F(StorageServiceProviderTest, ContentsTheServiceHoldsAreMatched) {
  const auto groupHolder = groupAt(L"/zr/12/doc");
  ZrFileGroup& group = *groupHolder;
  const std::string text = "the same bytes twice";
  const Sha1Hash hash(text);
  std::wstring first;
  std::wstring storageClass;
  // The hash goes along with the create, before any bytes are sent. The service does not know it
  // yet, so this is an ordinary new key.
  ASSERT_EQ(m_manager.createStorageKey(group, L"!1_1", nullptr, first, storageClass, L"", &hash), 0);
  write(first, text);
  std::wstring second;
  // This nonzero status is no failure: the key is filled in with that of the stored contents and
  // no second write is needed.
  EXPECT_EQ(m_manager.createStorageKey(group, L"!1_2", nullptr, second, storageClass, L"", &hash),
            ZrStorageException::kAlreadyStored);
  EXPECT_EQ(second, first);
}

TEST_F(StorageServiceProviderTest, CopiesAreReferencesWithinAClassAndBytesAcrossClasses) {
  const auto sourceHolder = groupAt(L"/zr/12/doc");
  ZrFileGroup& source = *sourceHolder;
  std::wstring sourceKey;
  std::wstring sourceClass;
  ASSERT_EQ(m_manager.createStorageKey(source, L"!1_1", nullptr, sourceKey, sourceClass), 0);
  const std::string text = "copied by reference";
  write(sourceKey, text);
  ZrFileInfo info;
  info.setStorageKey(sourceKey);
  info.setStorageClass(sourceClass);

  const auto destinationHolder = groupAt(L"/zr/13/shared");
  ZrFileGroup& destination = *destinationHolder;
  std::wstring key;
  std::wstring storageClass;
  // "!3_1" belongs to basic-file like the source, so the service adds a reference. The copy has a
  // key of its own but shares the bytes, which raises the count from 1 to 2.
  ASSERT_EQ(m_manager.copyFile(nullptr, info, destination, L"!3_1", key, storageClass), 0);
  EXPECT_NE(key, sourceKey);
  EXPECT_EQ(storageClass, L"basic-file");
  EXPECT_EQ(m_service.referenceCount(zr::toNarrow(sourceKey)), 2u);
  // The tag names the destination: the group's path, a slash and the version key.
  EXPECT_EQ(m_service.referenceTags(zr::toNarrow(sourceKey)), std::vector<std::string>{"/zr/13/shared/!3_1"});
  EXPECT_EQ(read(key), text);

  // An image variant lives in another class: its bytes are copied.
  std::wstring variantKey;
  ASSERT_EQ(m_manager.copyFile(nullptr, info, destination, L"jpg_3", variantKey, storageClass), 0);
  EXPECT_EQ(storageClass, L"image-variant");
  // A count of 1 shows an object of its own, not another reference to the source.
  EXPECT_EQ(m_service.referenceCount(zr::toNarrow(variantKey)), 1u);
  EXPECT_EQ(m_service.contents(zr::toNarrow(variantKey)), text);
  // Two creates for three stored versions: the copy by reference needed none.
  EXPECT_EQ(createdClasses(), (std::vector<std::string>{"basic-file", "image-variant"}));
}

TEST_F(StorageServiceProviderTest, FailuresAreThrown) {
  ZrStorageServiceProvider::Settings s = settings();
  // Print-order keys always ask for this class, so taking it out forces the unknown-class failure.
  s.classes.erase(L"prints");
  ZrStorageServiceProvider provider(std::move(s));
  std::wstring key;
  std::wstring storageClass;
  try {
    // The provider is called directly, so the exceptions in this test are its own and not the
    // manager's.
    provider.createStorageKey(7, ZrDsId(L"/zr/12/photo"), key, storageClass);
    ADD_FAILURE() << "no exception";
  } catch (const ZrStorageException& e) {
    EXPECT_EQ(e.getStatus(), ZrStorageException::kUnknownClass);
    EXPECT_EQ(e.message(), L"Unknown storage class: prints");
  }

  std::wstring unreachable;
  {
    zrtest::TempDir gone;
    zrtest::StorageServiceStandIn closed{gone.path(), {}};
    unreachable = zr::fromNarrow(closed.url("/files/1"));
  }
  EXPECT_EQ(zrtest::thrownStorageStatus([&] { provider.remove(unreachable); }), ZrStorageException::kInvalid);
  // exists throws and does not answer false, so an unreachable service is not mistaken for a
  // missing file.
  EXPECT_EQ(zrtest::thrownStorageStatus([&] { provider.exists(unreachable); }), ZrStorageException::kInvalid);
}

TEST_F(StorageServiceProviderTest, PlainHttpKeysOnlyWhereAllowed) {
  const std::wstring plainKey = L"http://127.0.0.1:1/files/1";
  // The manager's provider refuses plain http: no provider takes the key.
  EXPECT_TRUE(m_manager.acceptKey(zr::fromNarrow(m_service.url("/files/1"))));
  // The scheme alone decides; nothing is contacted to answer this.
  EXPECT_FALSE(m_manager.acceptKey(plainKey));
  std::unique_ptr<ZrURLStorageTxn> txn;
  try {
    // Since no registered provider accepts the key, the manager fails before any transaction is
    // made.
    m_manager.createReadTxn(plainKey, 0, txn);
    ADD_FAILURE() << "no exception";
  } catch (const ZrStorageException& e) {
    EXPECT_EQ(e.getStatus(), ZrStorageException::kUnusableKey);
  }

  ZrStorageServiceProvider::Settings s = settings();
  // The setting belongs to this provider only. It admits http next to https, but no other scheme,
  // as the ftp key shows.
  s.plainHttp = ZrPlainHttp::kAllowed;
  ZrStorageServiceProvider plain(std::move(s));
  EXPECT_TRUE(plain.acceptKey(plainKey));
  EXPECT_FALSE(plain.acceptKey(L"ftp://127.0.0.1/files/1"));
  // Nothing needs to answer on that port for this to return 0: the check is about taking the key,
  // not about a transfer.
  EXPECT_EQ(plain.createReadTxn(plainKey, 0, txn), 0);
}

}  // namespace
}  // namespace zrstorageserviceprovider_test
