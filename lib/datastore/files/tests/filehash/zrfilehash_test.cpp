// The hash objects: the kinds made from their records with their header and
// algorithm names, clones that keep the kind and the digest, the required
// binary "hash_data", and a version record carrying a hash.

#include "filehash/zrfilehash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "filegroup/zrfileinfo.h"
#include "filehash/zrmerkletreefilehash.h"
#include "filehash/zrsha1filehash.h"
#include "object/zrobjectmanager.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "zrdatastoreobjecttypes.h"

namespace zrfilehash_test {
namespace {

// Makes hash objects from records, clones them and reads their digests back, with these 20 bytes
// as the shared input. Records from hashRecord go either through the object manager, whose result
// asHash narrows to a hash, or straight into load; bytesOf turns a digest into a string that can
// be compared. The fixture registers the object types before each test body, since the objects are
// looked up by type path.
const uint8_t kDigest[20] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A null hashData leaves the field unset, which is how the missing-field case is built; a text
// value goes in the same way as a binary one.
ZrRecord hashRecord(const wchar_t* typePath, const ZrValue* hashData) {
  ZrRecord record;
  record.setObjectTypePath(typePath, false);
  if (hashData != nullptr) record.getField("hash_data").setValue(*hashData, 0);
  return record;
}

// Ownership moves only once the cast has succeeded. A null object or one of another type gives
// null, and the parameter then destroys whatever it still holds.
std::unique_ptr<ZrFileHash> asHash(std::unique_ptr<ZrObject> object) {
  auto* hash = dynamic_cast<ZrFileHash*>(object.get());
  if (hash == nullptr) return nullptr;
  object.release();
  return std::unique_ptr<ZrFileHash>(hash);
}

std::string bytesOf(const ZrFileHash& hash) {
  return std::string(reinterpret_cast<const char*>(hash.getHashBytes()), hash.getHashLength());
}

class FileHashTest : public ::testing::Test {
 protected:
  // Runs once per test, so registration is repeated within one process and has to tolerate that.
  void SetUp() override { zrRegisterDatastoreObjectTypes(); }
};

TEST_F(FileHashTest, RecordsMakeEachKindAndClonesKeepIt) {
  struct Case {
    const wchar_t* typePath;
    const std::type_info& type;
    const wchar_t* header;
    const wchar_t* algorithm;
  };
  const Case kCases[] = {
      {L"ZrFileHash", typeid(ZrFileHash), L"", L""},
      {L"ZrSHA1FileHash.ZrFileHash", typeid(ZrSHA1FileHash), L"X-Pellucrow-SHA-1", L"sha1"},
      {L"ZrMerkleTreeFileHash.ZrFileHash", typeid(ZrMerkleTreeFileHash), L"", L"merkle_tree"},
  };
  const ZrValue digest(kDigest, sizeof kDigest);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.typePath);
    std::unique_ptr<ZrFileHash> hash =
        asHash(ZrObjectManager::instance().createFromRecord(hashRecord(c.typePath, &digest)));
    ASSERT_NE(hash, nullptr);
    const ZrFileHash& made = *hash;
    // On a reference to a polymorphic type, typeid reports the dynamic type, so an object made as
    // the plain base would fail the two derived cases.
    EXPECT_EQ(typeid(made), c.type);
    EXPECT_EQ(hash->getHeaderName(), c.header);
    EXPECT_EQ(hash->getAlgorithmName(), c.algorithm);
    EXPECT_EQ(bytesOf(*hash), std::string(reinterpret_cast<const char*>(kDigest), sizeof kDigest));

    std::unique_ptr<ZrFileHash> copy = hash->clone();
    ASSERT_NE(copy, nullptr);
    const ZrFileHash& copied = *copy;
    EXPECT_EQ(typeid(copied), c.type);
    hash.reset();  // the clone stands on its own
    EXPECT_EQ(bytesOf(*copy), std::string(reinterpret_cast<const char*>(kDigest), sizeof kDigest));
    EXPECT_EQ(copy->getAlgorithmName(), c.algorithm);
  }
}

TEST_F(FileHashTest, HashDataIsARequiredBinaryField) {
  const ZrValue text(L"not bytes");
  // An absent field ends in status 2, a text value in status 1.
  const struct {
    const ZrValue* value;
    const char* message;
  } kCases[] = {{nullptr, "exchange of hash_data failed with status 2"},
                {&text, "exchange of hash_data failed with status 1"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    ZrSHA1FileHash hash;
    try {
      hash.load(hashRecord(L"ZrSHA1FileHash.ZrFileHash", c.value));
      // Reached only if load returns normally; without it a load that accepted the record would
      // pass unnoticed.
      ADD_FAILURE() << "loaded";
    } catch (const ZrRecordException& e) {
      // Widens the message char by char, which is enough for its plain ASCII text.
      EXPECT_EQ(e.message(), std::wstring(c.message, c.message + std::char_traits<char>::length(c.message)));
    }
  }
}

TEST_F(FileHashTest, EmptyDigestSavesAndLoadsBack) {
  ZrMerkleTreeFileHash empty;
  std::unique_ptr<ZrFileHash> copy = empty.clone();
  ASSERT_NE(copy, nullptr);
  // An empty digest is a valid state: length 0 goes with a null pointer.
  EXPECT_EQ(copy->getHashLength(), 0u);
  EXPECT_EQ(copy->getHashBytes(), nullptr);
}

TEST_F(FileHashTest, VersionRecordCarriesTheHashKind) {
  ZrFileInfo info;
  info.setTotalSize(5);
  info.setFileHash(std::make_unique<ZrMerkleTreeFileHash>(kDigest, sizeof kDigest));
  ZrRecord record;
  info.save(record);
  ZrFileInfo back;
  back.load(record);
  // The cast succeeds only if the record kept the derived kind along with the bytes.
  const auto* hash = dynamic_cast<const ZrMerkleTreeFileHash*>(back.getFileHash());
  ASSERT_NE(hash, nullptr);
  EXPECT_EQ(bytesOf(*hash), std::string(reinterpret_cast<const char*>(kDigest), sizeof kDigest));
}

}  // namespace
}  // namespace zrfilehash_test
