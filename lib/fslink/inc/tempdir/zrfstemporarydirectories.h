#pragma once
// ZrFsTemporaryDirectories: the folders in which the engine's download and
// move code puts a file or folder before its last step, so that the last
// step is a rename on the target's own file system. Each lies in the folder
// "NimbularkTemp" at the top of the synced root that holds the target (for
// targets in the application's own areas, "temp_mon_area" and
// "tempmappedfolders", at the top of the temp monitored area), named after
// the unique part of the object's datastore id, with an optional named
// folder below it:
//   temp root        <root>/NimbularkTemp
//   dsid directory   <root>/NimbularkTemp/<unique part>
//   named directory  <root>/NimbularkTemp/<unique part>/<name>
// A root on another file system than the target (a file system mounted
// inside a synced root) cannot hold the target's folder: code 2.
//
// The folders are private (0700) whatever the umask, and are made one
// component at a time below the root without following a symbolic link: a
// link, or a folder of another user, standing at one of their places is
// refused. Removal deletes only empty folders, from the named directory up
// to the temp root, so a temp root shared by several downloads stays until
// the last one is removed and nothing that is still in a folder is lost.
//
// Results are the file operations' codes: 0 success, 2 the path cannot be
// placed, 6 the drive is not mounted, 17 the folder exists (creating) or is
// not empty (removing), another code as the operation returned it.
// Logger "fs.sync"; an unmounted drive is logged at info level only.
//
// Thread safety: no state of its own after construction; any thread (the
// download and move tasks of the engine). Two calls for one datastore id
// meet the existing folders (17 on creation counts as success).

#include <string>

#include "fspath/zrfsfilepath.h"

class ZrDsId;
class ZrFsDiskManager;
class ZrFsRootFolderMap;

class ZrFsTemporaryDirectories {
 public:
  static constexpr wchar_t kTempFolderName[] = L"NimbularkTemp";
  static constexpr int kOk = 0;
  static constexpr int kCannotPlace = 2;
  static constexpr int kDriveNotMounted = 6;
  static constexpr int kExists = 17;
  // The mode of every folder made here.
  static constexpr unsigned kPrivateMode = 0700;

  // roots may be null (only the application's areas have a temp root); the
  // areas are full paths, placed on their volumes when used (the disks may
  // be learnt after this is made), and may be empty; a null disk manager is
  // the process's.
  ZrFsTemporaryDirectories(const ZrFsRootFolderMap* roots, std::wstring tempMonArea, std::wstring tempMappedFolders,
                           ZrFsDiskManager* disks);

  // Creates the named directory (name given) or the dsid directory, with
  // every missing parent, below root (or the temp root of target when root
  // is null). A tempPath that is not empty gives 2 at once; on success
  // tempPath and result hold the folder (its named-directory flag set for
  // a named directory).
  int createTemporaryDirectory(ZrFsFilePath& tempPath, const ZrFsFilePath& target, const ZrDsId& id,
                               ZrFsFilePath& result, const std::wstring* name = nullptr,
                               const ZrFsFilePath* root = nullptr) const;
  // The named directory's path, without creating it; false when it cannot
  // be formed.
  bool getTemporaryDirectoryPath(ZrFsFilePath& tempPath, const ZrFsFilePath& target, const ZrDsId& id,
                                 const std::wstring& name, ZrFsFilePath& result) const;
  // Removes the folder of tempPath and the empty folders above it up to the
  // temp root; tempPath is cleared (taken over).
  void removeTemporaryDirectory(ZrFsFilePath& tempPath) const;
  // The root under which target's temporary folders go: 0, 2 or 6.
  int getTempRoot(const ZrFsFilePath& target, ZrFsFilePath& root) const;

  // Whether the path's text holds "NimbularkTemp".
  static bool isTemporaryPath(const ZrFsFilePath& path, ZrFsDiskManager* disks = nullptr);
  static const wchar_t* tempFolderName() { return kTempFolderName; }

  // Makes directory, below the existing folder base, one private component
  // at a time without following links: 0, 17 when the last one was there,
  // 6 when the drive is not mounted, another code on failure. directory
  // must lie below base on base's volume.
  static int makePrivateDirectory(const ZrFsFilePath& base, const ZrFsFilePath& directory,
                                  ZrFsDiskManager* disks = nullptr);
  // Removes the empty folders at and below folder, deepest first, never
  // through a symbolic link: what a process ended between two steps left
  // behind. A folder that holds a file stays, with the folders above it.
  // Returns how many folders went.
  static int removeEmptyFolders(const ZrFsFilePath& folder, ZrFsDiskManager* disks = nullptr);

 private:
  // The named or dsid directory below root; false when a component would
  // not be one plain name.
  bool formPath(const ZrFsFilePath& root, const ZrDsId& id, const std::wstring* name, ZrFsFilePath& out) const;
  // The log lines when the root's canonical path cannot be had: 6 or 2.
  int reportNoCanonicalPath(const ZrFsFilePath& target, const ZrFsFilePath& root) const;

  const ZrFsRootFolderMap* const m_roots;
  const std::wstring m_tempMonArea;
  const std::wstring m_tempMappedFolders;
  ZrFsDiskManager* const m_disks;
};
