#pragma once
// ZrClientFileGroupVerificationCallback: the last check of a client volume's
// save of a file group. Registered for the ZrFileGroup type of the client's
// local volume (beside the pruning and localizing callbacks), it runs
// validateClientFileGroup on the merged record and fails the save when the
// group holds two head revisions from one volume or a head whose key does not
// parse: it throws ZrDatastoreException "Validation failed for file group @ "
// and the group's id (the throw logged with its source position on
// "datastore.file.group"), which the volume's save passes on to its caller,
// and nothing is stored.
//
// Thread safety: stateless; called on the thread of the save, under the
// save's locks.

#include "localvolume/zrpostconflictresolutioncallback.h"

class ZrClientFileGroupVerificationCallback : public ZrPostConflictResolutionCallback {
 public:
  // Never changes the record: false, or the throw described above.
  bool afterResolution(ZrRecord& record, ZrLocalVolume& volume, const ZrAuthToken& token, ZrTaskGroup* group,
                       bool isNew) override;
};
