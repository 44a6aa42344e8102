#pragma once
// Client-side conflict resolution of a file group record. A file group that
// changed on two computers arrives through sync with several head revisions;
// before a client's local volume saves such a record it calls
// resolveClientConflicts, which chooses the version that becomes the group's
// current one ("last_key") and keeps the heads that the server's conflict
// resolution has already handled ("did_conflict_resolution") from being
// pruned until the server settles the group. The server makes the final
// decision; this only keeps the client consistent meanwhile.
//
// Thread safety: none; runs on the thread of the save, over a record the
// caller owns.

class ZrRecord;

// Works on the stored group record in place; the caller saves it. Every
// version's temporary pruning exemption is cleared first. With one head, it
// becomes "last_key". With several, each head from an earlier conflict
// resolution is exempted from pruning, and the last of the others in key
// order becomes "last_key" (empty text when there is none). Without a head,
// "last_key" is left as it was.
void resolveClientConflicts(ZrRecord& group);
