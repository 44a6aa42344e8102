#pragma once
// Replication of a file group: a new group whose versions are replicas of
// versions of a source group. A replica version stores no contents of its
// own; it names the source group in "source_dsid" and the file cache
// manager later copies the source version's contents into it.
//
// Two forms. The object form, ZrFileGroup::replicateFileGroup (a virtual
// that image groups extend), turns a destination group object into a
// replica and marks the source versions it copies ("copy_destinations").
// The record form, replicateFileGroupRecord, builds the record of a conflict
// copy: a new file in the source's bucket (at the bucket's working id, so
// that the volume gives it an id of its own) holding the selected versions
// with no predecessor. Neither form saves anything. Lines go to
// "datastore.file.group".
//
// Thread safety: plain functions on records and objects the caller owns;
// any thread.

#include <string>

#include "filegroup/zrfilegroup.h"

class ZrRecord;

// The replica of the source group record holding copies of the selected
// versions of its "global_map" (keys the source lacks are logged and
// skipped). The replica sits at the working id of the source's bucket, with
// change id 0, no creator, no creating agent, no "local_map", no public
// web-link memberships ("public_ro", "public_rw") and an emptied change
// history. Each copied version names the source in "source_dsid", has no
// copy destinations, no stored contents ("storage_key", "storage_class"
// empty; not present on the server, no local copy) and no "previous_key".
// A source without "global_map" gives a replica without one (logged).
ZrRecord replicateFileGroupRecord(const ZrRecord& source, const ZrFileGroup::KeySet& selected);

// The display name of a copy: the description in parentheses inserted before
// the name's extension (the text from the last "." after the last "/"):
// "report.doc", "from Office" -> "report (from Office).doc".
std::wstring buildReplicaName(const std::wstring& displayName, const std::wstring& description);
