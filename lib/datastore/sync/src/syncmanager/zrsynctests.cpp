#include "syncmanager/zrsynctests.h"

#include <utility>

#include "filegroup/zrfilegroupqueries.h"
#include "query/zrboolop.h"
#include "query/zrcompop.h"
#include "query/zrtestop.h"
#include "record/zrvalue.h"

namespace {
namespace synctests {
constexpr char kAccessFlagsField[] = "f";
constexpr char kFullySyncedField[] = "fs";
// A record leaves out "f" while it holds its default (15) and "fs" while it
// is false: a missing field is a record to sync.
constexpr bool kMissingPasses = true;
}  // namespace synctests
}  // namespace

std::unique_ptr<ZrTestOp> makeMetaSyncTest() {
  auto notSkipped = std::make_unique<ZrNotEqualOp>(synctests::kAccessFlagsField, ZrValue(kSyncTestSkippedFlags),
                                                   synctests::kMissingPasses);
  auto notBookkeeping = std::make_unique<ZrNotEqualOp>(synctests::kAccessFlagsField, ZrValue(kSyncTestBookkeepingFlags),
                                                       synctests::kMissingPasses);
  auto notSynced = std::make_unique<ZrEqualOp>(synctests::kFullySyncedField, ZrValue(false), synctests::kMissingPasses);
  return std::make_unique<ZrAndOp>(std::make_unique<ZrAndOp>(std::move(notSkipped), std::move(notBookkeeping)),
                                   std::move(notSynced));
}

std::unique_ptr<ZrTestOp> makeFileSyncRequiredTest() {
  // The upload side: a group the syncers marked with a version to upload.
  return std::make_unique<ZrOrOp>(makeDownloadPendingTest(), makeMarkedPendingUploadTest());
}

std::unique_ptr<ZrTestOp> makePendingTransferTest() {
  // The upload side: a group the upload queue would take.
  return std::make_unique<ZrOrOp>(makeDownloadPendingTest(), makeUploadAllowedTest());
}
