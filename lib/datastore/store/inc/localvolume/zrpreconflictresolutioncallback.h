#pragma once
// ZrPreConflictResolutionCallback: work a local volume does on an incoming
// record of a registered object type before it is merged with the stored
// record (the file filter). The volume owns each registered callback.
//
// Thread safety: called on the thread of the save, under the save's locks.

class ZrAuthToken;
class ZrRecord;

class ZrPreConflictResolutionCallback {
 public:
  virtual ~ZrPreConflictResolutionCallback() = default;
  // Called by the volume before the merge; filters the incoming record
  // against the stored one. True when the incoming record changed; stored is
  // null for a record that is not stored yet.
  virtual bool beforeResolution(ZrRecord& incoming, const ZrRecord* stored, const ZrAuthToken& /*token*/) {
    return filterIncoming(incoming, stored);
  }
  // The filter itself, with the arguments of beforeResolution.
  virtual bool filterIncoming(ZrRecord& incoming, const ZrRecord* stored) = 0;
};
