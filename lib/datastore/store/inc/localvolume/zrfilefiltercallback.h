#pragma once
// ZrFileFilterCallback: the file filter of a volume that prunes file groups.
// Registered as the pre-conflict-resolution callback of the ZrFileGroup
// type, it reads the volume's pruned-versions record from the stored group
// ("client_pruned_versions" on a client, "pruned_versions" on a server) and
// marks deleted the versions of the incoming group that this volume pruned
// already and no longer stores, so that a copy of the group that still holds
// them does not bring them back.
//
// Thread safety: immutable after construction; called on the thread of the
// save, under the save's locks.

#include "filegroup/zrprunedversionslist.h"
#include "localvolume/zrpreconflictresolutioncallback.h"

class ZrFileFilterCallback : public ZrPreConflictResolutionCallback {
 public:
  explicit ZrFileFilterCallback(ZrPrunedVersionsList prunedList);

  // True when a version of incoming was marked; a group not stored yet has
  // nothing to filter.
  bool filterIncoming(ZrRecord& incoming, const ZrRecord* stored) override;

 private:
  const ZrPrunedVersionsList m_prunedList;
};
