#pragma once
// Saving a conflict copy: a server volume that branches a competing version
// off a file (ZrFileGroup::resolveConflicts) builds the copy's record with
// replicateFileGroupRecord and posts saveReplicatedGroup, which names the
// copy after whoever made the competing version and saves it as a new file
// beside the original (the record sits at the working id of its bucket, so
// the volume gives it an id of its own: a copy never replaces a stored
// file). Lines go to "datastore.file.group".
//
// Thread safety: each call opens its own session; run saveReplicatedGroup
// on a task thread (it waits for the volume), never on a volume's lock.

#include <cstdint>
#include <string>

#include "dsid/zrdsid.h"

class ZrAuthToken;
class ZrDatastoreSession;
class ZrLocalVolume;
class ZrRecord;

// Names the replica "<dn> (<description>)<extension>" and saves it through
// a session bound to the volume. The description comes from the
// "origin_workspace" of the branch version (key): "from <workspace name>"
// when the workspace is in the copy's bucket, "by <e-mail>" when it is in
// another user's bucket, "from unknown workspace" without a valid one.
// Failures (no id, no branch version, no display name, a refused save) are
// logged; nothing is thrown. Returns the id the copy was saved at (the
// volume gives it a new one), empty when it was not saved. It fits
// ZrServerSaveHooks::saveFileGroupFollowUp.
ZrDsId saveReplicatedGroup(const ZrAuthToken& token, ZrLocalVolume& volume, const ZrRecord& replica,
                           const std::wstring& key);

// "by " + the "recip_email" of the ZrShareListElem in the copy's bucket
// whose "recip_id" is the originating bucket; "by unknown user" when there
// is none.
std::wstring describeConflictUser(ZrDatastoreSession& session, int32_t copyBucketId, int32_t originBucketId);

// "from " + the display name of the object at the workspace id; "from
// unknown workspace" when it cannot be read.
std::wstring describeConflictWorkspace(ZrDatastoreSession& session, const ZrDsId& workspaceId);
