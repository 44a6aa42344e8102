#pragma once
// The fields of a file group's record that the sources of this folder read
// and write beside ZrFileGroup itself, each named once. Only the files of
// this folder include it. Constants only: any thread.

#include <cstdint>

#include "record/zrrecordfield.h"

namespace zr_filegroup {

inline constexpr char kGlobalMap[] = "global_map";
inline constexpr char kLastKey[] = "last_key";
inline constexpr char kPreviousKey[] = "previous_key";
inline constexpr char kLocalPreviousKey[] = "local_previous_key";
inline constexpr char kLocalMap[] = "local_map";
// Set on a version once this computer resolved a conflict over it.
inline constexpr char kDidConflictResolution[] = "did_conflict_resolution";
// Set on a version that pruning must leave for now.
inline constexpr char kTempDoNotPrune[] = "temp_do_not_prune";
// "last_key" is kept on this computer and wins every merge.
inline constexpr uint8_t kLastKeyFlags = ZrRecordField::kLocal | ZrRecordField::kManuallyResolved;

}  // namespace zr_filegroup
