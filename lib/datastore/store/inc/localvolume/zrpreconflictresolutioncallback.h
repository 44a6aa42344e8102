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
  // True when the callback changed the incoming record; stored is null for
  // a record that is not stored yet.
  virtual bool operator()(ZrRecord& incoming, const ZrRecord* stored, const ZrAuthToken& token) = 0;
};
