#pragma once
// The check a client volume makes of every file group it saves: each volume
// has at most one head revision in the group. Sync may bring in competing
// heads from different computers (conflict resolution sorts them out), but
// two heads from the same volume mean the version chain itself is damaged.
// Lines go to "datastore.file.group".
//
// Thread safety: none; runs on the thread of the save, over a record the
// caller owns.

class ZrRecord;

// True when every head revision of the group record (ZrFileGroup::
// getHeadRevisions) parses as a version key and no two come from the same
// volume; false, with an error line, at the first head that breaks either
// rule.
bool validateClientFileGroup(const ZrRecord& group);
