#pragma once
// ZrStaleTemporaries: finds and removes the temporary files that writers
// killed mid-write left behind. A file written whole-or-nothing is first
// written beside its target under a temporary name that carries the
// writer's process id, ".zrtmp-<pid>-<n>" (the file URL device) or
// ".zrtmp-<pid>-<n>-<hex>" (ZrFileOp's copies and moves), and renamed into
// place when complete; a killed writer leaves the temporary, and the next
// process has another id, so nothing else ever removes it.
//
// removeIn is called by the owner of a folder that receives such
// temporaries when it opens the folder (the file cache, the service's
// stored files). It removes only regular files whose name has exactly one
// of the two forms and whose writer is gone (no process has the id, or the
// process has ended and is a zombie no one has reaped yet): a temporary of
// a live process, this one included, and any other name are never touched.
// An owner whose own writers leave partial files of another naming, and
// who knows none of them can be running, passes a test for those names.
// Each removal is logged at info level on "framework.fileop".
//
// Thread safety: no state, no locks; any thread may call.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ZrStaleTemporaries {

// The start of every temporary's name.
constexpr char kPrefix[] = ".zrtmp-";
// Folders nested deeper than this below the swept folder are not entered.
constexpr int kMaxDepth = 64;

// The writer's process id in a temporary's name, or 0 when the name has
// neither form exactly (".zrtmp-", a positive decimal pid without leading
// zeros, "-", a decimal counter, optionally "-" and lowercase hex digits).
int writerOf(std::string_view name);
// Whether the process with the id has ended: none exists (kill(pid, 0)
// fails with ESRCH), or every thread of it is a zombie or dead ("Z" or "X"
// in /proc/<pid>/task/<tid>/stat), so it will never write again. A process
// this one may not signal and whose state cannot be read exists.
bool isGone(int pid);

// Whether a regular file is a partial output of the caller's own writers
// that no writer can still be filling, judged by its path and name (the
// last part of the path); such files are removed as well.
using IsStalePartial = std::function<bool(const std::string& path, std::string_view name)>;

// Removes the stale temporaries in folder and the folders below it
// (symbolic links below it are neither followed nor removed), and the files
// partial accepts when it is set. Returns how many were removed; a folder
// that cannot be read is logged and skipped.
size_t removeIn(const std::wstring& folder, const IsStalePartial& partial = {});

}  // namespace ZrStaleTemporaries
