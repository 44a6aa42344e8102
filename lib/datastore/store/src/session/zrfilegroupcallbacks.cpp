#include "session/zrfilegroupcallbacks.h"

#include <memory>

#include "filegroup/zrbasicprunecheckfactory.h"
#include "filegroup/zrclientprunecheck.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrprunecheckfactory.h"
#include "filegroup/zrprunedversionslist.h"
#include "filegroup/zrserverprunecheck.h"
#include "localvolume/zrclientfilegroupverificationcallback.h"
#include "localvolume/zrfilefiltercallback.h"
#include "localvolume/zrlocalizefilescallback.h"
#include "localvolume/zrlocalvolume.h"
#include "record/zrobjecttype.h"
#include "session/zrpruningcallback.h"

void installFileGroupCallbacks(ZrLocalVolume& volume, ZrFileGroupCallbackSet set) {
  const ZrObjectType type = ZrFileGroup::getFileGroupObjectType();
  const bool server = set == ZrFileGroupCallbackSet::kServer;
  const ZrPrunedVersionsList list = ZrFileGroup::prunedVersionsField(!server);
  std::unique_ptr<ZrPruneCheckFactory> factory;
  if (server) {
    factory = std::make_unique<ZrBasicPruneCheckFactory<ZrServerPruneCheck>>();
  } else {
    factory = std::make_unique<ZrBasicPruneCheckFactory<ZrClientPruneCheck>>();
  }
  // A server deletes the pruned contents and keeps a prune history; a
  // client only forgets versions locally.
  volume.registerPostConflictResolutionCallback(
      type, std::make_unique<ZrPruningCallback>(std::move(factory), list, /*deleteFiles=*/server,
                                                /*keepPruneHistory=*/server));
  if (set == ZrFileGroupCallbackSet::kClientDatastore) {
    volume.registerPostConflictResolutionCallback(type, std::make_unique<ZrLocalizeFilesCallback>());
    volume.registerPostConflictResolutionCallback(type, std::make_unique<ZrClientFileGroupVerificationCallback>());
  }
  volume.registerFileFilterCallback(type, std::make_unique<ZrFileFilterCallback>(list));
}
