#pragma once
// The standard query tests over file group records: which groups hold
// versions waiting for upload or download, which versions sit in a file
// cache, and whether a group may be uploaded under its quota marks. The
// upload queue, the volume syncers, the sync status manager, the file cache
// manager and the pending-files lists select file groups with them. Each
// builder returns a new operator tree that the caller owns.
//
// A version test is meant for the entries of "global_map" (or "local_map");
// a group test for the group record itself, reaching the versions through
// a map operator that passes when some entry passes. A comparison with a
// field the record lacks gives the result written after it ([t] or [f]).
//
// The quota part of the upload tests passes only when neither mark is set:
// "over_quota" = false [t] and "shrf_over_quota" = false [t]. A group that
// is over its user's quota or its shared folder's quota is never uploaded.
//
// Thread safety: the builders may run on any thread; a built tree belongs
// to its owner (see ZrTestOp).

#include <memory>

class ZrTestOp;

// A version waiting for upload: "present_on_server" = false [f] and
// "have_local_copy" = true [f] and "source_dsid" has no value [t]. A
// replica (with "source_dsid") is uploaded by its source, never by itself.
std::unique_ptr<ZrTestOp> makePendingUploadVersionTest();

// A version marked for download: "present_on_server" = true [f] and
// "have_local_copy" = false [t] and "download_requested" = true [f].
std::unique_ptr<ZrTestOp> makePendingDownloadVersionTest();

// A group the syncers have marked ("fs" = true [f] or "d" = true [f]),
// under no quota mark, with a version of "global_map" waiting for upload.
std::unique_ptr<ZrTestOp> makeMarkedPendingUploadTest();

// A group under no quota mark with a version of "global_map" waiting for
// upload.
std::unique_ptr<ZrTestOp> makeUploadAllowedTest();

// A marked group ("fs" = true [f] or "d" = true [f]) with a version of
// "global_map" marked for download (the file syncer's query, the sync
// index).
std::unique_ptr<ZrTestOp> makeDownloadPendingTest();

// A group with a version in either map held by a cache: "cache_name" other
// than "Cache None" [f] and ("have_local_copy" = true [f] or
// "download_requested" = true [f]).
std::unique_ptr<ZrTestOp> makeCachedVersionTest();

// A group with a version in either map whose cached copy waits for its
// upload before it may be evicted: "cache_name" = "Cache pending upload" [f]
// and "have_local_copy" = true [f] and "present_on_server" = true [f].
std::unique_ptr<ZrTestOp> makeCachePendingUploadTest();
