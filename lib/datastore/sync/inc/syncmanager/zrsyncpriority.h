#pragma once
// ZrSyncPriority: which sync-priority pass a download syncer is in. A
// datastore object's field "sp" holds its sync priority, one of 5000, 4000,
// 3000 and 2000 (index 0 to 3); the first download pass fetches the records
// of each value in turn, highest first. Without `use` the syncer is past the
// priority passes and follows the whole bucket.
//
// Thread safety: a plain value; its owner guards it.

#include <array>
#include <cstdint>
#include <string>

struct ZrSyncPriority {
  static constexpr uint32_t kPriorityCount = 4;
  static constexpr uint32_t kLastIndex = kPriorityCount - 1;
  static constexpr std::array<uint32_t, kPriorityCount> kValues = {5000, 4000, 3000, 2000};

  bool use = true;
  uint32_t index = 0;

  // The priority value of the index (the last value for an index past it).
  uint32_t value() const { return kValues[index < kPriorityCount ? index : kLastIndex]; }
  // "priority = <value>", or "not using priority".
  std::wstring toString() const {
    if (!use) return L"not using priority";
    std::wstring text = L"priority = ";
    text += std::to_wstring(value());
    return text;
  }
};
