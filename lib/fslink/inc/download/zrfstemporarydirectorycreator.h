#pragma once
// ZrFsTemporaryDirectoryCreator: the temporary folder of one download, on
// the file system of its destination, so that the downloaded file can be
// swapped into place there: the folder "NimbularkTemp" at the top of the
// synced root that holds the destination, then the datastore id's
// components, then the version key ("<root>/NimbularkTemp/zr/1/f1/!7_3").
// The creator owns the folder it made or found and removes it with its
// contents when it is destroyed, unless told to leave it in place (a
// retry or a later run uses the file in it); the folders above it go too
// once empty, "NimbularkTemp" last, so a quiet root holds none of them.
//
// Thread safety: one object belongs to one thread; the collaborators guard
// themselves. A shared folder that another creator removed while this one
// made the folders below it is made again.

#include <string>

#include "fspath/zrfsfilepath.h"

class ZrDsId;
class ZrFsDiskManager;
class ZrFsRootFolderMap;

class ZrFsTemporaryDirectoryCreator {
 public:
  static constexpr wchar_t kFolderName[] = L"NimbularkTemp";
  // createTemporaryDirectory's results besides the file operations' codes.
  static constexpr int kCreated = 0;
  static constexpr int kAlreadyHeld = 2;
  static constexpr int kCannotForm = 3;
  static constexpr int kDriveNotMounted = 6;

  // The synced roots find the root of a destination; disks may be null
  // (the process's).
  ZrFsTemporaryDirectoryCreator(ZrFsRootFolderMap& roots, ZrFsDiskManager* disks);
  // Removes the folder held, with everything in it, unless forgotten.
  ~ZrFsTemporaryDirectoryCreator();
  ZrFsTemporaryDirectoryCreator(const ZrFsTemporaryDirectoryCreator&) = delete;
  ZrFsTemporaryDirectoryCreator& operator=(const ZrFsTemporaryDirectoryCreator&) = delete;

  // Creates the folder of the download (with its missing parents) and
  // holds it: kCreated; kAlreadyHeld when this creator holds one; 6 when
  // the drive is not mounted; kCannotForm when no synced root holds the
  // destination; another code of the file operations.
  int createTemporaryDirectory(const ZrFsFilePath& destination, const ZrDsId& id, const std::wstring& key,
                               ZrFsFilePath& directory);
  // The folder of the download, held from now on; false when its path
  // cannot be formed (the folder need not exist).
  bool getTemporaryDirectory(const ZrFsFilePath& destination, const ZrDsId& id, const std::wstring& key,
                             ZrFsFilePath& directory);
  // Leaves the folder held in place.
  void forgetTemporaryDirectory() {
    m_held.clear();
    m_area.clear();
  }

  // Whether the path's text holds "NimbularkTemp".
  static bool isInTemporaryDirectory(const ZrFsFilePath& path, ZrFsDiskManager* disks = nullptr);

 private:
  bool formPath(const ZrFsFilePath& destination, const ZrDsId& id, const std::wstring& key, ZrFsFilePath& directory,
                ZrFsFilePath& area) const;

  ZrFsRootFolderMap& m_roots;
  ZrFsDiskManager* const m_disks;
  ZrFsFilePath m_held;
  // The "NimbularkTemp" folder above m_held.
  ZrFsFilePath m_area;
};
