#pragma once
// The platform half of ZrFsRecycler (zrfsrecycler_posix.cpp): finding the
// trash of an item, making its folders, and moving the item into it beside
// its info file. Internal to the recycler.

#include <string>

namespace zrfstrashcan {

struct TrashOutcome {
  // 0 when the item is in the trash, else a code of the shared result space.
  int code = 0;
  // Where the item went (the trash's "files" folder and its name there).
  std::wstring trashedPath;
};

// Moves the item at the absolute path into its trash, as ZrFsRecycler
// describes; logs on "fs.recycler" what it decided and what failed.
TrashOutcome moveToTrash(const std::wstring& path);

}  // namespace zrfstrashcan
