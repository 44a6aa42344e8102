#pragma once
// ZrPruneHistory: the history of pruned versions that a file group's record
// may keep in its field "prune_history": a ring of slots holding the records
// of the most recently pruned versions, the oldest overwritten first.
// Fields: "prune_hist_size" (slots; 5 when missing), "prune_hist_next" (the
// slot written next; 0 when missing) and "prune_hist_vec" (the slots, a
// vector of records).
//
// A pass that prunes several versions adds them all at its end: straight
// into the slots they land in when the history has its usual shape (or is
// missing), else by addFileVersion of each on a copy of the history that is
// then stored back. Both ways leave the same record.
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

  // Whether addInPlace may add the versions, in turn, to the history in the
  // owner's field name: the field is missing, or holds a history whose size
  // and next are sound and whose slots are exactly records "0".."n-1" and
  // the null "n" with no flags, n reaching every slot the versions land in;
  // the versions are no more than the size and each fits in a slot (nesting
  // and nested-record count). Anything else is left to addFileVersion.
  static bool canAddInPlace(const ZrRecord& owner, const char* name, const std::vector<ZrRecord>& versions);
  // Only after canAddInPlace: writes each version into its slot and next
  // once, creating the history when missing. The owner's field then holds
  // what storing back (setRecord, flags kept) a copy of the history that
  // addFileVersion was given each version would leave.
  static void addInPlace(ZrRecord& owner, const char* name, const std::vector<ZrRecord>& versions);
};

// Stores a copy of the version record in the next slot and moves next on,
// wrapping at the size. A next beyond the size, or past the end of the slots
// held (the ring grows one slot at a time), is logged and taken as 0; a
// history whose slots cannot be read is logged and made anew first.
void addFileVersion(const ZrRecord& version, ZrRecord& history);
