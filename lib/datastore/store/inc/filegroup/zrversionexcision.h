#pragma once
// Clean-ups of a file group's version chain after pruning. Excising takes a
// pruned version out of the head chain on this computer: its ancestors are
// marked "not_head_revision" for good and the version that followed it gets
// a local link ("local_previous_key", a local field) to its predecessor,
// while its shared "previous_key" keeps naming the pruned version.
// Localizing runs on clients: every version that the server's
// "pruned_versions" counts as pruned and that "global_map" still holds live
// becomes a local field, kept here and never offered to the service again.
// Lines go to "datastore.file.group".
//
// Thread safety: plain functions over records the caller owns.

#include <string>

#include "filegroup/zrfilekey.h"

class ZrRecord;

// Marks every ancestor of the version kept under key in versions (a group's
// "global_map"), following effective previous keys while they name a
// version of the map. Nothing when the version is missing. More than
// ZrFileGroup::kMaxChainSteps ancestors throw ZrRecordException "Detected a
// cycle on the version history at " and the first key beyond the limit
// (that one left unmarked).
void markDeadRevisions(ZrRecord& versions, const std::wstring& key);

// Marks the ancestors (markDeadRevisions, whose throw passes on), then links
// the version that successors names as following key to key's effective
// previous key, by a local "local_previous_key" (flags 1), and makes that
// predecessor's entry of successors name the follower. Nothing is relinked
// when key has no previous key or no follower.
void exciseVersion(ZrRecord& versions, const std::wstring& key, ZrSuccessorMap& successors);

// Makes local (field flags exactly 1) each live version of the group's
// "global_map" whose counter is at most the group's "pruned_versions" entry
// of its volume, and writes the map back. True when a version was made
// local (one already local counts). Without either record: false. A field
// that cannot be handled is logged and skipped; never throws.
bool localizeObsoleteVersions(ZrRecord& group);
