#include "stoppoint/zrstoppointcatalogue.h"

#include <iterator>

#include "stoppoint/zrstoppointid.h"

namespace {
// Registered in this order, which is the order "List all" reports.
// A name is the class, the operation and the step, joined by underscores.
const ZrStopPointId kCatalogue[] = {
    // ZrFsRootsManager
    ZrStopPointId{L"ZrFsRootsManager_handleWorkspaceMetadataSyncComplete_done"},
    // ZrFsDownloadListener
    ZrStopPointId{L"ZrFsDownloadListener_scheduleDownload_start"},
    ZrStopPointId{L"ZrFsDownloadListener_scheduleDownload_getFileReference"},
    ZrStopPointId{L"ZrFsDownloadListener_scheduleDownload_getFileReferenceFailed"},
    ZrStopPointId{L"ZrFsDownloadListener_scheduleDownload_normalExit"},
    ZrStopPointId{L"ZrFsDownloadListener_scheduleDownload_prevReqStart"},
    ZrStopPointId{L"ZrFsDownloadListener_scheduleDownload_prevReqCallingReleaser"},
    ZrStopPointId{L"ZrFsDownloadListener_handleReference_start"},
    ZrStopPointId{L"ZrFsDownloadListener_downloadProcessingComplete_start"},
    // ZrFileReleaser
    ZrStopPointId{L"ZrFileReleaser_setAtFinalDest_start"},
    ZrStopPointId{L"ZrFileReleaser_processFileDownload_start"},
    ZrStopPointId{L"ZrFileReleaser_checkPlacedFileIsThere_putAnew"},
    ZrStopPointId{L"ZrFileReleaser_processFileDownload_uploadNeeded"},
    ZrStopPointId{L"ZrFileReleaser_processFileDownload_atFinalDest"},
    ZrStopPointId{L"ZrFileReleaser_processFileDownload_releaseFromTemp"},
    ZrStopPointId{L"ZrFileReleaser_processFileDownload_releaseFromCache"},
    ZrStopPointId{L"ZrFileReleaser_processFileDownload_replaceAttributes"},
    ZrStopPointId{L"ZrFileReleaser_processFileDownload_retryReleaseFromCache"},
    ZrStopPointId{L"ZrFileReleaser_retryUpdateOfCurrentRecord_mark"},
    ZrStopPointId{L"ZrFileReleaser_processFileDownload_waitForUpload"},
    ZrStopPointId{L"ZrFileReleaser_processFileDownload_driveUnmountedOnRelease"},
    ZrStopPointId{L"ZrFileReleaser_processFileDownload_downloadProcessingComplete"},
    ZrStopPointId{L"ZrFileReleaser_releaseFromCacheReplaceIfNeeded_start"},
    ZrStopPointId{L"ZrFileReleaser_releaseFromCacheReplaceIfNeeded_filestat"},
    ZrStopPointId{L"ZrFileReleaser_releaseFromCache_start"},
    ZrStopPointId{L"ZrFileReleaser_releaseFromCache_release"},
    ZrStopPointId{L"ZrFileReleaser_releaseFromCache_afterRelease"},
    ZrStopPointId{L"ZrFileReleaser_releaseFromCacheReplaceOriginal_start"},
    ZrStopPointId{L"ZrFileReleaser_releaseFromCacheReplaceOriginal_releaseToTemp"},
    ZrStopPointId{L"ZrFileReleaser_releaseFromCacheReplaceOriginal_replaceOriginal"},
    ZrStopPointId{L"ZrFileReleaser_replaceAndRemoveOriginal_start"},
    ZrStopPointId{L"ZrFileReleaser_replaceAndRemoveOriginal_replace"},
    ZrStopPointId{L"ZrFileReleaser_replaceAndRemoveOriginal_replaced"},
    ZrStopPointId{L"ZrFileReleaser_replaceAndRemoveOriginal_originalRemoved"},
    ZrStopPointId{L"ZrFileReleaser_replaceFile_exchanged"},
    ZrStopPointId{L"ZrFileReleaser_retryReplaceOriginal_start"},
    ZrStopPointId{L"ZrFileReleaser_retryReplaceOriginal_stat"},
    ZrStopPointId{L"ZrFileReleaser_retryReplaceOriginal_replace"},
    ZrStopPointId{L"ZrFileReleaser_retryReplaceOriginal_discard"},
    ZrStopPointId{L"ZrFileReleaser_clearRetryFlagsOfCurrentRecord_clear"},
    ZrStopPointId{L"ZrFileReleaser_replaceAttributes_start"},
    ZrStopPointId{L"ZrFileReleaser_replaceAttributes_getCanonicalPath"},
    ZrStopPointId{L"ZrFileReleaser_replaceAttributes_setLastModified"},
    ZrStopPointId{L"ZrFileReleaser_replaceAttributes_getExtendedFileInfo"},
    // ZrFsWiper
    ZrStopPointId{L"ZrFsWiper_wipeRoot"},
    // ZrFsCloudMover
    ZrStopPointId{L"ZrFsCloudMover_execute_start"},
    ZrStopPointId{L"ZrFsCloudMover_execute_missing"},
    ZrStopPointId{L"ZrFsCloudMover_execute_move"},
    ZrStopPointId{L"ZrFsCloudMover_locateFolderInMappedOrTempCloud_start"},
    ZrStopPointId{L"ZrFsCloudMover_locateFolderInMappedOrTempCloud_moveToTempCloud"},
    ZrStopPointId{L"ZrFsCloudMover_moveDescendants_start"},
    ZrStopPointId{L"ZrFsCloudMover_moveDescendants_moveFile"},
    ZrStopPointId{L"ZrFsCloudMover_moveSingleFileToCache_start"},
    ZrStopPointId{L"ZrFsCloudMover_moveSingleFileToCache_getPath"},
    ZrStopPointId{L"ZrFsCloudMover_moveSingleFileToCache_move"},
    ZrStopPointId{L"ZrFsCloudMover_CleanupScanner_handleEntry_start"},
    ZrStopPointId{L"ZrFsCloudMover_cleanupTempCloudArea_start"},
    ZrStopPointId{L"ZrFsCloudMover_cleanupTempCloudArea_removeDir"},
    // ZrFsSyncEngine
    ZrStopPointId{L"ZrFsSyncEngine_moveFolderEntriesInto_removeFolder"},
};

}  // namespace

size_t zrStopPointCatalogueSize() { return std::size(kCatalogue); }
