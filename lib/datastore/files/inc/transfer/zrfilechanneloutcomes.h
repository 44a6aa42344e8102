#pragma once
// The outcomes of file transfers through the file channel, each a code and
// the metric path its counter is named by: the file channel's statuses (0
// success and the failure statuses) and the client's own failure reasons
// (10001 to 10013, the last one the catch-all). Every path is
// "/file_channel/" followed by a word naming the outcome; the file-transfer
// metrics make one counter per row.
//
// Constant data, read from any thread without locking.

#include <cstddef>
#include <cstdint>
#include <optional>

struct ZrFileChannelOutcome {
  int32_t code;
  const wchar_t* path;
};

inline constexpr wchar_t kFileChannelMetricPrefix[] = L"/file_channel/";
inline constexpr size_t kFileChannelStatusCount = 7;
inline constexpr size_t kFileChannelReasonCount = 13;
// The reason whose counter takes every code without a row of its own.
inline constexpr int32_t kFileChannelCatchAllReason = 10013;

// Statuses 0, 1, 2, 3, 6, 7 and 8 in that order (4 and 5 have no row).
extern const ZrFileChannelOutcome kFileChannelStatusOutcomes[kFileChannelStatusCount];
// Reasons 10001 to 10013 in that order.
extern const ZrFileChannelOutcome kFileChannelReasonOutcomes[kFileChannelReasonCount];

// The row of code; when there is none, the row of the alternative code when
// one is given and has a row; else the catch-all reason's row.
const ZrFileChannelOutcome& zrFileChannelOutcome(int32_t code, std::optional<int32_t> alternative = std::nullopt);
