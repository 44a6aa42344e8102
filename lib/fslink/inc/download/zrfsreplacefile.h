#pragma once
// zrFsReplaceFile: puts a new file in the place of an existing one in one
// step, keeping the old one as a backup: a reader of the folder sees the
// old file or the new one, never a part and never nothing. The new file
// must lie on the destination's file system (the engine's temporary
// folder inside the sync root), and takes the old one's permission bits,
// as the replaced file keeps its access rights. On Linux the new file is
// synced, the two are swapped with renameat2(RENAME_EXCHANGE) and the old
// one is renamed to the backup path; where the file system cannot swap,
// the old file is linked to the backup path and the new one renamed over
// it; where it has no hard links either (FAT, exFAT),
// zrFsReplaceFileByRenames runs, and for that moment the name is free.
// The folder is synced afterwards.
//
// Returns 0, or a code of the shared result space (platform/zrerrors.h):
// 32 while the destination is busy, 55 when its device is gone, 2 when
// the destination or the new file is missing.
//
// Thread safety: no state; any thread.

#include <functional>
#include <string>

int zrFsReplaceFile(const std::wstring& destination, const std::wstring& replacement, const std::wstring& backup);
// The last resort of zrFsReplaceFile: the old file is renamed to the backup
// path, then the new one to the destination; when that fails the old file
// goes back to its name. The same codes; nothing is synced.
int zrFsReplaceFileByRenames(const std::wstring& destination, const std::wstring& replacement,
                             const std::wstring& backup);

// The form the file releaser calls it in (tests put failures in its place).
using ZrFsReplaceFileFunction =
    std::function<int(const std::wstring& destination, const std::wstring& replacement, const std::wstring& backup)>;
