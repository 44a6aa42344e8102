#pragma once
// ZrDbSwapFiles: the file operations with which the schema drivers put a
// migrated database in place of the old one. Each move is a rename within
// one folder that is made durable before the next step: the moved entry and
// its folder are synced, so after a power loss the disk shows the moves in
// the order they were made. The tree of a migrated copy is synced before it
// is moved in, so the copy it names is whole.
//
// Every failure is logged through the caller's logger and throws
// ZrFileException with the system's error number.
//
// Platform code: zrdbswapfiles_posix.cpp.
//
// Thread safety: no state; any thread may call.

#include <string>

class ZrLogger;

class ZrDbSwapFiles {
 public:
  // Whether something (file, folder or link) is at path. Throws for errors
  // other than a missing entry.
  static bool exists(const std::wstring& path, ZrLogger* log);
  // Whether path is a folder.
  static bool isDirectory(const std::wstring& path, ZrLogger* log);
  // Removes the file, or the folder with everything below it (links are
  // removed, never followed), then syncs the parent folder. Nothing there
  // is no error.
  static void remove(const std::wstring& path, ZrLogger* log);
  // Renames from to to (both in one file system; to must not exist), then
  // syncs the moved entry and the parent folders of both names.
  static void moveDurably(const std::wstring& from, const std::wstring& to, ZrLogger* log);
  // Syncs every file and folder below path and path itself.
  static void syncTree(const std::wstring& path, ZrLogger* log);

  ZrDbSwapFiles() = delete;
};
