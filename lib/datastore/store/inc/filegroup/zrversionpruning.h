#pragma once
// Pruning of a file group's obsolete versions. A pruned version stays in
// "global_map" as a field with the deleted mark (flags exactly 0x40), so that
// the deletion reaches the other copies of the record; its contents may be
// scheduled for deletion, and its key is remembered in a pruned-versions
// record: one 64-bit field per volume, named by the volume id in decimal,
// holding the highest pruned counter of that volume. The record only grows.
// A copy of the group that still holds a pruned version is filtered before it
// is merged, so that the version does not come back. A server volume keeps
// "pruned_versions" (shared) and a prune history; a client keeps
// "client_pruned_versions" (local) and none. Lines go to
// "datastore.file.group".
//
// Thread safety: plain functions over records the caller owns.

#include <cstdint>
#include <functional>
#include <string>

class ZrPruneCheck;
class ZrRecord;

// Schedules the deletion of the stored contents of a version (a record of
// the group's "global_map" kept under key).
using ZrDeletionScheduler =
    std::function<void(const ZrRecord& group, const ZrRecord& version, const std::wstring& key)>;

// Offers every version of the group's "global_map" (a record field named
// "!...", deleted ones too) to the check, in field order; each version the
// check prunes, and each of its dependent versions ("dep_childs") that the
// map holds, gets the deleted mark, has its contents scheduled for deletion
// (dependents first) when scheduleDeletion is set, is recorded in
// prunedVersions (which the caller writes back) and, with keepHistory, added
// to the group's "prune_history"; then it is excised from the head chain.
// The map and the history are written back when anything was pruned, the
// result. Without "global_map": false. A pruned key that does not parse
// (ZrFileKeyFormatException) or a cycle in the chain (ZrRecordException)
// throws, and the group is left as it was.
bool pruneObsoleteVersions(ZrRecord& group, ZrPruneCheck& check, const ZrDeletionScheduler& scheduleDeletion,
                           ZrRecord& prunedVersions, bool keepHistory);

// Raises the entry of the volume id to counter when it is missing or lower
// (the entry compared as unsigned).
void recordPrunedVersion(ZrRecord& prunedVersions, uint32_t volumeId, uint64_t counter);

// The name of a volume's entry: its id in decimal, no sign, no leading zeros.
std::string formatVolumeId(uint32_t volumeId);

// The group's "prune_history" sub-record, or a new empty history.
ZrRecord readPruneHistory(const ZrRecord& group);

// Replaces with an empty deleted field (flags 0x40) each version of the
// incoming "global_map" that the stored "global_map" lacks (a deleted field
// counts as held) and whose counter prunedVersions covers. True when one was
// replaced. Errors are logged and end the pass, keeping what was replaced.
bool filterPrunedVersions(const ZrRecord& stored, ZrRecord& incoming, const ZrRecord& prunedVersions);
