#pragma once
// ZrLocalPathValidator: the check every local path that comes from a record
// (a root folder's mapping for this computer, a special-folder alias
// resolved here) passes before any code may create, watch or delete there.
// A record is written by other computers and by the service, so its paths
// are outside input.
//
// A path is allowed when it is absolute, has no empty, "." or ".."
// component, and is the user's home folder or lies in it, or is or lies in
// a place the client configured (addConfiguredPlace). "/" and the system
// trees (/bin, /boot, /dev, /etc, /lib, /lib32, /lib64, /libx32, /proc,
// /run, /sbin, /sys, /usr, /var) are never allowed unless they lie inside
// the home folder itself (an account whose home is under /var). Symbolic
// links are resolved (the deepest part of the path that exists, with the
// rest appended): the real path must lie in the real form of an allowed
// place too, so a link in the home folder that points at /etc does not let
// a path through.
//
// The home folder is $HOME, read on every check (folder/zrspecialfolders.h).
// A configured place must itself be absolute, normal and outside "/" and the
// system trees.
//
// Thread safety: every function may be called from any thread; the
// configured places are guarded by a mutex, copied out before the file
// system is asked about links.

#include <string>
#include <vector>

class ZrLocalPathValidator {
 public:
  enum class Verdict {
    kAllowed,
    kEmpty,
    kNotAbsolute,
    kNotNormal,      // an empty, "." or ".." component
    kSystemFolder,   // "/" or a system tree, outside every allowed place
    kOutsidePlaces,  // neither in the home folder nor in a configured place
    kLinkEscapes,    // its real path leaves the allowed places
  };

  static Verdict check(const std::wstring& path);
  static bool isAllowed(const std::wstring& path) { return check(path) == Verdict::kAllowed; }
  // The reason in words, for log lines.
  static const wchar_t* describe(Verdict verdict);

  // Adds a folder the user chose for synced folders outside the home
  // folder. False, with nothing added, for a folder that may not be one.
  static bool addConfiguredPlace(const std::wstring& folder);
  static void removeConfiguredPlace(const std::wstring& folder);
  static void clearConfiguredPlaces();
  static std::vector<std::wstring> configuredPlaces();

 private:
  // The path with its symbolic links resolved as far as it exists (the
  // platform part); the path itself when nothing of it can be resolved.
  static std::wstring realPath(const std::wstring& path);
};
