/*
 * Builds trees of field tests that pick file groups by their stored records: those waiting for
 * upload or download and those with cached versions. Small helpers wrap the comparison, logical
 * and map operators, and the public functions join them into a new tree that the caller owns.
 * Version tests look at one entry of a version map, and group tests apply them through
 * fgqAnyEntry. Every comparison states what a missing field counts as, which is part of the
 * query's meaning.
 */
#include "filegroup/zrfilegroupqueries.h"

#include <string>
#include <utility>

#include "filegroup/zrfilegroupfields.h"
#include "filegroup/zrfileinfo.h"
#include "query/zrboolop.h"
#include "query/zrcompop.h"
#include "query/zrmapop.h"
#include "query/zrtestop.h"
#include "record/zrvalue.h"

namespace {

// Fields every datastore object has.
constexpr char kFgqFullySynced[] = "fs";
constexpr char kFgqDeleted[] = "d";
// The cache name of a cached version whose eviction waits for its upload,
// as the file cache writes it.
constexpr wchar_t kFgqCachePendingUpload[] = L"Cache pending upload";

// The result of a comparison with a field the record lacks.
constexpr bool kFgqMissingPasses = true;
constexpr bool kFgqMissingFails = false;

std::unique_ptr<ZrTestOp> fgqEquals(const char* field, const ZrValue& value, bool ifMissing) {
  return std::make_unique<ZrEqualOp>(field, value, ifMissing);
}

std::unique_ptr<ZrTestOp> fgqAnd(std::unique_ptr<ZrTestOp> left, std::unique_ptr<ZrTestOp> right) {
  return std::make_unique<ZrAndOp>(std::move(left), std::move(right));
}

std::unique_ptr<ZrTestOp> fgqOr(std::unique_ptr<ZrTestOp> left, std::unique_ptr<ZrTestOp> right) {
  return std::make_unique<ZrOrOp>(std::move(left), std::move(right));
}

std::unique_ptr<ZrTestOp> fgqAnyEntry(const char* map, std::unique_ptr<ZrTestOp> entryTest) {
  return std::make_unique<ZrMapOp>(map, std::move(entryTest));
}

// Marked by the syncers: fully synced or deleted.
std::unique_ptr<ZrTestOp> fgqMarkedGroup() {
  return fgqOr(fgqEquals(kFgqFullySynced, ZrValue(true), kFgqMissingFails),
               fgqEquals(kFgqDeleted, ZrValue(true), kFgqMissingFails));
}

// Neither quota mark set; a missing mark is not set.
std::unique_ptr<ZrTestOp> fgqUnderQuota() {
  return fgqAnd(fgqEquals(zr_filegroup::kOverQuota, ZrValue(false), kFgqMissingPasses),
                fgqEquals(zr_filegroup::kSharedFolderOverQuota, ZrValue(false), kFgqMissingPasses));
}

// Some version of "global_map" waits for upload.
std::unique_ptr<ZrTestOp> fgqAnyVersionPendingUpload() {
  return fgqAnyEntry(zr_filegroup::kGlobalMap, makePendingUploadVersionTest());
}

// The same version test over both maps (the global side a copy of the
// local side).
std::unique_ptr<ZrTestOp> fgqAnyVersionOfEitherMap(std::unique_ptr<ZrTestOp> versionTest) {
  // The clone is taken in a statement of its own, before the original is moved. Inside one call
  // the order of the arguments is not fixed, so the move could come first and leave nothing to
  // clone.
  std::unique_ptr<ZrTestOp> local = fgqAnyEntry(zr_filegroup::kLocalMap, versionTest->clone());
  return fgqOr(fgqAnyEntry(zr_filegroup::kGlobalMap, std::move(versionTest)), std::move(local));
}

}  // namespace

// "present_on_server" has to be there and false; a version without the field does not match.
// "source_dsid" has to be missing or null, which leaves out replicas, since these carry the id of
// their source group.
std::unique_ptr<ZrTestOp> makePendingUploadVersionTest() {
  return fgqAnd(fgqEquals(zr_filegroup::kPresentOnServer, ZrValue(false), kFgqMissingFails),
                fgqAnd(fgqEquals(zr_filegroup::kHaveLocalCopy, ZrValue(true), kFgqMissingFails),
                       fgqEquals(zr_filegroup::kSourceDsId, ZrValue(), kFgqMissingPasses)));
}

std::unique_ptr<ZrTestOp> makePendingDownloadVersionTest() {
  // A missing "have_local_copy" counts as no copy, while the other two fields must be there and
  // true.
  return fgqAnd(fgqEquals(zr_filegroup::kPresentOnServer, ZrValue(true), kFgqMissingFails),
                fgqAnd(fgqEquals(zr_filegroup::kHaveLocalCopy, ZrValue(false), kFgqMissingPasses),
                       fgqEquals(zr_filegroup::kDownloadRequested, ZrValue(true), kFgqMissingFails)));
}

std::unique_ptr<ZrTestOp> makeMarkedPendingUploadTest() {
  return fgqAnd(fgqAnd(fgqMarkedGroup(), fgqUnderQuota()), fgqAnyVersionPendingUpload());
}

// Leaves out the synced-or-deleted mark, so each group that passes makeMarkedPendingUploadTest
// passes this too.
std::unique_ptr<ZrTestOp> makeUploadAllowedTest() { return fgqAnd(fgqUnderQuota(), fgqAnyVersionPendingUpload()); }

// Quota marks play no part in downloads.
std::unique_ptr<ZrTestOp> makeDownloadPendingTest() {
  return fgqAnd(fgqMarkedGroup(), fgqAnyEntry(zr_filegroup::kGlobalMap, makePendingDownloadVersionTest()));
}

std::unique_ptr<ZrTestOp> makeCachedVersionTest() {
  // A version without a cache name is not held. One with a name still matches before its bytes
  // arrive, as long as the download is requested.
  std::unique_ptr<ZrTestOp> held =
      std::make_unique<ZrNotEqualOp>(zr_filegroup::kCacheName, ZrValue(ZrFileInfo::kCacheNone), kFgqMissingFails);
  return fgqAnyVersionOfEitherMap(
      fgqAnd(std::move(held), fgqOr(fgqEquals(zr_filegroup::kHaveLocalCopy, ZrValue(true), kFgqMissingFails),
                                    fgqEquals(zr_filegroup::kDownloadRequested, ZrValue(true), kFgqMissingFails))));
}

// Finds versions that still carry the pending name although the server already has them.
std::unique_ptr<ZrTestOp> makeCachePendingUploadTest() {
  return fgqAnyVersionOfEitherMap(
      fgqAnd(fgqEquals(zr_filegroup::kCacheName, ZrValue(kFgqCachePendingUpload), kFgqMissingFails),
             fgqAnd(fgqEquals(zr_filegroup::kHaveLocalCopy, ZrValue(true), kFgqMissingFails),
                    fgqEquals(zr_filegroup::kPresentOnServer, ZrValue(true), kFgqMissingFails))));
}
