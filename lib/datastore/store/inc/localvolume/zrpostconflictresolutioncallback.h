#pragma once
// ZrPostConflictResolutionCallback: work a local volume does on a record of
// a registered object type after the incoming and the stored record were
// reconciled (version pruning, localising files, checking file groups). The
// volume owns each registered callback and calls them in registration
// order.
//
// Thread safety: called on the thread of the save, under the save's locks.

class ZrAuthToken;
class ZrLocalVolume;
class ZrRecord;
class ZrTaskGroup;

class ZrPostConflictResolutionCallback {
 public:
  virtual ~ZrPostConflictResolutionCallback() = default;
  // True when the callback changed the record. group is where the callback
  // may post follow-up work (null when the volume has none).
  virtual bool afterResolution(ZrRecord& record, ZrLocalVolume& volume, const ZrAuthToken& token, ZrTaskGroup* group,
                               bool isNew) = 0;
};
