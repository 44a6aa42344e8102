/*
 * Passes a record that has been through conflict resolution to localizeObsoleteVersions, whose
 * result tells the volume whether it changed.
 */
#include "localvolume/zrlocalizefilescallback.h"

#include "filegroup/zrversionexcision.h"
#include "record/zrrecord.h"

bool ZrLocalizeFilesCallback::afterResolution(ZrRecord& record, ZrLocalVolume& /*volume*/, const ZrAuthToken& /*token*/,
                                              ZrTaskGroup* /*group*/, bool /*isNew*/) {
  return localizeObsoleteVersions(record);
}
