#pragma once
// ZrPrivateFiles: keeps the files that hold a login readable by their owner
// alone. The client's volume database keeps the saved login, so its folder
// is made (or kept) owner-only before the database opens, which shuts every
// other user out of what the database creates in it, and each file in it is
// brought to owner read and write after the open. A looser mode found on an
// existing folder or file is tightened then.
//
// secureTree does the same for a whole tree that already exists (a data
// folder made under a looser umask by an earlier version).
//
// Thread safety: no state; callers keep the folder to themselves while the
// database opens.

#include <string>

class ZrPrivateFiles {
 public:
  // Owner read, write and search on the folder; read and write on a file.
  static constexpr unsigned kFolderMode = 0700;
  static constexpr unsigned kFileMode = 0600;

  // Creates the folder (and missing parents) owner-only, or takes the group
  // and other permissions off an existing one and off every regular file
  // directly in it. False (logged) when the folder cannot be made or a mode
  // cannot be changed; what could be changed is changed.
  static bool secureFolder(const std::wstring& path);

  // Takes the group and other permissions off an existing folder and off
  // everything below it: folders, and regular files. Symbolic links are not
  // followed, nor is anything below kMaxTreeDepth levels. False (logged)
  // when the folder cannot be opened or a mode cannot be changed; what
  // could be changed is changed. A program's own data folder is tightened
  // so at start.
  static bool secureTree(const std::wstring& path);

  // How deep secureTree goes below the folder it is given.
  static constexpr int kMaxTreeDepth = 64;
};
