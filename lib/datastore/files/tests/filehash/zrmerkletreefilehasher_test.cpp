// The Merkle-tree hasher against a reference written from the tree's
// definition (split a run of leaves at the largest power of two below its
// length, hash left root then right root), over stored files of sizes around
// the block and read boundaries, also when hashed in parts on threads; the
// same root whatever the split of the input; the SHA-1 strategy's digests; a
// failed or stopped read is an error, never the hash of part of the contents.

#include "filehash/zrmerkletreefilehasher.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "filehash/zrhashexception.h"
#include "filehash/zrmerkletreefilehash.h"
#include "filehash/zrmerkletreesha1hashstrategy.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "url/zrurl.h"

namespace zrmerkletreefilehasher_test {
namespace {

using Digest = std::vector<uint8_t>;
constexpr size_t kLeaf = 1024;

Digest sha1(const uint8_t* bytes, size_t length) {
  Digest out(SHA_DIGEST_LENGTH);
  SHA1(bytes, length, out.data());
  return out;
}

Digest sha1Pair(const Digest& left, const Digest& right) {
  Digest joined(left);
  joined.insert(joined.end(), right.begin(), right.end());
  return sha1(joined.data(), joined.size());
}

// Root over leaves [first, first + count).
Digest referenceRoot(const std::vector<Digest>& leaves, size_t first, size_t count) {
  if (count == 1) return leaves[first];
  size_t split = 1;
  while (split * 2 < count) split *= 2;
  return sha1Pair(referenceRoot(leaves, first, split), referenceRoot(leaves, first + split, count - split));
}

Digest referenceHash(const std::vector<uint8_t>& data) {
  std::vector<Digest> leaves;
  for (size_t at = 0; at < data.size(); at += kLeaf) {
    leaves.push_back(sha1(data.data() + at, std::min(kLeaf, data.size() - at)));
  }
  if (leaves.empty()) leaves.push_back(sha1(nullptr, 0));
  return referenceRoot(leaves, 0, leaves.size());
}

std::vector<uint8_t> contents(size_t size) {
  std::vector<uint8_t> data(size);
  uint32_t state = 0x9e3779b9u ^ static_cast<uint32_t>(size);
  for (auto& b : data) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(state >> 24);
  }
  return data;
}

std::string hex(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}
std::string hex(const Digest& d) { return hex(d.data(), d.size()); }

std::unique_ptr<ZrMerkleTreeFileHasher> newHasher() {
  return std::make_unique<ZrMerkleTreeFileHasher>(std::make_unique<ZrMerkleTreeSHA1HashStrategy>());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!data.empty()) {
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  }
  std::fclose(f);
}

ZR_THREADED_SUITE(MerkleTreeFileHasherTest);

TEST(MerkleTreeFileHasherTest, StoredFilesHashToTheReferenceRoot) {
  const size_t kSizes[] = {0,
                           1,
                           kLeaf - 1,
                           kLeaf,
                           kLeaf + 1,
                           2 * kLeaf,
                           3 * kLeaf + 5,
                           9 * kLeaf,
                           (size_t{1} << 20) + 1,  // across a read boundary
                           3 * (size_t{1} << 20) + 7 * kLeaf + 3};
  zrtest::TempDir dir;
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> data = contents(size);
    writeFile(dir.file("f"), data);
    ZrURLStorageTxn txn(ZrURL(L"file://" + dir.wfile("f")), true, 0, -1);
    std::unique_ptr<ZrFileHash> hash = newHasher()->hash(txn);
    ASSERT_NE(dynamic_cast<ZrMerkleTreeFileHash*>(hash.get()), nullptr);
    EXPECT_EQ(hex(hash->getHashBytes(), hash->getHashLength()), hex(referenceHash(data)));
  }
}

