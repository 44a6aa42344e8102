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
// of the two forms and whose writer is gone (kill(pid, 0) fails with
// ESRCH): a temporary of a live process, this one included, and any other
// name are never touched. Each removal is logged at info level on
// "framework.fileop".
//
// Thread safety: no state, no locks; any thread may call.

#include <cstddef>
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
// Whether no process with the id exists (kill(pid, 0) fails with ESRCH). A
// process this one may not signal exists.
bool isGone(int pid);
// Removes the stale temporaries in folder and the folders below it
// (symbolic links below it are neither followed nor removed). Returns how many were
// removed; a folder that cannot be read is logged and skipped.
size_t removeIn(const std::wstring& folder);

}  // namespace ZrStaleTemporaries
