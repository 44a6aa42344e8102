#pragma once
// ZrLocalizeFilesCallback: on a client volume, after a file group's save has
// resolved conflicts, makes local the versions that the server counts as
// pruned in the group's "pruned_versions" (localizeObsoleteVersions), so the
// client keeps them without offering them to the service again. Registered
// for the ZrFileGroup type of a client's local volume, beside the pruning
// and verification callbacks.
//
// Thread safety: stateless; called on the thread of the save, under the
// save's locks.

#include "localvolume/zrpostconflictresolutioncallback.h"

class ZrLocalizeFilesCallback : public ZrPostConflictResolutionCallback {
 public:
  // True when a version was made local.
  bool afterResolution(ZrRecord& record, ZrLocalVolume& volume, const ZrAuthToken& token, ZrTaskGroup* group,
                       bool isNew) override;
};
