#pragma once
// The field names of a file group's record (ZrFileGroup) and of the version
// records (ZrFileInfo) its "local_map" and "global_map" hold, each named once
// for every reader and writer of those records in this library and above
// (the file cache, the upload queue, quota and wipe code, the local volume).
// A name used by both records appears once, under the record that owns it
// first. The fields every datastore object has ("d", "fs", "c_h") and those of
// ZrFsCommonFile stay with their owners. Constants only: any thread.

#include <cstdint>

#include "record/zrrecordfield.h"

namespace zr_filegroup {

// ---- The group's record ----
// The versions shared with the service, a sub-record keyed by version key.
inline constexpr char kGlobalMap[] = "global_map";
// The versions that exist only on this computer (local field), keyed alike.
inline constexpr char kLocalMap[] = "local_map";
// The key of the head version.
inline constexpr char kLastKey[] = "last_key";
// "last_key" is kept on this computer and wins every merge.
inline constexpr uint8_t kLastKeyFlags = ZrRecordField::kLocal | ZrRecordField::kManuallyResolved;
// Set on a group kept as a local replica (local field).
inline constexpr char kLocalReplica[] = "local_replica";
// The file's modification time; each version record has one too.
inline constexpr char kLastModified[] = "last_modified";
// When the file was deleted (0 while it lives).
inline constexpr char kDateDeleted[] = "date_deleted";
// Set on a group the monitor watches as a temporary file (local field).
inline constexpr char kMonTmp[] = "mon_tmp";
// Set while the owner's storage is over its quota.
inline constexpr char kOverQuota[] = "over_quota";
// Set while the shared folder holding the file is over its quota.
inline constexpr char kSharedFolderOverQuota[] = "shrf_over_quota";
// The versions pruned on a server, by key.
inline constexpr char kPrunedVersions[] = "pruned_versions";
// The versions a client pruned, by key (local field).
inline constexpr char kClientPrunedVersions[] = "client_pruned_versions";
// Set on a group to delete once it has been replicated.
inline constexpr char kDelAfterReplication[] = "del_after_replication";
// The media information of the versions, by key.
inline constexpr char kMediaInfoMap[] = "mi_map";
// The group's media type object.
inline constexpr char kGroupMediaType[] = "mt";
// The group's web link object.
inline constexpr char kWebLink[] = "wl";
// The pruning history sub-record (ZrPruneHistory).
inline constexpr char kPruneHistory[] = "prune_history";

// ---- A version's record ----
// The size of the local copy (local field).
inline constexpr char kLocalSize[] = "local_size";
// The size of the contents; required.
inline constexpr char kTotalSize[] = "total_size";
// Whether the service holds the contents; required.
inline constexpr char kPresentOnServer[] = "present_on_server";
// The upload priority (local field).
inline constexpr char kUploadPriority[] = "upload_priority";
// The name of the cache holding the local copy (local field).
inline constexpr char kCacheName[] = "cache_name";
// Whether this computer holds a copy of the contents (local field).
inline constexpr char kHaveLocalCopy[] = "have_local_copy";
// Whether the local copy was handed back to its cache (local field).
inline constexpr char kLocalCopyReleased[] = "local_copy_released";
// Whether a download of the contents was asked for (local field).
inline constexpr char kDownloadRequested[] = "download_requested";
// Whether a resumable download was asked for (local field).
inline constexpr char kResDlRequested[] = "res_dl_requested";
// The datastore id of the group the contents were copied from.
inline constexpr char kSourceDsId[] = "source_dsid";
// The groups a copy of the contents goes to.
inline constexpr char kCopyDestinations[] = "copy_destinations";
// The key the contents are stored under (local field).
inline constexpr char kStorageKey[] = "storage_key";
// The storage class of the contents (local field).
inline constexpr char kStorageClass[] = "storage_class";
// The key of the version this one was made from.
inline constexpr char kPreviousKey[] = "previous_key";
// The previous key as this computer saw it (local field).
inline constexpr char kLocalPreviousKey[] = "local_previous_key";
// The hashes of the contents.
inline constexpr char kFileHash[] = "file_hash";
inline constexpr char kFileHashEx[] = "file_hash_ex";
// The media type and subtype of the contents.
inline constexpr char kMediaType[] = "media_type";
inline constexpr char kMediaSubtype[] = "media_subtype";
// Set on a version once this computer resolved a conflict over it.
inline constexpr char kDidConflictResolution[] = "did_conflict_resolution";
// Set on a version that is no longer a head of the chain.
inline constexpr char kNotHeadRevision[] = "not_head_revision";
// Set on a version that pruning never removes (local field).
inline constexpr char kImmuneFromPruning[] = "immune_from_pruning";
// Set on a version that pruning must leave for now.
inline constexpr char kTempDoNotPrune[] = "temp_do_not_prune";
// When the version was added.
inline constexpr char kTimeAdded[] = "time_added";
// The workspace the version came from.
inline constexpr char kOriginWorkspace[] = "origin_workspace";
// The versions that depend on this one, and the one this one depends on.
inline constexpr char kDepChilds[] = "dep_childs";
inline constexpr char kDepParent[] = "dep_parent";
// Whether the upload waits (local field).
inline constexpr char kDeferUpload[] = "defer_upload";
// Whether the user locked the version (local field).
inline constexpr char kLockedByUser[] = "locked_by_user";

}  // namespace zr_filegroup
