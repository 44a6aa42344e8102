#pragma once
// ZrFsLocalNames: the checks a name or path from a datastore record passes
// before the sync engine acts on the disk with it. Names and paths in
// records are outside input (another computer, another user of a share, the
// service wrote them), so:
// - a name becomes a path component only when it is one: not empty, not
//   "." or "..", no NUL, no '/' or '\\' (isSafeName);
// - a target is acted on only when it lies at or below the synced root (or
//   application-data area) that holds it and none of the folders from that
//   root down to the target's parent is a symbolic link or other reparse
//   point, so that no change the engine makes follows a link out of the
//   root (liesUnder).
//
// Thread safety: no state; any thread.

#include <string>

class ZrFsDiskManager;
class ZrFsFilePath;

class ZrFsLocalNames {
 public:
  static bool isSafeName(const std::wstring& name);
  // Whether target lies at or below root with no link or reparse point in
  // the folders between them (those not on disk yet count as safe; the
  // target itself is not looked at).
  static bool liesUnder(const ZrFsFilePath& root, const ZrFsFilePath& target, ZrFsDiskManager* disks);

  // Why a target does or does not lie under its root. kThroughFile: an
  // item on the way is no folder (a record that no longer matches the
  // disk, as when a folder was renamed and a file took its name before the
  // watcher handed that on), which may pass; the others are for good.
  enum class Placement { kUnder, kOutside, kThroughLink, kThroughFile };
  static Placement placeUnder(const ZrFsFilePath& root, const ZrFsFilePath& target, ZrFsDiskManager* disks);
};
