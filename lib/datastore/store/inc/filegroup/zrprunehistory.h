#pragma once
// ZrPruneHistory: the history of pruned versions that a file group's record
// may keep in its field "prune_history": a ring of slots holding the records
// of the most recently pruned versions, the oldest overwritten first.
// Fields: "prune_hist_size" (slots; 5 when missing), "prune_hist_next" (the
// slot written next; 0 when missing) and "prune_hist_vec" (the slots, a
// vector of records).
//
// Thread safety: plain functions over a record the caller owns.

#include <cstdint>
#include <optional>
#include <vector>

#include "record/zrrecord.h"

class ZrPruneHistory {
 public:
  static constexpr uint32_t kDefaultSize = 5;

  // A new history: five empty slots, next 0.
  static ZrRecord create();
  static uint32_t getSize(const ZrRecord& history);
  // The slots; nothing when the field is missing or holds no vector.
  static std::optional<std::vector<ZrRecord>> getVector(const ZrRecord& history);
};

// Stores a copy of the version record in the next slot and moves next on,
// wrapping at the size. A next beyond the size is logged and taken as 0; a
// history whose slots cannot be read is logged and made anew first.
void addFileVersion(const ZrRecord& version, ZrRecord& history);
