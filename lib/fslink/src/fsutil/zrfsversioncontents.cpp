/*
 * Tells whether a local file holds the contents of a version by hashing the file and comparing the
 * result with the version's Merkle-tree hash. Unknown is kept apart from different: a version
 * without a usable hash, or a file that cannot be read to its end, gives no verdict. When the
 * caller knows the file's size, a mismatch there settles the answer before any reading.
 */
#include "fsutil/zrfsversioncontents.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "filegroup/zrfileinfo.h"
#include "filehash/zrmerkletreefilehash.h"
#include "filehash/zrmerkletreefilehasher.h"
#include "filehash/zrmerkletreesha1hashstrategy.h"
#include "text/zrunicode.h"

namespace {

// Bytes read from a local file per step of its hash.
constexpr size_t kLocalHashReadSize = size_t{1} << 20;

// The Merkle-tree SHA-1 hash of the file's contents; false when it cannot
// be read to its end.
bool hashLocalFile(const std::wstring& path, ZrHashBlock& out) {
  std::ifstream in(zr::toSystemPath(path), std::ios::binary);
  if (!in) return false;
  ZrMerkleTreeFileHasher hasher(std::make_unique<ZrMerkleTreeSHA1HashStrategy>());
  std::vector<char> buffer(kLocalHashReadSize);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the fail state, yet its bytes count: a file of
    // 2.5 MiB arrives as 1, 1 and 0.5 MiB. An empty file adds nothing and still gets a hash.
    const std::streamsize got = in.gcount();
    if (got > 0) hasher.update(reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<size_t>(got));
  }
  // The loop also ends on a read error; without this test the hash of a partly read file would be
  // returned.
  if (!in.eof()) return false;
  out = hasher.finish();
  return true;
}

// The version's Merkle-tree hash, from either of its hash fields.
const ZrMerkleTreeFileHash* versionMerkleHash(const ZrFileInfo& version) {
  // An absent hash or one of another type casts to null, and the other field is tried.
  if (const auto* hash = dynamic_cast<const ZrMerkleTreeFileHash*>(version.getFileHashEx())) return hash;
  return dynamic_cast<const ZrMerkleTreeFileHash*>(version.getFileHash());
}

}  // namespace

bool ZrFsVersionContents::hasHash(const ZrFileInfo& version) {
  const ZrMerkleTreeFileHash* hash = versionMerkleHash(version);
  return hash != nullptr && hash->getHashLength() != 0;
}

ZrFsVersionContents::Match ZrFsVersionContents::compare(const std::wstring& path, const ZrFileInfo& version) {
  const ZrMerkleTreeFileHash* expected = versionMerkleHash(version);
  if (expected == nullptr || expected->getHashLength() == 0) return Match::kUnknown;
  ZrHashBlock local;
  if (!hashLocalFile(path, local)) return Match::kUnknown;
  // The lengths are compared first, so memcmp stays within both buffers.
  const bool same = local.length == expected->getHashLength() &&
                    std::memcmp(local.bytes.get(), expected->getHashBytes(), local.length) == 0;
  return same ? Match::kSame : Match::kDifferent;
}

ZrFsVersionContents::Match ZrFsVersionContents::compare(const std::wstring& path, int64_t size,
                                                        const ZrFileInfo& version) {
  // Holds even for a version without a hash, which the other overload would call unknown.
  if (size != version.getTotalSize()) return Match::kDifferent;
  return compare(path, version);
}
