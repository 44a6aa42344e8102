#include "test_support/zrfilechanneltestsupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "dsid/zrdsidmanager.h"
#include "filehash/zrmerkletreefilehasher.h"
#include "filehash/zrmerkletreesha1hashstrategy.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "text/zrunicode.h"

namespace zrtest {

std::string patterned(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 131) % 251);
  return bytes;
}

std::unique_ptr<ZrMerkleTreeFileHash> merkleOf(const std::string& bytes) {
  ZrMerkleTreeFileHasher hasher(std::make_unique<ZrMerkleTreeSHA1HashStrategy>());
  hasher.update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ZrHashBlock root = hasher.finish();
  return std::make_unique<ZrMerkleTreeFileHash>(root.bytes.get(), root.length);
}

std::string readBytes(const std::wstring& path) {
  std::ifstream in(zr::toNarrow(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::wstring& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(zr::toNarrow(path)).parent_path());
  std::ofstream(zr::toNarrow(path), std::ios::binary) << bytes;
}

std::vector<ForgedKey> forgedKeys(ZrStorageManager& service, const std::wstring& beside, int32_t ownBucket,
                                  int32_t otherBucket, const std::wstring& versionKey) {
  auto keyOf = [&service](const ZrDsId& group, const std::wstring& version) {
    std::wstring key;
    std::wstring storageClass;
    EXPECT_EQ(service.storageKeyOf(group, version, key, storageClass), 0);
    return key;
  };
  return {
      {"the version of another user's group", keyOf(groupIn(otherBucket, L"theirs"), versionKey)},
      {"a file beside the store", kFileScheme + beside + L"/theirs." + versionKey},
      {"the delta of another user's group",
       keyOf(groupIn(otherBucket, L"request"), ZrLocalStorageProvider::kDeltaVersion)},
      {"the signature of another group",
       keyOf(groupIn(ownBucket, L"request"), ZrLocalStorageProvider::kSignatureVersion)},
  };
}

ZrAuthToken superToken() {
  ZrAuthToken token;
  token.setRoles(ZrAuthToken::kSuperUserRole);
  return token;
}

ZrDsId groupIn(int32_t bucket, const std::wstring& name) {
  ZrDsId path;
  ZrDsIdManager::instance()->getWorkingDsId(path, bucket);
  path.appendComponent(name);
  return path;
}

}  // namespace zrtest
