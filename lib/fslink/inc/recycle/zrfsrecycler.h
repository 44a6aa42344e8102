#pragma once
// ZrFsRecycler: puts a local file or folder in the user's trash instead of
// deleting it outright, so that what the sync engine removed can still be
// got back from the desktop's file manager. The cloud mover, the
// virtual-drive cache cleaner and the engine's handlers of remote deletions
// and replacements call it.
//
// The trash is the freedesktop.org one. An item on the file system of the
// user's data folder goes to the home trash ($XDG_DATA_HOME/Trash, by
// default ~/.local/share/Trash); an item on another mounted file system
// goes to the trash at the top of that mount: $topdir/.Trash/$uid when the
// administrator made $topdir/.Trash (a folder, not a symbolic link, with the
// sticky bit), else $topdir/.Trash-$uid. Trash folders are made owner-only
// and an existing one must be a folder of this user, not a link. The item is
// moved by a rename inside its own file system, whatever the length of its
// path. Only when neither trash of its mount can be used is it copied into
// the home trash and removed (the specification's one allowance for a copy);
// otherwise nothing is moved and the call fails with the item where it was.
// A copy whose source could then be removed only in part stays in the trash
// with its info file (the call fails; the rest stays at its place).
//
// Beside the item, in the trash's "info" folder, a NAME.trashinfo file
// records where it came from ("Path", percent-encoded; absolute in the home
// trash, relative to $topdir in a mount's trash) and when it was deleted
// ("DeletionDate", local time), so a file manager can put it back. Names in
// the trash are made unique ("report.2.docx" beside "report.docx"); a name
// too long for its info file's name is shortened, keeping its extension (the
// info file keeps the whole original name).
//
// Logs through "fs.recycler". Stateless: any thread may call it, also
// concurrently; two calls that want one name in the trash are told apart by
// exclusive creation of the info file.

#include <cstddef>
#include <cstdint>
#include <string>

class ZrFsRecycler {
 public:
  // The longest file name the file systems take, in bytes.
  static constexpr size_t kMaxNameBytes = 255;
  // The info file of a trashed item is its name in the trash and this.
  static constexpr char kInfoSuffix[] = ".trashinfo";
  // The longest name of an item in the trash, so that its info file's name
  // fits kMaxNameBytes.
  static constexpr size_t kMaxTrashNameBytes = kMaxNameBytes - (sizeof(kInfoSuffix) - 1);
  // Names tried in the trash for one item before it gives up.
  static constexpr int kMaxNameAttempts = 1000;

  // Moves the item at the absolute path to the trash; true when it went
  // there. With removeParentAfter, the item's parent folder is removed
  // afterwards when empty (a failure is logged and changes nothing);
  // callers pass false.
  static bool moveToRecycleBin(const std::wstring& path, bool removeParentAfter);

  // Cuts name to exactly maxLength characters in place: the start of the
  // stem and the whole extension (from the last dot) stay when the name has
  // one that is neither its first nor its last character and that fits;
  // otherwise the name's first maxLength characters stay. True exactly
  // when the name is then maxLength long (false for 0 and for a name that
  // was shorter).
  static bool shortenFileName(std::wstring& name, size_t maxLength);

  // The name of the item in the trash for attempt 0, 1, ... of the name
  // (file name): the name, then the name with "." and attempt + 1 before
  // its extension, shortened so that its system form has at most
  // kMaxTrashNameBytes bytes. Empty when no such name exists.
  static std::wstring trashName(const std::wstring& name, int attempt);

  // The text of an info file: the "[Trash Info]" group with Path (the
  // system-form bytes of pathValue, percent-encoded but for unreserved
  // characters and '/') and DeletionDate (wall time in milliseconds since
  // 1970, as local "YYYY-MM-DDThh:mm:ss").
  static std::string trashInfoText(const std::string& pathValue, int64_t deletionMillis);
};
