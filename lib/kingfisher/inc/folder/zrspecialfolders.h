#pragma once
// The special folders: eight names ("$Desktop$", "$Documents$",
// "$Favorites$", "$Music$", "$Pictures$", "$System$", "$UserHome$",
// "$Video$") through which a local path is written in a form every computer
// of the user can read. A root folder mapped below the documents folder is
// stored with the alias "$Documents$/Projects" beside its path, and another
// computer resolves that alias to its own documents folder.
//
// Each name stands for one of the user's folders, identified by the number
// the original shell gave it (CSIDL). On Linux the folders are the XDG user
// directories of $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), as
// xdg-user-dirs writes it, and $HOME for "$UserHome$"; "$Favorites$" and
// "$System$" have no counterpart and never resolve (see docs/platform.md).
// The folders are read on every use, never cached, so a moved folder is
// seen at once. Paths are '/'-separated; a backslash is an ordinary
// character of a name, and aliases keep '/' as the separator.
//
// The table of names is fixed and ordered by name; every walk over it goes
// in that order. A path an alias resolves to is checked with
// ZrLocalPathValidator before it is handed out.
//
// Thread safety: the table is constant; every function may be called from
// any thread.

#include <string>

// The shell's folder numbers.
constexpr int kCsidlPersonal = 5;
constexpr int kCsidlFavorites = 6;
constexpr int kCsidlMyMusic = 13;
constexpr int kCsidlMyVideo = 14;
constexpr int kCsidlDesktopDirectory = 16;
constexpr int kCsidlWindows = 36;
constexpr int kCsidlMyPictures = 39;
constexpr int kCsidlProfile = 40;

// The current path of the folder, without a trailing '/', or empty text
// when this computer has no such folder (the platform part).
std::wstring resolveSpecialFolderPath(int csidl);
// The path of a name of the table, or empty text for a name not in the
// table (names compare exactly) or a folder this computer does not have.
std::wstring resolveSpecialFolder(const std::wstring& name);
// The folder number of a name of the table, or -1.
int specialFolderCsidl(const std::wstring& name);

// The aliases of a local path: for each special folder the path lies in (or
// is), the path with the folder's part replaced by the name; the alias under
// the deepest folder first, equal depths in table order. With at least one,
// out becomes the aliases joined by "\n" and the result is true; otherwise
// out is left as it is.
bool specialFolderAliases(const std::wstring& localPath, std::wstring& out);
// Turns the first line of the aliases text that names a special folder this
// computer has, and whose path passes ZrLocalPathValidator, into a local
// path: true with it in out. When no line does, false with out holding the
// last line as it is.
bool resolveSpecialFolderAliases(const std::wstring& aliases, std::wstring& out);
