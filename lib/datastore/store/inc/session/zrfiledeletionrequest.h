#pragma once
// File deletion requests: when pruning drops a version of a file group on a
// server volume, the version's stored contents are no longer needed, and a
// ZrFileRemovalRequest asks for their deletion. scheduleFileDeletionRequest
// runs inside the volume's save of the group and only posts a task;
// saveFileDeletionRequest, the task's body, saves the request as a new
// object of the group's bucket through a session bound to the volume, with a
// locally made super-user token. A request whose save fails is logged and
// lost; nothing is retried, and the version stays pruned.
//
// Thread safety: scheduleFileDeletionRequest runs on the thread of the save,
// over records the caller owns. The task copies what it needs and may run
// on any thread; the volume must outlive it (the volume's own task group,
// cancelled when the volume closes, is the group to post to).

#include <string>

class ZrDsId;
class ZrRecord;
class ZrTaskGroup;
class ZrVolume;

// Posts to tasks a task that saves a deletion request for the stored
// contents of the version (a record of the group's "global_map") kept under
// key. Posts nothing when the version has no storage key (debug2 line), or
// when the group has no id or there is no task group (error lines).
void scheduleFileDeletionRequest(const ZrRecord& group, const ZrRecord& version, const std::wstring& key,
                                 ZrTaskGroup* tasks, ZrVolume* volume);

// Saves, in volume, a ZrFileRemovalRequest for the version key of the
// group, with the storage key, at the working id of the group's bucket and
// with the access flags 12. A failed save is logged.
void saveFileDeletionRequest(const ZrDsId& groupId, const std::wstring& key, const std::wstring& storageKey,
                             ZrVolume* volume);
