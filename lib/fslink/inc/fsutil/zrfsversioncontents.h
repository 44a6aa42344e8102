#pragma once
// ZrFsVersionContents: whether a local file holds the contents of a
// version, by the version's Merkle-tree hash (size and time are not
// enough: a user's rewrite of the same size keeps the one, and the other
// can be set). The whole file is read once per question, so callers ask
// only where a cheaper look cannot tell.
//
// Thread safety: no state; any thread.

#include <cstdint>
#include <string>

class ZrFileInfo;

class ZrFsVersionContents {
 public:
  enum class Match {
    kSame,
    kDifferent,
    // The version holds no Merkle-tree hash, or the file cannot be read
    // to its end.
    kUnknown,
  };
  // Whether version holds a Merkle-tree hash to compare with.
  static bool hasHash(const ZrFileInfo& version);
  // How the file at path (canonical, in its local form) compares with the
  // contents of version.
  static Match compare(const std::wstring& path, const ZrFileInfo& version);
  // compare for a file a look found of size bytes: one of another size
  // than the version's is another without being read.
  static Match compare(const std::wstring& path, int64_t size, const ZrFileInfo& version);
};