TEST(MerkleTreeFileHasherTest, FilesHashedInPartsOnThreadsHashToTheReferenceRoot) {
  // Parts from 1 MiB on: whole subtrees of 1 MiB over the threads, and a
  // rest that is empty, a partial block, or blocks and a partial one; one
  // transaction starts within the file.
  struct Case {
    size_t size;
    int64_t offset;
  };
  const Case cases[] = {
      {4 << 20, 0}, {(5 << 20) + 1234, 0}, {(9 << 20) + 3 * kLeaf + 5, 0}, {(6 << 20) + 9, 3 * kLeaf + 1}};
  zrtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::vector<uint8_t> data = contents(c.size);
    writeFile(dir.file("f"), data);
    ZrURLStorageTxn txn(ZrURL(L"file://" + dir.wfile("f")), true, c.offset, -1);
    ZrMerkleTreeFileHasher hasher(
        std::make_unique<ZrMerkleTreeSHA1HashStrategy>(),
        [] { return std::make_unique<ZrMerkleTreeSHA1HashStrategy>(); }, int64_t{1} << 20);
    std::unique_ptr<ZrFileHash> hash = hasher.hash(txn);
    const std::vector<uint8_t> hashed(data.begin() + c.offset, data.end());
    EXPECT_EQ(hex(hash->getHashBytes(), hash->getHashLength()), hex(referenceHash(hashed)));
  }
}

TEST(MerkleTreeFileHasherTest, AStoppedHashThrowsInsteadOfHashing) {
  // Stopped after its first reads, read in one stream or in parts.
  zrtest::TempDir dir;
  writeFile(dir.file("f"), contents(5 << 20));
  for (const bool parted : {false, true}) {
    SCOPED_TRACE(parted);
    ZrURLStorageTxn txn(ZrURL(L"file://" + dir.wfile("f")), true, 0, -1);
    ZrMerkleTreeFileHasher hasher(
        std::make_unique<ZrMerkleTreeSHA1HashStrategy>(),
        [] { return std::make_unique<ZrMerkleTreeSHA1HashStrategy>(); }, parted ? int64_t{1} << 20 : int64_t{1} << 40);
    std::atomic<int> asked{0};
    hasher.setStop([&asked] { return asked.fetch_add(1) >= 2; });
    EXPECT_THROW(hasher.hash(txn), ZrHashException);
  }
}

TEST(MerkleTreeFileHasherTest, SmallInputsAreThePlainSha1) {
  // Anchors the reference: one leaf is the plain digest, empty input too.
  zrtest::TempDir dir;
  writeFile(dir.file("empty"), {});
  ZrURLStorageTxn txn(ZrURL(L"file://" + dir.wfile("empty")), true, 0, -1);
  std::unique_ptr<ZrFileHash> hash = newHasher()->hash(txn);
  EXPECT_EQ(hex(hash->getHashBytes(), hash->getHashLength()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

  const std::vector<uint8_t> block = contents(kLeaf);
  auto hasher = newHasher();
  hasher->update(block.data(), block.size());
  ZrHashBlock root = hasher->finish();
  EXPECT_EQ(hex(root.bytes.get(), root.length), hex(sha1(block.data(), block.size())));
}

TEST(MerkleTreeFileHasherTest, RootDoesNotDependOnHowTheInputIsSplit) {
  const std::vector<uint8_t> data = contents(7 * kLeaf + 300);
  const std::string expected = hex(referenceHash(data));
  for (size_t piece : {size_t{1}, size_t{7}, kLeaf - 1, kLeaf, kLeaf + 1, 3 * kLeaf + 17}) {
    SCOPED_TRACE(piece);
    auto hasher = newHasher();
    for (size_t at = 0; at < data.size(); at += piece) {
      hasher->update(data.data() + at, std::min(piece, data.size() - at));
    }
    ZrHashBlock root = hasher->finish();
    EXPECT_EQ(hex(root.bytes.get(), root.length), expected);
  }
}

TEST(MerkleTreeFileHasherTest, Sha1StrategyHashesLeavesAndPairs) {
  ZrMerkleTreeSHA1HashStrategy strategy;
  const uint8_t abc[] = {'a', 'b', 'c'};
  ZrHashBlock leaf = strategy.hashLeaf(abc, sizeof abc);
  EXPECT_EQ(hex(leaf.bytes.get(), leaf.length), "a9993e364706816aba3e25717850c26c9cd0d89d");
  ZrHashBlock pair = strategy.hashPair(abc, 1, abc + 1, 2);  // "a" then "bc"
  EXPECT_EQ(hex(pair.bytes.get(), pair.length), hex(leaf.bytes.get(), leaf.length));
}

TEST(MerkleTreeFileHasherTest, UnreadableContentsThrowInsteadOfHashing) {
  zrtest::TempDir dir;
  ZrURLStorageTxn txn(ZrURL(L"file://" + dir.wfile("missing")), true, 0, -1);
  EXPECT_THROW(newHasher()->hash(txn), ZrHashException);
}

}  // namespace
}  // namespace zrmerkletreefilehasher_test
