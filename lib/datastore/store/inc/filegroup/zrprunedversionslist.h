#pragma once
// ZrPrunedVersionsList: names the field of a file-group record in which a
// volume remembers the versions it pruned, and how that field is kept. A
// client keeps "client_pruned_versions" as a local field (mode 1, written
// back with the local flag); a server keeps "pruned_versions", shared with
// every copy of the group (mode 0, written back with its flags unchanged).
// The field holds the pruned-versions record of zrversionpruning.h.
// ZrFileGroup::prunedVersionsField gives the list of either kind.
//
// Thread safety: an immutable value; any thread.

#include <cstdint>

#include "record/zrrecordfield.h"

struct ZrPrunedVersionsList {
  static constexpr uint8_t kServerMode = 0;
  static constexpr uint8_t kClientMode = 1;

  // The flags argument of the write-back: a client's list is local, a
  // server's keeps the flags it has.
  constexpr uint8_t writeBackFlags() const {
    return mode == kClientMode ? ZrRecordField::kLocal : ZrRecordField::kKeepFlags;
  }

  const char* name;
  uint8_t mode;
};
