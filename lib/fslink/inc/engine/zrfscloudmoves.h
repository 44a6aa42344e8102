#pragma once
// ZrFsCloudMoves: the sync engine's way of taking local contents out of a
// synced folder into the file cache when their datastore objects leave the
// places this computer syncs (the graveyard, a folder no longer mapped).
// The cloud mover implements it; tests give their own.
//
// Thread safety: called on the "fs" pool; the implementation guards its
// own state.

#include <string>

class ZrFileGroup;
class ZrFsFilePath;
class ZrFsInfo;

class ZrFsCloudMoves {
 public:
  // Statuses of moveSingleFileToCache.
  static constexpr int kMoved = 0;
  static constexpr int kRetry = 1;
  static constexpr int kNoSuchVersion = 2;
  static constexpr int kNoCanonicalPath = 6;
  static constexpr int kCacheFull = 12;
  static constexpr int kDriveNotMounted = 13;

  virtual ~ZrFsCloudMoves() = default;

  // Moves the file at path, the group's version fileKey, into the cache.
  // The cache saves the version's new key and cache in the group given:
  // the group as the datastore holds it, not an older copy (a save carries
  // only what changed in its copy).
  virtual int moveSingleFileToCache(const std::wstring& fileKey, const ZrFsFilePath& path,
                                    const ZrFileGroup& group) = 0;
  // Puts a copy of the file at path into the cache as the group's version
  // fileKey; the file stays. The statuses of moveSingleFileToCache.
  virtual int copySingleFileToCache(const std::wstring& fileKey, const ZrFsFilePath& path,
                                    const ZrFileGroup& group) = 0;
  // Moves the local contents of the record's folder or file into the cache
  // and clears the record's move-to-cache state.
  virtual void execute(const ZrFsInfo& record) = 0;
};
