#pragma once
// ZrFileOp: the operations through which the program creates, removes,
// opens, copies and moves local files and folders.
//
// None throws: each returns 0 or an error code of the shared result space
// (platform/zrerrors.h): errno values 2, 12, 13, 17 where the run-time
// library reported the failure (open, read, write; 17 from mkdir means "is
// there already"), Windows codes (3, 5, 145, 183 ...) otherwise. Failures are
// logged on "framework.fileop". No state, no locks: any thread may call them.

#include <string>
#include <vector>

class ACE_FILE_IO;

namespace ZrFileOp {

// Open flags, with the numeric values callers and log lines use.
constexpr int kOpenReadOnly = 0x0, kOpenWriteOnly = 0x1, kOpenReadWrite = 0x2, kOpenAppend = 0x8, kOpenCreate = 0x100,
              kOpenTruncate = 0x200, kOpenExclusive = 0x400;

// Creates a folder (and its missing parents with createParents). 0; 17 when
// it exists already; 2 when there is no parent to create; else a code.
int mkdir(const std::wstring& path, bool createParents);
// Removes a folder; recursive removes its contents first (read-only entries
// included; symbolic links are removed, never followed). 2 when missing.
int rmdir(const std::wstring& path, bool recursive);
// Removes a file. 2 when missing.
int unlink(const std::wstring& path);
// Opens a file into the caller's file object with the flags above
// (close-on-exec). Returns 0 or the errno value.
int open(const std::wstring& path, ACE_FILE_IO& file, int flags);
// Copies a file's data. Without overwrite an existing destination gives 17
// and stays untouched. The destination is written to a temporary file in its
// folder, synced and renamed into place, so a failure leaves the old
// destination as it was. Then the folder is synced, so a copy reported done
// survives a power loss (folders made for it with createParentDir too); a
// failed folder sync is reported with the copy already in place.
int copy(const std::wstring& from, const std::wstring& to, bool overwrite, bool createParentDir);
// Moves a file or folder. Without replace an existing destination is kept
// (183). Across file systems a file is copied beside the destination, synced,
// put in place and then removed. A folder is copied whole into the folder
// named by the destination and kPartialMoveSuffix beside it, synced, renamed
// into place, and only then removed from the source: a move that is cut
// short leaves the source whole and the destination absent, and the next
// move to that destination removes the partial copy first. With replace, a
// folder moved onto an existing folder merges into it entry by entry (the
// source folder goes once every entry has moved).
int move(const std::wstring& from, const std::wstring& to, bool replace, bool createParentDir);
// Appends the names of a folder's entries ("." and ".." left out) in the
// order the system gives them. 0 or a code.
int listDirectoryNames(const std::wstring& folder, std::vector<std::wstring>& names);

// Appended to a destination's name for the folder a move across file
// systems fills before renaming it into place. A folder of that name beside
// the destination is taken for a partial copy and removed by the next move.
inline constexpr char kPartialMoveSuffix[] = ".zrmove-partial";

// The cross-file-system road of move, usable on one file system too (files
// are renamed where they can be, copied and removed where not): makes both
// paths absolute, creates the destination's parent when allowed, then moves
// a file, or a folder as move describes.
int moveBetweenFileSystems(const std::wstring& from, const std::wstring& to, bool allowParentCreation, bool replace);

}  // namespace ZrFileOp
