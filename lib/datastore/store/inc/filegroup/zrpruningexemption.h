#pragma once
// Temporary pruning exemptions of file versions. A client that finds several
// head revisions in a file group keeps the ones the server's conflict
// resolution has already handled from being pruned until the server settles
// the group; the client prune check never drops a version whose
// "temp_do_not_prune" is set. Both operations write the flag on the version
// records of the group record's "global_map" with the manually-resolved field
// flag, so that the value set here survives the merge of incoming copies of
// the record. Problems are logged, never thrown.
//
// Thread safety: none; the caller owns the group record on its thread (the
// local volume while it saves the record).

#include <string>

class ZrRecord;

// Sets "temp_do_not_prune" on the version stored under key.
void temporarilyExemptFileFromPruning(const std::wstring& key, ZrRecord& group);

// Clears "temp_do_not_prune" on every sub-record of "global_map".
void markAllNotExemptFromPruning(ZrRecord& group);
