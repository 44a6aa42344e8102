#pragma once
// The tests of the sync status manager's "SyncStatus" query over file
// groups; a group is reported when it passes any of them. Each builder
// returns a new operator tree that the caller owns.
//
// Thread safety: the builders may run on any thread.

#include <memory>

class ZrTestOp;

// A group over its shared folder's quota: "shrf_over_quota" = true [f].
std::unique_ptr<ZrTestOp> makeSharedFolderOverQuotaTest();
// A group with a version of "global_map" locked by another program:
// "locked_by_user" = true [f].
std::unique_ptr<ZrTestOp> makeLockedByUserTest();
