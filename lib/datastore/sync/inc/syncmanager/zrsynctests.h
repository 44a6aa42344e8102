#pragma once
// The sync index's tests: which records still wait for a metadata upload,
// which file groups need the file syncer, and which have a file transfer
// pending. The sync manager builds one of each at construction; the upload
// syncer's query selects with the metadata-sync test. Each builder returns a
// new operator tree that the caller owns.
//
// Thread safety: the builders may run on any thread.

#include <cstdint>
#include <memory>

class ZrTestOp;

// Access flags "f" of records the metadata sync never selects; 12 marks the
// client's own bookkeeping records (failed-upload markers, change-id records).
constexpr uint32_t kSyncTestSkippedFlags = 6;
constexpr uint32_t kSyncTestBookkeepingFlags = 12;

// ("f" != 6 [t] and "f" != 12 [t]) and "fs" = false [t]: a record not yet
// synced that is not local bookkeeping. A missing field passes ([t]): a
// record leaves out "f" at its default 15 and "fs" while it is false.
std::unique_ptr<ZrTestOp> makeMetaSyncTest();

// A file group with a version to download or to upload.
std::unique_ptr<ZrTestOp> makeFileSyncRequiredTest();

// A file group with a version to download or one queued for upload.
std::unique_ptr<ZrTestOp> makePendingTransferTest();
